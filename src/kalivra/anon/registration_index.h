#pragma once
// The registration index: where the registered persons, identifiers and birth
// dates are by what a text must hold for each to pass its fast check, and the
// helpers that gather the candidates of a text from it.

#include "kalivra/anon/latin.h"
#include "kalivra/anon/numbers.h"
#include "kalivra/anon/registration.h"
#include "kalivra/anon/text_index.h"
#include "kalivra/text.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kalivra::anon::detail {

// Registered texts of three units or more by their hash and length, and for
// each beginning of three units the lengths of the texts that begin so: the
// texts that occur in a text are found by looking up, at each place that
// begins like one of them, the lengths that begin so.
struct NeedleIndex {
    HashLists by_hash;
    std::unordered_map<quint64, std::vector<qsizetype>> lengths_by_head;
    HashFilter heads;

    bool empty() const { return by_hash.empty(); }
    void clear() { *this = NeedleIndex{}; }
    // False when the text is too short to be placed.
    bool add(QStringView key, uint32_t at) {
        if (key.size() < 3) return false;
        add(units_hash(key), key.size(), pack_units(key.left(3)), at);
        return true;
    }
    // The same with the key's units_hash, length and first three units.
    void add(quint64 hash, qsizetype size, quint64 head, uint32_t at) {
        by_hash.add(with_length(hash, size), at);
        std::vector<qsizetype>& lengths = lengths_by_head[head];
        const auto it = std::lower_bound(lengths.begin(), lengths.end(), size);
        if (it == lengths.end() || *it != size) lengths.insert(it, size);
        heads.add(head_bits(head), lengths_by_head.size(), [&](auto mark) {
            for (const auto& entry : lengths_by_head) mark(head_bits(entry.first));
        });
    }
    void find(QStringView text, std::vector<uint32_t>& out) const {
        if (empty() || text.size() < 3) return;
        std::optional<PrefixHashes> ph;
        // pack_units of the three units at i, rolled along the text.
        const char16_t* p = text.utf16();
        quint64 head = quint64(p[0]) | quint64(p[1]) << 16;
        for (qsizetype i = 0; i + 3 <= text.size(); ++i, head >>= 16) {
            head |= quint64(p[i + 2]) << 32;
            if (!heads.may_hold(head_bits(head))) continue;
            const auto lengths = lengths_by_head.find(head);
            if (lengths == lengths_by_head.end()) continue;
            if (!ph) ph.emplace(text);
            for (const qsizetype n : lengths->second) {
                if (i + n > text.size()) break;
                by_hash.take(with_length(ph->of(i, n), n), out);
            }
        }
    }

private:
    static quint64 head_bits(quint64 head) { return head * 0x9E3779B97F4A7C15ull; }
};

// Registered texts that hold "@", by the hash and length of what stands
// before their first "@": looked up at each "@" of a text.
struct AtIndex {
    HashLists by_local;
    std::vector<qsizetype> offsets;  // the distinct lengths before "@", ascending

    void clear() { *this = AtIndex{}; }
    void add(QStringView key, qsizetype at_sign, uint32_t at) {
        by_local.add(with_length(units_hash(key.left(at_sign)), at_sign), at);
        const auto it = std::lower_bound(offsets.begin(), offsets.end(), at_sign);
        if (it == offsets.end() || *it != at_sign) offsets.insert(it, at_sign);
    }
    void find(QStringView text, std::vector<uint32_t>& out) const {
        if (by_local.empty() || offsets.empty()) return;
        const qsizetype longest = offsets.back();
        for (qsizetype x = text.indexOf(u'@'); x >= 0; x = text.indexOf(u'@', x + 1)) {
            // The hash of the j units before the "@", grown to the left.
            quint64 h = 0, pw = 1;
            size_t next = 0;
            for (qsizetype j = 0; j <= longest && j <= x; ++j) {
                if (j) {
                    h += (text[x - j].unicode() + 1) * pw;
                    pw *= HASH_BASE;
                }
                if (offsets[next] != j) continue;
                by_local.take(with_length(h, j), out);
                if (++next == offsets.size()) break;
            }
        }
    }
};

// Numbers registered by their digits, found among the NumberDigits of a text.
struct DigitIndex {
    HashLists by_hash;
    std::vector<qsizetype> lengths;  // distinct, ascending

