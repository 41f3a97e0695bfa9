// The main window on the real database: navigation and shortcuts, routing of
// the card's requests, the busy line, closing to the tray or for real, the
// backup and revoked-session banners, and the update notice.
#include "kalivra/ui/main_window.h"

#include "kalivra/api/errors.h"
#include "kalivra/repo.h"
#include "kalivra/repo_time.h"
#include "kalivra/ui/app.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/pages/patient_card.h"
#include "kalivra/ui/pages/patients.h"
#include "kalivra/ui/reminders.h"
#include "kalivra/ui/tray.h"
#include "kalivra/ui/update_notice.h"
#include "kalivra/ui/widgets.h"
#include "support/ui_fixture.h"
#include "support/ui_helpers.h"

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>

using namespace kalivra;
using namespace kalivra::ui;
using kalivra::testing::wait_until;

namespace {

// The replaced tray functions hold a pointer to this object and read its fields when called. A
// test may therefore switch tray at any moment, but the object must stay in place as long as they
// are installed.
struct FakeDesktop {
    bool tray = false, messages = true;
    QStringList shown;
    // Copied before the constructor's body replaces the functions, so the destructor can put the
    // earlier ones back.
    TraySystem saved = tray_system();
    FakeDesktop() {
        tray_system().is_system_tray_available = [this] { return tray; };
        tray_system().supports_messages = [this] { return messages; };
        tray_system().show_message = [this](QSystemTrayIcon&, const QString& title, const QString& text,
                                            QSystemTrayIcon::MessageIcon, int) { shown << title + u'|' + text; };
    }
    ~FakeDesktop() { tray_system() = saved; }
};

// desktop is declared before env and so destroyed after it: the fake tray is still there while env
// is taken down.
struct Window : ::testing::Test {
    FakeDesktop desktop;
    kalivra::testing::UiEnv env;

    std::unique_ptr<MainWindow> make() { return std::make_unique<MainWindow>(env.ctx()); }
    QWidget* current(MainWindow& w) { return w.stack->currentWidget(); }
    void set_minimize(bool on) {
        std::lock_guard lock(env.core().settings_lock);
        env.core().settings.minimize_to_tray = on;
    }
};

}  // namespace

