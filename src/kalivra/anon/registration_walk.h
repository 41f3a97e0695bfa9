#pragma once
// Anonymizer::Pass::RegistrationWalk: the persons of the per-person step in
// registration order, only those that what the text holds now gives a
// chance, through the registration index.

#include "kalivra/anon/persons_pass.h"

#include <bitset>
#include <functional>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kalivra::anon {

// Each source is a list of persons that needs a word image or a part whose
// Latin pattern matches, dropped once that is gone and taken up again if it
// comes back. A list of the shared index holds its positions: they are moved
// to the anonymizer's, and those it skips are passed over.
class Anonymizer::Pass::RegistrationWalk {
public:
    explicit RegistrationWalk(Persons& persons);

    // Visits each person once, in order, as the sources give them.
    template <class Visit>
    void run(Visit&& visit) {
        start();
        while (!queue.empty()) {
            const auto [at, si] = queue.top();
            queue.pop();
            Source& src = sources[si];
            src.queued = false;
            const bool live = src.part ? ps.part_latin(src.part, src.first) : src.always || w.present_hash(src.image);
            if (!live) continue;
            ++src.next;
            push(si);
            if (qint64(at) <= last) continue;
            last = at;
            visit(at);
            after_visit();
        }
        w.track_new_words(nullptr);
        w.track_new_runs(nullptr);
    }

private:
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

    // The sources of the text as the walk begins, and those that a visit
    // brought in by cutting the text.
    void start();
    void after_visit();
    // Pushes the source's entry at `next` or after it (none skipped), if any.
    void push(uint32_t si) {
        Source& src = sources[si];
        for (; src.next < src.list->size(); ++src.next) {
            const uint32_t x = (*src.list)[src.next];
            const qint64 at = src.shift ? src.shift->to_request(x) : qint64(x);
            if (at < 0) continue;
            queue.push({uint32_t(at), si});
            src.queued = true;
            return;
        }
    }
    void add(const std::vector<uint32_t>& list, size_t image, const detail::PartInfo* part, bool first,
             bool always, const detail::Shift* shift);
    template <class F>
    void each_index(F&& f) {
        f(*ix, static_cast<const detail::Shift*>(nullptr));
        if (shared_ix) f(*shared_ix, &person_shift);
    }
    void add_image(size_t h);
    void add_part(const detail::RegistrationIndex& x, const detail::Shift* shift, const detail::PartInfo* part,
                  bool first);
    bool starts(char16_t f) const { return f < 128 ? head_first.test(f) : head_first_wide; }
    void add_latin(const std::vector<uint32_t>& runs);
    void add_all_latin();

    Persons& ps;
    detail::Work& w;
    detail::RegistrationIndex* const ix;
    const detail::RegistrationIndex* const shared_ix;
    const detail::Shift& person_shift;
    std::vector<Source> sources;
    using Item = std::pair<uint32_t, uint32_t>;  // (person, source)
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
    qint64 last = -1;
    // A part's Latin pattern matches only where a beginning of one of
    // its spellings stands, and a cut can make it match in the pieces
    // of a run (a new run edge), never elsewhere: the parts are looked
    // up by the beginnings in the runs that are new, and a part that
    // matches gives its persons a source unless it has one waiting.
    std::unordered_map<const std::vector<uint32_t>*, uint32_t> part_source;
    std::vector<uint32_t> new_runs;
    // The units a beginning of a spelling can start with.
    std::bitset<128> head_first;
    bool head_first_wide = false;
    unsigned head_lengths = 0;
    std::vector<std::pair<size_t, uint32_t>> usable;  // (hash of its text, run)
    std::vector<size_t> fresh;
    quint64 resets = 0;
};

}  // namespace kalivra::anon