    bool empty() const { return by_hash.empty(); }
    void clear() { *this = DigitIndex{}; }
    void add(QStringView key, uint32_t at) {
        by_hash.add(with_length(units_hash(key), key.size()), at);
        const auto it = std::lower_bound(lengths.begin(), lengths.end(), key.size());
        if (it == lengths.end() || *it != key.size()) lengths.insert(it, key.size());
    }
    void find(QStringView text, std::vector<uint32_t>& out) const {
        if (empty()) return;
        const NumberDigits nd(text);
        if (nd.digits.size() < lengths.front()) return;
        const PrefixHashes ph(nd.digits);
        qsizetype stretch_end = -1;
        for (qsizetype s = 0; s < nd.digits.size(); ++s) {
            if (s > stretch_end) {
                stretch_end = nd.digits.indexOf(u' ', s);
                if (stretch_end < 0) stretch_end = nd.digits.size();
            }
            if (!nd.starts[size_t(s)]) continue;
            for (const qsizetype n : lengths) {
                if (s + n > stretch_end) break;
                if (nd.ends[size_t(s + n)]) by_hash.take(with_length(ph.of(s, n), n), out);
            }
        }
    }
};

// What NeedleIndex::add needs of the `squeezed` image of a known address
// (its words after a city word, joined), made without making the image; none
// when that image is shorter than three units or its text has characters
// beyond the basic plane.
struct JoinedWords {
    quint64 hash = 0;
    qsizetype size = 0;
    quint64 head = 0;
};

std::optional<JoinedWords> joined_words(const QString& real);

struct RegistrationIndex {
    // Persons: by each presence key of three UTF-16 units, keys of another
    // length, Latin keys, and those without keys (always tried).
    size_t persons = 0;
    std::unordered_map<quint64, std::vector<uint32_t>> person_tri;
    QHash<QString, std::vector<uint32_t>> person_odd, person_latin;
    std::vector<uint32_t> person_always;
    // For the Latin step: persons by their first part and by their other
    // parts (of four characters or more), and those parts by the beginnings
    // of their Latin spellings (by pack_latin; an empty beginning: always).
    std::unordered_map<const PartInfo*, std::vector<uint32_t>> by_first_part, by_other_part;
    std::unordered_map<quint64, std::vector<std::pair<const PartInfo*, bool>>> part_heads;
    std::vector<std::pair<const PartInfo*, bool>> part_heads_always;
    // The first units of those beginnings (ASCII ones, and whether there are
    // others) and their lengths (bit n - 1 for n units).
    std::bitset<128> head_first;
    bool head_first_wide = false;
    unsigned head_lengths = 0;
    // Each distinct part once, and each person's parts by that number (n = 0:
    // a person of more than three parts, checked the long way).
    std::unordered_map<const PartInfo*, uint32_t> part_number;
    std::vector<const PartInfo*> parts;
    struct Parts {
        uint32_t at[3];
        uint8_t n;
    };
    std::vector<Parts> person_parts;
    // What a text must hold for a person's Cyrillic patterns to have a
    // chance, as sorted lists of persons: a word with the image of a case form
    // of a part (by hash of the image). Persons it cannot tell about are
    // always tried. (The Latin pattern needs a part whose own Latin pattern
    // matches: by_first_part and by_other_part.)
    std::unordered_map<size_t, std::vector<uint32_t>> by_image;
    std::vector<uint32_t> cyr_always;
    // Of those it can tell about, by the image of the first part (where a
    // full name begins) and of each of its forms (where surname and initials begin).
    std::unordered_map<size_t, std::vector<uint32_t>> by_surname, by_surname_form;
    // Identifiers by what their fast check or their pattern needs as a whole:
    // digit keys among the digits of the text, e-mail keys with "@" at an "@"
    // of the folded text, other folded keys in it, and the words of an address
    // joined in the text without blanks and commas; the rest is always tried.
    size_t known = 0;
    DigitIndex known_digits;
    NeedleIndex known_folded, known_addresses;
    AtIndex known_emails;
    std::vector<uint32_t> known_always;
    // Birth dates by the day, month and year (or its two last digits) that
    // each of their written forms holds as neighbouring digit runs, and by
    // their stored form; how many of them have their key issued.
    qsizetype dates = 0, dates_keyed = 0;
    HashLists date_by_parts;
    // A shared index's birth dates taken apart, at their positions.
    std::vector<BirthParts> date_parts;
    // Positions that a shared index covers: [from, to) of each list.
    struct Hole {
        size_t from = SIZE_MAX, to = SIZE_MAX;
        template <class I>
        void pass(I& at) const {
            if (size_t(at) == from) at = I(to);
        }
    };
    Hole person_hole, known_hole, date_hole;
    // Where an indexed person's entry of person_parts is.
    size_t own_person(size_t at) const { return at >= person_hole.to ? at - (person_hole.to - person_hole.from) : at; }

