// Clock, strict parsing, display of stored times under several time zones,
// full names and ages.
#include "kalivra/errors.h"
#include "kalivra/repo_time.h"

#include "support/common.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kalivra;
using namespace kalivra::repo;
using kalivra::testing::TempEnv;
using kalivra::testing::utc;

namespace {

// The names go into TZ. Together they cover a fixed offset, a zone with summer time and an offset
// that isn't a whole hour.
const char* const MOSCOW = "Europe/Moscow";
const char* const LOS_ANGELES = "America/Los_Angeles";
const char* const KOLKATA = "Asia/Kolkata";

}  // namespace

// One instant gives three forms: UTC text with seconds, a local minute without a zone, and the
// local date. At UTC+3, 21:08 on 5 March is 00:08 on the 6th.
TEST(RepoClock, FixedClockGivesStoredForms) {
    TempEnv env;
    env.set("TZ", QByteArray(MOSCOW));
    ScopedClock clock(utc("2024-03-05T21:08:59.987"));
    // The milliseconds become zero instead of rounding up, so .987 doesn't turn 21:08:59 into
    // 21:09:00.
    EXPECT_EQ(now_iso(), "2024-03-05T21:08:59.000Z");
    // Seconds dropped, not rounded; the local day has already turned.
    EXPECT_EQ(local_now(), "2024-03-06T00:08");
    EXPECT_EQ(local_today(), QDate(2024, 3, 6));
    // Moves the clock already in place. Moscow is three hours ahead in July too, so midnight UTC
    // reads 03:00.
    clock.set(utc("2024-07-01T00:00:00.000"));
    EXPECT_EQ(local_now(), "2024-07-01T03:00");
}

// Clocks nest: the end of the inner scope must bring back the outer fixed time, not the system
// time.
TEST(RepoClock, ScopedClockRestoresThePreviousClock) {
    {
        ScopedClock outer(utc("2001-01-01T00:00:00"));
        {
            ScopedClock inner(utc("2002-02-02T00:00:00"));
            EXPECT_EQ(now_iso(), "2002-02-02T00:00:00.000Z");
        }
        EXPECT_EQ(now_iso(), "2001-01-01T00:00:00.000Z");
    }
    // Both fixed clocks are gone here. The few seconds of tolerance allow for time passing between
    // the two readings.
    const QDateTime real = QDateTime::currentDateTimeUtc();
    EXPECT_LE(std::abs(current_time().secsTo(real)), 5);
}

