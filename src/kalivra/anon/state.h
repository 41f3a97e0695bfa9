#pragma once
// The de-identification state of one scope: the insertion-ordered key map with
// its index and counters, the registered persons, birth dates and identifiers,
// and the key map's rows in the database.

#include "kalivra/anon/latin.h"
#include "kalivra/anon/patterns.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kalivra::storage {
class Database;
}

namespace kalivra::anon {

class Anonymizer;
struct CardRegistration;

struct KeyValue {
    QString real;
    QString kind;
    bool operator==(const KeyValue&) const = default;
};

// Key text to (real value, kind) in the order of first entry. A key entered
// again keeps its place and takes the new value.
class KeyMap {
public:
    struct Entry {
        QString key;
        KeyValue value;
        bool operator==(const Entry&) const = default;
    };

    KeyMap() = default;
    KeyMap(std::initializer_list<std::pair<QString, KeyValue>> entries);

    void put(const QString& key, const KeyValue& value);
    // Room for `more` new keys.
    void reserve(qsizetype more);
    const KeyValue* find(QStringView key) const;
    bool contains(QStringView key) const { return find(key) != nullptr; }
    qsizetype size() const { return qsizetype(entries_.size()); }
    bool empty() const { return entries_.empty(); }
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }
    bool operator==(const KeyMap& other) const { return entries_ == other.entries_; }

    // For restoring: the distinct lengths of the keys that begin with `first`,
    // longest first, and whether every key begins with "[".
    const std::vector<qsizetype>* lengths_for(QChar first) const;
    bool all_bracketed() const { return other_firsts_ == 0; }

private:
    // The entries by key, in an open table of (hash, 1 + position; 0 when
    // free) at most half full: a key costs no allocation of its own, and its
    // hash is a cheap one (the keys are the program's own, not an attacker's).
    struct Slot {
        uint32_t hash = 0;
        uint32_t at = 0;
    };
    static uint32_t hash_of(QStringView key);
    size_t slot_of(QStringView key, uint32_t hash) const;
    void make_room(size_t keys);
    std::vector<Entry> entries_;
    std::vector<Slot> slots_;
    QHash<QChar, std::vector<qsizetype>> lengths_;
    qsizetype other_firsts_ = 0;
};

using Mapping = KeyMap;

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

namespace detail {

// The patterns of one person, shared between requests with the same name
// parts and allow-list.
struct PersonPatterns {
    QStringList parts;
    QStringList keys;
    LazyRx full;
    std::optional<LazyRx> initials;
    std::optional<LazyRx> forms;
    std::optional<LazyRx> latin;
    QStringList latin_keys;

    // Fast paths: the images (canon) of the words that begin a match of each
    // pattern, present only when every such word is all letters and digits.
    QStringList full_words;
    QStringList initial_words;
    QStringList form_words;
    // qHash of each of those words, at the same positions.
    std::vector<size_t> full_hashes, initial_hashes, form_hashes;
    // Lower-case first four characters of every Latin spelling (a shorter
    // spelling whole), as numbers.
    PackedHeads latin_packed;
};

// What the passes need of one name part, computed once per distinct text.
struct PartInfo {
    QString text;
    bool long_ = false;       // at least 3 characters: it has forms and a key
    QString key;              // its presence key (first 3 folded characters), when long
    QStringList latin_keys;   // for parts of at least 4 characters
    // Images (canon) of the part and of its case forms; `pure` when every one
    // of them is made of letters and digits only.
    QString image;
    QStringList form_images;
    bool pure = false;
    // The image of the first 3 characters (3 UTF-16 units, all letters), 0 when none.
    quint64 head = 0;
    // The part's forms beyond _stems (_extra_forms, 3 characters or more; their
    // images are among form_images): each in lower case for the allow-list, its
    // presence key and the head of its image (0 when none), at the same positions.
    QStringList extra_lower;
    QStringList extra_keys;
    std::vector<quint64> extra_heads;

