// The reminder notifier on the real database: tray notifications, the shared
// box when the tray cannot show one, notified_at, and failures retried.
#include "kalivra/ui/reminders.h"

#include "kalivra/repo.h"
#include "kalivra/repo_time.h"
#include "kalivra/ui/tray.h"
#include "support/ui_fixture.h"

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QSignalSpy>

using namespace kalivra;
using namespace kalivra::ui;

namespace {

struct FakeDesktop {
    bool tray = true, messages = true, throw_once = false;
    QStringList shown;  // "title|text"
    TraySystem saved = tray_system();

    FakeDesktop() {
        tray_system().is_system_tray_available = [this] { return tray; };
        tray_system().supports_messages = [this] { return messages; };
        tray_system().show_message = [this](QSystemTrayIcon&, const QString& title, const QString& text,
                                            QSystemTrayIcon::MessageIcon, int) {
            if (throw_once) {
                throw_once = false;
                throw RuntimeError(QStringLiteral("сбой уведомления"));
            }
            shown << title + u'|' + text;
        };
    }
    ~FakeDesktop() { tray_system() = saved; }
};

struct Notifier : ::testing::Test {
    kalivra::testing::UiEnv env;
    repo::ScopedClock clock{QDateTime(QDate(2026, 12, 19), QTime(10, 30))};

    qint64 reminder(const QString& title, const QString& due, std::optional<qint64> patient = {}) {
        repo::Record r{{"title", title}, {"due_at", due}};
        if (patient) r["patient_id"] = *patient;
        return repo::save_reminder(env.db(), r);
    }
    qint64 patient(const QString& last, const QString& first) {
        return repo::save_patient(env.db(), {{"last_name", last}, {"first_name", first}});
    }
    QVariant notified(qint64 id) { return env.db().get(QStringLiteral("reminder"), id)->value("notified_at"); }
};

}  // namespace

TEST_F(Notifier, TrayNotificationsMarkEachShownReminder) {
    FakeDesktop desktop;
    Tray tray;
    tray.show();
    ReminderNotifier n(env.ctx(), tray);
    const qint64 p = patient(QStringLiteral("Иванова"), QStringLiteral("Мария"));
    const qint64 surname_only = patient(QStringLiteral("Петров"), QString());
    const qint64 a = reminder(QStringLiteral("Позвонить"), QStringLiteral("2026-12-19T10:00"), p);
    const qint64 b = reminder(QStringLiteral("Продлить рецепт"), QStringLiteral("2026-12-19T10:10"));
    const qint64 c = reminder(QStringLiteral("Анализы"), QStringLiteral("2026-12-19T10:20"), surname_only);
    const qint64 later = reminder(QStringLiteral("Потом"), QStringLiteral("2026-12-19T11:00"));
    QSignalSpy fired(&n, &ReminderNotifier::fired);

    EXPECT_EQ(n.check().size(), 3);
    EXPECT_EQ(desktop.shown, (QStringList{QStringLiteral("Вельмора · напоминание|Иванова Мария: Позвонить"),
                                          QStringLiteral("Вельмора · напоминание|Продлить рецепт"),
                                          QStringLiteral("Вельмора · напоминание|Петров: Анализы")}));
    for (qint64 id : {a, b, c}) EXPECT_EQ(notified(id).toString(), QStringLiteral("2026-12-19T10:30"));
    EXPECT_FALSE(notified(later).isValid());
    EXPECT_EQ(fired.count(), 1);
    EXPECT_EQ(n.box(), nullptr);

    EXPECT_TRUE(n.check().isEmpty()) << "shown once";
    EXPECT_EQ(fired.count(), 1) << "no signal without reminders";
    env.shutdown();
    EXPECT_TRUE(n.check().isEmpty());
}

TEST_F(Notifier, WithoutTrayLinesGatherInOneBoxUntilItIsClosed) {
    FakeDesktop desktop;
    desktop.messages = false;
    Tray tray;
    tray.show();
    QWidget window;
    ReminderNotifier n(env.ctx(), tray, nullptr, &window);
    reminder(QStringLiteral("Первое"), QStringLiteral("2026-12-19T10:00"));
    reminder(QStringLiteral("Второе"), QStringLiteral("2026-12-19T10:30"));
    EXPECT_EQ(n.check().size(), 2);
    QPointer<QMessageBox> box = n.box();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Вельмора · напоминание"));
    EXPECT_EQ(box->text(), QStringLiteral("Первое\nВторое"));
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    EXPECT_EQ(box->parentWidget(), &window);

    clock.set(QDateTime(QDate(2026, 12, 19), QTime(10, 45)));
    reminder(QStringLiteral("Третье"), QStringLiteral("2026-12-19T10:40"));
    EXPECT_EQ(n.check().size(), 1);
    EXPECT_EQ(n.box(), box.data());
    EXPECT_EQ(box->text(), QStringLiteral("Первое\nВторое\nТретье"));

    box->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(box.isNull()) << "the box deletes itself when closed";
    reminder(QStringLiteral("Четвёртое"), QStringLiteral("2026-12-19T10:45"));
    EXPECT_EQ(n.check().size(), 1);
    ASSERT_TRUE(n.box());
    EXPECT_EQ(n.box()->text(), QStringLiteral("Четвёртое"));
    delete n.box();
}

TEST_F(Notifier, FailedTrayCallIsLoggedAndRetriedNextCheck) {
    FakeDesktop desktop;
    desktop.throw_once = true;
    Tray tray;
    tray.show();
    ReminderNotifier n(env.ctx(), tray);
    const qint64 id = reminder(QStringLiteral("Повторить"), QStringLiteral("2026-12-19T10:00"));
    EXPECT_TRUE(n.check().isEmpty());
    EXPECT_FALSE(notified(id).isValid());
    EXPECT_EQ(n.box(), nullptr) << "no fallback box after a failing tray call";
    EXPECT_TRUE(env.log_text().contains(QStringLiteral("reminder notification failed")));
    EXPECT_FALSE(env.log_text().contains(QStringLiteral("Повторить")));

    EXPECT_EQ(n.check().size(), 1);
    EXPECT_EQ(desktop.shown.size(), 1);
    EXPECT_TRUE(notified(id).isValid());
}