    void add_persons(const std::vector<PersonRx>& all) {
        if (all.size() < persons) {
            persons = 0;
            person_tri.clear();
            person_odd.clear();
            person_latin.clear();
            person_always.clear();
            by_first_part.clear();
            by_other_part.clear();
            part_heads.clear();
            part_heads_always.clear();
            head_first.reset();
            head_first_wide = false;
            head_lengths = 0;
            part_number.clear();
            parts.clear();
            person_parts.clear();
            by_image.clear();
            cyr_always.clear();
            by_surname.clear();
            by_surname_form.clear();
        }
        for (person_hole.pass(persons); persons < all.size(); ++persons, person_hole.pass(persons)) {
            const uint32_t at = uint32_t(persons);
            const PersonRx& prx = all[persons];
            Parts pp{{0, 0, 0}, 0};
            if (prx.info().size() <= 3) {
                for (const auto& pi : prx.info()) {
                    auto [it, fresh] = part_number.try_emplace(pi.get(), uint32_t(parts.size()));
                    if (fresh) parts.push_back(pi.get());
                    pp.at[pp.n++] = it->second;
                }
            }
            person_parts.push_back(pp);
            add_sources(at, prx);
            QStringList keys;
            for (size_t i = 0; i < prx.info().size(); ++i) {
                const PartInfo* part = prx.info()[i].get();
                auto& by = i == 0 ? by_first_part : by_other_part;
                auto [it, fresh] = by.try_emplace(part);
                if (fresh) {
                    const PackedHeads& heads = part->latin_heads(i == 0);
                    if (heads.unpacked) part_heads_always.emplace_back(part, i == 0);
                    for (const quint64 g : heads.grams) {
                        part_heads[g].emplace_back(part, i == 0);
                        const char16_t f = packed_first(g);
                        if (f < 128) head_first.set(f);
                        else head_first_wide = true;
                        head_lengths |= 1u << (packed_size(g) - 1);
                    }
                }
                if (it->second.empty() || it->second.back() != at) it->second.push_back(at);
            }
            for (const auto& pi : prx.info()) {
                if (pi->long_) keys << pi->key;
                for (const QString& k : pi->latin_keys) {
                    auto& v = person_latin[k];
                    if (v.empty() || v.back() != at) v.push_back(at);
                }
            }
            keys << prx.extra_keys();
            if (keys.isEmpty()) {
                person_always.push_back(at);
                continue;
            }
            for (const QString& k : keys) {
                std::vector<uint32_t>* v;
                if (k.size() == 3) {
                    v = &person_tri[pack_units(k)];
                } else {
                    v = &person_odd[k];
                }
                if (v->empty() || v->back() != at) v->push_back(at);
            }
        }
    }

    static void take(std::vector<uint32_t>& v, uint32_t at) {
        if (v.empty() || v.back() != at) v.push_back(at);
    }

    // Files the person under what its Cyrillic patterns need of a text (see
    // by_image): a match holds as a whole word a case form of a part of three
    // characters or more, or of the first part of a longer name, or (one short
    // part) the part itself.
    void add_sources(uint32_t at, const PersonRx& prx) {
        const auto& info = prx.info();
        if (!images_tell(prx)) {
            cyr_always.push_back(at);
        } else {
            const PartInfo& first = *info[0];
            take(by_surname[qHash(QStringView(first.image))], at);
            if (info.size() >= 2) {
                take(by_surname_form[qHash(QStringView(first.image))], at);
                for (const size_t h : first.form_hashes) take(by_surname_form[h], at);
            }
            for (size_t i = 0; i < info.size(); ++i) {
                const PartInfo& pi = *info[i];
                if (pi.long_ || (i == 0 && info.size() >= 2)) {
                    take(by_image[qHash(QStringView(pi.image))], at);
                    for (const size_t h : pi.form_hashes) take(by_image[h], at);
                } else if (info.size() == 1) {
                    take(by_image[qHash(QStringView(pi.image))], at);
                }
            }
        }
    }

    void add_known(KnownList& all) {
        if (all.size() < known) {
            known_digits.clear();
            known_folded.clear();
            known_addresses.clear();
            known_emails.clear();
            known_always.clear();
            known = 0;
        }
        for (known_hole.pass(known); known < all.size(); ++known, known_hole.pass(known)) {
            const uint32_t at = uint32_t(known);
            const Known& k = all.ready(known);
            const int kind_class = k.kind_class              ? k.kind_class
                                   : DIGIT_KINDS().contains(k.kind) ? 1
                                   : k.kind == u"email"              ? 2
                                                                     : 3;
            bool placed = false;
            if (kind_class == 1) {
                placed = !k.search_key.isEmpty();
                if (placed) known_digits.add(k.search_key, at);
            } else if (kind_class == 2) {
                const qsizetype j = k.search_key.indexOf(u'@');
                if (j >= 0) {
                    known_emails.add(k.search_key, j, at);
                    placed = true;
                } else {
                    placed = known_folded.add(k.search_key, at);
                }
            } else {
                if (const auto w = joined_words(k.real)) {
                    known_addresses.add(w->hash, w->size, w->head, at);
                    placed = true;
                } else {
                    placed = known_addresses.add(k.squeezed, at);
                }
            }
            if (!placed) known_always.push_back(at);
        }
    }