    // The lower-case first four characters of every Latin spelling of the
    // part's Latin forms (a shorter spelling whole), as the first part (all its
    // case forms) or as another (the part alone). Made on first need.
    struct LatinHeads {
        QSet<QString> heads;
        PackedHeads packed;  // the same as numbers
    };
    const LatinHeads& latin_heads(bool first) const;
    // The Latin pattern of this part alone (as the first part: all its case
    // forms; as another: the part itself), whatever the allow-list: a person's
    // Latin pattern can match only where the pattern of one of its parts does.
    // Made on first need; none when the part has no Latin spelling.
    const std::optional<LazyRx>& latin_rx(bool first) const;

private:
    mutable std::once_flag latin_once_;
    mutable LatinHeads latin_first_, latin_other_;
    mutable std::once_flag latin_rx_once_;
    mutable std::optional<LazyRx> latin_rx_first_, latin_rx_other_;
};

// The allow-list as it was when a person was registered.
struct AllowSnapshot {
    QSet<QString> set;
    QString key;
};

class PersonRx {
public:
    PersonRx() = default;
    PersonRx(QString token, QStringList parts, std::shared_ptr<const AllowSnapshot> allow);

    QString token;

    const QStringList& parts() const { return parts_; }
    const QStringList& keys() const { return patterns().keys; }
    const LazyRx& full() const { return patterns().full; }
    const std::optional<LazyRx>& initials() const { return patterns().initials; }
    const std::optional<LazyRx>& forms() const { return patterns().forms; }
    const std::optional<LazyRx>& latin() const { return patterns().latin; }
    const QStringList& latin_keys() const { return patterns().latin_keys; }

    // Built on first use and shared between requests with the same name parts and allow-list.
    const PersonPatterns& patterns() const;
    const std::vector<std::shared_ptr<const PartInfo>>& info() const;
    // The presence keys of the parts' extra forms that the allow-list leaves
    // in; with the parts' own keys they are `keys`.
    const QStringList& extra_keys() const { return extra_keys_; }

private:
    QStringList parts_;
    QStringList extra_keys_;
    // Shared by copies, which a request makes of every person of the card file.
    std::shared_ptr<const std::vector<std::shared_ptr<const PartInfo>>> info_;
    std::shared_ptr<const AllowSnapshot> allow_;
    mutable std::shared_ptr<const PersonPatterns> p_;
};

std::shared_ptr<const PartInfo> part_info(const QString& part);
// Whether the images of a person's parts and forms tell where its word forms
// can match: every form is letters and digits only, so a match is a whole word.
bool images_tell(const PersonRx& prx);

// A registered identifier of the card file.
struct Known {
    LazyRx pattern;
    QString real;
    QString kind;
    QString search_key;
    // Fast path for addresses: the words' images joined, the image of the
    // first word after the city word, and the city word's image (or empty).
    QString squeezed;
    QString first_word;
    QString lead;
    // A phone pattern that allows a country code before the digits.
    bool prefix = false;
    // Whether the address fields above were filled (they are made on first need).
    bool address_ready = false;
    // 1 for a kind sought by its digits, 2 for an e-mail address, 3 for the
    // others (0 when not known yet), and whether the search key holds "@".
    int kind_class = 0;
    bool key_has_at = false;
};

// A registered birth date taken apart once: the pieces of its key and pattern.
struct BirthParts {
    QString source;  // the date as registered
    int month = 0;
    QString real, day, month_text, year, year2, day_number, month_number;
    QPair<QString, QString> index_key;
};

// Fills the address fields of a known address.
void prepare_address(Known& k);

// Where a shared registration's entries sit in a request's list: the
// request's own `lead` entries first, then the shared ones in their order
// without those at `skips` (sorted), then the request's own again.
struct Shift {
    size_t lead = 0;
    size_t kept = 0;
    std::vector<uint32_t> skips;

