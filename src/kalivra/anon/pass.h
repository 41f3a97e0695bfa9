#pragma once
// Anonymizer::Pass: what the passes over one text share (passes.cpp), and
// the pieces of the persons pass it holds (persons_pass.h, persons_to_try.h,
// registration_walk.h).

#include "kalivra/anon/numbers.h"
#include "kalivra/anon/patterns.h"
#include "kalivra/anon/registration_index.h"
#include "kalivra/anon/state.h"
#include "kalivra/anon/text_index.h"

#include <QRegularExpression>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace kalivra::anon {

// What the passes over one text share: the anonymizer, the text as it stands
// and the replacements made, whether the fast paths are taken, and what the
// persons pass finds out once about the input.
struct Anonymizer::Pass {
    Pass(Anonymizer& anonymizer, const QString& text, QList<Replacement>& replacements);

    // One call of the persons pass, which persons each of its steps tries,
    // and its walk over the persons in registration order.
    class Persons;
    class PersonsToTry;
    class RegistrationWalk;

    Anonymizer& a;
    const QString& input;
    QList<Replacement>& recs;
    // A text that is no valid UTF-16 the engine refuses stretch by stretch;
    // the shortcuts would find matches in its valid parts, so it takes the plain way.
    const bool fast;
    const bool indexed;
    const bool nocheck;
    const QString person = QString::fromUtf8("person");
    const QString dob = QString::fromUtf8("dob");
    // The text after the passes so far.
    QString cur;
    detail::Clusters clusters;

    // The presence tests of the persons pass see the input as it came.
    const QString folded;
    std::optional<detail::GramIndex> tri, bi;
    std::optional<detail::AsciiPairs> pairs;
    std::vector<uint32_t> person_candidates;
    bool person_candidates_made = false;
    std::vector<int8_t> part_key;  // per distinct part: bit 1 a Latin key, bit 2 its key in `folded`
    // Keys of persons begin so.
    const QString person_prefix;
    // Whether each person key of the text was put in by the persons pass (in order).
    std::vector<bool> person_keys;
    bool left_in_addresses = false;

    bool latin_key_occurs(const QString& k) {
        if (!fast) return folded.contains(k);
        bool exact = false;
        const bool maybe = pairs->maybe(k, &exact);
        if (exact) return maybe;
        if (!bi) bi.emplace(folded, 2);
        return bi->contains(k);
    }
    // The persons whose fast checks can pass: those without keys, and those
    // with a Cyrillic or Latin key in the text.
    void make_person_candidates();
    // Every registered person over `text`, outside keys. A match that overlaps
    // one of `addresses` is left for the e-mail passes, which key the address
    // whole; returns the text and whether any match was left so.
    std::pair<QString, bool> persons(const QString& text, const std::vector<detail::Span>& addresses,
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

}  // namespace kalivra::anon
