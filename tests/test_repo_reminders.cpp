// Reminders: repeat sequences with a fixed clock, closing, due checks and the
// month-day anchor.
#include "kalivra/repo.h"

#include "support/common.h"
#include "support/db_fixture.h"

#include <gtest/gtest.h>

using namespace kalivra;
using namespace kalivra::repo;
using kalivra::testing::TestDb;
using kalivra::testing::utc;

namespace {

// Gives each test its own database holder and short helpers to write and reread rows. Tests change
// a reminder through save_reminder or complete_reminder and then read it again with row(), so they
// check what was stored rather than what a call returned.
class Reminders : public ::testing::Test {
protected:
    // Must stay declared before db: members are initialised in order of declaration, and db is
    // bound to what t.db() returns.
    TestDb t;
    Database& db = t.db();

    // Inserts first, then updates the same row by its id, since save_reminder without an id
    // creates a new row and with one changes only the fields given.
    qint64 reminder(const QString& due, const QString& repeat, const QVariant& repeat_day = {}) {
        const qint64 id = save_reminder(db, {{"title", "Позвонить"}, {"due_at", due}, {"repeat", repeat}});
        // Marked as shown, so that a step visibly clears it.
        save_reminder(db, {{"notified_at", due}}, id);
        // An argument without a value leaves the column alone. A stored 0 is valid and so is
        // written, which the "monthly anchor 0" case relies on.
        if (repeat_day.isValid()) save_reminder(db, {{"repeat_day", repeat_day}}, id);
        return id;
    }
    // Dereferences the result of get without a check, so the id must belong to an existing
    // reminder.
    Record row(qint64 id) { return *db.get("reminder", id); }
};

// Keeps the order of the rows, so one comparison checks both which reminders were chosen and how
// they were sorted.
QStringList due_times(const Records& rows) {
    QStringList out;
    for (const Record& r : rows) out << r.value("due_at").toString();
    return out;
}

}  // namespace

