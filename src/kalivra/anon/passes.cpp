// The passes of de-identification over one text, in their order.

#include "kalivra/anon/forms.h"
#include "kalivra/anon/latin.h"
#include "kalivra/anon/numbers.h"
#include "kalivra/anon/patterns.h"
#include "kalivra/anon/registration_index.h"
#include "kalivra/anon/state.h"
#include "kalivra/anon/text_index.h"
#include "kalivra/anon/work_text.h"
#include "kalivra/rx.h"
#include "kalivra/text.h"

#include <algorithm>
#include <bitset>
#include <iterator>
#include <numeric>
#include <queue>
#include <tuple>
#include <unordered_set>

namespace kalivra::anon {
namespace {

using namespace detail;
using text::cp_at;
using text::is_digit_cp;
using text::cp_before;

QString S(const char* utf8) { return QString::fromUtf8(utf8); }

const auto CI = QRegularExpression::CaseInsensitiveOption;

// The e-mail addresses of a text as EMAIL_RE finds them, left to right.
std::vector<Span> email_spans(const QString& text) {
    std::vector<Span> out;
    if (!text.contains(u'@')) return out;  // every address holds one
    auto it = EMAIL_RE().globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out.push_back({m.capturedStart(), m.capturedEnd()});
    }
    return out;
}

// The number of the piece that is exactly `sp` (the groups' words, then from
// `n_plain` on the hyphenated words, each part in text order), or the count
// of pieces when none is.
size_t piece_of(const std::vector<Span>& pieces, size_t n_plain, const Span& sp) {
    const auto at = [&](auto from, auto to) {
        const auto it = std::lower_bound(from, to, sp.s, [](const Span& x, qsizetype s) { return x.s < s; });
        return it != to && it->s == sp.s && it->e == sp.e ? size_t(it - pieces.begin()) : pieces.size();
    };
    const size_t i = at(pieces.begin(), pieces.begin() + qsizetype(n_plain));
    return i < pieces.size() ? i : at(pieces.begin() + qsizetype(n_plain), pieces.end());
}

// The tokens of the runs in text order, as pieces: a hyphenated word marked
// `whole` stands for its words, the other words stand for themselves. For
// each token, the end of its group (tokens with only blanks between them).
struct RunTokens {
    std::vector<size_t> piece;
    std::vector<size_t> ends;
};
RunTokens run_tokens(const Work& w, const std::vector<Span>& pieces, size_t n_plain, const std::vector<bool>& whole) {
    RunTokens out;
    size_t q = n_plain;
    for (size_t i = 0; i < n_plain; ++i) {
        const Span& sp = pieces[i];
        while (q < pieces.size() && (!whole[q - n_plain] || pieces[q].e <= sp.s)) {
            if (whole[q - n_plain] && pieces[q].e <= sp.s) out.piece.push_back(q);
            ++q;
        }
        if (q < pieces.size() && pieces[q].s <= sp.s) {
            // Inside a hyphenated word taken whole.
            if (sp.e >= pieces[q].e) out.piece.push_back(q++);
            continue;
        }
        out.piece.push_back(i);
    }
    for (; q < pieces.size(); ++q)
        if (whole[q - n_plain]) out.piece.push_back(q);
    out.ends.resize(out.piece.size());
    for (size_t k = out.piece.size(); k-- > 0;) {
        const bool joins = k + 1 < out.piece.size() && w.blanks_between(pieces[out.piece[k]].e, pieces[out.piece[k + 1]].s);
        out.ends[k] = joins ? out.ends[k + 1] : k + 1;
    }
    return out;
}

}  // namespace

// What the passes over one text share: the anonymizer, the text as it stands
// and the replacements made, whether the fast paths are taken, and what the
// persons pass finds out once about the input.
struct Anonymizer::Pass {
    Pass(Anonymizer& anonymizer, const QString& text, QList<Replacement>& replacements);

    Anonymizer& a;
    const QString& input;
    QList<Replacement>& recs;
    // A text that is no valid UTF-16 the engine refuses stretch by stretch;
    // the shortcuts would find matches in its valid parts, so it takes the plain way.
    const bool fast;
    const bool indexed;
    const bool nocheck;
    const QString person = S("person");
    const QString dob = S("dob");
    // The text after the passes so far.
    QString cur;
    Clusters clusters;

    // The presence tests of the persons pass see the input as it came.
    const QString folded;
    std::optional<GramIndex> tri, bi;
    std::optional<AsciiPairs> pairs;
    std::vector<uint32_t> person_candidates;
    bool person_candidates_made = false;
    std::vector<int8_t> part_key;  // per distinct part: bit 1 a Latin key, bit 2 its key in `folded`
    // Keys of persons begin so.
    const QString person_prefix;
    // Whether each person key of the text was put in by the persons pass (in order).
    std::vector<bool> person_keys;
    bool left_in_addresses = false;

    bool latin_key_occurs(const QString& k);
    // The persons whose fast checks can pass: those without keys, and those
    // with a Cyrillic or Latin key in the text.
    void make_person_candidates();
    // Those whose Latin step can run: a Latin key in the text and, when the
    // text under work can tell, a beginning of a Latin spelling in it.
    std::vector<uint32_t> latin_candidates(Work& w);
    // Every registered person over `text`, outside keys. A match that overlaps
    // one of `addresses` is left for the e-mail passes, which key the address
    // whole; returns the text and whether any match was left so.
    std::pair<QString, bool> persons(const QString& text, const std::vector<Span>& addresses,
                                     const std::vector<bool>& joinable, std::vector<bool>* person_keys);
    using Validate = std::function<bool(const QRegularExpressionMatch&, QStringView)>;
    // Every match of `re` outside keys that the allow-list and `validate` let
    // through gets the key of its value as `kind`.
    void sub_all(const QRegularExpression& re, const QString& kind, const Validate& validate = {});

    void key_registered_persons();
    void key_names();
    void key_dates_after_names();
    void key_known_identifiers();
    void key_identifiers();
    void key_names_in_addresses();
    void key_birth_dates();
    void key_cued_birth_dates();
    void key_addresses();
    void key_stop_list();
    QStringList leaks();
};

Anonymizer::Pass::Pass(Anonymizer& anonymizer, const QString& text, QList<Replacement>& replacements)
    : a(anonymizer),
      input(text),
      recs(replacements),
      fast(detail::fast_paths() && valid_utf16(input)),
      indexed(fast && detail::index_paths()),
      nocheck(fast),
      folded(_fold(input)),
      person_prefix(u'[' + *label_of(person) + u'_') {
    if (fast) {
        tri.emplace(folded, 3);
        pairs.emplace(folded);
    }
}