    // The request's position of a shared entry, or -1 for a skipped one.
    qint64 to_request(uint32_t shared) const;
    // The shared position of a request's position, or -1 for its own entries.
    qint64 to_shared(size_t at) const;
};

// The registered identifiers: the request's own and, between them, those of a
// shared registration of the card file.
class KnownList {
public:
    size_t size() const { return own_.size() + shift_.kept; }
    bool empty() const { return size() == 0; }
    const Known& operator[](size_t at) const;
    const Known& back() const { return (*this)[size() - 1]; }
    // The entry with its lazily made fields filled.
    const Known& ready(size_t at);
    void push_back(Known k) { own_.push_back(std::move(k)); }
    void clear() { *this = {}; }

private:
    friend class kalivra::anon::Anonymizer;
    friend struct kalivra::anon::CardRegistration;
    std::vector<Known> own_;
    std::shared_ptr<const std::vector<Known>> shared_;
    Shift shift_;
};

// Where the registered persons, identifiers and birth dates are, by what a
// text must hold for each to pass its fast check; made on first need and
// extended as registration goes on. A copy of an anonymizer starts without its
// own one but keeps the one it shares.
struct RegistrationIndex;
class IndexSlot {
public:
    IndexSlot();
    ~IndexSlot();
    IndexSlot(const IndexSlot&);
    IndexSlot& operator=(const IndexSlot&);
    IndexSlot(IndexSlot&&) noexcept;
    IndexSlot& operator=(IndexSlot&&) noexcept;
    // The index of the anonymizer's own entries (all of them when nothing is shared).
    RegistrationIndex& get();
    // The shared index of the card file's entries, or null.
    const RegistrationIndex* shared() const { return shared_.get(); }
    void share(std::shared_ptr<const RegistrationIndex> index, Shift persons, Shift known, Shift dates);
    const Shift& persons() const { return persons_; }
    const Shift& known() const { return known_; }
    const Shift& dates() const { return dates_; }

private:
    std::unique_ptr<RegistrationIndex> p_;
    std::shared_ptr<const RegistrationIndex> shared_;
    Shift persons_, known_, dates_;
};

// The index of a whole registration and the parts of its birth dates.
std::shared_ptr<const RegistrationIndex> index_of(const std::vector<PersonRx>& persons, KnownList& known,
                                                  const QStringList& birth_dates);
// The shared index's parts of a birth date at a shared position.
const BirthParts& shared_birth_parts(const RegistrationIndex& index, size_t at);
// A registered birth date taken apart.
BirthParts birth_parts(const QString& date);

// Tests compare the fast paths with the plain algorithm; off means plain.
void set_fast_paths(bool on);
bool fast_paths();
// Tests compare the fast paths with and without the registration index; off
// tries every registration in turn by its fast check.
void set_index_paths(bool on);
bool index_paths();

}  // namespace detail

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

// One card of the file as set-up registers it: the person's columns and the
// identifiers in CARD_IDENTIFIERS order, as texts.
struct Card {
    qint64 id = 0;
    QString last, first, middle, birth_date;
    QStringList identifiers;
};

// A whole card file registered once, in its order, for one allow-list: what
// every request made while both stay as they are shares. Immutable once made.
struct CardRegistration;
std::shared_ptr<const CardRegistration> register_cards(std::vector<Card> cards, const QStringList& allowlist);
// Whether it was made for the allow-list of these settings.
bool made_for(const CardRegistration& cards, const QStringList& allowlist);

// What make_ready made ready.
struct PrepareCounts {
    qsizetype cards = 0;
    qsizetype persons = 0;
    qsizetype identifiers = 0;
    qsizetype patterns = 0;
    bool stopped = false;
};
// Makes ready, ahead of any text and on any thread, what the requests that
// share `cards` need whatever their text: every person's pattern texts and
// word lists, and up to `max_patterns` compiled patterns, persons first.
// Changes no result; stops between two of them once `stop` is requested.
PrepareCounts make_ready(const CardRegistration& cards, std::stop_token stop = {}, qsizetype max_patterns = 1 << 30);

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

// The key number of a key text: digits after the last "_" and before the first
// blank, trailing "]" removed; 0 when that is no number.
qint64 key_number(QStringView key);

Anonymizer load_anonymizer(storage::Database& db, const QString& scope, const Lists& lists = {});
void save_anonymizer(storage::Database& db, const QString& scope, const Anonymizer& anon);

}  // namespace kalivra::anon
