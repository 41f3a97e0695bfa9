// The registration index kept by an anonymizer (its own and the one it
// shares), the index of a whole registration and its birth dates taken apart.

#include "kalivra/anon/registration_index.h"

#include "kalivra/anon/forms.h"

namespace kalivra::anon::detail {

namespace {

// Keeps the two indexes an anonymizer searches, one built on demand for its own entries and one
// shared and read-only, with the shifts that place the shared entries among its own. A shared
// index is built whole by index_of, then handed to a slot through share, which has to come before
// the own index is filled. The rest prepares what goes into an index: address texts hashed without
// blanks and commas, and birth dates split into their pieces.
QString S(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

std::optional<JoinedWords> joined_words(const QString& real) {
    for (QChar c : real)
        if (c.isSurrogate()) return std::nullopt;
    const QString image = detail::canon(real);
    const qsizetype n = real.size();
    // Separators are tested in `real` but units are hashed from `image` at the same position, so
    // the two must have equal length.
    if (image.size() != n) return std::nullopt;
    auto sep = [&](qsizetype i) { return real[i] == u',' || text::is_space(real[i].unicode()); };
    qsizetype i = 0;
    while (i < n && sep(i)) ++i;
    qsizetype j = i;
    while (j < n && !sep(j)) ++j;
    qsizetype k = j;
    while (k < n && sep(k)) ++k;
    qsizetype from = 0;
    // A city word is dropped only when another word follows: in "г. Тверь" i = 0, j = 2 and k = 3,
    // so hashing starts at 2, while "город" alone is kept whole.
    if (k < n) {
        const QString w0 = real.mid(i, j - i).toLower();
        if (w0 == u"г." || w0 == u"г" || w0 == QString::fromUtf8("город")) from = j;
    }
    JoinedWords out;
    for (qsizetype q = from; q < n; ++q) {
        if (sep(q)) continue;
        const char16_t u = image[q].unicode();
        // The same polynomial that AtIndex::find grows leftwards; the + 1 makes a zero unit count
        // too.
        out.hash = out.hash * HASH_BASE + u + 1;
        if (out.size < 3) out.head |= quint64(u) << (16 * out.size);
        ++out.size;
    }
    if (out.size < 3) return std::nullopt;
    return out;
}

IndexSlot::IndexSlot() = default;

IndexSlot::IndexSlot(const IndexSlot& other)
    : shared_(other.shared_), persons_(other.persons_), known_(other.known_), dates_(other.dates_) {}

IndexSlot::IndexSlot(IndexSlot&&) noexcept = default;

// Defined here, where RegistrationIndex is complete, as the unique_ptr needs to delete it.
IndexSlot::~IndexSlot() = default;

IndexSlot& IndexSlot::operator=(const IndexSlot& other) {
    if (this != &other) {
        p_.reset();
        shared_ = other.shared_;
        persons_ = other.persons_;
        known_ = other.known_;
        dates_ = other.dates_;
    }
    return *this;
}

IndexSlot& IndexSlot::operator=(IndexSlot&&) noexcept = default;

// The holes are set only on creation: with lead 2 and kept 5 the hole is [2, 7), so filling goes
// from position 1 straight to 7.
RegistrationIndex& IndexSlot::get() {
    if (!p_) {
        p_ = std::make_unique<RegistrationIndex>();
        if (shared_) {
            p_->person_hole = {persons_.lead, persons_.lead + persons_.kept};
            p_->known_hole = {known_.lead, known_.lead + known_.kept};
            p_->date_hole = {dates_.lead, dates_.lead + dates_.kept};
        }
    }
    return *p_;
}

void IndexSlot::share(std::shared_ptr<const RegistrationIndex> index, Shift persons, Shift known, Shift dates) {
    // The old index has its holes and positions from the previous shifts, so the next get() starts
    // a new one.
    p_.reset();
    shared_ = std::move(index);
    persons_ = std::move(persons);
    known_ = std::move(known);
    dates_ = std::move(dates);
}

// "1980-05-07" gives real "07.05.1980", day_number "7", month_number "5" and year2 "80"; anything
// from a third hyphen on is dropped.
BirthParts birth_parts(const QString& bd) {
    // Year, month and day as stored, at the hyphens.
    BirthParts bp;
    bp.source = bd;
    const qsizetype h1 = bd.indexOf(u'-'), h2 = bd.indexOf(u'-', h1 + 1);
    const qsizetype h3 = bd.indexOf(u'-', h2 + 1);
    bp.year = bd.left(h1);
    bp.month_text = bd.mid(h1 + 1, h2 - h1 - 1);
    bp.day = h3 < 0 ? bd.mid(h2 + 1) : bd.mid(h2 + 1, h3 - h2 - 1);
    bp.month = digits_value(bp.month_text);
    bp.real = bp.day + u'.' + bp.month_text + u'.' + bp.year;
    bp.day_number = QString::number(digits_value(bp.day));
    bp.month_number = QString::number(bp.month);
    bp.year2 = bp.year.right(2);
    bp.index_key = {S("dob"), bp.real.toLower()};
    return bp;
}

std::shared_ptr<const RegistrationIndex> index_of(const std::vector<PersonRx>& persons, KnownList& known,
                                                  const QStringList& birth_dates) {
    auto ix = std::make_shared<RegistrationIndex>();
    ix->add_persons(persons);
    ix->add_known(known);
    ix->date_parts.reserve(size_t(birth_dates.size()));
    // Filled before add_dates, which reads these entries by reference; dates with an invalid month
    // keep their place, so positions match the list.
    for (const QString& bd : birth_dates) ix->date_parts.push_back(birth_parts(bd));
    ix->add_dates(birth_dates.size(), [&](qsizetype at) -> const BirthParts& { return ix->date_parts[size_t(at)]; });
    return ix;
}

// `at` counts in the shared list, so a request's position must first go through Shift::to_shared.
const BirthParts& shared_birth_parts(const RegistrationIndex& index, size_t at) { return index.date_parts[at]; }

}  // namespace kalivra::anon::detail
