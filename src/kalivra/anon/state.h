#pragma once
// The de-identification state of one scope: the key map with its index and
// counters, the registered persons, birth dates and identifiers, and the key
// map's rows in the database. Its members are defined by concern: keys and
// rows in state.cpp, registration in registration.cpp, the shared card file
// in card_registration.cpp, the passes in passes.cpp (the persons pass in
// persons_pass.cpp, persons_to_try.cpp and registration_walk.cpp), restoring
// in restore.cpp.

#include "kalivra/anon/key_map.h"
#include "kalivra/anon/registration.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kalivra::storage {
class Database;
}

namespace kalivra::anon {

struct Card;
struct CardRegistration;

// One substitution made in a text.
struct Replacement {
    QString token;
    QString real;
    QString kind;
    bool operator==(const Replacement&) const = default;
};

// The outcome of one de-identification.
struct AnonResult {
    QString text;
    QList<Replacement> replacements;
    QStringList leaks;
    bool has_leaks() const { return !leaks.isEmpty(); }
};

// The settings' stop-list and allow-list; none given counts as empty.
struct Lists {
    QStringList stoplist = {};
    QStringList allowlist = {};
};

// Arguments of add_person passed by name: a role and a birth date "YYYY-MM-DD...".
struct PersonExtra {
    QString label = {};
    QString birth_date = {};
};

class Anonymizer {
public:
    explicit Anonymizer(const KeyMap& mapping = {}, const Lists& lists = {});

    void _put(const QString& tok, const QString& real, const QString& kind);
    // The key of a value of a kind, issued when the value is new; KeyError for
    // a kind without a label.
    QString _token_for(const QString& real, const QString& kind);
    // The person key, or the empty text when no name part is given.
    QString add_person(const QString& last, const QString& first, const QString& middle = {},
                       const PersonExtra& extra = {});
    void add_known(const QString& value, const QString& kind);
    // Registers `patient` (when given) and then every other card as a person,
    // then the identifiers of `patient` and of every card, each in card order:
    // add_person and add_known for each, made from the shared registration.
    void add_cards(const std::shared_ptr<const CardRegistration>& cards, const std::optional<Card>& patient);
    detail::PersonRx _compile_person(const QString& token, const QStringList& parts) const;

    AnonResult anonymize(const QString& text);
    QString restore(const QString& text) const;
    KeyMap mapping() const { return map; }

    KeyMap map;
    QHash<QPair<QString, QString>, QString> _index;
    QHash<QString, qint64> counters;
    std::vector<std::pair<QString, QStringList>> persons;
    std::vector<detail::PersonRx> _person_rx;
    QStringList birth_dates;
    detail::KnownList _known;
    QStringList stoplist;
    QSet<QString> allowlist;

private:
    friend struct CardRegistration;
    // What the passes over one text share (pass.h).
    struct Pass;
    const std::shared_ptr<const detail::AllowSnapshot>& allow_snapshot();
    QString token_lowered(const QString& real, const QString& lower, const QString& kind);
    void add_each_card(const CardRegistration& cards, const std::optional<Card>& patient);
    // Whether the shared registration holds a person, date or identifier.
    bool shared_person(const QString& real, const QStringList& parts) const;
    // The position in `persons` of a person with these parts, or -1.
    qint64 person_at(const QString& real, const QStringList& parts) const;

    // The last person registered under each key, and for each person the one before it.
    QHash<QString, qsizetype> persons_by_token_;
    std::vector<qsizetype> same_token_before_;
    // Registered identifiers by a hash of (kind, value): positions in _known.
    struct KnownSeen {
        std::vector<std::pair<size_t, size_t>> slots;  // (position + 1, hash), 0 when free
        size_t count = 0;
        // The position of a registered identifier, or -1.
        qint64 find(const detail::KnownList& known, size_t h, const QString& real, const QString& kind) const;
        bool has(const detail::KnownList& known, size_t h, const QString& real, const QString& kind) const {
            return find(known, h, real, kind) >= 0;
        }
        void add(size_t h, size_t at);
    };
    KnownSeen known_seen_;
    QSet<QString> birth_seen_;
    std::vector<detail::BirthParts> birth_parts_;
    std::shared_ptr<const detail::AllowSnapshot> allow_;
    detail::IndexSlot index_;
    std::shared_ptr<const CardRegistration> cards_;
};

Anonymizer load_anonymizer(storage::Database& db, const QString& scope, const Lists& lists = {});
void save_anonymizer(storage::Database& db, const QString& scope, const Anonymizer& anon);

}  // namespace kalivra::anon
