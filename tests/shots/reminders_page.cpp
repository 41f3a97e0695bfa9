// The reminders page with open, overdue, repeating and done reminders, and
// the reminder editor on a stored one.
#include "shots.h"

#include "kalivra/repo.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/dialogs/reminder_dialog.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/pages/reminders_page.h"

#include <QPushButton>

using namespace kalivra;

namespace {

// Seeds once per run; returns the id of the visit reminder.
qint64 seed_reminders(shots::Env& env) {
    // Both shots call this on the same database, in whichever order they run. The visit's title
    // serves as the key: if a row with it exists, its id is returned and nothing is inserted, so
    // the title must stay unique among the reminders.
    storage::Database& db = *env.core()->db;
    const QString visit_title = QStringLiteral("Повторный приём после курса антибиотиков");
    if (const auto seeded = db.one(QStringLiteral("SELECT id FROM reminder WHERE title = ?"), {visit_title}))
        return seeded->value("id").toLongLong();
    const testing::CardFile& card = env.card();
    const QDateTime now = repo::current_time().toLocalTime();
    // Builds a local time without a zone, counted from today: on 2026-05-12, at(-1, "09:00") gives
    // 2026-05-11T09:00. Yesterday is therefore overdue and the rest stay ahead whatever day the
    // shots run.
    auto at = [&](int days, const char* time) {
        return now.date().addDays(days).toString(QStringLiteral("yyyy-MM-dd")) + u'T' + QString::fromLatin1(time);
    };
    repo::save_reminder(db, {{"title", QStringLiteral("Контроль давления")}, {"due_at", at(-1, "09:00")},
                             {"patient_id", card.patient_id}, {"kind", "medication"}, {"repeat", "daily"}});
    const qint64 visit = repo::save_reminder(
        db, {{"title", visit_title}, {"due_at", at(2, "14:30")},
             {"patient_id", card.son_id}, {"kind", "visit"}, {"notes", QStringLiteral("Взять результаты ОАК")}});
    repo::save_reminder(db, {{"title", QStringLiteral("Сдать ТТГ")}, {"due_at", at(7, "08:00")},
                             {"patient_id", card.wife_id}, {"kind", "lab"}, {"repeat", "monthly"}});
    repo::save_reminder(db, {{"title", QStringLiteral("Продлить лицензию")}, {"due_at", at(30, "10:00")},
                             {"kind", "other"}, {"repeat", "none"}});
    const qint64 done = repo::save_reminder(
        db, {{"title", QStringLiteral("Позвонить в лабораторию")}, {"due_at", at(-3, "11:00")}, {"kind", "other"}});
    // Completing takes the stored row, so it is read back by the id just returned; the dereference
    // needs that row to exist.
    repo::complete_reminder(db, *db.get(QStringLiteral("reminder"), done));
    return visit;
}

}  // namespace

KALIVRA_SHOT("reminders-page") {
    seed_reminders(env);
    auto ctx = ui::AppContext::open();
    ui::RemindersPage page(*ctx);
    // A real click sends the button's signals, as a user's would, so the page itself reacts before
    // the image is taken.
    page.show_done->click();
    page.resize(1100, 620);
    env.save(page);
}

KALIVRA_SHOT("reminder-dialog") {
    const qint64 id = seed_reminders(env);
    auto ctx = ui::AppContext::open();
    ui::RemindersPage page(*ctx);
    page.resize(1100, 620);
    page.show();
    // The dialog lives inside the callback: run_modal holds it open until save_modal has written
    // the image and rejected it, and only then is it destroyed, ahead of the page that is its
    // parent.
    env.save_modal([&] {
        ui::ReminderDialog dlg(*ctx, ctx->db().get(QStringLiteral("reminder"), id), std::nullopt, &page);
        ui::run_modal(&dlg);
    });
}
