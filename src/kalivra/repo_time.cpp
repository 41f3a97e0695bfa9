/*
 * Turns stored time and date text into display text, does month and age arithmetic, and supplies
 * the current instant. Functions that need "now" reach current_time, which reads one process-wide
 * clock slot behind a mutex, so replacing the clock moves the time stamps, the local date and the
 * default ages together. Text passes through strptime or from_iso_date into Qt dates limited to
 * the years 1 to 9999, and the display writers rely on that limit. Unreadable text gives no value
 * or comes back unchanged, while a date pushed out of range by arithmetic or a zone shift throws
 * ValueError.
 */
#include "kalivra/repo_time.h"

#include "kalivra/errors.h"
#include "kalivra/storage/db.h"
#include "kalivra/text.h"

#include <QTimeZone>

#include <algorithm>
#include <mutex>

namespace kalivra::repo {

namespace {

// A function-local static is built on first use, so the clock also works for code that runs during
// static initialization.
std::mutex& clock_mutex() {
    static std::mutex m;
    return m;
}

// Touch the slot only while holding clock_mutex. An empty function here stands for the system
// clock.
Clock& clock_slot() {
    static Clock c;
    return c;
}

// QDate also holds negative years and years above 9999, which would not fit the four-digit year
// field.
bool in_range(const QDate& d) { return d.isValid() && d.year() >= 1 && d.year() <= 9999; }

// `value` as `width` decimal digits with leading zeros, written at `out`,
// which moves past them. Lists show tens of thousands of dates: no formatter.
void put_digits(QChar*& out, int value, int width) {
    // Fills from the right: 7 at width 2 writes '7', then '0', giving 07. A value wider than the
    // field would silently lose its high digits, so callers pass values already in range.
    for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = QChar(u'0' + value % 10);
    out += width;
}

// dd.mm.yyyy at `out`, for a date of years 1 to 9999.
void put_date(QChar*& out, const QDate& d) {
    put_digits(out, d.day(), 2);
    *out++ = u'.';
    put_digits(out, d.month(), 2);
    *out++ = u'.';
    put_digits(out, d.year(), 4);
}

QString display_minute(const Naive& t) {
    // 10 characters of date, a blank and 5 of time. The buffer starts uninitialized, so each of
    // the 16 positions has to be written below.
    QString s(16, Qt::Uninitialized);
    QChar* out = s.data();
    put_date(out, t.date);
    *out++ = u' ';
    put_digits(out, t.time.hour(), 2);
    *out++ = u':';
    put_digits(out, t.time.minute(), 2);
    return s;
}

QString display_date(const QDate& d) {
    QString s(10, Qt::Uninitialized);
    QChar* out = s.data();
    put_date(out, d);
    return s;
}

// Text of a "text or no value" argument; the empty text for no value.
QString text_of(const QVariant& v) { return v.isValid() ? v.toString() : QString(); }

// Narrower than QChar::isDigit, which also accepts digits of other scripts. An empty view passes,
// so the caller must check the length itself.
bool ascii_digits(QStringView s) {
    return std::all_of(s.begin(), s.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

int num(QStringView s) { return s.toInt(); }

// Python's date.fromisoformat: yyyy-mm-dd, yyyymmdd, yyyy-Www-d, yyyyWwwd,
// yyyy-Www, yyyyWww (ASCII digits only).
std::optional<QDate> from_iso_date(QStringView s) {
    const auto len = s.size();
    // The accepted forms have only these lengths. The check also guarantees that the year and s[4]
    // can be read without running past the end.
    if (len != 7 && len != 8 && len != 10) return std::nullopt;
    if (!ascii_digits(s.left(4))) return std::nullopt;
    const int year = num(s.left(4));
    const bool sep = s[4] == u'-';
    qsizetype pos = sep ? 5 : 4;
    if (pos < len && s[pos] == u'W') {
        ++pos;
        // "2024-W1" has an accepted length of 7 but only one week digit, and the bound check turns
        // it away.
        if (pos + 2 > len || !ascii_digits(s.mid(pos, 2))) return std::nullopt;
        const int week = num(s.mid(pos, 2));
        pos += 2;
        // A week without a day means its Monday.
        int day = 1;
        if (pos < len) {
            if (sep) {
                if (s[pos] != u'-') return std::nullopt;
                ++pos;
            }
            // Exactly one character may remain, so "2024W15" followed by three more characters
            // fails although its length of 10 was accepted.
            if (pos + 1 != len || !ascii_digits(s.mid(pos, 1))) return std::nullopt;
            day = num(s.mid(pos, 1));
        }
        if (year < 1 || year > 9999 || day < 1 || day > 7 || week < 1 || week > 53) return std::nullopt;
        const QDate jan4(year, 1, 4);
        // A year has a week 53 only if it starts on a Thursday, or on a Wednesday in a leap year.
        // 2020 was a leap year starting on a Wednesday, so 2020-W53 exists; 2021 started on a
        // Friday, so 2021-W53 is refused.
        if (week == 53) {
            const int first = QDate(year, 1, 1).dayOfWeek();  // Monday = 1
            if (!(first == 4 || (first == 3 && QDate::isLeapYear(year)))) return std::nullopt;
        }
        // January 4 always lies in ISO week 1, so the Monday on or before it starts that week. For
        // 2024-W15-3, January 4 is a Thursday and the step is 1 - 4 = -3, giving January 1; adding
        // 14 * 7 + 2 = 100 days gives April 10.
        const QDate monday1 = jan4.addDays(1 - jan4.dayOfWeek());
        const QDate d = monday1.addDays(qint64(week - 1) * 7 + (day - 1));
        // A week can run into the next year: 9999-W52-6 would be January 1 of the year 10000.
        if (!in_range(d)) return std::nullopt;
        return d;
    }
    // Calendar date: the whole text must be one of the two forms.
    if (len != (sep ? 10 : 8)) return std::nullopt;
    if (!ascii_digits(s.mid(pos, 2))) return std::nullopt;
    const int month = num(s.mid(pos, 2));
    pos += 2;
    if (sep) {
        if (s[pos] != u'-') return std::nullopt;
        ++pos;
    }
    if (!ascii_digits(s.mid(pos, 2))) return std::nullopt;
    const int day = num(s.mid(pos, 2));
    const QDate d(year, month, day);
    // QDate turns an impossible day such as February 30 into an invalid date, which this check
    // catches.
    if (!in_range(d)) return std::nullopt;
    return d;
}

}  // namespace

// ---- clock -----------------------------------------------------------------

Clock set_clock(Clock clock) {
    std::lock_guard<std::mutex> g(clock_mutex());
    // A moved-from function has an unspecified value, so the slot is refilled under the same lock
    // before another thread can look at it.
    Clock previous = std::move(clock_slot());
    clock_slot() = std::move(clock);
    return previous;
}

QDateTime current_time() {
    // The clock is copied under the lock and called after its release. The mutex is not recursive,
    // so a clock that itself called set_clock would otherwise deadlock.
    Clock c;
    {
        std::lock_guard<std::mutex> g(clock_mutex());
        c = clock_slot();
    }
    return c ? c() : QDateTime::currentDateTimeUtc();
}

// Shared by the ScopedClock and the function it installs. It has its own mutex because set can run
// while other threads read the instant.
struct ScopedClock::State {
    std::mutex m;
    QDateTime instant;
};

ScopedClock::ScopedClock(const QDateTime& instant) : state_(std::make_shared<State>()) {
    state_->instant = instant;
    // The lambda owns a share of the state instead of pointing at this object: a thread that
    // copied the clock in current_time may still call it after the destructor has run.
    auto state = state_;
    previous_ = set_clock([state] {
        std::lock_guard<std::mutex> g(state->m);
        return state->instant;
    });
}

// Puts back the clock found at construction, so nested instances must end in reverse order, or a
// clock that was already replaced returns.
ScopedClock::~ScopedClock() { set_clock(std::move(previous_)); }

void ScopedClock::set(const QDateTime& instant) {
    std::lock_guard<std::mutex> g(state_->m);
    state_->instant = instant;
}

// ---- parsing and arithmetic -----------------------------------------------

std::optional<Naive> strptime(QStringView text, QStringView pattern) {
    // Fields absent from the pattern keep these values, so a date-only pattern yields midnight.
    int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    qsizetype i = 0;
    for (qsizetype p = 0; p < pattern.size(); ++p) {
        const QChar pc = pattern[p];
        if (pc == u'%' && p + 1 < pattern.size()) {
            const QChar f = pattern[++p];
            const int width = f == u'Y' ? 4 : 2;
            const int least = f == u'Y' ? 4 : 1;
            int value = 0, n = 0;
            // Greedy, with no backtracking: %H on "123" takes 12 and leaves the 3 for the next
            // pattern character.
            while (n < width && i < text.size() && text[i].isDigit()) {
                value = value * 10 + text[i].digitValue();
                ++i;
                ++n;
            }
            if (n < least) return std::nullopt;
            switch (f.unicode()) {
            case u'Y': year = value; break;
            case u'm': month = value; break;
            case u'd': day = value; break;
            case u'H': hour = value; break;
            case u'M': minute = value; break;
            case u'S': second = value; break;
            default: throw ValueError(QStringLiteral("неизвестное поле формата даты: %") + f);
            }
            continue;
        }
        if (i >= text.size()) return std::nullopt;
        const QChar tc = text[i];
        if (tc != pc && tc.toCaseFolded() != pc.toCaseFolded()) return std::nullopt;
        ++i;
    }
    // Leftover text is a failure, so a caller that wants only a prefix must cut it first.
    if (i != text.size()) return std::nullopt;
    const QDate date(year, month, day);
    // Two digits can reach 99, so the time fields need their own limits; a leap second of 60 is
    // refused too.
    if (!in_range(date) || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return Naive{date, QTime(hour, minute, second)};
}

QString minute_text(const Naive& t) {
    return QString::asprintf("%04d-%02d-%02dT%02d:%02d", t.date.year(), t.date.month(), t.date.day(),
                             t.time.hour(), t.time.minute());
}

QDate add_months_on_day(const QDate& d, int months, int day) {
    // Counts months from year 0, so carrying over a year is plain division. November 2024 plus 3
    // is 2024 * 12 + 10 + 3 = 24301, which gives year 2025 and remainder 1, that is February.
    const int index = d.year() * 12 + (d.month() - 1) + months;
    const int year = index / 12;
    const int month = index % 12 + 1;
    if (year > 9999 || year < 1) throw ValueError(QStringLiteral("дата выходит за пределы 9999 года"));
    const int last = QDate(year, month, 1).daysInMonth();
    // Day 31 in February 2025 becomes 28. A day below 1 is not raised; it makes an invalid date
    // and throws below.
    const QDate result(year, month, std::min(day, last));
    if (!result.isValid()) throw ValueError(QStringLiteral("недопустимый день месяца: ") + QString::number(day));
    return result;
}

// ---- current time ----------------------------------------------------------

QString now_iso() {
    const QDateTime t = current_time().toUTC();
    const QDate d = t.date();
    const QTime h = t.time();
    return QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d.000Z", d.year(), d.month(), d.day(), h.hour(),
                             h.minute(), h.second());
}

QString local_now() {
    const QDateTime t = current_time().toLocalTime();
    return minute_text(Naive{t.date(), t.time()});
}

QDate local_today() { return current_time().toLocalTime().date(); }

std::optional<Naive> utc_stamp_to_local(QStringView stamp) {
    // The cut drops the milliseconds and the Z, so text without a Z is read as UTC as well.
    const auto parsed = strptime(text::cp_left(stamp, 19), u"%Y-%m-%dT%H:%M:%S");
    if (!parsed) return std::nullopt;
    // The zone offset is the one in force at that instant, and the date may change: at UTC+3,
    // 2024-12-31T22:30:00 becomes 01:30 on January 1, 2025.
    const QDateTime local = QDateTime(parsed->date, parsed->time, QTimeZone::utc()).toLocalTime();
    if (!in_range(local.date()))
        throw ValueError(QStringLiteral("время вне допустимого диапазона: ") + stamp.toString());
    return Naive{local.date(), local.time()};
}

// ---- display ---------------------------------------------------------------

QString fmt_dt(const QVariant& iso) {
    const QString s = text_of(iso);
    if (s.isEmpty()) return {};
    const qsizetype len = text::cp_len(s);
    // The length picks the stored form: 10 is a date, a final Z or more than 16 characters is a
    // UTC stamp, and the rest is tried as a local minute, which needs no zone conversion.
    if (len == 10) return fmt_date(s);
    if (s.endsWith(u'Z') || len > 16) {
        const auto local = utc_stamp_to_local(s);
        return local ? display_minute(*local) : s;
    }
    const auto t = strptime(s, u"%Y-%m-%dT%H:%M");
    return t ? display_minute(*t) : s;
}

QString fmt_date(const QVariant& iso) {
    const QString s = text_of(iso);
    if (s.isEmpty()) return {};
    // The date is taken as written, with no zone shift, so a UTC stamp passed here shows its UTC
    // day. On failure the whole text is returned, not the cut one.
    const auto t = strptime(text::cp_left(s, 10), u"%Y-%m-%d");
    return t ? display_date(t->date) : s;
}

namespace {

template <class R>
QString full_name_of(const R& p) {
    static const QString keys[] = {QStringLiteral("last_name"), QStringLiteral("first_name"),
                                   QStringLiteral("middle_name")};
    QString out;
    for (const QString& key : keys) {
        const QVariant v = p.value(key);
        // Missing values and values of another type, such as numbers, are skipped instead of being
        // converted to text.
        if (v.typeId() != QMetaType::QString) continue;
        const QString part = v.toString();
        if (part.isEmpty()) continue;
        if (!out.isEmpty()) out += u' ';
        out += part;
    }
    return out;
}

}  // namespace

QString full_name(const Record& p) { return full_name_of(p); }
QString full_name(const storage::Row& p) { return full_name_of(p); }
QString full_name(const std::optional<Record>& p) { return p ? full_name(*p) : QString(); }

std::optional<qint64> age_years(const QVariant& birth, std::optional<QDate> today) {
    const QString s = text_of(birth);
    if (s.isEmpty()) return std::nullopt;
    const auto b = from_iso_date(text::cp_left(s, 10));
    if (!b) return std::nullopt;
    const QDate ref = today ? *today : local_today();
    qint64 years = qint64(ref.year()) - b->year();
    // Compares month first, then day, and takes a year off while the birthday is still ahead.
    // Someone born on 2000-02-29 is 22 on 2023-02-28 and 23 from March 1. A birth date after the
    // reference day gives a negative age.
    if (std::pair(ref.month(), ref.day()) < std::pair(b->month(), b->day())) --years;
    return years;
}

QString age_text(const QVariant& birth, std::optional<QDate> today) {
    const auto n = age_years(birth, today);
    if (!n) return {};
    // C++ remainders keep the sign, so a negative age is shifted: -1 gives -1, then 9.
    const qint64 r10 = ((*n % 10) + 10) % 10;
    const qint64 r100 = ((*n % 100) + 100) % 100;
    QString word;
    // The last digit picks the word, except for 11 to 14: 21 takes the first form, 22 the second,
    // while 11, 12 and 111 take the third.
    if (r10 == 1 && r100 != 11)
        word = QStringLiteral("год");
    else if (r10 >= 2 && r10 <= 4 && (r100 < 12 || r100 > 14))
        word = QStringLiteral("года");
    else
        word = QStringLiteral("лет");
    return QString::number(*n) + u' ' + word;
}

}  // namespace kalivra::repo