AnonResult Anonymizer::anonymize(const QString& input) {
    AnonResult result;
    if (input.isEmpty()) return result;
    Pass p(*this, input, result.replacements);
    // 1. Registered persons.
    p.key_registered_persons();
    // 2. Other full names; 3. surnames with initials.
    p.key_names();
    // 4. A birth date after a name key, keys included.
    p.key_dates_after_names();
    // 5. Known identifiers of the card file.
    p.key_known_identifiers();
    // 6. Identifiers by their patterns.
    p.key_identifiers();
    // A name inside an e-mail address that no e-mail pass took is keyed now.
    p.key_names_in_addresses();
    // 7. Registered birth dates: every one gets its key, found or not.
    p.key_birth_dates();
    // 8. Birth dates by their cue words.
    p.key_cued_birth_dates();
    // 9. Addresses longer than 6 characters.
    p.key_addresses();
    // 10. Stop-list, literally and in any case.
    p.key_stop_list();
    // 11. Leaks left in the keyed text.
    result.leaks = p.leaks();
    result.text = p.cur;
    return result;
}

// ---- the persons pass ----

bool Anonymizer::Pass::latin_key_occurs(const QString& k) {
    if (!fast) return folded.contains(k);
    bool exact = false;
    const bool maybe = pairs->maybe(k, &exact);
    if (exact) return maybe;
    if (!bi) bi.emplace(folded, 2);
    return bi->contains(k);
}

void Anonymizer::Pass::make_person_candidates() {
    if (person_candidates_made) return;
    person_candidates_made = true;
    gather(a.index_, a.index_.persons(), person_candidates,
           [&](const detail::RegistrationIndex& ix, std::vector<uint32_t>& c) {
               c.insert(c.end(), ix.person_always.begin(), ix.person_always.end());
               tri_candidates(ix.person_tri, folded, *tri, c);
               for (auto it = ix.person_odd.cbegin(); it != ix.person_odd.cend(); ++it)
                   if (occurs(folded, &*tri, it.key())) c.insert(c.end(), it.value().begin(), it.value().end());
           });
    sort_unique(person_candidates);
}

std::vector<uint32_t> Anonymizer::Pass::latin_candidates(Work& w) {
    make_person_candidates();
    std::vector<uint32_t> c;
    gather(a.index_, a.index_.persons(), c, [&](const detail::RegistrationIndex& ix, std::vector<uint32_t>& c) {
        if (!w.fast()) {
            for (auto it = ix.person_latin.cbegin(); it != ix.person_latin.cend(); ++it)
                if (latin_key_occurs(it.key())) c.insert(c.end(), it.value().begin(), it.value().end());
            return;
        }
        auto take = [&](const std::pair<const detail::PartInfo*, bool>& part) {
            const auto& by = part.second ? ix.by_first_part : ix.by_other_part;
            auto it = by.find(part.first);
            if (it != by.end()) c.insert(c.end(), it->second.begin(), it->second.end());
        };
        for (const auto& part : ix.part_heads_always) take(part);
        for (const QString& g : w.latin_grams()) {
            auto it = ix.part_heads.find(detail::pack_latin(g));
            if (it != ix.part_heads.end())
                for (const auto& part : it->second) take(part);
        }
    });
    sort_unique(c);
    std::vector<uint32_t> out;
    out.reserve(c.size() + person_candidates.size());
    std::set_union(c.begin(), c.end(), person_candidates.begin(), person_candidates.end(),
                   std::back_inserter(out));
    return out;
}

