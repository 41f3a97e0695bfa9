#pragma once
// Anonymizer::Pass::Persons: one call of the persons pass over one text. It
// holds the text under work, the memos of what the registered persons' parts
// find in it, the records of its steps, and one member per step in the order
// of the pass: full names, surnames with initials, runs of words, Latin words
// whole, and each person's Latin spellings and word forms.

#include "kalivra/anon/pass.h"
#include "kalivra/anon/work_text.h"

#include <QString>
#include <QStringList>

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kalivra::anon {

// The words of the runs step and who may take each of them.
struct RunWords {
    // The pieces a token can be: the words of the groups, then from
    // `n_plain` on the hyphenated words.
    const std::vector<detail::Span> words;
    const size_t n_plain;
    // Takes of a word found by scanning: (person, bit 1 by a word form,
    // bit 2 by a Latin spelling), in person order.
    using Takes = std::vector<std::pair<uint32_t, uint8_t>>;
    std::vector<Takes> scanned_takes;
    // The persons that may take each word, in order.
    std::vector<std::vector<uint32_t>> cand;
    // Through the index: by word, the persons a part of whom has a Latin match at it.
    std::vector<std::vector<uint32_t>> latin_takers;
    // The persons scanned over the text, and the same in the order of their scans.
    std::unordered_set<uint32_t> scanned;
    std::vector<uint32_t> by_scan;
    // How a person takes a word (0: not at all), tried once.
    std::unordered_map<quint64, uint8_t> tried;

    explicit RunWords(const detail::Work::BlankGroups& bg)
        : words(pieces(bg)),
          n_plain(bg.words.size()),
          scanned_takes(words.size()),
          cand(words.size()),
          latin_takers(words.size()) {}

private:
    static std::vector<detail::Span> pieces(const detail::Work::BlankGroups& bg) {
        std::vector<detail::Span> out = bg.words;
        out.insert(out.end(), bg.joined.begin(), bg.joined.end());
        return out;
    }
};

class Anonymizer::Pass::Persons {
public:
    Persons(Pass& pass, const QString& text, const std::vector<detail::Span>& addresses);

    // The steps in their order; the text keyed and whether a match was left
    // in an address.
    std::pair<QString, bool> run(const std::vector<bool>& joinable, std::vector<bool>* person_keys);

    // Full names, then surnames with initials (after them or before them), of
    // every person at once: where several match at one place the longest
    // wins (the first registered of equal ones), and a match covers those
    // that start inside it.
    void full_names(const std::vector<uint32_t>& order) { sweep(order, true); }
    void initials(const std::vector<uint32_t>& order) { sweep(order, false); }
    // Runs of two or three words, each matched whole by a word form or
    // a Latin spelling of one person, with only blanks between: the first
    // person who takes every word of one gets it as one key. A hyphenated
    // word that someone takes whole is one word, and one key alone too.
    void runs(PersonsToTry& to_try, const std::vector<uint32_t>& order);
    // Then Latin words whole: at the first letter of each Latin word left, the
    // longest stretch to the end of it or of a later one joined to it by
    // single hyphens or apostrophes that a person's Latin spelling is whole
    // becomes one key of the first such person.
    void latin_words(PersonsToTry& to_try);
    // Then each person's Latin spellings and word forms in turn.
    void latin_and_forms(uint32_t at);

    // What the parts of the persons say, each distinct part worked out
    // once: for the text under work (valid while its version holds) and
    // for the folded input (part_key).
    struct PartWords {
        quint64 version = ~quint64(0);
        bool a = false, b = false, c = false;
    };
    // Whether a part's own Latin pattern (see PartInfo::latin_rx) can
    // still change the text, as the first part or as another: one answer
    // for all the persons that share the part while the Latin stretches stay.
    struct PartLatin {
        quint64 state = ~quint64(0);
        bool hit = false;
    };

    // A pattern's matches: at the places of its words where the text under
    // work can tell them, else by a plain scan.
    std::vector<detail::Span> at_words(const detail::LazyRx& rx, const QStringList& words,
                                       const std::vector<size_t>& hashes) {
        return w.fast() && !words.isEmpty() ? w.find_at_words(rx, words, hashes) : w.find_plain(rx);
    }
    std::vector<detail::Span> latin_matches(const detail::PersonPatterns& p) {
        return w.fast() ? w.find_latin(*p.latin, p.latin_packed) : w.find_plain(*p.latin);
    }
    bool part_latin(const detail::PartInfo* pi, bool first) {
        PartLatin& m = part_latin_memo[first ? 0 : 1][pi];
        if (m.state != w.latin_state()) {
            m.state = w.latin_state();
            // Every match begins with one of the heads: only the runs
            // that hold one are tried.
            const detail::PackedHeads& heads = pi->latin_heads(first);
            const auto& rx = pi->latin_rx(first);
            m.hit = rx && (heads.unpacked || !heads.grams.empty()) && w.latin_matches(*rx, heads);
        }
        return m.hit;
    }
    const detail::PartInfo& part_at(uint32_t id) const {
        return id < shared_parts ? *shared_ix->parts[id] : *ix->parts[id - shared_parts];
    }
    detail::RegistrationIndex::Parts parts_of_person(uint32_t at) const {
        if (shared_ix)
            if (const qint64 sh = person_shift.to_shared(at); sh >= 0) return shared_ix->person_parts[size_t(sh)];
        detail::RegistrationIndex::Parts pp = ix->person_parts[ix->own_person(at)];
        for (uint8_t i = 0; i < pp.n; ++i) pp.at[i] += uint32_t(shared_parts);
        return pp;
    }
    int8_t key_bits(uint32_t id) {
        int8_t& k = part_key[id];
        if (k < 0) {
            const detail::PartInfo& pi = part_at(id);
            bool lat = false;
            for (const QString& lk : pi.latin_keys)
                if (pass.latin_key_occurs(lk)) {
                    lat = true;
                    break;
                }
            const bool cyr = pi.long_ && detail::occurs(folded, &*tri, pi.key);
            k = int8_t((lat ? 1 : 0) | (cyr ? 2 : 0));
        }
        return k;
    }
    const PartWords& words_of(uint32_t id) {
        PartWords& m = part_words[id];
        if (m.version != w.version()) {
            const detail::PartInfo& pi = part_at(id);
            m.version = w.version();
            m.a = pi.long_ ? w.has_head(pi.head) : w.present(pi.image);
            for (quint64 h : pi.extra_heads) m.a = m.a || (h && w.has_head(h));
            m.b = w.present(pi.image);
            m.c = false;
            for (const size_t h : pi.form_hashes)
                if (w.present_hash(h)) {
                    m.c = true;
                    break;
                }
        }
        return m;
    }
    // Work::may_match through the parts' memos.
    bool may_match(const detail::RegistrationIndex::Parts& pp) {
        bool any = false;
        for (uint8_t i = 0; i < pp.n; ++i) {
            const detail::PartInfo& pi = part_at(pp.at[i]);
            if (!pi.pure || (pi.long_ && !pi.head)) return true;
            for (quint64 h : pi.extra_heads)
                if (!h) return true;
            any = any || words_of(pp.at[i]).a;
        }
        if (!any) return false;
        bool all = true;
        for (uint8_t i = 0; i < pp.n; ++i) {
            const PartWords& m = words_of(pp.at[i]);
            all = all && m.b;
            if ((part_at(pp.at[i]).long_ || (i == 0 && pp.n >= 2)) && m.c) return true;
        }
        return all;
    }
    // The presence tests of a person: a Latin key of it, and a key of it
    // (or none at all), in the folded input.
    detail::RegistrationIndex::Parts own_parts(uint32_t at) const {
        detail::RegistrationIndex::Parts pp{{0, 0, 0}, 0};
        if (ix) pp = parts_of_person(at);
        return pp;
    }
    bool lat_ok(uint32_t at) {
        const auto pp = own_parts(at);
        if (pp.n) {
            for (uint8_t i = 0; i < pp.n; ++i)
                if (key_bits(pp.at[i]) & 1) return true;
            return false;
        }
        for (const auto& pi : a._person_rx[at].info())
            for (const QString& k : pi->latin_keys)
                if (pass.latin_key_occurs(k)) return true;
        return false;
    }
    bool cyr_ok(uint32_t at) {
        const detail::PersonRx& prx = a._person_rx[at];
        const auto& info = prx.info();
        const auto pp = own_parts(at);
        bool has_keys = false;
        for (size_t i = 0; i < info.size(); ++i) {
            if (!info[i]->long_) continue;
            has_keys = true;
            if (pp.n ? (key_bits(pp.at[i]) & 2) != 0 : detail::occurs(folded, fast ? &*tri : nullptr, info[i]->key))
                return true;
        }
        for (const QString& k : prx.extra_keys()) {
            has_keys = true;
            if (detail::occurs(folded, fast ? &*tri : nullptr, k)) return true;
        }
        return !has_keys;
    }
    // Whether the text as it stands can hold a match of a Cyrillic pattern of the person.
    bool cyr_may(uint32_t at) {
        if (!w.fast()) return true;
        const auto pp = own_parts(at);
        return pp.n ? may_match(pp) : w.may_match(a._person_rx[at]);
    }
    // One record per step and person: bit 1 the Latin step, bit 2 the word forms.
    void record_step(uint32_t at, uint8_t step) {
        if (recorded[at] & step) return;
        recorded[at] |= step;
        recs.append({a._person_rx[at].token, a._person_rx[at].parts()[0], person});
    }

    Pass& pass;
    Anonymizer& a;
    QList<Replacement>& recs;
    const QString& person;
    const bool fast;
    const QString& folded;
    std::optional<detail::GramIndex>& tri;
    std::vector<int8_t>& part_key;
    detail::Work w;
    std::unordered_map<const detail::PartInfo*, PartLatin> part_latin_memo[2];
    // The anonymizer's own index and the one it shares: part numbers of
    // the own one come after those of the shared one.
    detail::RegistrationIndex* const ix;
    const detail::RegistrationIndex* const shared_ix;
    const detail::Shift& person_shift;
    const size_t shared_parts;
    const size_t n_parts;
    std::vector<PartWords> part_words;
    std::vector<uint8_t> recorded;

private:
    void sweep(const std::vector<uint32_t>& order, bool full);
    // The matches of a person's initials before the surname.
    std::vector<detail::Span> initials_before(uint32_t at, const detail::PersonPatterns& p);
    // The first person in registration order whose Latin spelling is the
    // whole of `v` (a stretch of Latin words), or -1.
    qint64 whole_latin_taker(PersonsToTry& to_try, QStringView v);
    // The words of the runs that the spans of a person's scan are, and what
    // the person's patterns find, scanned over the text, among them.
    void note(RunWords& r, uint32_t at, uint8_t how, const std::vector<detail::Span>& spans);
    void scan(RunWords& r, uint32_t at);
    uint8_t how(RunWords& r, size_t i, uint32_t at);
    // The first person who takes every token of [k, k + n) (pieces by
    // number), and whether each of them by a Latin spelling.
    std::optional<std::pair<uint32_t, bool>> taker(RunWords& r, const std::vector<size_t>& piece, size_t k,
                                                   size_t n);
};

}  // namespace kalivra::anon
