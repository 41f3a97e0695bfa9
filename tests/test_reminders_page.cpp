// The reminders page and its editor on real widgets: the record the editor
// writes under a fixed clock, its checks, archived patients, a stored due
// time the field cannot show, and the page's done, delete and refresh rules.
#include "kalivra/repo.h"
#include "kalivra/ui/dialogs/reminder_dialog.h"
#include "kalivra/ui/pages/reminders_page.h"

#include "support/common.h"
#include "support/ui_helpers.h"
#include "support/ui_fixture.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateTimeEdit>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

using namespace kalivra;
using kalivra::testing::cell;
using kalivra::testing::click;
using kalivra::testing::utc;
using kalivra::ui::PromptKind;

namespace {

QDateTime local(const char* text) {
    return QDateTime::fromString(QString::fromLatin1(text), QStringLiteral("yyyy-MM-dd'T'HH:mm"));
}

class RemindersPageTest : public ::testing::Test {
protected:
    RemindersPageTest() { env.env.set("TZ", QByteArray("UTC")); }

    kalivra::testing::UiEnv env;
    // Wednesday 15 May 2024, 10:00 local time.
    repo::ScopedClock clock{utc("2024-05-15T10:00:00")};
    storage::Database& db = env.db();
    QStringList topics;

    void listen() {
        QObject::connect(&env.ctx(), &ui::AppContext::data_changed, &env.ctx(),
                         [this](const QString& t) { topics << t; });
    }
    repo::Record stored(qint64 id) { return *db.get(QStringLiteral("reminder"), id); }
};

}  // namespace