std::pair<QString, bool> Anonymizer::Pass::persons(const QString& text, const std::vector<Span>& addresses,
                                                   const std::vector<bool>& joinable, std::vector<bool>* person_keys) {
    Work w(text, fast, true, nocheck);
    if (fast) w.share_image_index(folded, [&] { return &*tri; });
    w.protect(addresses);
    // A pattern's matches: at the places of its words where the text under
    // work can tell them, else by a plain scan.
    auto at_words = [&](const detail::LazyRx& rx, const QStringList& words, const std::vector<size_t>& hashes) {
        return w.fast() && !words.isEmpty() ? w.find_at_words(rx, words, hashes) : w.find_plain(rx);
    };
    auto latin_matches = [&](const detail::PersonPatterns& p) {
        return w.fast() ? w.find_latin(*p.latin, p.latin_packed) : w.find_plain(*p.latin);
    };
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
    std::unordered_map<const detail::PartInfo*, PartLatin> part_latin_memo[2];
    auto part_latin = [&](const detail::PartInfo* pi, bool first) {
        PartLatin& m = part_latin_memo[first ? 0 : 1][pi];
        if (m.state != w.latin_state()) {
            m.state = w.latin_state();
            // Every match begins with one of the heads: only the runs
            // that hold one are tried.
            const detail::PackedHeads& heads = pi->latin_heads(first).packed;
            const auto& rx = pi->latin_rx(first);
            m.hit = rx && (heads.unpacked || !heads.grams.empty()) && w.latin_matches(*rx, heads);
        }
        return m.hit;
    };
    // The anonymizer's own index and the one it shares: part numbers of
    // the own one come after those of the shared one.
    detail::RegistrationIndex* ix = indexed ? &a.index_.get() : nullptr;
    const detail::RegistrationIndex* shared_ix = indexed ? a.index_.shared() : nullptr;
    const detail::Shift& person_shift = a.index_.persons();
    const size_t shared_parts = shared_ix ? shared_ix->parts.size() : 0;
    const size_t n_parts = ix ? shared_parts + ix->parts.size() : 0;
    auto part_at = [&](uint32_t id) -> const detail::PartInfo& {
        return id < shared_parts ? *shared_ix->parts[id] : *ix->parts[id - shared_parts];
    };
    auto parts_of_person = [&](uint32_t at) {
        if (shared_ix)
            if (const qint64 sh = person_shift.to_shared(at); sh >= 0) return shared_ix->person_parts[size_t(sh)];
        detail::RegistrationIndex::Parts pp = ix->person_parts[ix->own_person(at)];
        for (uint8_t i = 0; i < pp.n; ++i) pp.at[i] += uint32_t(shared_parts);
        return pp;
    };
    std::vector<PartWords> part_words(n_parts);
    if (ix && part_key.size() < n_parts) part_key.resize(n_parts, -1);
    auto key_bits = [&](uint32_t id) {
        int8_t& k = part_key[id];
        if (k < 0) {
            const detail::PartInfo& pi = part_at(id);
            bool lat = false;
            for (const QString& lk : pi.latin_keys)
                if (latin_key_occurs(lk)) {
                    lat = true;
                    break;
                }
            const bool cyr = pi.long_ && occurs(folded, &*tri, pi.key);
            k = int8_t((lat ? 1 : 0) | (cyr ? 2 : 0));
        }
        return k;
    };
    auto words_of = [&](uint32_t id) -> const PartWords& {
        PartWords& m = part_words[id];
        if (m.version != w.version()) {
            const detail::PartInfo& pi = part_at(id);
            m.version = w.version();
            m.a = pi.long_ ? w.has_head(pi.head) : w.present(pi.image);
            for (quint64 h : pi.extra_heads) m.a = m.a || (h && w.has_head(h));
            m.b = w.present(pi.image);
            m.c = false;
            for (const QString& img : pi.form_images)
                if (w.present(img)) {
                    m.c = true;
                    break;
                }
        }
        return m;
    };
    // Work::may_match through the parts' memos.
    auto may_match = [&](const detail::RegistrationIndex::Parts& pp) {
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
    };
    // The presence tests of a person: a Latin key of it, and a key of it
    // (or none at all), in the folded input.
    auto own_parts = [&](uint32_t at) {
        detail::RegistrationIndex::Parts pp{{0, 0, 0}, 0};
        if (ix) pp = parts_of_person(at);
        return pp;
    };
    auto lat_ok = [&](uint32_t at) {
        const auto pp = own_parts(at);
        if (pp.n) {
            for (uint8_t i = 0; i < pp.n; ++i)
                if (key_bits(pp.at[i]) & 1) return true;
            return false;
        }
        for (const auto& pi : a._person_rx[at].info())
            for (const QString& k : pi->latin_keys)
                if (latin_key_occurs(k)) return true;
        return false;
    };
    auto cyr_ok = [&](uint32_t at) {
        const detail::PersonRx& prx = a._person_rx[at];
        const auto& info = prx.info();
        const auto pp = own_parts(at);
        bool has_keys = false;
        for (size_t i = 0; i < info.size(); ++i) {
            if (!info[i]->long_) continue;
            has_keys = true;
            if (pp.n ? (key_bits(pp.at[i]) & 2) != 0 : occurs(folded, fast ? &*tri : nullptr, info[i]->key))
                return true;
        }
        for (const QString& k : prx.extra_keys()) {
            has_keys = true;
            if (occurs(folded, fast ? &*tri : nullptr, k)) return true;
        }
        return !has_keys;
    };
    // Whether the text as it stands can hold a match of a Cyrillic pattern of the person.
    auto cyr_may = [&](uint32_t at) {
        if (!w.fast()) return true;
        const auto pp = own_parts(at);
        return pp.n ? may_match(pp) : w.may_match(a._person_rx[at]);
    };
    // One record per step and person: bit 1 the Latin step, bit 2 the word forms.
    std::vector<uint8_t> recorded(a._person_rx.size(), 0);
    auto record_step = [&](uint32_t at, uint8_t step) {
        if (recorded[at] & step) return;
        recorded[at] |= step;
        recs.append({a._person_rx[at].token, a._person_rx[at].parts()[0], person});
    };

    // Full names, then surnames with initials, of every person at once:
    // where several match at one place the longest wins (the first
    // registered of equal ones), and a match covers those that start inside it.
    auto sweep = [&](const std::vector<uint32_t>& order, bool full) {
        struct Hit {
            qsizetype s, e;
            uint32_t at;
        };
        std::vector<Hit> hits;
        for (uint32_t at : order) {
            bool words = false;
            if (full && w.fast()) {
                // A full name holds every part as a word.
                const auto pp = own_parts(at);
                if (pp.n && detail::images_tell(a._person_rx[at])) {
                    words = true;
                    for (uint8_t i = 0; i < pp.n && words; ++i) words = words_of(pp.at[i]).b;
                    if (!words) continue;
                    std::vector<QStringView> images;
                    for (const auto& pi : a._person_rx[at].info()) images.push_back(pi->image);
                    if (!w.has_words_in_a_row(images)) continue;
                }
            }
            // Every part a word of the text: the fast check holds.
            if (!cyr_ok(at) || (!words && !cyr_may(at))) continue;
            const detail::PersonPatterns& p = a._person_rx[at].patterns();
            std::vector<Span> spans;
            if (full) {
                if (w.fast() && !p.full_words.isEmpty()) {
                    if (std::all_of(p.full_hashes.begin(), p.full_hashes.end(),
                                    [&](size_t h) { return w.present_hash(h); }))
                        spans = w.find_at_words(p.full, p.full_words, p.full_hashes, 1);
                } else {
                    spans = w.find_plain(p.full);
                }
            } else if (p.initials) {
                spans = at_words(*p.initials, p.initial_words, p.initial_hashes);
            }
            for (const Span& sp : w.clear_of_addresses(std::move(spans))) hits.push_back({sp.s, sp.e, at});
        }
        std::sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) {
            return std::tuple(x.s, y.e - y.s, x.at) < std::tuple(y.s, x.e - x.s, y.at);
        });
        std::vector<std::pair<Span, QString>> items;
        std::vector<uint32_t> won;
        qsizetype end = 0;
        for (const Hit& h : hits) {
            if (h.s < end) continue;
            items.push_back({{h.s, h.e}, a._person_rx[h.at].token});
            won.push_back(h.at);
            end = h.e;
        }
        w.apply_each(items);
        if (!full) return;
        sort_unique(won);
        for (uint32_t at : won) recs.append({a._person_rx[at].token, a._person_rx[at].parts().join(u' '), person});
    };

    // Runs of two or three words, each matched whole by a word form or
    // a Latin spelling of one person, with only blanks between: the first
    // person who takes every word of one gets it as one key.
    auto runs_sweep = [&](const std::vector<uint32_t>& order) {
        const detail::Work::BlankGroups bg = w.blank_groups();
        // The pieces a token can be: the words of the groups, then the hyphenated words.
        std::vector<Span> words = bg.words;
        words.insert(words.end(), bg.joined.begin(), bg.joined.end());
        const size_t n_words = words.size(), n_plain = bg.words.size();
        if (!n_words) return;
        // Takes of a word found by scanning: (person, bit 1 by a word form,
        // bit 2 by a Latin spelling), in person order.
        using Takes = std::vector<std::pair<uint32_t, uint8_t>>;
        std::vector<Takes> scanned_takes(n_words);
        // The persons that may take each word, in order.
        std::vector<std::vector<uint32_t>> cand(n_words);
        // The words are in text order: a span is one of them when it starts and ends as one.
        auto note = [&](uint32_t at, uint8_t how, const std::vector<Span>& spans) {
            for (const Span& sp : spans) {
                const size_t i = piece_of(words, n_plain, sp);
                if (i == n_words) continue;
                Takes& t = scanned_takes[i];
                if (!t.empty() && t.back().first == at) t.back().second |= how;
                else t.push_back({at, how});
            }
        };
        // What a person's patterns find, scanned over the text, among the words.
        auto scan = [&](uint32_t at) {
            const bool cyr = cyr_ok(at), lat = lat_ok(at);
            if (!cyr && !lat) return;
            const detail::PersonPatterns& p = a._person_rx[at].patterns();
            if (p.forms && cyr) note(at, 1, at_words(*p.forms, p.form_words, p.form_hashes));
            if (p.latin && lat) note(at, 2, latin_matches(p));
        };
        std::unordered_set<uint32_t> scanned;
        // Through the index: by word, the persons a part of whom has a Latin match at it.
        std::vector<std::vector<uint32_t>> latin_takers(n_words);
        const bool by_words = ix && w.fast();
        if (!by_words) {
            for (uint32_t at : order) {
                scanned.insert(at);
                scan(at);
            }
        } else {
            {
                std::vector<uint32_t> always;
                gather(a.index_, a.index_.persons(), always, [&](const detail::RegistrationIndex& x, std::vector<uint32_t>& out) {
                    out.insert(out.end(), x.cyr_always.begin(), x.cyr_always.end());
                });
                scanned.insert(always.begin(), always.end());
            }
            // Only the persons a word's image or Latin beginning points to
            // may take it. Where a scan could find otherwise than a match
            // tried at the word (a form that holds more than letters and
            // digits, a Latin spelling that may reach over a hyphen or an
            // apostrophe before the word), the person is scanned.
            // What each word's image and Latin beginning are, and whether the
            // index holds anyone under them: a word none may take leaves
            // its neighbours' lists unmade.
            struct WordKey {
                size_t h;
                quint64 head;
                bool latin, reach, any;
            };
            auto listed = [&](auto&& f) {
                return f(*ix) || (shared_ix && f(*shared_ix));
            };
            // The images of the text's words that the index holds anyone under.
            std::unordered_set<size_t> imaged;
            for (auto it = w.words().cbegin(); it != w.words().cend(); ++it)
                if (listed([&](const detail::RegistrationIndex& x) { return x.by_image.count(it.key()) > 0; }))
                    imaged.insert(it.key());
            const bool heads_always = listed([](const detail::RegistrationIndex& x) { return !x.part_heads_always.empty(); });
            std::vector<WordKey> keys(n_words);
            for (size_t i = 0; i < n_words; ++i) {
                const Span word = words[i];
                const QStringView v = w.base_view(word.s, word.e);
                WordKey& key = keys[i];
                key = {w.image_hash(word.s, word.e), 0, false, false, false};
                key.latin = std::all_of(v.begin(), v.end(), [](QChar c) { return detail::is_latin_cp(c.unicode()); });
                if (key.latin) {
                    const char16_t before = w.unit_before(word.s);
                    key.reach = before == u'-' || before == u'\'';
                    key.head = detail::pack_latin(v.left(std::min<qsizetype>(4, v.size())));
                }
                key.any = imaged.count(key.h) > 0 ||
                          (key.latin && (heads_always || listed([&](const detail::RegistrationIndex& x) {
                                             return x.part_heads.count(key.head) > 0;
                                         })));
            }
            // Whether a piece that someone may take ends or starts at a place.
            std::unordered_set<qsizetype> any_end, any_start;
            for (size_t i = 0; i < n_words; ++i)
                if (keys[i].any) {
                    any_end.insert(words[i].e);
                    any_start.insert(words[i].s);
                }
            for (size_t i = 0; i < n_words; ++i) {
                const WordKey& key = keys[i];
                const qsizetype before = w.blanks_before(words[i].s), after = w.blanks_after(words[i].e);
                const bool next = after >= 0 && any_start.count(after) > 0;
                const bool prev = before >= 0 && any_end.count(before) > 0;
                // A hyphenated word may be taken alone.
                if (!key.any || (!next && !prev && i < n_plain)) continue;
                const bool latin_word = key.latin, reach = key.reach;
                const size_t h = key.h;
                const quint64 head = key.head;
                std::vector<uint32_t>& c = cand[i];
                // The persons the images tell about; those they cannot are scanned.
                gather(a.index_, a.index_.persons(), c, [&](const detail::RegistrationIndex& x, std::vector<uint32_t>& out) {
                    if (auto it = x.by_image.find(h); it != x.by_image.end())
                        out.insert(out.end(), it->second.begin(), it->second.end());
                });
                // After a hyphen a scan may have begun its match at an
                // earlier word: whoever may take the word is scanned.
                if (w.unit_before(words[i].s) == u'-') scanned.insert(c.begin(), c.end());
                if (!latin_word) {
                    sort_unique(c);
                    continue;
                }
                std::vector<uint32_t> lat;
                const QStringView v = w.base_view(words[i].s, words[i].e);
                gather(a.index_, a.index_.persons(), lat, [&](const detail::RegistrationIndex& x, std::vector<uint32_t>& out) {
                    // Only the persons of a part whose own Latin pattern matches at the word.
                    auto take = [&](const std::pair<const detail::PartInfo*, bool>& part) {
                        const auto& rx = part.first->latin_rx(part.second);
                        if (!rx || !rx->match(v, 0, true, false)) return;
                        const auto& by = part.second ? x.by_first_part : x.by_other_part;
                        if (auto it = by.find(part.first); it != by.end())
                            out.insert(out.end(), it->second.begin(), it->second.end());
                    };
                    for (const auto& part : x.part_heads_always) take(part);
                    if (auto it = x.part_heads.find(head); it != x.part_heads.end())
                        for (const auto& part : it->second) take(part);
                });
                sort_unique(lat);
                for (uint32_t at : lat)
                    if (reach) scanned.insert(at);
                c.insert(c.end(), lat.begin(), lat.end());
                sort_unique(c);
                latin_takers[i] = std::move(lat);
            }
            std::vector<uint32_t> by_scan(scanned.begin(), scanned.end());
            std::sort(by_scan.begin(), by_scan.end());
            for (uint32_t at : by_scan) scan(at);
        }
        // The scanned persons may take only what their scan found.
        if (!scanned.empty())
            for (size_t i = 0; i < n_words; ++i) {
                std::vector<uint32_t>& c = cand[i];
                c.erase(std::remove_if(c.begin(), c.end(), [&](uint32_t at) { return scanned.count(at) > 0; }),
                        c.end());
                for (const auto& t : scanned_takes[i]) c.push_back(t.first);
                std::sort(c.begin(), c.end());
            }
        // How a person takes a word (0: not at all), tried once.
        std::unordered_map<quint64, uint8_t> tried;
        auto how = [&](size_t i, uint32_t at) -> uint8_t {
            if (scanned.count(at)) {
                const Takes& t = scanned_takes[i];
                const auto it = std::lower_bound(t.begin(), t.end(), std::pair<uint32_t, uint8_t>{at, 0});
                return it != t.end() && it->first == at ? it->second : 0;
            }
            const auto [it, fresh] = tried.try_emplace(quint64(i) << 32 | at, 0);
            if (fresh) {
                const Span word = words[i];
                const detail::PersonPatterns& p = a._person_rx[at].patterns();
                // A form matches a whole word only with the word's image; for
                // a word of Russian letters the image is all a form needs,
                // unless a hyphen follows (a longer form may go on over it).
                const QStringView image = w.image_view(word.s, word.e);
                if (p.forms && (p.form_words.isEmpty() || p.form_words.contains(image)) && cyr_ok(at)) {
                    const QStringView v = w.base_view(word.s, word.e);
                    const bool russian = !p.form_words.isEmpty() && w.unit_at(word.e) != u'-' &&
                                         std::all_of(v.begin(), v.end(), [](QChar c) {
                                             const char16_t u = c.unicode();
                                             return (u >= 0x410 && u <= 0x44F) || u == 0x401 || u == 0x451 || u == u'-';
                                         });
                    if (russian || w.match_whole(*p.forms, word.s, word.e)) it->second |= 1;
                }
                const std::vector<uint32_t>& lt = latin_takers[i];
                if (p.latin && std::binary_search(lt.begin(), lt.end(), at) && lat_ok(at) &&
                    w.match_whole(*p.latin, word.s, word.e))
                    it->second |= 2;
            }
            return it->second;
        };
        // The first person who takes every token of [k, k + n) (pieces by
        // number), and whether each of them by a Latin spelling.
        auto taker = [&](const std::vector<size_t>& piece, size_t k, size_t n) -> std::optional<std::pair<uint32_t, bool>> {
            for (uint32_t at : cand[piece[k]]) {
                bool all = true;
                for (size_t j = k + 1; j < k + n && all; ++j)
                    all = std::binary_search(cand[piece[j]].begin(), cand[piece[j]].end(), at);
                bool latin = true;
                for (size_t j = k; j < k + n && all; ++j) {
                    const uint8_t hw = how(piece[j], at);
                    all = hw != 0;
                    latin = latin && (hw & 2);
                }
                if (all) return std::pair{at, latin};
            }
            return std::nullopt;
        };
        // A hyphenated word that someone takes whole is one token; the
        // others are their words.
        std::vector<bool> whole(n_words - n_plain);
        for (size_t q = n_plain; q < n_words; ++q)
            whole[q - n_plain] = std::any_of(cand[q].begin(), cand[q].end(), [&](uint32_t at) { return how(q, at) != 0; });
        const RunTokens rt = run_tokens(w, words, n_plain, whole);
        std::vector<std::pair<Span, QString>> items;
        for (size_t k = 0; k < rt.piece.size();) {
            size_t taken = 0;
            if (!cand[rt.piece[k]].empty())
                for (size_t n : {size_t(3), size_t(2), size_t(1)}) {
                    if (k + n > rt.ends[k] || (n == 1 && rt.piece[k] < n_plain)) continue;
                    if (const auto t = taker(rt.piece, k, n)) {
                        items.push_back({{words[rt.piece[k]].s, words[rt.piece[k + n - 1]].e}, a._person_rx[t->first].token});
                        record_step(t->first, t->second ? 1 : 2);
                        taken = n;
                        break;
                    }
                }
            k += taken ? taken : 1;
        }
        w.apply_each(items);
    };

    // Then each person's Latin spellings and word forms in turn.
    auto visit = [&](uint32_t at) {
        const detail::PersonRx& prx = a._person_rx[at];
        const auto& info = prx.info();
        const auto pp = own_parts(at);
        bool latin_hit = lat_ok(at);
        if (latin_hit && w.fast()) {
            // Skip the person's Latin pattern when none of its spellings can begin in the text.
            bool may = false;
            for (size_t i = 0; i < info.size() && !may; ++i)
                may = pp.n ? part_latin(info[i].get(), i == 0) : w.latin_may(info[i]->latin_heads(i == 0).heads);
            if (!may) latin_hit = false;
        }
        if (latin_hit) {
            const detail::PersonPatterns& p = prx.patterns();
            if (p.latin) {
                const auto spans = w.clear_of_addresses(latin_matches(p));
                if (!spans.empty()) {
                    w.apply(spans, prx.token);
                    record_step(at, 1);
                }
            }
        }
        if (!cyr_ok(at) || !cyr_may(at)) return;
        const detail::PersonPatterns& p = prx.patterns();
        if (!p.forms) return;
        const auto spans = w.clear_of_addresses(at_words(*p.forms, p.form_words, p.form_hashes));
        if (!spans.empty()) {
            w.apply(spans, prx.token);
            record_step(at, 2);
        }
    };
    {
        const bool by_words = ix && w.fast();
        std::vector<uint32_t> order;
        if (indexed && !by_words) {
            make_person_candidates();
            order = person_candidates;
        } else if (!indexed) {
            order.resize(a._person_rx.size());
            std::iota(order.begin(), order.end(), 0u);
        }
        // Through the index: those whose surname (or a form of it) is a word
        // of the text, and those it cannot tell about.
        auto by_first_words = [&](bool full) {
            std::vector<std::pair<size_t, char16_t>> words;
            if (full) {
                for (auto it = w.words().cbegin(); it != w.words().cend(); ++it) words.emplace_back(it.key(), 0);
            } else {
                words = w.words_before_initials();
            }
            std::vector<uint32_t> c;
            gather(a.index_, a.index_.persons(), c, [&](const detail::RegistrationIndex& x, std::vector<uint32_t>& out) {
                out.insert(out.end(), x.cyr_always.begin(), x.cyr_always.end());
                const auto& by = full ? x.by_surname : x.by_surname_form;
                for (const auto& [h, initial] : words)
                    if (auto hit = by.find(h); hit != by.end())
                        for (uint32_t at : hit->second) {
                            // The initial is that of the second part.
                            if (!full && x.person_parts[x.own_person(at)].n >= 2 &&
                                x.parts[x.person_parts[x.own_person(at)].at[1]]->image.front() != initial)
                                continue;
                            out.push_back(at);
                        }
            });
            sort_unique(c);
            return c;
        };
        sweep(by_words ? by_first_words(true) : order, true);
        sweep(by_words ? by_first_words(false) : order, false);
        if (indexed && !w.fast()) order = latin_candidates(w);
        runs_sweep(by_words ? std::vector<uint32_t>{} : order);
    }
    if (ix && w.fast()) {
        // In registration order, only the persons that what the text holds
        // now gives a chance: each source is a list of persons that needs a
        // word image or a part whose Latin pattern matches, dropped once
        // that is gone and taken up again if it comes back.
        // A list of the shared index holds its positions: they are moved
        // to the anonymizer's, and those it skips are passed over.
        struct Source {
            const std::vector<uint32_t>* list;
            size_t next;
            size_t image;                   // for a word image
            const detail::PartInfo* part;   // for a part's Latin pattern
            bool first;                     // the part as a first part
            bool always;
            const detail::Shift* shift;
            bool queued = false;
        };
        std::vector<Source> sources;
        using Item = std::pair<uint32_t, uint32_t>;  // (person, source)
        std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
        qint64 last = -1;
        // Pushes the source's entry at `next` or after it (none skipped), if any.
        auto push = [&](uint32_t si) {
            Source& src = sources[si];
            for (; src.next < src.list->size(); ++src.next) {
                const uint32_t x = (*src.list)[src.next];
                const qint64 at = src.shift ? src.shift->to_request(x) : qint64(x);
                if (at < 0) continue;
                queue.push({uint32_t(at), si});
                src.queued = true;
                return;
            }
        };
        auto add = [&](const std::vector<uint32_t>& list, size_t image, const detail::PartInfo* part, bool first,
                       bool always, const detail::Shift* shift) {
            // Positions move monotonically; a skipped one counts as the next kept one.
            auto moved = [&](uint32_t x) {
                if (!shift) return qint64(x);
                size_t below = 0;
                for (uint32_t sk : shift->skips) below += sk < x;
                return qint64(shift->lead + x - below);
            };
            const auto from = std::upper_bound(list.begin(), list.end(), last,
                                               [&](qint64 v, uint32_t x) { return v < moved(x); });
            if (from == list.end()) return;
            sources.push_back({&list, size_t(from - list.begin()), image, part, first, always, shift});
            push(uint32_t(sources.size() - 1));
        };
        auto each_index = [&](auto&& f) {
            f(*ix, static_cast<const detail::Shift*>(nullptr));
            if (shared_ix) f(*shared_ix, &person_shift);
        };
        auto add_image = [&](size_t h) {
            each_index([&](const detail::RegistrationIndex& x, const detail::Shift* shift) {
                auto it = x.by_image.find(h);
                if (it != x.by_image.end()) add(it->second, h, nullptr, false, false, shift);
            });
        };
        // A part's Latin pattern matches only where a beginning of one of
        // its spellings stands, and a cut can make it match in the pieces
        // of a run (a new run edge), never elsewhere: the parts are looked
        // up by the beginnings in the runs that are new, and a part that
        // matches gives its persons a source unless it has one waiting.
        std::unordered_map<const std::vector<uint32_t>*, uint32_t> part_source;
        auto add_part = [&](const detail::RegistrationIndex& x, const detail::Shift* shift,
                            const detail::PartInfo* part, bool first) {
            const auto& by = first ? x.by_first_part : x.by_other_part;
            auto it = by.find(part);
            if (it == by.end()) return;
            auto known = part_source.find(&it->second);
            if (known != part_source.end() && sources[known->second].queued) return;
            if (!part_latin(part, first)) return;
            const size_t before = sources.size();
            add(it->second, 0, part, first, false, shift);
            if (sources.size() > before) part_source[&it->second] = uint32_t(before);
        };
        std::vector<uint32_t> new_runs;
        // The units a beginning of a spelling can start with.
        std::bitset<128> head_first;
        bool head_first_wide = false;
        unsigned head_lengths = 0;
        each_index([&](const detail::RegistrationIndex& x, const detail::Shift*) {
            head_first |= x.head_first;
            head_first_wide = head_first_wide || x.head_first_wide;
            head_lengths |= x.head_lengths;
        });
        auto starts = [&](char16_t f) { return f < 128 ? head_first.test(f) : head_first_wide; };
        std::vector<std::pair<size_t, uint32_t>> usable;  // (hash of its text, run)
        auto add_latin = [&](const std::vector<uint32_t>& runs) {
            each_index([&](const detail::RegistrationIndex& x, const detail::Shift* shift) {
                for (const auto& [part, first] : x.part_heads_always) add_part(x, shift, part, first);
            });
            // The same word comes back: each text of a run once.
            usable.clear();
            for (uint32_t id : runs)
                if (w.run_usable(id)) usable.emplace_back(qHash(w.run_text(id)), id);
            std::sort(usable.begin(), usable.end());
            for (size_t k = 0; k < usable.size(); ++k) {
                const uint32_t id = usable[k].second;
                bool seen = false;
                for (size_t j = k; j-- > 0 && usable[j].first == usable[k].first && !seen;)
                    seen = w.run_text(usable[j].second) == w.run_text(id);
                if (seen) continue;
                w.each_run_gram(id, starts, head_lengths, [&](quint64 g) {
                    each_index([&](const detail::RegistrationIndex& x, const detail::Shift* shift) {
                        auto it = x.part_heads.find(g);
                        if (it != x.part_heads.end())
                            for (const auto& [part, first] : it->second) add_part(x, shift, part, first);
                    });
                });
            }
        };
        auto add_all_latin = [&] {
            std::vector<uint32_t> all;
            w.each_run([&](uint32_t id) { all.push_back(id); });
            new_runs.clear();
            add_latin(all);
        };
        std::vector<size_t> fresh;
        each_index([&](const detail::RegistrationIndex& x, const detail::Shift* shift) {
            add(x.cyr_always, 0, nullptr, false, true, shift);
        });
        for (auto it = w.words().cbegin(); it != w.words().cend(); ++it) add_image(it.key());
        add_all_latin();
        w.track_new_words(&fresh);
        w.track_new_runs(&new_runs);
        quint64 resets = w.resets();
        while (!queue.empty()) {
            const auto [at, si] = queue.top();
            queue.pop();
            Source& src = sources[si];
            src.queued = false;
            const bool live = src.part ? part_latin(src.part, src.first) : src.always || w.present_hash(src.image);
            if (!live) continue;
            ++src.next;
            push(si);
            if (qint64(at) <= last) continue;
            last = at;
            visit(at);
            if (w.resets() != resets) {
                // The text was cut anew: its Latin runs are looked up again.
                resets = w.resets();
                add_all_latin();
            } else if (!new_runs.empty()) {
                std::vector<uint32_t> made;
                made.swap(new_runs);
                add_latin(made);
            }
            for (size_t h : fresh) add_image(h);
            fresh.clear();
        }
        w.track_new_words(nullptr);
        w.track_new_runs(nullptr);
    } else {
        const std::vector<uint32_t> candidates = indexed ? latin_candidates(w) : std::vector<uint32_t>{};
        const size_t n_persons = indexed ? candidates.size() : a._person_rx.size();
        for (size_t n = 0; n < n_persons; ++n) visit(indexed ? candidates[n] : uint32_t(n));
    }
    return {w.text_joined(joinable, person_prefix, person_keys), w.left_in_addresses()};
}