// The whole text must match the pattern and name a real date and time; otherwise the result holds
// no value.
TEST(RepoTime, StrptimeIsStrict) {
    struct Case {
        const char* text;
        const char* pattern;
        bool ok;
    };
    // Month, day and hour may have one digit or two, but the year needs exactly four. Letter case
    // of the T doesn't matter, while a trailing blank or another separator does. Second 60 is
    // refused, although the C function of the same name accepts it for leap seconds.
    const Case cases[] = {
        {"2024-03-05", "%Y-%m-%d", true},
        {"2024-3-5", "%Y-%m-%d", true},
        {"2024-02-29", "%Y-%m-%d", true},
        {"2023-02-29", "%Y-%m-%d", false},
        {"2024-04-31", "%Y-%m-%d", false},
        {"2024-13-01", "%Y-%m-%d", false},
        {"2024-00-10", "%Y-%m-%d", false},
        {"0000-01-01", "%Y-%m-%d", false},
        {"24-03-05", "%Y-%m-%d", false},
        {"20240-3-05", "%Y-%m-%d", false},
        {"2024-003-05", "%Y-%m-%d", false},
        {"2024-03-05 ", "%Y-%m-%d", false},
        {"2024/03/05", "%Y-%m-%d", false},
        {"2024-03-05T23:59", "%Y-%m-%dT%H:%M", true},
        {"2024-03-05t23:59", "%Y-%m-%dT%H:%M", true},
        {"2024-03-05T24:00", "%Y-%m-%dT%H:%M", false},
        {"2024-03-05T10:60", "%Y-%m-%dT%H:%M", false},
        {"2024-03-05 10:00", "%Y-%m-%dT%H:%M", false},
        {"2024-03-05T10:00:59", "%Y-%m-%dT%H:%M:%S", true},
        {"2024-03-05T10:00:60", "%Y-%m-%dT%H:%M:%S", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(strptime(QString::fromUtf8(c.text), QString::fromLatin1(c.pattern)).has_value(), c.ok)
            << c.text;
    }
    const auto t = strptime(u"2024-3-5T7:08", u"%Y-%m-%dT%H:%M");
    // Stops the test when parsing failed, because the lines below dereference the result.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->date, QDate(2024, 3, 5));
    EXPECT_EQ(t->time, QTime(7, 8));
    // Writing pads what reading accepted in short form, so stored minutes keep a fixed width and
    // sort correctly as text.
    EXPECT_EQ(minute_text(*t), "2024-03-05T07:08");
}

// The third argument is the wanted day of the month, cut to the last day when the target month is
// shorter.
TEST(RepoTime, MonthStepKeepsTheDayOrTheLastDay) {
    EXPECT_EQ(add_months_on_day(QDate(2024, 1, 31), 1, 31), QDate(2024, 2, 29));
    EXPECT_EQ(add_months_on_day(QDate(2023, 1, 31), 1, 31), QDate(2023, 2, 28));
    EXPECT_EQ(add_months_on_day(QDate(2024, 12, 15), 1, 15), QDate(2025, 1, 15));
    // The day comes from the anchor and not from the date: 29 February with 31 returns to 31
    // March.
    EXPECT_EQ(add_months_on_day(QDate(2024, 2, 29), 1, 31), QDate(2024, 3, 31));
    // January 10000 can't be stored in four digits, so the step raises an error instead of
    // returning a date.
    EXPECT_THROW(add_months_on_day(QDate(9999, 12, 1), 1, 1), ValueError);
}

// fmt_dt and fmt_date of one stored value, per zone.
struct DisplayCase {
    const char* zone;
    // A time with seconds is taken as UTC, with or without the closing Z.
    const char* stored;
    const char* dt;    // fmt_dt
    // Taken from the date part of the stored text without conversion, so it can differ from the
    // day shown by fmt_dt.
    const char* date;  // fmt_date
};

TEST(RepoTime, DisplayUnderThreeTimeZones) {
    // At 22:30 UTC on 5 March, Moscow shows 01:30 on the 6th while the date stays the 5th. In Los
    // Angeles one minute leads from 01:59 to 03:00 in March, and in November 08:30 and 09:30 UTC
    // both show 01:30, first at UTC-7 and then at UTC-8.
    const DisplayCase cases[] = {
        // Moscow, three hours east all year.
        {MOSCOW, "2024-03-05T07:08:09.123Z", "05.03.2024 10:08", "05.03.2024"},
        {MOSCOW, "2024-03-05T22:30:00.000Z", "06.03.2024 01:30", "05.03.2024"},
        {MOSCOW, "2024-03-05T22:30:00", "06.03.2024 01:30", "05.03.2024"},
        // Los Angeles: summer time starts on 10 March 2024 at 10:00 UTC.
        {LOS_ANGELES, "2024-03-10T09:59:00.000Z", "10.03.2024 01:59", "10.03.2024"},
        {LOS_ANGELES, "2024-03-10T10:00:00.000Z", "10.03.2024 03:00", "10.03.2024"},
        {LOS_ANGELES, "2024-11-03T08:30:00.000Z", "03.11.2024 01:30", "03.11.2024"},
        {LOS_ANGELES, "2024-11-03T09:30:00.000Z", "03.11.2024 01:30", "03.11.2024"},
        {LOS_ANGELES, "2024-03-05T07:08:09.123Z", "04.03.2024 23:08", "05.03.2024"},
        // Kolkata, five and a half hours east.
        {KOLKATA, "2024-03-05T07:08:09.123Z", "05.03.2024 12:38", "05.03.2024"},
        {KOLKATA, "2024-03-05T18:45:00.000Z", "06.03.2024 00:15", "05.03.2024"},
    };
    for (const DisplayCase& c : cases) {
        TempEnv env;
        env.set("TZ", QByteArray(c.zone));
        EXPECT_EQ(fmt_dt(QString::fromLatin1(c.stored)), QString::fromUtf8(c.dt)) << c.zone << ' ' << c.stored;
        EXPECT_EQ(fmt_date(QString::fromLatin1(c.stored)), QString::fromUtf8(c.date)) << c.zone << ' ' << c.stored;
    }
}

// A time without seconds is already local and is only rearranged, never shifted. Text that can't
// be read is returned as stored, and no value gives an empty string.
TEST(RepoTime, LocalMinutesDatesAndUnreadableTextsAreTheSameInEveryZone) {
    struct Case {
        QVariant stored;
        const char* dt;
        const char* date;
    };
    // The two functions judge the same text separately. For 2024-03-05T24:00 the hour is invalid,
    // so fmt_dt returns the text, but fmt_date still finds a good date in the first ten
    // characters. For 2024-3-5T7:08 it is the other way round, as the short date brings part of
    // the time into those ten.
    const Case cases[] = {
        {QStringLiteral("2024-03-05T07:08"), "05.03.2024 07:08", "05.03.2024"},
        {QStringLiteral("0001-01-01T00:05"), "01.01.0001 00:05", "01.01.0001"},
        {QStringLiteral("9999-12-31T23:59"), "31.12.9999 23:59", "31.12.9999"},
        {QStringLiteral("2024-3-5T7:08"), "05.03.2024 07:08", "2024-3-5T7:08"},
        {QStringLiteral("2024-03-05"), "05.03.2024", "05.03.2024"},
        {QStringLiteral("2024-3-5"), "2024-3-5", "05.03.2024"},
        // A local minute with Z appended, and a blank in place of the T.
        {QStringLiteral("2024-03-05T07:08Z"), "2024-03-05T07:08Z", "05.03.2024"},
        {QStringLiteral("2024-03-05 07:08:09.000Z"), "2024-03-05 07:08:09.000Z", "05.03.2024"},
        {QStringLiteral("2024-04-31T10:00"), "2024-04-31T10:00", "2024-04-31T10:00"},
        {QStringLiteral("2024-03-05T24:00"), "2024-03-05T24:00", "05.03.2024"},
        {QStringLiteral("2024-03-05T07"), "2024-03-05T07", "05.03.2024"},
        {QStringLiteral("abc"), "abc", "abc"},
        {QStringLiteral(""), "", ""},
        {QVariant(), "", ""},
    };
    // One table of expectations serves all three zones, so a conversion slipping in would fail in
    // at least one of them.
    for (const char* zone : {MOSCOW, LOS_ANGELES, KOLKATA}) {
        TempEnv env;
        env.set("TZ", QByteArray(zone));
        for (const Case& c : cases) {
            EXPECT_EQ(fmt_dt(c.stored), QString::fromUtf8(c.dt)) << zone << ' ' << c.stored.toString().toStdString();
            EXPECT_EQ(fmt_date(c.stored), QString::fromUtf8(c.date))
                << zone << ' ' << c.stored.toString().toStdString();
        }
    }
}

// Joins last, first and middle name with single blanks and skips parts that are empty, without a
// value or missing, so no stray blank remains.
TEST(RepoTime, FullName) {
    using R = Record;
    EXPECT_EQ(full_name(R{{"last_name", "Иванова"}, {"first_name", "Анна"}, {"middle_name", ""}}),
              QStringLiteral("Иванова Анна"));
    EXPECT_EQ(full_name(R{{"last_name", "Иванова"}, {"first_name", "Анна"}, {"middle_name", QVariant()}}),
              QStringLiteral("Иванова Анна"));
    EXPECT_EQ(full_name(R{{"first_name", "Анна"}}), QStringLiteral("Анна"));
    // A part holding only a blank isn't empty and isn't trimmed: it and the joining blank give two
    // blanks before the name.
    EXPECT_EQ(full_name(R{{"last_name", " "}, {"first_name", "Анна"}}), QStringLiteral("  Анна"));
    EXPECT_EQ(full_name(R{{"last_name", "Петров"}, {"first_name", "Пётр"}, {"middle_name", "Ильич"}}),
              QStringLiteral("Петров Пётр Ильич"));
    EXPECT_EQ(full_name(R{}), QString());
    EXPECT_EQ(full_name(std::optional<Record>()), QString());
}

// Subtracts the years and takes one off when this year's birthday is still ahead. Compact and week
// forms of ISO dates are read too, as is a date followed by a time.
TEST(RepoTime, AgeYears) {
    const QDate today(2024, 7, 9);
    EXPECT_EQ(age_years(QStringLiteral("1985-07-09"), today), 39);  // on the birthday
    EXPECT_EQ(age_years(QStringLiteral("1985-07-10"), today), 38);  // the day before
    EXPECT_EQ(age_years(QStringLiteral("1985-07-09T10:00"), today), 39);
    EXPECT_EQ(age_years(QStringLiteral("19850709"), today), 39);
    EXPECT_EQ(age_years(QStringLiteral("1985-W28-2"), today), 39);  // Tuesday 9 July 1985
    // A birth date in the future gives a negative age rather than no value.
    EXPECT_EQ(age_years(QStringLiteral("2030-01-01"), today), -6);
    // Born on 29 February: a year older on 1 March in other years.
    EXPECT_EQ(age_years(QStringLiteral("2000-02-29"), QDate(2023, 2, 28)), 22);
    EXPECT_EQ(age_years(QStringLiteral("2000-02-29"), QDate(2023, 3, 1)), 23);
    EXPECT_EQ(age_years(QStringLiteral("2000-02-29"), QDate(2024, 2, 29)), 24);
    // Unlike strptime above, this reading refuses one-digit months and days; such texts give no
    // age instead of an error.
    for (const QVariant& bad : {QVariant(), QVariant(QStringLiteral("")), QVariant(QStringLiteral("1985-7-9")),
                                QVariant(QStringLiteral("09.07.1985")), QVariant(QStringLiteral("1985-02-30")),
                                QVariant(QStringLiteral("1985-07")), QVariant(QStringLiteral("abc"))}) {
        EXPECT_FALSE(age_years(bad, today).has_value()) << bad.toString().toStdString();
    }
}

TEST(RepoTime, AgeTextWords) {
    TempEnv env;
    env.set("TZ", QByteArray(MOSCOW));
    ScopedClock clock(utc("2024-06-15T09:00:00"));
    // The word follows the last digit, except that 11 to 14 take "лет". Negative ages use a
    // remainder that is never negative: -9 leaves 1 and takes "год", -8 leaves 2 and takes "года",
    // -1 leaves 9 and takes "лет". The plain % of C++ would give -9 for the first and miss these
    // forms.
    const std::pair<int, const char*> table[] = {
        {0, "0 лет"},     {1, "1 год"},     {2, "2 года"},    {3, "3 года"},    {4, "4 года"},
        {5, "5 лет"},     {11, "11 лет"},   {12, "12 лет"},   {14, "14 лет"},   {20, "20 лет"},
        {21, "21 год"},   {22, "22 года"},  {24, "24 года"},  {25, "25 лет"},   {30, "30 лет"},
        {101, "101 год"}, {111, "111 лет"}, {112, "112 лет"}, {-1, "-1 лет"},   {-9, "-9 год"},
        {-8, "-8 года"},  {-11, "-11 лет"}, {-19, "-19 год"},
    };
    for (const auto& [n, expected] : table) {
        // Puts the birthday on the clock's own day, so the age is exactly n; for -9 the birth year
        // is 2033.
        const QString birth = QString::asprintf("%04d-06-15", 2024 - n);
        EXPECT_EQ(age_text(birth), QString::fromUtf8(expected)) << n;
    }
    // Without a readable birth date the text is empty, with no number or word.
    EXPECT_EQ(age_text(QVariant()), QString());
    EXPECT_EQ(age_text(QStringLiteral("abc")), QString());
    // A given day instead of the clock's.
    EXPECT_EQ(age_text(QStringLiteral("2000-06-16"), QDate(2024, 6, 15)), QString::fromUtf8("23 года"));
    EXPECT_EQ(age_text(QStringLiteral("2000-06-16"), QDate(2024, 6, 16)), QString::fromUtf8("24 года"));
}

// The reference day is the local date at the clock's instant.
TEST(RepoTime, AgeTextUnderThreeTimeZones) {
    struct Case {
        const char* zone;
        // In UTC; the zone decides which local day it falls on, and so whether the birthday has
        // come.
        const char* instant;
        const char* birth;
        const char* text;
    };
    // The same 20:30 UTC is still 4 March in Moscow and Los Angeles but already the 5th in
    // Kolkata, so the ages differ by a year. At 06:30 UTC on 11 March it is 23:30 on the 10th in
    // Los Angeles, one day short of the birthday.
    const Case cases[] = {
        {MOSCOW, "2024-03-04T20:30:00", "2000-03-05", "23 года"},   // 23:30 on the 4th
        {KOLKATA, "2024-03-04T20:30:00", "2000-03-05", "24 года"},  // 02:00 on the 5th
        {LOS_ANGELES, "2024-03-04T20:30:00", "2000-03-05", "23 года"},
        {MOSCOW, "2024-03-04T21:00:00", "2000-03-05", "24 года"},   // midnight
        // Los Angeles after the switch to summer time (UTC-7): 00:30 on the 11th.
        {LOS_ANGELES, "2024-03-11T07:30:00", "1990-03-11", "34 года"},
        {LOS_ANGELES, "2024-03-11T06:30:00", "1990-03-11", "33 года"},
        {KOLKATA, "2024-03-11T06:30:00", "1990-03-11", "34 года"},
    };
    for (const Case& c : cases) {
        TempEnv env;
        env.set("TZ", QByteArray(c.zone));
        ScopedClock clock(utc(c.instant));
        // No day is passed, so the reference date has to come from the fixed clock and TZ
        // together.
        EXPECT_EQ(age_text(QString::fromLatin1(c.birth)), QString::fromUtf8(c.text)) << c.zone << ' ' << c.instant;
    }
}
