#pragma once
// What registration keeps of every person, identifier and birth date: the
// person records with their patterns and word lists made on first need, the
// registered identifiers (a request's own and a shared card file's), the slot
// of the registration index, and the allow-list as registration saw it.

#include "kalivra/anon/latin.h"
#include "kalivra/anon/patterns.h"
#include "kalivra/text.h"

#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kalivra::anon {

class Anonymizer;
struct CardRegistration;

namespace detail {

// The patterns of one person, shared between requests with the same name
// parts and allow-list.
struct PersonPatterns {
    QStringList parts;
    QStringList keys;
    LazyRx full;
    std::optional<LazyRx> initials;
    // The initials before the surname (И. О. Фамилия); with `initials` or none.
    std::optional<LazyRx> initials_before;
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
    // For parts of at least 4 characters; shared by the parts that begin with
    // the same two letters, whose keys they are.
    QStringList latin_keys;
    // The part's case forms (_stems).
    QStringList forms;
    // The image (canon) of the part, and the qHash of the images of its case
    // forms (distinct); `pure` when every one of them is made of letters and
    // digits only, or of a few such words joined by single hyphens
    // (is_joined_word).
    QString image;
    std::vector<size_t> form_hashes;
    bool pure = false;
    // The image of the first 3 characters (3 UTF-16 units, all letters), 0 when none.
    quint64 head = 0;
    // The part's forms beyond _stems (_extra_forms, 3 characters or more; their
    // images are among form_hashes): each in lower case for the allow-list, its
    // presence key and the head of its image (0 when none), at the same positions.
    QStringList extra_lower;
    QStringList extra_keys;
    std::vector<quint64> extra_heads;

    // The lower-case first four characters of every Latin spelling of the
    // part's Latin forms (a shorter spelling whole), as the first part (all its
    // case forms) or as another (the part alone), as numbers. Made on first need.
    const PackedHeads& latin_heads(bool first) const;
    // The Latin pattern of this part alone (as the first part: all its case
    // forms; as another: the part itself), whatever the allow-list: a person's
    // Latin pattern can match only where the pattern of one of its parts does.
    // Made on first need; none when the part has no Latin spelling.
    const std::optional<LazyRx>& latin_rx(bool first) const;

private:
    mutable std::once_flag latin_once_;
    mutable PackedHeads latin_first_, latin_other_;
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
    // The patterns once looked up, for this person and all its copies.
    struct Slot {
        std::once_flag once;
        std::shared_ptr<const PersonPatterns> p;
    };
    std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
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

// A registered birth date taken apart once: the pieces of its key and pattern.
struct BirthParts {
    QString source;  // the date as registered
    int month = 0;
    QString real, day, month_text, year, year2, day_number, month_number;
    QPair<QString, QString> index_key;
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

// The allow-list as the passes compare it: trimmed, lower case, no empty entry.
QSet<QString> allow_set(const QStringList& allowlist);
// The allow-list with the key under which person patterns made for it are shared.
std::shared_ptr<const AllowSnapshot> snapshot_of(const QSet<QString>& allowlist);

// text::strip without a copy when there is nothing to strip.
inline QString stripped(const QString& s) {
    if (s.isEmpty()) return s;
    const char16_t a = s.front().unicode(), b = s.back().unicode();
    if (!QChar::isSurrogate(a) && !QChar::isSurrogate(b) && !text::is_space(a) && !text::is_space(b)) return s;
    return text::strip(s);
}

// The hash under which a registered identifier is found again.
inline size_t seen_hash(const QString& real, const QString& kind) {
    return (qHash(real) ^ (qHash(kind) * 0x9E3779B97F4A7C15ull)) * 0xff51afd7ed558ccdull;
}

}  // namespace detail
}  // namespace kalivra::anon