void Anonymizer::Pass::key_registered_persons() {
    if (indexed) a.index_.get().add_persons(a._person_rx);
    std::tie(cur, left_in_addresses) = persons(input, email_spans(input), {}, &person_keys);
}

// ---- the passes after it ----

void Anonymizer::Pass::sub_all(const QRegularExpression& re, const QString& kind, const Validate& validate) {
    const bool exact = detail::EXACT_ALLOW_KINDS().contains(kind);
    // An e-mail address holds "@"; a number lies inside a cluster of digits.
    if (fast && &re == &EMAIL_RE() && !cur.contains(u'@')) return;
    const bool number = fast && detail::min_digits(re) >= 0;
    auto sub = [&](const QRegularExpression& r, const StretchReplacer& f, const QString& t) {
        return number ? sub_numbers(r, f, t, clusters.of(t)) : sub_outside_tokens(r, f, t).first;
    };
    cur = sub(re,
              StretchReplacer([&](const QRegularExpressionMatch& m, QStringView stretch) -> QString {
                  const QString real = m.captured(0);
                  const QString low = real.toLower();
                  bool allowed = a.allowlist.contains(low);
                  if (!allowed && !exact)
                      for (const QString& entry : a.allowlist)
                          if (low.contains(entry)) {
                              allowed = true;
                              break;
                          }
                  if (allowed) return real;
                  if (validate && !validate(m, stretch)) return real;
                  const QString tok = a._token_for(real, kind);
                  recs.append({tok, real, kind});
                  return tok;
              }),
              cur);
}

