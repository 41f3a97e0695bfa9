#pragma once
// Anonymizer::Pass::PersonsToTry: which persons each step of the persons pass
// tries — all of them in registration order, those the registration index
// points to, or those the fast checks leave — one member per kind of question.

#include "kalivra/anon/persons_pass.h"
#include "kalivra/anon/registration_walk.h"

#include <optional>
#include <vector>

namespace kalivra::anon {

class Anonymizer::Pass::PersonsToTry {
public:
    // Whether the steps go through the index is decided here, as the pass begins.
    explicit PersonsToTry(Persons& persons);

    // For the full-name sweep and for the initials sweep.
    std::vector<uint32_t> full_names() { return sweeps_by_words ? by_first_words(true) : order; }
    std::vector<uint32_t> initials() { return sweeps_by_words ? by_first_words(false) : order; }
    // The persons the runs step scans when it cannot go through the index;
    // none when it can.
    std::vector<uint32_t> runs() {
        if (indexed && !w.fast()) order = latin_candidates();
        return sweeps_by_words ? std::vector<uint32_t>{} : order;
    }
    // The persons that may take each word of the runs, and those to scan:
    // `order` when the text under work cannot go through the index.
    void run_takers(RunWords& r, const std::vector<uint32_t>& order);
    // Those whose Latin spelling may be the whole of `v` (a stretch of Latin
    // words), in registration order: through the index those of a part whose
    // own Latin pattern is, else all who may have a spelling in the text.
    const std::vector<uint32_t>& latin_word_takers(QStringView v);
    // Each person's Latin and word-form step, on those it can change.
    template <class Visit>
    void each_person(Visit&& visit) {
        if (ix && w.fast()) {
            RegistrationWalk(ps).run(visit);
        } else {
            const std::vector<uint32_t> candidates = indexed ? latin_candidates() : std::vector<uint32_t>{};
            const size_t n_persons = indexed ? candidates.size() : a._person_rx.size();
            for (size_t n = 0; n < n_persons; ++n) visit(indexed ? candidates[n] : uint32_t(n));
        }
    }

private:
    // What each word's image and Latin beginning are, and whether the
    // index holds anyone under them: a word none may take leaves
    // its neighbours' lists unmade.
    struct WordKey {
        size_t h;
        quint64 head;
        bool latin, reach, any;
    };
    // Through the index: those whose surname (or a form of it) is a word
    // of the text, and those it cannot tell about.
    std::vector<uint32_t> by_first_words(bool full);
    // Those whose Latin step can run: a Latin key in the text and, when the
    // text under work can tell, a beginning of a Latin spelling in it.
    std::vector<uint32_t> latin_candidates();
    template <class F>
    bool listed(F&& f) const {
        return f(*ix) || (shared_ix && f(*shared_ix));
    }
    std::vector<WordKey> word_keys(const std::vector<detail::Span>& words);
    // The persons that may take word i of the runs.
    void word_takers(RunWords& r, size_t i, const WordKey& key);

    Persons& ps;
    Pass& p;
    Anonymizer& a;
    detail::Work& w;
    detail::RegistrationIndex* const ix;
    const detail::RegistrationIndex* const shared_ix;
    const bool indexed;
    // Whether the sweeps go through the index (the runs step asks again as it begins).
    const bool sweeps_by_words;
    std::vector<uint32_t> order;
    // The answer of latin_word_takers, and without the index the persons it
    // picks from.
    std::vector<uint32_t> takers;
    std::optional<std::vector<uint32_t>> latin_order;
};

}  // namespace kalivra::anon