    // The identifiers that can pass their fast check (and for an address, that
    // its pattern can match) in a text with this folded form and squeezed
    // image (made on demand), appended to `out` in no order.
    template <class Squeezed>
    void known_in(QStringView text, QStringView folded_now, Squeezed&& squeezed, std::vector<uint32_t>& out) const {
        out.insert(out.end(), known_always.begin(), known_always.end());
        known_digits.find(text, out);
        known_folded.find(folded_now, out);
        known_emails.find(folded_now, out);
        if (!known_addresses.empty()) known_addresses.find(squeezed(), out);
    }

    void add_dates(qsizetype n, const std::function<const BirthParts&(qsizetype)>& parts_of) {
        if (dates > n) {
            dates = dates_keyed = 0;
            date_by_parts.clear();
        }
        for (date_hole.pass(dates); dates < n; ++dates, date_hole.pass(dates)) {
            const BirthParts& bp = parts_of(dates);
            if (bp.month < 1 || bp.month > 12) continue;  // skipped by the pass
            const uint32_t at = uint32_t(dates);
            for (const quint64 key : {date_key(bp.day_number, bp.month_number, bp.year, false),
                                      date_key(bp.day_number, bp.month_number, bp.year2, false),
                                      date_key(bp.year, bp.month_text, bp.day, true)}) {
                date_by_parts.add(key, at);
            }
        }
    }

    // The birth dates that can be written in the text: their day, month and
    // year as neighbouring digit runs (day and month with an optional leading
    // zero, the month also as its name between day and year), or their stored
    // form; appended to `out` in no order.
    void dates_in(QStringView t, std::vector<uint32_t>& out) const {
        if (date_by_parts.empty()) return;
        auto take = [&](quint64 key) { date_by_parts.take(key, out); };
        const std::vector<Span> runs = digit_runs(t);
        auto run = [&](size_t k) { return t.mid(runs[k].s, runs[k].e - runs[k].s); };
        auto gap = [&](size_t k) { return t.mid(runs[k].e, runs[k + 1].s - runs[k].e); };
        auto numeric = [](QStringView g) { return g.size() == 1 && (g[0] == u'.' || g[0] == u'/' || g[0] == u'-'); };
        for (size_t k = 0; k + 1 < runs.size(); ++k) {
            const QStringView g1 = gap(k);
            if (k + 2 < runs.size() && numeric(g1)) {
                const QStringView g2 = gap(k + 1);
                if (numeric(g2)) {
                    take(date_key(no_zero(run(k)), no_zero(run(k + 1)), run(k + 2), false));
                    if (g1[0] == u'-' && g2[0] == u'-') take(date_key(run(k), run(k + 1), run(k + 2), true));
                }
            }
            if (const int m = month_named(g1)) take(date_key(no_zero(run(k)), month_numbers()[m - 1], run(k + 1), false));
        }
    }
};

inline void sort_unique(std::vector<uint32_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Appends the entries of the buckets whose three-unit key occurs in `text`:
// by walking the text's windows, or the buckets when they are far fewer.
template <class Map>
void tri_candidates(const Map& map, const QString& text, const GramIndex& idx, std::vector<uint32_t>& out) {
    if (map.empty() || text.size() < 3) return;
    if (qsizetype(map.size()) * 8 < text.size()) {
        for (const auto& [g, entry] : map)
            if (idx.contains(unpack3(g))) {
                const auto& at = entry;
                out.insert(out.end(), at.begin(), at.end());
            }
        return;
    }
    std::unordered_set<quint64> taken;
    for (qsizetype i = 0; i + 3 <= text.size(); ++i) {
        const quint64 g = pack_units(QStringView(text).mid(i, 3));
        auto it = map.find(g);
        if (it == map.end() || !taken.insert(g).second) continue;
        const auto& at = it->second;
        out.insert(out.end(), at.begin(), at.end());
    }
}

// The positions `f` gathers from the anonymizer's own index and, moved to
// where they sit in the anonymizer's list, from the index it shares.
template <class F>
void gather(detail::IndexSlot& slot, const detail::Shift& shift, std::vector<uint32_t>& out, F&& f) {
    f(std::as_const(slot.get()), out);
    if (const detail::RegistrationIndex* shared = slot.shared()) {
        std::vector<uint32_t> from_shared;
        f(*shared, from_shared);
        for (uint32_t at : from_shared)
            if (const qint64 r = shift.to_request(at); r >= 0) out.push_back(uint32_t(r));
    }
}

}  // namespace kalivra::anon::detail