void Anonymizer::Pass::key_names() {
    const QString name = S("name");
    sub_all(FULLNAME_RE(), name);
    static const QRegularExpression lower_next = detail::make(S(R"(\s+[а-яё])"));
    sub_all(NAME_INITIALS_RE(), name, [](const QRegularExpressionMatch& m, QStringView stretch) {
        if (NOT_NAMES().contains(m.captured(1).toLower())) return false;
        if (m.hasCaptured(4)) return true;
        return !rx::match(lower_next, stretch.mid(m.capturedEnd())).hasMatch();
    });
}

void Anonymizer::Pass::key_dates_after_names() {
    cur = rx::sub(NAME_DOB_RE(), cur, [&](const QRegularExpressionMatch& m) {
        const QString date = m.captured(2);
        const QString tok = a._token_for(date, dob);
        recs.append({tok, date, dob});
        return m.captured(1) + tok;
    });
}

void Anonymizer::Pass::key_known_identifiers() {
    if (!a._known.empty()) {
        QString digits_only;
        digits_only.reserve(cur.size());
        for (qsizetype i = 0; i < cur.size(); ++i) {
            const char32_t c = cp_at(cur, i);
            const bool pair = QChar::requiresSurrogates(c);
            if (is_digit_cp(c)) digits_only += QStringView(cur).mid(i, pair ? 2 : 1);
            if (pair) ++i;
        }
        const QString folded_now = _fold(cur);
        std::optional<GramIndex> dwin, fwin;
        auto didx = [&]() -> const GramIndex* {
            if (!fast) return nullptr;
            if (!dwin) dwin.emplace(digits_only, 6);
            return &*dwin;
        };
        auto fidx = [&]() -> const GramIndex* {
            if (!fast) return nullptr;
            if (!fwin) fwin.emplace(folded_now, 3);
            return &*fwin;
        };
        // Many identifiers share a search key (the city of an address); none
        // with "@" can occur in a text without one.
        QHash<QString, bool> seen_keys;
        const bool at_sign = folded_now.contains(u'@');
        auto folded_occurs = [&](const QString& key, bool key_has_at) {
            if (!fast) return folded_now.contains(key);
            if (!at_sign && key_has_at) return false;
            auto it = seen_keys.constFind(key);
            if (it != seen_keys.constEnd()) return it.value();
            const bool hit = occurs(folded_now, fidx(), key);
            seen_keys.insert(key, hit);
            return hit;
        };
        // Fast path for addresses: a match holds the address's words in order with
        // only blanks and commas between them, so their images joined must occur
        // in the image of the text without blanks and commas. The text only loses
        // stretches to keys in this pass, so one image serves the whole pass.
        QString squeezed;
        std::optional<GramIndex> swin;
        std::optional<Work> work;
        const QString email = S("email");
        // The identifiers whose search key can be in the text.
        std::vector<uint32_t> known_candidates;
        if (indexed) {
            a.index_.get().add_known(a._known);
            bool squeezed_made = false;
            auto squeezed_now = [&]() -> const QString& {
                if (!squeezed_made) squeezed = squeeze(cur);
                squeezed_made = true;
                return squeezed;
            };
            gather(a.index_, a.index_.known(), known_candidates,
                   [&](const detail::RegistrationIndex& ix, std::vector<uint32_t>& c) {
                       ix.known_in(cur, folded_now, squeezed_now, c);
                   });
            sort_unique(known_candidates);
        }
        const size_t n_known = indexed ? known_candidates.size() : a._known.size();
        for (size_t n = 0; n < n_known; ++n) {
            const detail::Known& k = a._known.ready(indexed ? known_candidates[n] : n);
            const bool digit_kind = k.kind_class == 1;
            const bool hit = digit_kind ? occurs(digits_only, didx(), k.search_key)
                                        : folded_occurs(k.search_key, k.key_has_at);
            if (!hit) continue;
            const bool address = k.kind_class == 3;
            // Through the index, the address's words were found joined in the text.
            if (fast && address && !indexed) {
                if (!swin) {
                    squeezed = squeeze(work ? work->text() : cur);
                    swin.emplace(squeezed, 4);
                }
                if (!occurs(squeezed, &*swin, k.squeezed)) continue;
            }
            if (!work) {
                work.emplace(cur, fast, false, nocheck);
                work->share_image_index(folded_now, fidx);
            }
            std::vector<Span> spans;
            if (!work->fast()) spans = work->find_plain(k.pattern);
            else if (address) spans = work->find_address(k);
            else if (digit_kind && plain_bmp(k.search_key)) spans = work->find_digits(k);
            else if (k.kind_class == 2 && k.real.contains(u'@') && plain_bmp(k.real))
                spans = work->find_email(k, k.real.indexOf(u'@'));
            else spans = work->find_plain(k.pattern);
            if (spans.empty()) continue;
            const QString tok = a._token_for(k.real, k.kind);
            for (size_t i = 0; i < spans.size(); ++i) recs.append({tok, k.real, k.kind});
            work->apply(spans, tok);
        }
        if (work) cur = work->text();
    }
}