// Each case creates one reminder and completes it once per expected step. The due time moves by
// whole periods until it is later than the bound, and at least one step is taken even when it
// already is.
TEST_F(Reminders, RepeatSequences) {
    // Steps run with Los Angeles local time, whose summer time starts on 10 March
    // 2024: stamps carry no zone, so the change never shifts them.
    t.env().set("TZ", QByteArray("America/Los_Angeles"));
    ScopedClock clock(utc("2024-05-15T12:00:00"));
    struct Case {
        const char* name;
        const char* due;
        const char* repeat;
        // A value here is stored as the month-day anchor before the first completion; without one,
        // the day comes from the due time.
        QVariant repeat_day;
        const char* until;  // "" for no value
        QStringList steps;  // due time after each completion
        QVariant anchor;    // repeat_day written (no value when not monthly)
    };
    // Counts one day per step, so the expected date follows the constant. The bound of that case
    // lies some 146,000 days after 1800, which is why the step limit ends the catching up first.
    const QDate cap = QDate(1800, 1, 1).addDays(REMINDER_MAX_STEPS);
    // With the bound 2024-05-03T09:00, a daily reminder goes from 1 May over the 2nd and the 3rd,
    // which is equal and not later, to the 4th. In "monthly until", 31 January passes 29 February
    // and 31 March and stops at 30 April, the first date after 15 April. A stored anchor of 30
    // takes 29 February to 30 March, where the day of the due time alone would give 29 March.
    const Case cases[] = {
        {"daily until equal is not later", "2024-05-01T09:00", "daily", {}, "2024-05-03T09:00",
         {"2024-05-04T09:00"}, {}},
        {"daily without bound: one step into the past", "2020-01-01T09:00", "daily", {}, "",
         {"2020-01-02T09:00", "2020-01-03T09:00"}, {}},
        {"already later than the bound", "2024-06-01T09:00", "daily", {}, "2024-05-01T00:00",
         {"2024-06-02T09:00"}, {}},
        {"bound with seconds compared by 16 characters", "2024-05-01T09:00", "daily", {}, "2024-05-02T09:00:59",
         {"2024-05-03T09:00"}, {}},
        {"due with seconds", "2024-05-01T09:00:45", "daily", {}, "", {"2024-05-02T09:00"}, {}},
        {"catching up years of days", "2000-01-01T08:00", "daily", {}, "2024-05-01T07:59",
         {"2024-05-01T08:00"}, {}},
        {"at most 100000 steps", "1800-01-01T00:00", "daily", {}, "2200-01-01T00:00",
         {cap.toString("yyyy-MM-dd") + "T00:00"}, {}},
        {"daily through the summer-time gap", "2024-03-09T02:30", "daily", {}, "", {"2024-03-10T02:30"}, {}},
        {"weekly across the new year", "2024-12-30T18:00", "weekly", {}, "", {"2025-01-06T18:00"}, {}},
        {"weekly until", "2024-04-01T08:00", "weekly", {}, "2024-04-22T08:00", {"2024-04-29T08:00"}, {}},
        {"monthly on the 31st through a leap year", "2024-01-31T10:00", "monthly", {}, "",
         {"2024-02-29T10:00", "2024-03-31T10:00", "2024-04-30T10:00", "2024-05-31T10:00", "2024-06-30T10:00"},
         qint64(31)},
        {"monthly on the 31st in a common year", "2023-01-31T10:00", "monthly", {}, "", {"2023-02-28T10:00"},
         qint64(31)},
        {"monthly across the new year", "2024-12-15T08:30", "monthly", {}, "", {"2025-01-15T08:30"}, qint64(15)},
        {"monthly keeps the stored anchor", "2024-02-29T10:00", "monthly", qint64(30), "",
         {"2024-03-30T10:00", "2024-04-30T10:00"}, qint64(30)},
        {"monthly until", "2024-01-31T10:00", "monthly", {}, "2024-04-15T00:00", {"2024-04-30T10:00"}, qint64(31)},
        {"monthly anchor 0 counts as none", "2024-01-20T10:00", "monthly", qint64(0), "", {"2024-02-20T10:00"},
         qint64(20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 id = reminder(c.due, c.repeat, c.repeat_day);
        for (const QString& expected : c.steps) {
            // Rereads the row for every step, because the next due time is worked out from the
            // record passed in. A record kept from before the loop would lack the new due time and
            // the anchor.
            complete_reminder(db, row(id), QString::fromLatin1(c.until));
            const Record r = row(id);
            EXPECT_EQ(r.value("due_at").toString(), expected);
            // The helper had filled notified_at, so its absence here shows that the step cleared
            // it.
            EXPECT_FALSE(r.value("notified_at").isValid());
            // A repeating reminder is moved on and stays open; only one that can't repeat is
            // closed.
            EXPECT_EQ(r.value("done").toLongLong(), 0);
            // Monthly completion writes the anchor even when none was stored. Without it, 31
            // January would become 29 February and then stay on the 29th in March.
            if (c.anchor.isValid())
                EXPECT_EQ(r.value("repeat_day").toLongLong(), c.anchor.toLongLong());
            else
                EXPECT_FALSE(r.value("repeat_day").isValid());
        }
    }
}

// Each pair leaves the four-digit years with one step: the weekly one would land on 4 January
// 10000.
TEST_F(Reminders, StepsPastTheYear9999FailAndWriteNothing) {
    for (const auto& [due, repeat] : {std::pair{"9999-12-31T10:00", "daily"}, std::pair{"9999-12-28T10:00", "weekly"},
                                      std::pair{"9999-12-15T10:00", "monthly"}}) {
        SCOPED_TRACE(repeat);
        const qint64 id = reminder(due, repeat);
        const Record before = row(id);
        EXPECT_THROW(complete_reminder(db, before, {}), ValueError);
        // Compares the whole record, so a change to any column before the exception would show,
        // not just a moved due time.
        EXPECT_EQ(row(id), before);
    }
    // Up to the last day is fine.
    const qint64 id = reminder("9999-12-30T10:00", "daily");
    complete_reminder(db, row(id));
    EXPECT_EQ(row(id).value("due_at").toString(), "9999-12-31T10:00");
}

// A reminder closes when it has no repeat, and also when its due time can't be read, since there
// is then no date to step from.
TEST_F(Reminders, CompletionWithoutRepeatCloses) {
    struct Case {
        const char* name;
        const char* due;
        QVariant repeat;
    };
    const Case cases[] = {
        {"one-off", "2024-05-01T09:00", QStringLiteral("none")},
        {"repeat of no value", "2024-05-01T09:00", QVariant()},
        {"empty repeat", "2024-05-01T09:00", QStringLiteral("")},
        {"unreadable due time of a repeating one", "2024-13-01T09:00", QStringLiteral("daily")},
        {"due time of another form", "01.05.2024 09:00", QStringLiteral("monthly")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 id = reminder(c.due, "none");
        Record r = row(id);
        // Changes only the record handed to complete_reminder; the stored row still says "none".
        r.insert("repeat", c.repeat);
        // The bound lies years ahead, yet closing must not move the due time towards it.
        complete_reminder(db, r, "2030-01-01T00:00");
        const Record after = row(id);
        EXPECT_EQ(after.value("done").toLongLong(), 1);
        EXPECT_EQ(after.value("due_at").toString(), c.due);
        // Closing leaves the mark of having been shown, unlike a repeat step, which removes it.
        EXPECT_EQ(after.value("notified_at").toString(), c.due);
    }
}

TEST_F(Reminders, CallerErrorsWriteNothing) {
    const qint64 id = reminder("2024-05-01T09:00", "daily");
    Record r = row(id);
    r.remove("id");
    EXPECT_THROW(complete_reminder(db, r), KeyError);
    // Starts again from a full record, so that the due time is the only thing wrong in the next
    // two calls.
    r = row(id);
    r.insert("due_at", QVariant());
    EXPECT_THROW(complete_reminder(db, r), KeyError);
    // A missing key and a key without a value are separate inputs, and both must raise KeyError.
    r.remove("due_at");
    EXPECT_THROW(complete_reminder(db, r), KeyError);
    const Record after = row(id);
    EXPECT_EQ(after.value("due_at").toString(), "2024-05-01T09:00");
    EXPECT_EQ(after.value("done").toLongLong(), 0);
}

// The anchor belongs to the due time it came from. Saving another field keeps it, while saving a
// different due time clears it.
TEST_F(Reminders, SaveDropsTheAnchorWhenTheDueTimeMoves) {
    const qint64 id = save_reminder(db, {{"title", "Т"}, {"due_at", "2024-01-31T10:00"}, {"repeat", "monthly"},
                                         {"repeat_day", 31}});
    EXPECT_EQ(row(id).value("repeat_day").toLongLong(), 31);
    save_reminder(db, {{"title", "Новое"}}, id);
    EXPECT_EQ(row(id).value("repeat_day").toLongLong(), 31);
    save_reminder(db, {{"due_at", "2024-03-15T10:00"}}, id);
    EXPECT_FALSE(row(id).value("repeat_day").isValid());
    // The new anchor comes from 15 March, giving 15 April. Had 31 survived the save, this step
    // would have ended on 30 April.
    complete_reminder(db, row(id));
    EXPECT_EQ(row(id).value("due_at").toString(), "2024-04-15T10:00");
    EXPECT_EQ(row(id).value("repeat_day").toLongLong(), 15);
    // An unknown repeat and a missing due time surface as database errors here, not as the
    // ValueError or KeyError of completion.
    EXPECT_THROW(save_reminder(db, {{"title", "Т"}, {"due_at", "2024-01-01T10:00"}, {"repeat", "yearly"}}),
                 storage::SqliteError);
    EXPECT_THROW(save_reminder(db, {{"title", "Т"}}), storage::SqliteError);
}

TEST_F(Reminders, DueAndListed) {
    t.env().set("TZ", QByteArray("Asia/Kolkata"));
    ScopedClock clock(utc("2024-05-01T04:30:30"));  // 10:00 in Kolkata
    const qint64 p = save_patient(db, {{"last_name", "Иванов"}, {"first_name", "Иван"}});
    // Due in the very minute of the clock. The 30 seconds are dropped from the local time, and an
    // equal minute already counts as due.
    const qint64 at_now = save_reminder(db, {{"title", "сейчас"}, {"due_at", "2024-05-01T10:00"}, {"patient_id", p},
                                             {"repeat", "daily"}});
    const qint64 later = save_reminder(db, {{"title", "позже"}, {"due_at", "2024-05-01T10:01"}});
    const qint64 shown = save_reminder(db, {{"title", "показано"}, {"due_at", "2024-05-01T09:00"},
                                            {"notified_at", "2024-05-01T09:00"}});
    // Shown before its present due time, so it is due again; the reminder above was shown at its
    // due time and stays out.
    const qint64 stale = save_reminder(db, {{"title", "давно"}, {"due_at", "2024-04-30T09:00"},
                                            {"notified_at", "2024-04-29T09:00"}});
    const qint64 closed = save_reminder(db, {{"title", "закрыто"}, {"due_at", "2024-04-01T09:00"}, {"done", 1}});
    Q_UNUSED(later);
    Q_UNUSED(shown);
    Q_UNUSED(closed);

    Records due = due_reminders(db);
    EXPECT_EQ(due_times(due), (QStringList{"2024-04-30T09:00", "2024-05-01T10:00"}));
    EXPECT_EQ(due[1].value("last_name").toString(), "Иванов");
    // A reminder without a patient is still returned, just with no name.
    EXPECT_FALSE(due[0].value("last_name").isValid());
    EXPECT_EQ(due_times(due_reminders(db, "2024-05-01T09:59")), (QStringList{"2024-04-30T09:00"}));
    Q_UNUSED(stale);

    // Completed: not due again until its new time comes.
    complete_reminder(db, row(at_now), local_now());
    EXPECT_EQ(row(at_now).value("due_at").toString(), "2024-05-02T10:00");
    EXPECT_EQ(due_times(due_reminders(db)), (QStringList{"2024-04-30T09:00"}));
    // By then 30 April, 1 May 10:01 and the moved 2 May 10:00 are due; the shown and the closed
    // one remain excluded.
    EXPECT_EQ(due_times(due_reminders(db, "2024-05-02T10:00")).size(), 3);

    EXPECT_EQ(due_times(list_reminders(db)),
              (QStringList{"2024-04-30T09:00", "2024-05-01T09:00", "2024-05-01T10:01", "2024-05-02T10:00"}));
    // Closed reminders come after the open ones, even though this one has the earliest due time.
    EXPECT_EQ(due_times(list_reminders(db, true)),
              (QStringList{"2024-04-30T09:00", "2024-05-01T09:00", "2024-05-01T10:01", "2024-05-02T10:00",
                           "2024-04-01T09:00"}));
    EXPECT_EQ(due_times(list_reminders(db, true, p)), (QStringList{"2024-05-02T10:00"}));
}