TEST_F(RemindersPageTest, EditorValuesUnderAFixedClock) {
    struct Case {
        const char* name;
        repo::Record row;                                 // stored before the editor opens
        std::function<void(ui::ReminderDialog&)> change;  // what the doctor does
        repo::Record expect;                              // columns after the save (invalid: NULL)
    };
    const repo::Record announced{{"title", "Позвонить"}, {"due_at", "2024-05-14T09:00"}, {"repeat", "monthly"},
                                 {"done", 0}, {"notified_at", "2024-05-14T09:00"}, {"repeat_day", 31}};
    repo::Record done = announced;
    done["repeat"] = "none";
    done["done"] = 1;
    const Case cases[] = {
        {"title only keeps the announcement, due time and anchor", announced,
         [](ui::ReminderDialog& d) {
             // The title opens focused and selected: the cursor goes to its end first.
             d.title_e->end(false);
             kalivra::testing::type_text(d.title_e, QStringLiteral(" маме"));
         },
         {{"title", "Позвонить маме"}, {"due_at", "2024-05-14T09:00"}, {"notified_at", "2024-05-14T09:00"},
          {"repeat_day", 31}, {"done", 0}}},
        {"repeat changed clears anchor and announcement, keeps the due time", announced,
         [](ui::ReminderDialog& d) { QTest::keyClick(d.repeat, Qt::Key_Up); },
         {{"repeat", "weekly"}, {"due_at", "2024-05-14T09:00"}, {"notified_at", QVariant()},
          {"repeat_day", QVariant()}, {"done", 0}}},
        {"due time changed clears anchor and announcement", announced,
         [](ui::ReminderDialog& d) { d.when->setDateTime(local("2024-05-20T08:30")); },
         {{"due_at", "2024-05-20T08:30"}, {"notified_at", QVariant()}, {"repeat_day", QVariant()}}},
        {"done reminder moved to tomorrow reopens", done,
         [](ui::ReminderDialog& d) { d.when->setDateTime(local("2024-05-16T09:00")); },
         {{"due_at", "2024-05-16T09:00"}, {"done", 0}, {"notified_at", QVariant()}}},
        {"done reminder moved to yesterday stays done", done,
         [](ui::ReminderDialog& d) { d.when->setDateTime(local("2024-05-14T08:00")); },
         {{"due_at", "2024-05-14T08:00"}, {"done", 1}}},
        {"done reminder moved to the current minute stays done", done,
         [](ui::ReminderDialog& d) { d.when->setDateTime(local("2024-05-15T10:00")); },
         {{"due_at", "2024-05-15T10:00"}, {"done", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 id = db.insert(QStringLiteral("reminder"), c.row);
        ui::ReminderDialog dlg(env.ctx(), stored(id), std::nullopt, nullptr);
        dlg.show();
        c.change(dlg);
        repo::save_reminder(db, dlg.values(), id);
        const repo::Record after = stored(id);
        for (auto it = c.expect.begin(); it != c.expect.end(); ++it)
            EXPECT_EQ(after.value(it.key()), it.value()) << it.key().toStdString();
    }
}

TEST_F(RemindersPageTest, AStoredTimeTheFieldCannotShowIsKeptByAPlainSave) {
    // 02:30 on 29 March 2026 does not exist in Berlin: the clocks go from 02:00 to 03:00.
    env.env.set("TZ", QByteArray("Europe/Berlin"));
    const repo::Record skipped{{"title", "Таблетка"}, {"due_at", "2026-03-29T02:30"}, {"repeat", "daily"},
                               {"done", 1}, {"notified_at", "2026-03-28T02:30"}};
    struct Case {
        const char* name;
        repo::Record row;
        std::function<void(ui::ReminderDialog&)> change;
        repo::Record expect;
    };
    const Case cases[] = {
        {"a plain save", skipped, [](ui::ReminderDialog&) {},
         {{"due_at", "2026-03-29T02:30"}, {"notified_at", "2026-03-28T02:30"}, {"done", 1}}},
        {"another field changed", skipped,
         [](ui::ReminderDialog& d) {
             d.title_e->end(false);
             kalivra::testing::type_text(d.title_e, QStringLiteral(" утром"));
         },
         {{"title", "Таблетка утром"}, {"due_at", "2026-03-29T02:30"}, {"notified_at", "2026-03-28T02:30"},
          {"done", 1}}},
        {"the time changed by the doctor", skipped,
         [](ui::ReminderDialog& d) { d.when->setDateTime(local("2026-03-29T08:00")); },
         {{"due_at", "2026-03-29T08:00"}, {"notified_at", QVariant()}, {"done", 0}}},
        {"a stored time not of the stored form is saved as new", {{"title", "Таблетка"}, {"due_at", "вчера"}},
         [](ui::ReminderDialog&) {}, {{"due_at", "2024-05-15T13:00"}, {"notified_at", QVariant()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 id = db.insert(QStringLiteral("reminder"), c.row);
        ui::ReminderDialog dlg(env.ctx(), stored(id), std::nullopt, nullptr);
        dlg.show();
        if (c.row.value("due_at") == skipped.value("due_at")) {
            EXPECT_EQ(dlg.when->text(), "29.03.2026 03:00") << "the nearest moment the field can show";
        }
        c.change(dlg);
        click(dlg, QStringLiteral("Сохранить"));
        ASSERT_EQ(dlg.result(), QDialog::Accepted);
        repo::save_reminder(db, dlg.values(), id);
        const repo::Record after = stored(id);
        for (auto it = c.expect.begin(); it != c.expect.end(); ++it)
            EXPECT_EQ(after.value(it.key()), it.value()) << it.key().toStdString();
    }
}

TEST_F(RemindersPageTest, AddShowsDefaultsAndStoresTheMinute) {
    listen();
    ui::RemindersPage page(env.ctx());
    page.show();
    env.prompts.answer_modal([](QDialog& d) {
        auto& dlg = static_cast<ui::ReminderDialog&>(d);
        EXPECT_EQ(dlg.windowTitle(), "Напоминание");
        EXPECT_EQ(dlg.patient->currentText(), "— общее —");
        EXPECT_EQ(dlg.when->dateTime(), local("2024-05-15T11:00"));
        EXPECT_EQ(dlg.kind->currentText(), "визит");
        EXPECT_EQ(dlg.repeat->currentText(), "однократно");
        kalivra::testing::type_text(dlg.title_e, QStringLiteral("  Сдать анализ крови "));
        click(dlg, QStringLiteral("Сохранить"));
    });
    click(page, QStringLiteral("Добавить"));
    ASSERT_EQ(env.prompts.count(PromptKind::Modal), 1);
    const repo::Records rows = repo::list_reminders(db);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].value("title"), "Сдать анализ крови");
    EXPECT_EQ(rows[0].value("due_at"), "2024-05-15T11:00");
    EXPECT_EQ(rows[0].value("done"), 0);
    EXPECT_FALSE(rows[0].value("notified_at").isValid());
    EXPECT_FALSE(rows[0].value("repeat_day").isValid());
    EXPECT_FALSE(rows[0].value("patient_id").isValid());
    EXPECT_FALSE(rows[0].value("notes").isValid());
    EXPECT_EQ(topics, QStringList{"reminders"});
    EXPECT_EQ(cell(page.table, 0, 0), "15.05.2024 11:00");
    EXPECT_EQ(cell(page.table, 0, 5), "ожидает");
}

TEST_F(RemindersPageTest, BlankTitleIsRefusedAndTheEditorStaysOpen) {
    listen();
    ui::RemindersPage page(env.ctx());
    page.show();
    env.prompts.answer_modal([this](QDialog& d) {
        auto& dlg = static_cast<ui::ReminderDialog&>(d);
        kalivra::testing::type_text(dlg.title_e, QStringLiteral("   "));
        kalivra::testing::type_text(dlg.notes, QStringLiteral("не забыть"));
        click(dlg, QStringLiteral("Сохранить"));
        EXPECT_EQ(env.prompts.box_texts(), QStringList{"Укажите, о чём напомнить."});
        EXPECT_EQ(env.prompts.of(PromptKind::Warn).size(), 1u);
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(dlg.notes->toPlainText(), "не забыть");
        click(dlg, QStringLiteral("Отмена"));
    });
    click(page, QStringLiteral("Добавить"));
    EXPECT_TRUE(repo::list_reminders(db, true).isEmpty());
    EXPECT_TRUE(topics.isEmpty());
}

TEST_F(RemindersPageTest, ArchivedPatientIsShownAndKept) {
    const qint64 pid = repo::save_patient(db, {{"last_name", "Орлова"}, {"first_name", "Вера"},
                                               {"middle_name", "Ильинична"}, {"archived", 1}});
    repo::save_patient(db, {{"last_name", "Белов"}, {"first_name", "Пётр"}});
    const qint64 id = repo::save_reminder(
        db, {{"title", "Контроль"}, {"due_at", "2024-05-20T09:00"}, {"patient_id", pid}, {"kind", "lab"}});
    ui::RemindersPage page(env.ctx());
    page.show();
    EXPECT_EQ(cell(page.table, 0, 2), "Орлова Вера");
    EXPECT_EQ(cell(page.table, 0, 3), "анализ / обследование");
    env.prompts.answer_modal([](QDialog& d) {
        auto& dlg = static_cast<ui::ReminderDialog&>(d);
        EXPECT_EQ(dlg.patient->count(), 3);  // general, the active card, the archived one
        EXPECT_EQ(dlg.patient->currentText(), "Орлова Вера Ильинична (архив)");
        dlg.title_e->end(false);
        kalivra::testing::type_text(dlg.title_e, QStringLiteral(" ТТГ"));
        click(dlg, QStringLiteral("Сохранить"));
    });
    click(page, QStringLiteral("Изменить"));
    EXPECT_EQ(stored(id).value("patient_id").toLongLong(), pid);
    EXPECT_EQ(stored(id).value("title"), "Контроль ТТГ");
}

TEST_F(RemindersPageTest, DoneMovesARepeatingReminderPastNow) {
    listen();
    const qint64 daily = repo::save_reminder(
        db, {{"title", "Давление"}, {"due_at", "2024-05-12T09:00"}, {"repeat", "daily"}, {"kind", "medication"}});
    repo::save_reminder(db, {{"notified_at", "2024-05-12T09:00"}}, daily);
    const qint64 once = repo::save_reminder(db, {{"title", "Позвонить"}, {"due_at", "2024-05-15T10:00"}});
    ui::RemindersPage page(env.ctx());
    page.show();
    ASSERT_EQ(page.table->rowCount(), 2);
    EXPECT_EQ(cell(page.table, 0, 4), "ежедневно");
    EXPECT_EQ(cell(page.table, 0, 5), "просрочено");
    EXPECT_EQ(cell(page.table, 1, 5), "ожидает");  // due this very minute

    click(page, QStringLiteral("Выполнено"));  // the first row is selected after a refresh
    EXPECT_EQ(stored(daily).value("due_at"), "2024-05-16T09:00");
    EXPECT_FALSE(stored(daily).value("notified_at").isValid());
    EXPECT_EQ(stored(daily).value("done"), 0);
    EXPECT_EQ(topics, QStringList{"reminders"});
    // The one-off now comes first; done, it leaves the list unless done ones are shown.
    EXPECT_EQ(cell(page.table, 0, 1), "Позвонить");
    EXPECT_EQ(cell(page.table, 1, 0), "16.05.2024 09:00");
    EXPECT_EQ(cell(page.table, 1, 5), "ожидает");
    click(page, QStringLiteral("Выполнено"));
    EXPECT_EQ(stored(once).value("done"), 1);
    EXPECT_EQ(page.table->rowCount(), 1);
    click(page, QStringLiteral("Показать выполненные"));
    ASSERT_EQ(page.table->rowCount(), 2);
    EXPECT_EQ(cell(page.table, 1, 1), "Позвонить");
    EXPECT_EQ(cell(page.table, 1, 5), "выполнено");
}

TEST_F(RemindersPageTest, DeleteAsksInTheDangerForm) {
    listen();
    const qint64 id = repo::save_reminder(db, {{"title", "Позвонить"}, {"due_at", "2024-05-16T10:00"}});
    ui::RemindersPage page(env.ctx());
    page.show();
    click(page, QStringLiteral("Удалить"));  // unanswered: no
    ASSERT_EQ(env.prompts.count(PromptKind::Ask), 1);
    const auto asked = env.prompts.of(PromptKind::Ask)[0];
    EXPECT_EQ(asked.text, "Удалить напоминание?");
    EXPECT_EQ(asked.yes, "Удалить");
    EXPECT_EQ(asked.no, "Нет");
    EXPECT_TRUE(asked.danger);
    EXPECT_TRUE(db.get(QStringLiteral("reminder"), id).has_value());
    EXPECT_TRUE(topics.isEmpty());

    env.prompts.answer_ask(true);
    click(page, QStringLiteral("Удалить"));
    EXPECT_FALSE(db.get(QStringLiteral("reminder"), id).has_value());
    EXPECT_EQ(topics, QStringList{"reminders"});
    EXPECT_EQ(page.table->rowCount(), 0);
    // Nothing selected: no question, nothing else.
    click(page, QStringLiteral("Удалить"));
    click(page, QStringLiteral("Изменить"));
    click(page, QStringLiteral("Выполнено"));
    EXPECT_EQ(env.prompts.shown().size(), 2u);
}

TEST_F(RemindersPageTest, ReloadsOnPatientsAndRemindersOnly) {
    const qint64 pid = repo::save_patient(db, {{"last_name", "Белов"}, {"first_name", "Пётр"}});
    repo::save_reminder(db, {{"title", "Визит"}, {"due_at", "2024-05-16T10:00"}, {"patient_id", pid}});
    ui::RemindersPage page(env.ctx());
    EXPECT_EQ(cell(page.table, 0, 2), "Белов Пётр");
    repo::save_patient(db, {{"first_name", "Павел"}}, pid);
    Q_EMIT env.ctx().data_changed(QStringLiteral("visits"));
    EXPECT_EQ(cell(page.table, 0, 2), "Белов Пётр");
    Q_EMIT env.ctx().data_changed(QStringLiteral("patients"));
    EXPECT_EQ(cell(page.table, 0, 2), "Белов Павел");
}

TEST_F(RemindersPageTest, UnreadableDueTimeIsShownAsStoredAndReplacedOnSave) {
    const qint64 id = repo::save_reminder(db, {{"title", "Старый импорт"}, {"due_at", "завтра утром"}});
    ui::RemindersPage page(env.ctx());
    page.show();
    EXPECT_EQ(cell(page.table, 0, 0), "завтра утром");
    env.prompts.answer_modal([](QDialog& d) {
        auto& dlg = static_cast<ui::ReminderDialog&>(d);
        EXPECT_EQ(dlg.when->dateTime(), local("2024-05-15T11:00"));
        EXPECT_EQ(dlg.kind->currentText(), "другое");  // no stored kind
        click(dlg, QStringLiteral("Сохранить"));
    });
    click(page, QStringLiteral("Изменить"));
    EXPECT_EQ(stored(id).value("due_at"), "2024-05-15T11:00");
    EXPECT_EQ(cell(page.table, 0, 0), "15.05.2024 11:00");
}