void Anonymizer::Pass::key_identifiers() {
    sub_all(EMAIL_RE(), S("email"));
    sub_all(PHONE_RE(), S("phone"));
    sub_all(SNILS_RE(), S("snils"));
    sub_all(SNILS_BARE_RE(), S("snils"),
            [](const QRegularExpressionMatch& m, QStringView) { return snils_checksum_ok(m.capturedView(0)); });
    sub_all(PASSPORT_RE(), S("passport"));
    sub_all(POLICY_RE(), S("policy"));
}

void Anonymizer::Pass::key_names_in_addresses() {
    if (left_in_addresses) {
        // The later passes put in no person key: those of the text are still
        // the persons pass's, in order, and may join the new ones.
        std::vector<bool> joinable;
        size_t k = 0;
        for (const auto& [s, e] : detail::token_spans(cur)) {
            const bool pk = QStringView(cur).mid(s, e - s).startsWith(person_prefix);
            joinable.push_back(pk && k < person_keys.size() && person_keys[k]);
            k += pk ? 1 : 0;
        }
        if (k != person_keys.size()) joinable.assign(joinable.size(), false);
        cur = persons(cur, {}, joinable, nullptr).first;
    }
}

void Anonymizer::Pass::key_birth_dates() {
    if (!a.birth_dates.isEmpty()) {
        std::optional<DigitRuns> runs;
        if (fast && !indexed) runs.emplace(cur);
        if (a.birth_parts_.size() > size_t(a.birth_dates.size())) a.birth_parts_.resize(size_t(a.birth_dates.size()));
        auto parts_of = [&](qsizetype bi) -> const detail::BirthParts& {
            const QString& bd = a.birth_dates[bi];
            if (const detail::RegistrationIndex* shared = a.index_.shared()) {
                const qint64 at = a.index_.dates().to_shared(size_t(bi));
                if (at >= 0) {
                    const detail::BirthParts& bp = detail::shared_birth_parts(*shared, size_t(at));
                    if (bp.source == bd) return bp;
                }
            }
            if (size_t(bi) >= a.birth_parts_.size()) a.birth_parts_.resize(size_t(bi) + 1);
            detail::BirthParts& bp = a.birth_parts_[size_t(bi)];
            if (bp.source.isNull() || bp.source != bd) bp = detail::birth_parts(bd);
            return bp;
        };
        // The dates to try: all of them, or through the index those whose
        // day, month and year can stand in the text, once every date has its key.
        std::vector<uint32_t> dates_to_try;
        if (indexed) {
            detail::RegistrationIndex& ix = a.index_.get();
            const qsizetype n = a.birth_dates.size();
            ix.add_dates(n, parts_of);
            for (; ix.dates_keyed < n; ++ix.dates_keyed) {
                const detail::BirthParts& bp = parts_of(ix.dates_keyed);
                // _token_for(bp.real, dob): the value has no blanks and its lower case is known.
                if (bp.month >= 1 && bp.month <= 12) a.token_lowered(bp.real, bp.index_key.second, dob);
            }
            gather(a.index_, a.index_.dates(), dates_to_try,
                   [&](const detail::RegistrationIndex& ix, std::vector<uint32_t>& c) { ix.dates_in(cur, c); });
            sort_unique(dates_to_try);
        }
        const size_t n_dates = indexed ? dates_to_try.size() : size_t(a.birth_dates.size());
        for (size_t at = 0; at < n_dates; ++at) {
            const qsizetype bi = indexed ? qsizetype(dates_to_try[at]) : qsizetype(at);
            const detail::BirthParts& bp = parts_of(bi);
            const int month = bp.month;
            if (month < 1 || month > 12) continue;
            const QString& real = bp.real;
            // _token_for(real, dob): the value has no blanks to trim.
            auto known_tok = a._index.constFind(bp.index_key);
            const QString tok = known_tok != a._index.constEnd() ? known_tok.value() : a._token_for(real, dob);
            const QString& D = bp.day_number;
            const QString& M = bp.month_number;
            const QStringView y = bp.year, mo = bp.month_text, d = bp.day, y2 = bp.year2;
            if (runs) {
                // Every form of the date is a run of its year or of the year's
                // last two digits, after its day and month or before them.
                const int iy = runs->id(y), iy2 = runs->id(y2);
                if (!iy && !iy2) continue;
                bool maybe = runs->triple(iy, runs->id(mo), runs->id(d));
                const QString D0 = u'0' + D, M0 = u'0' + M;
                for (const QString* dd : {&D, &D0}) {
                    const int idd = runs->id(*dd);
                    if (!idd) continue;
                    maybe = maybe || runs->pair(idd, iy);
                    for (const QString* mm : {&M, &M0}) {
                        const int imm = runs->id(*mm);
                        maybe = maybe || runs->triple(idd, imm, iy) || runs->triple(idd, imm, iy2);
                    }
                }
                if (!maybe) continue;
            }
            const QString Y = y.toString();
            const QString pattern = S(R"((?<!\d)(?:0?)") + D + S(R"([./-]0?)") + M + S(R"([./-](?:)") + Y + u'|' +
                                    y2.toString() + S(")|") + Y + u'-' + mo.toString() + u'-' + d.toString() +
                                    S("|0?") + D + S(R"(\s+)") + detail::MONTHS_GEN[month - 1] + S(R"(\s+)") + Y +
                                    S(R"()(?!\d))");
            const QRegularExpression& re = *detail::compiled(pattern, CI);
            const auto [text, n] = fast ? sub_at_runs(re, tok, cur, {D, u'0' + D, Y}, nocheck)
                                        : sub_outside_tokens(re, tok, cur);
            cur = text;
            if (n) recs.append({tok, real, dob});
        }
    }
}

