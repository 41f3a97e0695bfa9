#pragma once
// Clock, stored time forms and their display, names and ages.
//
// Stored forms (all text): UTC stamp "yyyy-MM-ddTHH:mm:ss.000Z", local minute
// "yyyy-MM-ddTHH:mm", date "yyyy-MM-dd". Display: "dd.MM.yyyy HH:mm" and
// "dd.MM.yyyy". Local time is the computer's zone (TZ) at the instant concerned.

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringView>
#include <QTime>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace kalivra::storage {
class Row;
}

namespace kalivra::repo {

using Record = QVariantMap;

// ---- clock -----------------------------------------------------------------

// Source of the current instant. Tests fix "now" with ScopedClock.
using Clock = std::function<QDateTime()>;

// Replaces the clock for every thread; an empty function restores the system
// clock. Returns the clock that was in use.
Clock set_clock(Clock clock);
// The current instant from the clock in use.
QDateTime current_time();

// Fixes the clock at `instant` until it goes out of scope.
class ScopedClock {
public:
    explicit ScopedClock(const QDateTime& instant);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
    // Moves the fixed instant.
    void set(const QDateTime& instant);

private:
    struct State;
    std::shared_ptr<State> state_;
    Clock previous_;
};

// ---- strict parsing and day arithmetic ------------------------------------

// A date and time without a zone (wall-clock fields as written).
struct Naive {
    QDate date;
    QTime time;  // 00:00 when the pattern has no time fields
};

// strptime-like parsing of the whole text: %Y exactly four digits, %m %d %H %M
// %S one or two, other characters literal (letters match in either case). The
// fields must make a real date and time in the years 1 to 9999.
std::optional<Naive> strptime(QStringView text, QStringView pattern);

// "yyyy-MM-ddTHH:mm" of a wall-clock value.
QString minute_text(const Naive& t);
// The same date `months` later on `day`, cut to the last day of that month.
// ValueError past the year 9999.
QDate add_months_on_day(const QDate& d, int months, int day);

// ---- current time as stored text -----------------------------------------

// Now in UTC: "yyyy-MM-ddTHH:mm:ss.000Z" (milliseconds always 000).
QString now_iso();
// Now as a local minute: "yyyy-MM-ddTHH:mm" (seconds dropped).
QString local_now();
// Today's local date.
QDate local_today();

// UTC stamp (first 19 characters "yyyy-MM-ddTHH:mm:ss") as a local wall-clock
// value; no value when unreadable. ValueError when the local date leaves the
// years 1 to 9999.
std::optional<Naive> utc_stamp_to_local(QStringView stamp);

// ---- display ---------------------------------------------------------------

// Stored time or date (text or no value) in its display form; unreadable text
// comes back unchanged.
QString fmt_dt(const QVariant& iso);
// Stored date (first ten characters) as "dd.MM.yyyy"; unreadable text unchanged.
QString fmt_date(const QVariant& iso);

// Surname, first name and patronymic joined by single blanks, empty parts skipped.
QString full_name(const Record& p);
QString full_name(const std::optional<Record>& p);
QString full_name(const storage::Row& p);

// Age in whole years at `today` (default: the local date); no value for a
// missing or unreadable birth date (ISO 8601 date in its first ten characters).
std::optional<qint64> age_years(const QVariant& birth, std::optional<QDate> today = std::nullopt);
// "<n> год|года|лет" at `today` (default: the local date), or the empty text
// when there is no age.
QString age_text(const QVariant& birth, std::optional<QDate> today = std::nullopt);

}  // namespace kalivra::repo
