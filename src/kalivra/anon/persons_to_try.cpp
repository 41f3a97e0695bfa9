// Which persons each step of the persons pass tries.

#include "kalivra/anon/persons_to_try.h"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <unordered_set>

namespace kalivra::anon {

using namespace detail;

// Narrows the registered persons to those worth trying on the text, so that a sweep need not run
// every person's patterns. The constructor picks the route: word lookups in the index when there
// is one and the fast checks work, the candidates gathered here when `indexed` is set without
// that, or else the whole registration order. The word routes look up image hashes, surnames and
// Latin beginnings, and sort_unique then puts the hits in registration order. run_takers fills the
// lists of RunWords: takers for each word, and by_scan for persons who must be scanned over the
// whole text. latin_candidates needs the list made here, which a flag keeps to one making per
// Pass.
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

Anonymizer::Pass::PersonsToTry::PersonsToTry(Persons& persons)
    : ps(persons),
      p(persons.pass),
      a(persons.a),
      w(persons.w),
      ix(persons.ix),
      shared_ix(persons.shared_ix),
      indexed(persons.pass.indexed),
      sweeps_by_words(ix && w.fast()) {
    // When the sweeps go by words, `order` stays empty: full_names and initials then ask
    // by_first_words and do not read it.
    if (indexed && !sweeps_by_words) {
        p.make_person_candidates();
        order = p.person_candidates;
    } else if (!indexed) {
        order.resize(a._person_rx.size());
        std::iota(order.begin(), order.end(), 0u);
    }
}

// Looks the text's words up by hash among the surnames: the full-name sweep in by_surname, the
// initials sweep in by_surname_form. Persons in cyr_always are added whatever the words are,
// because the lookup cannot rule them out.
std::vector<uint32_t> Anonymizer::Pass::PersonsToTry::by_first_words(bool full) {
    std::vector<std::pair<size_t, char16_t>> words;
    if (full) {
        // The full sweep does not compare initials, so the 0 stored here is a filler that is not
        // read.
        for (auto it = w.words().cbegin(); it != w.words().cend(); ++it) words.emplace_back(it.key(), 0);
    } else {
        words = w.words_before_initials();
        for (const auto& after : w.initials_before().words) words.push_back(after);
    }
    std::vector<uint32_t> c;
    gather(a.index_, a.index_.persons(), c, [&](const detail::RegistrationIndex& x, std::vector<uint32_t>& out) {
        out.insert(out.end(), x.cyr_always.begin(), x.cyr_always.end());
        // A full name is looked for as registered, while a surname beside initials may stand in
        // another form, hence the two tables. In the second case a person of two or more parts is
        // dropped when the second part's image begins with another letter: a surname followed by
        // «П.» leaves out a person whose second part is «Иван». A person of one part has no
        // initial to compare and stays.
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
}

std::vector<uint32_t> Anonymizer::Pass::PersonsToTry::latin_candidates() {
    // This must come first: person_candidates is one side of the union below and is empty until it
    // has been made.
    p.make_person_candidates();
    std::vector<uint32_t> c;
    gather(a.index_, a.index_.persons(), c, [&](const detail::RegistrationIndex& ix, std::vector<uint32_t>& c) {
        if (!w.fast()) {
            // Without the fast checks there are no Latin beginnings of the text to look up, so
            // each Latin key of the index is tested against the text instead.
            for (auto it = ix.person_latin.cbegin(); it != ix.person_latin.cend(); ++it)
                if (p.latin_key_occurs(it.key())) c.insert(c.end(), it.value().begin(), it.value().end());
            return;
        }
        auto take = [&](const std::pair<const detail::PartInfo*, bool>& part) {
            // The flag tells whether the part stands first in the name. A first part is spelled
            // from all its forms and a later one just as written, so the two roles have separate
            // tables and must not be mixed.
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
    out.reserve(c.size() + p.person_candidates.size());
    // set_union needs both inputs sorted. `c` was sorted just above and person_candidates when it
    // was made; the result is then sorted and free of repeats too.
    std::set_union(c.begin(), c.end(), p.person_candidates.begin(), p.person_candidates.end(),
                   std::back_inserter(out));
    return out;
}

const std::vector<uint32_t>& Anonymizer::Pass::PersonsToTry::latin_word_takers(QStringView v) {
    // Four units is the same length form_heads uses for the beginnings of spellings, so the number
    // made here can be compared with theirs. The reference returned points into this object, and a
    // later call may overwrite the list behind it.
    const quint64 head = detail::pack_latin(v.left(4));
    if (!ix || !w.fast()) {
        if (!latin_order) {
            latin_order.emplace();
            if (indexed) {
                *latin_order = latin_candidates();
            } else {
                for (uint32_t at = 0; at < a._person_rx.size(); ++at) {
                    // With the fast checks: a spelling of one of its parts can begin in the text.
                    const auto& info = a._person_rx[at].info();
                    bool may = !w.fast();
                    for (size_t i = 0; i < info.size() && !may; ++i) may = w.latin_may(info[i]->latin_heads(i == 0));
                    if (may) latin_order->push_back(at);
                }
            }
        }
        // With no fast checks the beginnings are not compared, and the caller gets the list kept
        // in latin_order, wider than the stretch calls for.
        if (!w.fast()) return *latin_order;
        // A spelling that is the whole stretch begins as it does.
        takers.clear();
        for (uint32_t at : *latin_order) {
            const auto& info = a._person_rx[at].info();
            for (size_t i = 0; i < info.size(); ++i) {
                const detail::PackedHeads& heads = info[i]->latin_heads(i == 0);
                // A part with beginnings that could not be packed is taken whatever the stretch
                // is. The binary search relies on the grams being sorted, which finish_heads does.
                if (heads.unpacked || std::binary_search(heads.grams.begin(), heads.grams.end(), head)) {
                    takers.push_back(at);
                    break;
                }
            }
        }
        return takers;
    }
    takers.clear();
    gather(a.index_, a.index_.persons(), takers, [&](const detail::RegistrationIndex& x, std::vector<uint32_t>& out) {
        // The persons of a part whose own Latin pattern is the whole stretch.
        auto take = [&](const std::pair<const detail::PartInfo*, bool>& part) {
            const auto& rx = part.first->latin_rx(part.second);
            // A part with no Latin spelling has no pattern. The beginning alone is too weak a
            // sign, since many spellings share four letters, so the pattern has to cover the whole
            // stretch.
            if (!rx || !rx->matches_whole(v)) return;
            const auto& by = part.second ? x.by_first_part : x.by_other_part;
            if (auto it = by.find(part.first); it != by.end()) out.insert(out.end(), it->second.begin(), it->second.end());
        };
        for (const auto& part : x.part_heads_always) take(part);
        if (auto it = x.part_heads.find(head); it != x.part_heads.end())
            for (const auto& part : it->second) take(part);
    });
    sort_unique(takers);
    return takers;
}

void Anonymizer::Pass::PersonsToTry::run_takers(RunWords& r, const std::vector<uint32_t>& order) {
    const std::vector<Span>& words = r.words;
    const size_t n_words = words.size();
    std::unordered_set<uint32_t>& scanned = r.scanned;
    const bool by_words = ix && w.fast();
    if (!by_words) {
        // Without word lookups r.cand and r.latin_takers are left as they are, and every person of
        // `order` goes to the scan in the order given.
        for (uint32_t at : order) {
            scanned.insert(at);
            r.by_scan.push_back(at);
        }
        return;
    }
    {
        // Images cannot tell about these persons, so they are scanned even when no word of the
        // text points to them.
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
    const std::vector<WordKey> keys = word_keys(words);
    // Whether a piece that someone may take ends or starts at a place.
    std::unordered_set<qsizetype> any_end, any_start;
    // Both sets must be complete before the next loop, which asks about the word after the current
    // one as well as the word before it.
    for (size_t i = 0; i < n_words; ++i)
        if (keys[i].any) {
            any_end.insert(words[i].e);
            any_start.insert(words[i].s);
        }
    for (size_t i = 0; i < n_words; ++i) {
        const WordKey& key = keys[i];
        // A negative place means no neighbour over blanks. Suppose A, B and C stand in a row and
        // the index lists just A and C: each has the unlisted B beside it, so neither has a
        // neighbour that may be taken, and below r.n_plain both are skipped.
        const qsizetype before = w.blanks_before(words[i].s), after = w.blanks_after(words[i].e);
        const bool next = after >= 0 && any_start.count(after) > 0;
        const bool prev = before >= 0 && any_end.count(before) > 0;
        // A hyphenated word may be taken alone.
        if (!key.any || (!next && !prev && i < r.n_plain)) continue;
        word_takers(r, i, key);
    }
    // The set keeps no order, so the persons are sorted back into registration order after
    // word_takers has added its own.
    r.by_scan.assign(scanned.begin(), scanned.end());
    std::sort(r.by_scan.begin(), r.by_scan.end());
}

std::vector<Anonymizer::Pass::PersonsToTry::WordKey> Anonymizer::Pass::PersonsToTry::word_keys(
    const std::vector<Span>& words) {
    const size_t n_words = words.size();
    // The images of the text's words that the index holds anyone under.
    std::unordered_set<size_t> imaged;
    // The text's distinct words are looked up once here, so a word that recurs in the runs costs
    // one set lookup later and no further search of the index or the shared index.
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
            // A spelling may include the hyphen or apostrophe and so begin before this word. The
            // flag makes word_takers send the Latin takers to the scan as well.
            key.reach = before == u'-' || before == u'\'';
            key.head = detail::pack_latin(v.left(std::min<qsizetype>(4, v.size())));
        }
        // This may say yes too often but must not miss a taker: a shared beginning is enough here,
        // and the pattern itself is tried in word_takers.
        key.any = imaged.count(key.h) > 0 ||
                  (key.latin && (heads_always || listed([&](const detail::RegistrationIndex& x) {
                                     return x.part_heads.count(key.head) > 0;
                                 })));
    }
    return keys;
}

void Anonymizer::Pass::PersonsToTry::word_takers(RunWords& r, size_t i, const WordKey& key) {
    const bool latin_word = key.latin, reach = key.reach;
    const size_t h = key.h;
    const quint64 head = key.head;
    std::vector<uint32_t>& c = r.cand[i];
    // The persons the images tell about; those they cannot are scanned.
    gather(a.index_, a.index_.persons(), c, [&](const detail::RegistrationIndex& x, std::vector<uint32_t>& out) {
        if (auto it = x.by_image.find(h); it != x.by_image.end())
            out.insert(out.end(), it->second.begin(), it->second.end());
    });
    // After a hyphen a scan may have begun its match at an
    // earlier word: whoever may take the word is scanned.
    if (w.unit_before(r.words[i].s) == u'-') r.scanned.insert(c.begin(), c.end());
    // A word with a letter outside Latin cannot be taken by a Latin spelling, so its list is
    // finished and r.latin_takers[i] is not touched.
    if (!latin_word) {
        sort_unique(c);
        return;
    }
    std::vector<uint32_t> lat;
    const QStringView v = w.base_view(r.words[i].s, r.words[i].e);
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
    // These persons stay in the word's own list too; the scan is added to it and does not replace
    // it.
    for (uint32_t at : lat)
        if (reach) r.scanned.insert(at);
    c.insert(c.end(), lat.begin(), lat.end());
    sort_unique(c);
    // `lat` was copied into `c` before this move. The word's full list and its Latin takers are
    // kept apart, so a later step can tell which persons came through a Latin spelling.
    r.latin_takers[i] = std::move(lat);
}

}  // namespace kalivra::anon
