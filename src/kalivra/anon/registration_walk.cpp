// The walk over the persons in registration order: its sources and how the
// cuts of the text drop them and bring them back.

#include "kalivra/anon/registration_walk.h"

#include <algorithm>

namespace kalivra::anon {

using namespace detail;

// Merges the sorted person lists of one or two registration indexes into a single ascending walk.
// A list enters as a source when a word of the text, or a part matching its Latin runs, calls for
// it, and the header's queue yields the lowest position next. After each visit the words and runs
// that the visit created are looked up, so later persons can still join. The position last visited
// is shared by all sources: nothing at or below it is visited again.
Anonymizer::Pass::RegistrationWalk::RegistrationWalk(Persons& persons)
    : ps(persons), w(persons.w), ix(persons.ix), shared_ix(persons.shared_ix), person_shift(persons.person_shift) {
    each_index([&](const detail::RegistrationIndex& x, const detail::Shift*) {
        head_first |= x.head_first;
        head_first_wide = head_first_wide || x.head_first_wide;
        head_lengths |= x.head_lengths;
    });
}

void Anonymizer::Pass::RegistrationWalk::start() {
    each_index([&](const detail::RegistrationIndex& x, const detail::Shift* shift) {
        add(x.cyr_always, 0, nullptr, false, true, shift);
    });
    for (auto it = w.words().cbegin(); it != w.words().cend(); ++it) add_image(it.key());
    // The lookups above and here cover the text as it stands, so tracking begins only after them
    // and reports just what visits add.
    add_all_latin();
    w.track_new_words(&fresh);
    w.track_new_runs(&new_runs);
    resets = w.resets();
}

void Anonymizer::Pass::RegistrationWalk::after_visit() {
    if (w.resets() != resets) {
        // The text was cut anew: its Latin runs are looked up again.
        resets = w.resets();
        add_all_latin();
    } else if (!new_runs.empty()) {
        std::vector<uint32_t> made;
        // Swapping empties the tracked list while keeping its address, which the tracker still
        // holds.
        made.swap(new_runs);
        add_latin(made);
    }
    // A word may gain a second source here; run() passes over the repeated positions.
    for (size_t h : fresh) add_image(h);
    fresh.clear();
}

void Anonymizer::Pass::RegistrationWalk::add(const std::vector<uint32_t>& list, size_t image,
                                             const detail::PartInfo* part, bool first, bool always,
                                             const detail::Shift* shift) {
    // Positions move monotonically; a skipped one counts as the next kept one.
    auto moved = [&](uint32_t x) {
        // With lead 10 and position 2 skipped, position 3 becomes 10 + 3 - 1 = 12.
        if (!shift) return qint64(x);
        size_t below = 0;
        for (uint32_t sk : shift->skips) below += sk < x;
        return qint64(shift->lead + x - below);
    };
    // Binary search for the first entry beyond the last visited person; a list with none left gets
    // no source.
    const auto from = std::upper_bound(list.begin(), list.end(), last,
                                       [&](qint64 v, uint32_t x) { return v < moved(x); });
    if (from == list.end()) return;
    sources.push_back({&list, size_t(from - list.begin()), image, part, first, always, shift});
    push(uint32_t(sources.size() - 1));
}

void Anonymizer::Pass::RegistrationWalk::add_image(size_t h) {
    each_index([&](const detail::RegistrationIndex& x, const detail::Shift* shift) {
        auto it = x.by_image.find(h);
        if (it != x.by_image.end()) add(it->second, h, nullptr, false, false, shift);
    });
}

void Anonymizer::Pass::RegistrationWalk::add_part(const detail::RegistrationIndex& x, const detail::Shift* shift,
                                                  const detail::PartInfo* part, bool first) {
    const auto& by = first ? x.by_first_part : x.by_other_part;
    auto it = by.find(part);
    if (it == by.end()) return;
    auto known = part_source.find(&it->second);
    // A queued source already covers this list; one dropped or used up is not queued, so the part
    // may get a new one.
    if (known != part_source.end() && sources[known->second].queued) return;
    if (!ps.part_latin(part, first)) return;
    const size_t before = sources.size();
    add(it->second, 0, part, first, false, shift);
    if (sources.size() > before) part_source[&it->second] = uint32_t(before);
}

void Anonymizer::Pass::RegistrationWalk::add_latin(const std::vector<uint32_t>& runs) {
    each_index([&](const detail::RegistrationIndex& x, const detail::Shift* shift) {
        for (const auto& [part, first] : x.part_heads_always) add_part(x, shift, part, first);
    });
    // The same word comes back: each text of a run once.
    usable.clear();
    for (uint32_t id : runs)
        if (w.run_usable(id)) usable.emplace_back(qHash(w.run_text(id)), id);
    // Sorting puts equal hashes side by side, so each run is compared only with earlier ones of
    // its own hash.
    std::sort(usable.begin(), usable.end());
    auto starts = [&](char16_t f) { return this->starts(f); };
    for (size_t k = 0; k < usable.size(); ++k) {
        const uint32_t id = usable[k].second;
        bool seen = false;
        for (size_t j = k; j-- > 0 && usable[j].first == usable[k].first && !seen;)
            seen = w.run_text(usable[j].second) == w.run_text(id);
        if (seen) continue;
        // A matching beginning only nominates a part; add_part still tests its whole pattern.
        w.each_run_gram(id, starts, head_lengths, [&](quint64 g) {
            each_index([&](const detail::RegistrationIndex& x, const detail::Shift* shift) {
                auto it = x.part_heads.find(g);
                if (it != x.part_heads.end())
                    for (const auto& [part, first] : it->second) add_part(x, shift, part, first);
            });
        });
    }
}

void Anonymizer::Pass::RegistrationWalk::add_all_latin() {
    std::vector<uint32_t> all;
    w.each_run([&](uint32_t id) { all.push_back(id); });
    // The full listing already includes the pending runs.
    new_runs.clear();
    add_latin(all);
}

}  // namespace kalivra::anon