void Anonymizer::Pass::key_cued_birth_dates() {
    auto repl_dob = std::function<QString(const QRegularExpressionMatch&)>([&](const QRegularExpressionMatch& m) {
        const QString date = m.captured(1);
        const QString tok = a._token_for(date, dob);
        recs.append({tok, date, dob});
        return m.captured(0).left(m.capturedStart(1) - m.capturedStart(0)) + tok;
    });
    // Every match of either holds a date's ASCII digits.
    const StretchReplacer dob_in_stretch = [&](const QRegularExpressionMatch& m, QStringView) { return repl_dob(m); };
    cur = sub_outside_tokens(DOB_RE(), dob_in_stretch, cur, fast).first;
    cur = sub_outside_tokens(DOB_AFTER_RE(), dob_in_stretch, cur, fast).first;
}

void Anonymizer::Pass::key_addresses() {
    sub_all(ADDRESS_RE(), S("address"),
            [](const QRegularExpressionMatch& m, QStringView) { return text::cp_len(m.capturedView(0)) > 6; });
}

void Anonymizer::Pass::key_stop_list() {
    const QString word = S("word");
    for (const QString& entry : a.stoplist) {
        QString tok;
        const auto [text, n] = sub_outside_tokens(*detail::compiled(rx::re_escape(entry), CI),
                                                  std::function<QString(const QRegularExpressionMatch&)>(
                                                      [&](const QRegularExpressionMatch&) {
                                                          if (tok.isEmpty()) tok = a._token_for(entry, word);
                                                          return tok;
                                                      }),
                                                  cur);
        cur = text;
        if (n) recs.append({tok, entry, word});
    }
}

QStringList Anonymizer::Pass::leaks() {
    return fast ? detail::leaks_in(cur, clusters.of(cur)) : detect_leaks(cur);
}

}  // namespace kalivra::anon