TEST_F(Window, NavigationListShortcutsAndGo) {
    auto w = make();
    ASSERT_EQ(w->nav->count(), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(w->nav->item(i)->text(), NAV()[i].title);
    // Ten pages share the digit keys: the first nine have 1 to 9 and the tenth has 0.
    EXPECT_EQ(w->nav->item(0)->toolTip(), QStringLiteral("Пациенты (Ctrl+1)"));
    EXPECT_EQ(w->nav->item(9)->toolTip(), QStringLiteral("Профиль и настройки (Ctrl+0)"));
    EXPECT_EQ(current(*w), w->pages.at(QStringLiteral("patients")));
    EXPECT_TRUE(w->notice->isHidden());
    EXPECT_TRUE(w->busy_label->text().isEmpty());

    w->show();
    // Shortcuts work in an active window, so it has to be on screen before keys are sent.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    w->activateWindow();
    const std::vector<std::pair<Qt::Key, QString>> keys = {
        {Qt::Key_9, QStringLiteral("datasets")}, {Qt::Key_0, QStringLiteral("profile")},
        {Qt::Key_1, QStringLiteral("patients")}, {Qt::Key_4, QStringLiteral("files")}};
    for (const auto& [key, page] : keys) {
        QTest::keyClick(w.get(), key, Qt::ControlModifier);
        EXPECT_EQ(current(*w), w->pages.at(page)) << page.toStdString();
        EXPECT_EQ(NAV()[w->nav->currentRow()].key, page);
    }
    w->go(QStringLiteral("documents"));
    EXPECT_EQ(current(*w), w->pages.at(QStringLiteral("documents")));
    // An unknown key and the positions just outside 0 to 9 change nothing.
    w->go(QStringLiteral("nothing"));
    w->go_index(10);
    w->go_index(-1);
    EXPECT_EQ(current(*w), w->pages.at(QStringLiteral("documents")));
}

TEST_F(Window, CardRequestsReachTheirPages) {
    auto w = make();
    const qint64 listed = repo::save_patient(env.db(), {{"last_name", "Иванова"}, {"first_name", "Мария"}});
    const qint64 archived =
        repo::save_patient(env.db(), {{"last_name", "Старова"}, {"first_name", "Ольга"}, {"archived", 1}});
    // The patients were saved straight to the database, so this signal is what tells the pages
    // about them.
    Q_EMIT env.ctx().data_changed(QStringLiteral("patients"));
    PatientCard* card = w->page<PatientsPage>(QStringLiteral("patients"))->card;

    // The signals are sent by hand in place of clicks on the card. The same archived patient does
    // not open the consultation page but does open the files page.
    Q_EMIT card->consult_requested(archived);
    EXPECT_EQ(current(*w), w->pages.at(QStringLiteral("patients"))) << "the archived card stays on its page";
    Q_EMIT card->consult_requested(listed);
    EXPECT_EQ(current(*w), w->pages.at(QStringLiteral("consult")));
    Q_EMIT card->files_requested(archived);
    EXPECT_EQ(current(*w), w->pages.at(QStringLiteral("files"))) << "files are shown whatever the filter did";
    Q_EMIT card->meds_requested(listed);
    EXPECT_EQ(current(*w), w->pages.at(QStringLiteral("meds")));
}

TEST_F(Window, BusyLineFollowsTheContextsCounter) {
    auto w = make();
    env.ctx().busy(true);
    // Two jobs are running now, and the line must stay until both have ended: 2, 1, then 0.
    env.ctx().busy(true);
    EXPECT_EQ(w->busy_label->text(), QStringLiteral("Videdovud работает…"));
    env.ctx().busy(false);
    EXPECT_EQ(w->busy_label->text(), QStringLiteral("Videdovud работает…"));
    env.ctx().busy(false);
    EXPECT_TRUE(w->busy_label->text().isEmpty());
}

TEST_F(Window, CloseHidesToTrayOnlyWithSettingAndTray) {
    struct Case {
        bool quit_on_close, minimize, tray, hides;
    };
    // The first case meets all three conditions for hiding; each of the others breaks just one of
    // them, which shows that every condition is needed.
    for (const Case c : {Case{false, true, true, true}, Case{true, true, true, false}, Case{false, false, true, false},
                         Case{false, true, false, false}}) {
        // The tray and the setting are in place before the window is built, so that it sees one
        // state from construction to close.
        desktop.tray = c.tray;
        desktop.shown.clear();
        set_minimize(c.minimize);
        auto w = make();
        w->show();
        w->quit_on_close = c.quit_on_close;
        w->close();
        const std::string what = "quit_on_close " + std::to_string(c.quit_on_close) + ", minimize " +
                                 std::to_string(c.minimize) + ", tray " + std::to_string(c.tray);
        // The window disappears either way; whether it went to the tray or really closed is told
        // by the notice and the tray icon.
        EXPECT_FALSE(w->isVisible()) << what;
        if (c.hides) {
            EXPECT_EQ(desktop.shown, QStringList{QStringLiteral("Вельмора|") + MainWindow::TRAY_HINT_TEXT}) << what;
            w->restore_from_tray();
            EXPECT_TRUE(w->isVisible());
            w->close();
            EXPECT_EQ(desktop.shown.size(), 1) << "the notice comes once per run";
            EXPECT_FALSE(w->isVisible());
        } else {
            EXPECT_TRUE(desktop.shown.isEmpty()) << what;
            EXPECT_FALSE(w->tray->isVisible());
        }
    }
    set_minimize(true);
}

TEST_F(Window, RestartAndQuitCloseForReal) {
    desktop.tray = true;
    auto w = make();
    w->show();
    w->restart();
    EXPECT_TRUE(w->restart_pending);
    EXPECT_TRUE(w->quit_on_close);
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(desktop.shown.isEmpty()) << "a real close gives no tray notice";
}

TEST_F(Window, BackupBannerByAgeOfTheLastBackup) {
    // The clock stands still at noon, so the ages are exact. A backup made 30 times 24 hours ago
    // calls for the banner; one made a minute later has 29 whole days and does not. A missing time
    // and an unreadable one count as no backup, but without patients there is nothing to remind
    // of.
    repo::ScopedClock clock(QDateTime(QDate(2026, 12, 19), QTime(12, 0)));
    struct Case {
        std::optional<QString> last;
        bool patients, banner;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("19.11.2026 12:00"), true, true},   // 30 whole days
        {QStringLiteral("19.11.2026 12:01"), true, false},  // 29 days and some hours
        {std::nullopt, true, true},
        {QStringLiteral("вчера"), true, true},
        {std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        // The cases share one database, so the patients of the case before have to go.
        env.db().execute(QStringLiteral("DELETE FROM patient"));
        if (c.patients) repo::save_patient(env.db(), {{"last_name", "Иванов"}, {"first_name", "Пётр"}});
        env.db().set_setting(QStringLiteral("last_backup"),
                             c.last ? json::Json(c.last->toStdString()) : json::Json(nullptr));
        // A new window for each case, so no notice is left over from the last one.
        auto w = make();
        w->_backup_reminder();
        EXPECT_EQ(!w->notice->isHidden(), c.banner) << (c.last ? c.last->toStdString() : "none");
        if (c.banner) {
            EXPECT_EQ(w->notice->text(), MainWindow::BACKUP_BANNER_TEXT);
        }
    }
}

TEST_F(Window, RevokedSessionShowsBannerAndOneBoxUntilShutDown) {
    auto w = make();
    const QString head = api::SessionRevoked().message();
    EXPECT_EQ(head, QStringLiteral("Сеанс завершён сервером."));
    w->_session_revoked();
    EXPECT_EQ(w->notice->text(), head + QStringLiteral(" Карточки и записи доступны, функции ардексуля отключены."));
    EXPECT_EQ(w->notice->property("kind").toString(), QStringLiteral("danger"));
    EXPECT_EQ(env.prompts.box_texts(),
              QStringList{head + QStringLiteral(" Карточки и записи сохранены на этом компьютере.")});
    EXPECT_FALSE(w->_revoked_warning_open);
    // After the shutdown the same call must stay silent, so the count of boxes is still one.
    env.shutdown();
    w->_session_revoked();
    EXPECT_EQ(env.prompts.box_texts().size(), 1);
}

TEST_F(Window, FirstReminderCheckTwoSecondsAfterStart) {
    desktop.tray = true;
    repo::save_reminder(env.db(), {{"title", "Позвонить"}, {"due_at", repo::local_now()}});
    auto w = make();
    // Connected before start, so that no signal is missed.
    QSignalSpy reload(&env.ctx(), &AppContext::data_changed);
    w->start();
    // At 1.5 seconds nothing may have come yet. The check is due at 2, and the wait below leaves
    // up to 3 more seconds for a slow machine.
    QTest::qWait(1500);
    EXPECT_TRUE(desktop.shown.isEmpty());
    EXPECT_TRUE(wait_until([&] { return !desktop.shown.isEmpty(); }, 3000));
    EXPECT_EQ(desktop.shown.first(), QStringLiteral("Вельмора · напоминание|Позвонить"));
    EXPECT_TRUE(wait_until([&] { return reload.count() > 0; }, 500));
    EXPECT_EQ(reload.first().first().toString(), QStringLiteral("reminders"));
}

TEST(Translation, StandardButtonsReadRussian) {
    QApplication& app = *qobject_cast<QApplication*>(QCoreApplication::instance());
    // A default QLocale is a copy of the current default. It is put back before the first
    // assertion, so a failure cannot leave later tests in Russian.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    QTranslator* t = install_translation(app);
    QLocale::setDefault(before);
    ASSERT_NE(t, nullptr);
    // Made after the translator is installed, because the button takes its text when it is
    // created.
    QDialogButtonBox box(QDialogButtonBox::Cancel);
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Отмена"));
    QCoreApplication::removeTranslator(t);
    delete t;
}

namespace {

// The download address points to this machine, so nothing is fetched from outside, and the test of
// the installed build counts on the download failing.
update::UpdateInfo newer_release() {
    return {QStringLiteral("9.0.0"), QStringLiteral("https://127.0.0.1:1/dl/Setup-9.0.0.exe"),
            QString(64, u'a'), QStringLiteral("c2lnbmF0dXJl"), QStringLiteral("Новые отчёты.")};
}

}  // namespace

TEST_F(Window, UpdateNoticeOutsideTheInstalledBuild) {
    env.env.set("KALIVRA_FROZEN", std::nullopt);
    const QString leftover = env.core().paths.updates_dir() + QStringLiteral("/Setup-0.1.0.exe");
    kalivra::testing::write_all(leftover, "old installer");
    auto w = make();
    EXPECT_FALSE(QFile::exists(leftover)) << "leftover installers go at construction";
    w->updates->check();
    // Time for a wrongly sent query to arrive; without it the check below could pass too early.
    QTest::qWait(200);
    EXPECT_TRUE(env.service.requests("/app/version").empty()) << "no query outside the installed build";
    w->updates->offer(newer_release());
    EXPECT_EQ(env.prompts.box_texts(),
              QStringList{QStringLiteral("Доступна версия 9.0.0. Обновление устанавливается только в установленной "
                                         "программе — скачайте новую версию с сайта.")});
}

TEST_F(Window, UpdateNoticeInTheInstalledBuild) {
    env.env.set("KALIVRA_FROZEN", QByteArray("1"));
    auto w = make();
    UpdateNotifier& n = *w->updates;

    // This build carries no release key: the signature never verifies.
    n.offer(newer_release());
    ASSERT_EQ(env.prompts.count(PromptKind::Ask), 1);
    EXPECT_TRUE(env.prompts.of(PromptKind::Ask)[0].text.contains(QStringLiteral("не прошло проверку подписи")));
    EXPECT_EQ(env.prompts.of(PromptKind::Ask)[0].yes, QStringLiteral("Открыть сайт"));
    EXPECT_TRUE(env.log_text().contains(QStringLiteral("update rejected: ")));
    // A rejected release is neither kept nor stored as skipped; the version is stored only when
    // the user puts it off.
    EXPECT_FALSE(n.info);
    EXPECT_TRUE(env.db().get_setting(QStringLiteral("update_skipped")).is_null());

    // "Позже" stores the version; the question's text.
    env.prompts.clear();
    // Set by hand to get past the signature check, which offer cannot pass here.
    n.info = newer_release();
    env.prompts.answer_ask(false);
    n._ask();
    ASSERT_EQ(env.prompts.count(PromptKind::Ask), 1);
    EXPECT_EQ(env.prompts.of(PromptKind::Ask)[0].text,
              QStringLiteral("Доступна версия 9.0.0. Новые отчёты.\n\nУстановить сейчас? Программа перезапустится."));
    EXPECT_EQ(env.prompts.of(PromptKind::Ask)[0].yes, QStringLiteral("Обновить"));
    EXPECT_EQ(env.db().get_setting(QStringLiteral("update_skipped")), "9.0.0");

    // "Обновить" with a download that fails: the warning, the program goes on.
    env.prompts.clear();
    env.prompts.answer_ask(true);
    n._ask();
    // The answer only starts the download, which is still running when _ask returns.
    EXPECT_TRUE(n.downloading());
    n.install();  // a second one while the first runs starts nothing
    ASSERT_TRUE(wait_until([&] { return !n.downloading(); }, 10000));
    const QStringList boxes = env.prompts.box_texts();
    // Exactly one box: a second download started by install would have failed too and brought
    // another.
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].startsWith(QStringLiteral("Обновление не установлено: "))) << boxes[0].toStdString();
    // The window is not marked for a real close, so the program stays open after the failure.
    EXPECT_FALSE(w->quit_on_close);
}
