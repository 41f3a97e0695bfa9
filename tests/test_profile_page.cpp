// The profile page on real widgets: the doctor's details, backup and restore
// through the prompt seam, the settings tab with its refresh from elsewhere,
// and the about tab's text, links and update check against the fake service.
#include "kalivra/backup.h"
#include "kalivra/config.h"
#include "kalivra/core.h"
#include "kalivra/platform/file_ops.h"
#include "kalivra/platform/shell.h"
#include "kalivra/product.h"
#include "kalivra/repo.h"
#include "kalivra/ui/main_window.h"
#include "kalivra/ui/pages/profile_page.h"
#include "kalivra/ui/widgets.h"

#include "support/common.h"
#include "support/temp_env.h"
#include "support/ui_fixture.h"
#include "support/ui_helpers.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <mutex>

using namespace kalivra;
using kalivra::testing::click;
using kalivra::testing::FakeReply;
using kalivra::testing::type_text;
using kalivra::testing::utc;
using kalivra::testing::wait_until;
using kalivra::ui::PromptKind;

namespace {

const QString RESTORE_ENV = QStringLiteral("KALIVRA_RESTORE_PASSWORD");

// Answers the next password box (a backup asks twice, a restore once).
void answer_password(kalivra::testing::PromptRecorder& prompts, const QString& password) {
    prompts.answer_modal([password](QDialog& d) {
        type_text(d.findChild<QLineEdit*>(), password);
        click(d, QStringLiteral("OK"));
    });
}

QStringList entries(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

class ProfilePageTest : public ::testing::Test {
protected:
    ProfilePageTest() {
        env.env.set("TZ", QByteArray("UTC"));
        env.env.set("KALIVRA_RESTORE_PASSWORD", std::nullopt);
        QObject::connect(&env.ctx(), &ui::AppContext::data_changed, &env.ctx(),
                         [this](const QString& t) { topics << t; });
    }

    void answer_password(const QString& password) { ::answer_password(env.prompts, password); }
    bool settled() { return env.ctx().bridge().pending() == 0; }
    QString setting_text(const char* key) {
        const json::Json v = env.db().get_setting(QString::fromLatin1(key));
        return v.is_string() ? json::str(v) : QString::fromStdString(v.dump());
    }

    // The program keeps the defaults of the "ui" settings from the product
    // description it read first. A test that swaps the description takes them
    // beforehand, so that they come from the installed file whichever test of
    // the binary runs first, and gets the policy link of those defaults.
    static QString policy_url_before_swap() {
        return QString::fromStdString(ui::DEFAULT_UI_SETTINGS().value("policy_url", std::string()));
    }

    kalivra::testing::UiEnv env;
    repo::ScopedClock clock{utc("2024-05-15T10:00:00")};
    QStringList topics;
};

}  // namespace

// ---- doctor and clinic ------------------------------------------------------------------

TEST_F(ProfilePageTest, ProfileSavesTrimmedAndBroadcasts) {
    ui::ProfilePage page(env.ctx());
    page.show();
    ASSERT_EQ(page.tabs->count(), 4);
    EXPECT_EQ(page.tabs->tabText(0), "Врач и клиника");
    EXPECT_EQ(page.tabs->tabText(1), "Резервная копия");
    EXPECT_EQ(page.tabs->tabText(2), "Настройки");
    EXPECT_EQ(page.tabs->tabText(3), "О программе");
    ASSERT_EQ(page.fields.size(), 12);
    for (QLineEdit* e : page.fields) EXPECT_EQ(e->text(), "");
    EXPECT_FALSE(page.profile_banner->isVisible());

    type_text(page.fields["last_name"], QStringLiteral("  Соколова "));
    type_text(page.fields["clinic_name"], QStringLiteral("Клиника «Здоровье»"));
    click(page, QStringLiteral("Сохранить профиль"));
    const repo::Record p = repo::get_profile(env.db());
    EXPECT_EQ(p.value("id").toLongLong(), 1);
    EXPECT_EQ(p.value("last_name"), "Соколова");
    EXPECT_EQ(p.value("clinic_name"), "Клиника «Здоровье»");
    EXPECT_EQ(p.value("email"), "");
    EXPECT_EQ(page.fields["last_name"]->text(), "  Соколова ");
    EXPECT_EQ(topics, QStringList{"profile"});
    EXPECT_TRUE(page.profile_banner->isVisible());
    EXPECT_EQ(page.profile_banner->text(), "Профиль сохранён.");

    // A later page shows what was stored; broadcasts never reload the editors.
    ui::ProfilePage again(env.ctx());
    EXPECT_EQ(again.fields["last_name"]->text(), "Соколова");
    page.fields["last_name"]->setText(QStringLiteral("правка"));
    Q_EMIT env.ctx().data_changed(QStringLiteral("profile"));
    Q_EMIT env.ctx().data_changed(QStringLiteral("settings"));
    EXPECT_EQ(page.fields["last_name"]->text(), "правка");
}

// ---- backup and restore ----------------------------------------------------------------

TEST_F(ProfilePageTest, BackupRunsInTheBackgroundBehindTheBusyGuard) {
    ui::ProfilePage page(env.ctx());
    page.show();
    page.tabs->setCurrentIndex(1);
    EXPECT_EQ(page.backup_last->text(), "Копий ещё не было.");
    const QString out = env.env.path("копии/архив.kvbak");
    env.prompts.answer_paths({out});
    answer_password(QStringLiteral("надёжный-пароль"));
    answer_password(QStringLiteral("надёжный-пароль"));
    {
        // While the database is held, the job cannot copy it and keeps running.
        std::unique_lock held(env.db().lock());
        click(page, QStringLiteral("Создать копию…"));
        const auto save = env.prompts.of(PromptKind::SaveFile);
        ASSERT_EQ(save.size(), 1u);
        EXPECT_EQ(save[0].title, "Создать резервную копию");
        EXPECT_EQ(save[0].dir,
                  qEnvironmentVariable("USERPROFILE") + QStringLiteral("/Documents/Вельмора-копия-20240515-1000.kvbak"));
        EXPECT_EQ(save[0].filter, "Резервная копия (*.kvbak)");
        const auto pw = env.prompts.of(PromptKind::Modal);
        ASSERT_EQ(pw.size(), 2u);
        EXPECT_EQ(pw[0].title, "Пароль копии");
        EXPECT_EQ(page.backup_banner->text(), "Создаём копию… Программой можно пользоваться.");
        EXPECT_TRUE(page._backup_running);

        // The window answers; both buttons only ask to wait, before any dialog.
        env.prompts.clear();
        QTest::qWait(100);
        click(page, QStringLiteral("Восстановить из копии…"));
        EXPECT_EQ(page.backup_banner->text(), "Дождитесь завершения операции с копией.");
        EXPECT_EQ(page.backup_banner->property("kind").toString(), "info");
        click(page, QStringLiteral("Создать копию…"));
        EXPECT_TRUE(env.prompts.shown().empty());
        EXPECT_EQ(env.ctx().bridge().pending(), 1);
    }
    ASSERT_TRUE(wait_until([&] { return settled(); }));
    EXPECT_FALSE(page._backup_running);
    EXPECT_EQ(page.backup_banner->text(), QStringLiteral("Копия сохранена: ") + out);
    EXPECT_EQ(page.backup_banner->property("kind").toString(), "ok");
    EXPECT_EQ(setting_text("last_backup"), "15.05.2024 10:00");
    EXPECT_EQ(page.backup_last->text(), "Последняя копия: 15.05.2024 10:00");
    EXPECT_TRUE(QFile::exists(out));
    EXPECT_NO_THROW(backup::verify(out, QStringLiteral("надёжный-пароль")));
}

// The tray's "Выход" while a backup is being written, in the real window and
// through the program's own shut-down, with a target that takes its time over
// every block: quitting at once leaves no plain copy of the card file and no
// partial archive, also when the writing outlasts the shut-down's wait;
// quitting after the archive is complete, before its completion reaches the
// page, still records it.
TEST(QuitDuringBackup, NothingPlainStaysAndACompletedArchiveIsRecorded) {
    enum class Quit { AtOnce, WriterLeftBehind, AfterCompletion };
    for (const Quit quit : {Quit::AtOnce, Quit::WriterLeftBehind, Quit::AfterCompletion}) {
        SCOPED_TRACE(int(quit));
        kalivra::testing::UiEnv env;
        env.env.set("TZ", QByteArray("UTC"));
        repo::ScopedClock clock{utc("2024-05-15T10:00:00")};
        // Several blocks of card file stream out while its plain copy exists.
        env.db().set_setting(QStringLiteral("filler"), json::from(QString(9 << 20, u'x')));
        const config::AppPaths paths = env.core().paths;
        const QString out = env.env.path(QStringLiteral("копии/архив.kvbak"));
        const QString partial = out + QStringLiteral(".tmp");
        auto plain_copies = [&] { return entries(paths.tmp_dir()).filter(QStringLiteral("plain-")); };
        std::atomic<int> blocks{0};
        std::atomic<bool> plain_while_writing{false}, released{false};
        platform::fileops::set_hook([&](const char* op, const QString& path) {
            if (QByteArray(op) != "write" || path != partial) return;
            if (!plain_copies().isEmpty()) plain_while_writing = true;
            ++blocks;
            if (quit == Quit::AtOnce) QThread::msleep(700);
            while (quit == Quit::WriterLeftBehind && !released) QThread::msleep(10);
        });

        ui::MainWindow w(env.ctx());
        w.show();
        w.go(QStringLiteral("profile"));
        auto* page = w.page<ui::ProfilePage>(QStringLiteral("profile"));
        ASSERT_TRUE(page);
        page->tabs->setCurrentIndex(1);
        env.prompts.answer_paths({out});
        answer_password(env.prompts, QStringLiteral("надёжный-пароль"));
        answer_password(env.prompts, QStringLiteral("надёжный-пароль"));
        click(*page, QStringLiteral("Создать копию…"));
        ASSERT_TRUE(page->_backup_running);
        // No events run from here on: the completion cannot reach the page before the quit.
        auto ready = [&] { return quit == Quit::AfterCompletion ? QFile::exists(out) : plain_while_writing.load(); };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ready() && std::chrono::steady_clock::now() < until) QThread::msleep(10);
        ASSERT_TRUE(ready());

        w.quit();
        env.shutdown();
        EXPECT_TRUE(plain_copies().isEmpty()) << plain_copies().join(u' ').toStdString();
        // The writer left behind ends at its next block and takes its partial archive along.
        released = true;
        for (int i = 0; i < 500 && QFile::exists(partial); ++i) QThread::msleep(10);
        platform::fileops::set_hook({});

        auto core = core::Core::open(paths);
        const json::Json last = core->db->get_setting(QStringLiteral("last_backup"));
        core->close();
        const QString beside = entries(QFileInfo(out).absolutePath()).join(u' ');
        if (quit == Quit::AfterCompletion) {
            EXPECT_EQ(beside, QFileInfo(out).fileName());
            EXPECT_EQ(last, json::from(QStringLiteral("15.05.2024 10:00")));
            EXPECT_NO_THROW(backup::verify(out, QStringLiteral("надёжный-пароль")));
        } else {
            EXPECT_LT(blocks.load(), 5) << "the writing stopped before the end";
            EXPECT_EQ(beside, QString());
            EXPECT_TRUE(last.is_null());
        }
    }
}

TEST_F(ProfilePageTest, BackupRefusalsShowInTheBanner) {
    env.db().set_setting(QStringLiteral("last_backup"), json::from(QStringLiteral("01.04.2024 09:30")));
    ui::ProfilePage page(env.ctx());
    page.show();
    EXPECT_EQ(page.backup_last->text(), "Последняя копия: 01.04.2024 09:30");
    const QString out = env.env.path("архив.kvbak");

    // Cancelled file dialog, or an empty first password: nothing at all.
    click(page, QStringLiteral("Создать копию…"));
    env.prompts.answer_paths({out});
    answer_password(QString());
    click(page, QStringLiteral("Создать копию…"));
    EXPECT_FALSE(page.backup_banner->isVisible());

    // Different second entry.
    env.prompts.answer_paths({out});
    answer_password(QStringLiteral("пароль-1"));
    answer_password(QStringLiteral("пароль-2"));
    click(page, QStringLiteral("Создать копию…"));
    EXPECT_EQ(page.backup_banner->text(), "Пароли не совпадают.");
    EXPECT_EQ(page.backup_banner->property("kind").toString(), "danger");
    EXPECT_EQ(env.ctx().bridge().pending(), 0);

    // Five characters twice: the job refuses before writing anything.
    env.prompts.answer_paths({out});
    answer_password(QStringLiteral("12345"));
    answer_password(QStringLiteral("12345"));
    click(page, QStringLiteral("Создать копию…"));
    EXPECT_EQ(page.backup_banner->text(), "Создаём копию… Программой можно пользоваться.");
    EXPECT_EQ(page.backup_banner->property("kind").toString(), "info");
    ASSERT_TRUE(wait_until([&] { return settled(); }));
    EXPECT_EQ(page.backup_banner->text(), "Пароль копии — не короче 6 символов.");
    EXPECT_EQ(page.backup_banner->property("kind").toString(), "danger");
    EXPECT_FALSE(QFile::exists(out));
    EXPECT_FALSE(QFile::exists(out + ".tmp"));
    EXPECT_EQ(setting_text("last_backup"), "01.04.2024 09:30");
    EXPECT_EQ(page.backup_last->text(), "Последняя копия: 01.04.2024 09:30");
    EXPECT_FALSE(page._backup_running);
}

TEST_F(ProfilePageTest, UndecryptableDocumentsAreCountedInAWarning) {
    env.core().store_file(QStringLiteral("анализ.pdf"), QByteArray("%PDF-1.4 readable"));
    const QString files = env.core().paths.files_dir();
    kalivra::testing::write_all(files + "/0123456789abcdef0123456789abcdef.pdf", QByteArray(64, 'x'));
    kalivra::testing::write_all(files + "/fedcba9876543210fedcba9876543210.jpg", QByteArray(64, 'y'));
    ui::ProfilePage page(env.ctx());
    page.show();
    const QString out = env.env.path("архив.kvbak");
    env.prompts.answer_paths({out});
    answer_password(QStringLiteral("надёжный-пароль"));
    answer_password(QStringLiteral("надёжный-пароль"));
    click(page, QStringLiteral("Создать копию…"));
    ASSERT_TRUE(wait_until([&] { return settled(); }));
    EXPECT_EQ(page.backup_banner->text(),
              QStringLiteral("Копия сохранена: ") + out +
                  ". Не удалось прочитать файлов: 2 — они в копию не вошли (подробности в журнале).");
    EXPECT_EQ(page.backup_banner->property("kind").toString(), "warn");
    EXPECT_EQ(setting_text("last_backup"), "15.05.2024 10:00");
    EXPECT_EQ(backup::read(out, QStringLiteral("надёжный-пароль")).files.size(), 1);
}

TEST_F(ProfilePageTest, RestoreVerifiesThenHandsOverAndAsksForARestart) {
    const QString archive = env.env.path("копия.kvbak");
    backup::create(env.db(), env.core().paths, QStringLiteral("верный-пароль"), archive, {.cipher = &env.core().cipher});
    ui::ProfilePage page(env.ctx());
    page.show();
    int restarts = 0;
    QString pending_at_restart, env_at_restart;
    QObject::connect(&page, &ui::ProfilePage::restart_requested, &page, [&] {
        ++restarts;
        pending_at_restart = QString::fromStdString(env.db().get_setting(QStringLiteral("pending_restore")).dump());
        env_at_restart = qEnvironmentVariable("KALIVRA_RESTORE_PASSWORD");
    });

    // Refused in the question: nothing happens.
    env.prompts.answer_paths({archive});
    answer_password(QStringLiteral("верный-пароль"));
    click(page, QStringLiteral("Восстановить из копии…"));
    const auto asked = env.prompts.of(PromptKind::Ask);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "Текущие данные будут заменены данными из копии (прежняя база сохранится рядом как "
                             ".bak). После восстановления программа перезапустится. Продолжить?");
    EXPECT_EQ(asked[0].yes, "Восстановить");
    EXPECT_EQ(asked[0].no, "Нет");
    EXPECT_TRUE(asked[0].danger);
    const auto open = env.prompts.of(PromptKind::OpenFile);
    EXPECT_EQ(open.at(0).title, "Восстановить из копии");
    EXPECT_EQ(open.at(0).filter, "Резервная копия (*.kvbak)");
    EXPECT_EQ(env.ctx().bridge().pending(), 0);

    // A wrong password: the banner says so and nothing is handed over.
    env.prompts.answer_paths({archive});
    answer_password(QStringLiteral("чужой-пароль"));
    env.prompts.answer_ask(true);
    click(page, QStringLiteral("Восстановить из копии…"));
    EXPECT_EQ(page.backup_banner->text(), "Проверяем копию…");
    ASSERT_TRUE(wait_until([&] { return settled(); }));
    EXPECT_EQ(page.backup_banner->text(), "Неверный пароль или файл повреждён.");
    EXPECT_EQ(page.backup_banner->property("kind").toString(), "danger");
    EXPECT_TRUE(env.db().get_setting(QStringLiteral("pending_restore")).is_null());
    EXPECT_FALSE(qEnvironmentVariableIsSet("KALIVRA_RESTORE_PASSWORD"));
    EXPECT_EQ(restarts, 0);

    // The right one: the request, then the password, then the restart.
    env.prompts.answer_paths({archive});
    answer_password(QStringLiteral("верный-пароль"));
    env.prompts.answer_ask(true);
    click(page, QStringLiteral("Восстановить из копии…"));
    ASSERT_TRUE(wait_until([&] { return settled(); }));
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(pending_at_restart, QString::fromStdString(json::Json{{"path", archive.toStdString()}}.dump()));
    EXPECT_EQ(env_at_restart, "верный-пароль");
    EXPECT_EQ(page.backup_banner->text(), "Проверяем копию…");
    EXPECT_FALSE(page._backup_running);
    EXPECT_FALSE(env.log_text().contains(QStringLiteral("верный-пароль")));
}

// ---- settings ----------------------------------------------------------------------

TEST_F(ProfilePageTest, BadAddressesSaveNothing) {
    ui::ProfilePage page(env.ctx());
    page.show();
    const QString stored_before = QString::fromStdString(env.db().get_setting(QStringLiteral("settings")).dump());
    const QString url_before = env.ctx().api_url();
    struct Case {
        QString address, message;
    };
    const Case cases[] = {
        {"", "Некорректный адрес сервера."},
        {"   ", "Некорректный адрес сервера."},
        {"https://врач:секрет@example.org", "Некорректный адрес сервера."},
        {"http://example.org", "Адрес сервера должен начинаться с https://."},
        {"ftp://127.0.0.1", "Адрес сервера должен начинаться с https://."},
    };
    QTest::keyClick(page.mode, Qt::Key_Down);  // "Глубокий анализ", not saved
    type_text(page.stoplist, QStringLiteral("Иванов"));
    page.tray->setChecked(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        page.api->clear();
        type_text(page.api, c.address);
        click(page, QStringLiteral("Сохранить настройки"));
        EXPECT_EQ(page.settings_banner->text(), c.message);
        EXPECT_EQ(page.settings_banner->property("kind").toString(), "danger");
        const config::Settings s = env.core().settings_snapshot();
        EXPECT_EQ(s.mode, "standard");
        EXPECT_TRUE(s.stoplist.isEmpty());
        EXPECT_TRUE(s.minimize_to_tray);
        EXPECT_EQ(env.ctx().api_url(), url_before);
        EXPECT_EQ(QString::fromStdString(env.db().get_setting(QStringLiteral("settings")).dump()), stored_before);
    }
    EXPECT_TRUE(topics.isEmpty());
}

TEST_F(ProfilePageTest, SaveAppliesEverySettingAndBroadcasts) {
    ui::ProfilePage page(env.ctx());
    page.show();
    const QString typed = QStringLiteral("  ") + env.service.url() + QStringLiteral("// ");
    page.api->clear();
    type_text(page.api, typed);
    QTest::keyClick(page.mode, Qt::Key_Down);
    QTest::keyClick(page.lang, Qt::Key_Down);
    page.stoplist->setPlainText(QStringLiteral("  Иванов \n\nООО Ромашка\nИванов"));
    page.allowlist->setPlainText(QStringLiteral("Бисопролол"));
    page.tray->setChecked(false);
    click(page, QStringLiteral("Сохранить настройки"));
    EXPECT_EQ(page.settings_banner->text(), "Настройки сохранены.");
    EXPECT_EQ(page.settings_banner->property("kind").toString(), "ok");
    EXPECT_EQ(topics, QStringList{"settings"});
    EXPECT_EQ(page.api->text(), typed);
    const config::Settings stored = config::Settings::from_json(
        QString::fromStdString(env.db().one("SELECT value FROM settings WHERE key = 'settings'")->value("value").toString().toStdString()));
    EXPECT_EQ(stored.api_base_url, env.service.url());
    EXPECT_EQ(stored.mode, "deep");
    EXPECT_EQ(stored.lang, "en");
    EXPECT_EQ(stored.stoplist, (QStringList{"Иванов", "ООО Ромашка", "Иванов"}));
    EXPECT_EQ(stored.allowlist, QStringList{"Бисопролол"});
    EXPECT_FALSE(stored.minimize_to_tray);
    // The tab's own broadcast changes nothing on it.
    EXPECT_EQ(page.stoplist->toPlainText(), "  Иванов \n\nООО Ромашка\nИванов");
    EXPECT_EQ(page.mode->currentIndex(), 1);
}

TEST_F(ProfilePageTest, SyncTakesOverStoredModeAndStopListEntries) {
    {
        std::lock_guard g(env.core().settings_lock);
        env.core().settings.stoplist = {"Иванов", "ООО Ромашка"};
    }
    env.core().save_settings();
    ui::ProfilePage page(env.ctx());
    page.show();
    EXPECT_EQ(page.stoplist->toPlainText(), "Иванов\nООО Ромашка");
    // Unsaved edits: one entry deleted, one in another case, one new; a new address.
    page.stoplist->setPlainText(QStringLiteral(" иванов\n\nНовое"));
    type_text(page.api, QStringLiteral("/черновик"));
    page.autostart->setChecked(true);
    // Elsewhere a fragment is remembered, in another case, and the mode is switched.
    {
        std::lock_guard g(env.core().settings_lock);
        env.core().settings.stoplist << "ДИАГНОЗ Х" << "диагноз х";
    }
    env.core().save_settings();
    env.ctx().set_mode(QStringLiteral("deep"));
    EXPECT_EQ(page.mode->currentIndex(), 1);
    EXPECT_EQ(page.stoplist->toPlainText(), "иванов\nНовое\nООО Ромашка\nДИАГНОЗ Х\nдиагноз х");
    EXPECT_TRUE(page.api->text().endsWith("/черновик"));
    EXPECT_TRUE(page.autostart->isChecked());
    // Nothing missing: the editor is left exactly as typed.
    page.stoplist->setPlainText(QStringLiteral("  ИВАНОВ\nооо ромашка\nдиагноз х\n"));
    env.ctx().set_mode(QStringLiteral("standard"));
    EXPECT_EQ(page.mode->currentIndex(), 0);
    EXPECT_EQ(page.stoplist->toPlainText(), "  ИВАНОВ\nооо ромашка\nдиагноз х\n");
}

TEST_F(ProfilePageTest, FailingAutostartStillSaves) {
    // The entry's folder is a regular file, which fails for every user.
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    ASSERT_FALSE(config.isEmpty());
    QDir().mkpath(config);
    kalivra::testing::write_all(config + "/autostart", "not a folder");
    ui::ProfilePage page(env.ctx());
    page.show();
    page.autostart->setChecked(true);
    env.core().wait_warm_up();  // its one line would land in the log at any time
    const QString log_before = env.log_text();
    click(page, QStringLiteral("Сохранить настройки"));
    EXPECT_EQ(page.settings_banner->text(), "Настройки сохранены.");
    EXPECT_EQ(page.settings_banner->property("kind").toString(), "ok");
    EXPECT_EQ(topics, QStringList{"settings"});
    EXPECT_TRUE(env.core().settings_snapshot().autostart);
    EXPECT_TRUE(env.db().get_setting(QStringLiteral("settings"))["autostart"].get<bool>());
    EXPECT_EQ(env.log_text(), log_before);

    // Once the folder can be made, ticking creates the entry and unticking deletes it.
    QFile::remove(config + "/autostart");
    click(page, QStringLiteral("Сохранить настройки"));
    EXPECT_TRUE(QFile::exists(config + "/autostart/kalivra.desktop"));
    page.autostart->setChecked(false);
    click(page, QStringLiteral("Сохранить настройки"));
    EXPECT_FALSE(QFile::exists(config + "/autostart/kalivra.desktop"));
}

TEST_F(ProfilePageTest, OpenLogsAsksTheShell) {
    QList<QUrl> opened;
    platform::set_opener([&](const QUrl& u) {
        opened << u;
        return true;
    });
    ui::ProfilePage page(env.ctx());
    page.show();
    click(page, QStringLiteral("Открыть журнал программы"));
    platform::set_opener({});
    EXPECT_EQ(opened, QList<QUrl>{QUrl::fromLocalFile(env.core().paths.logs_dir())});
}

// ---- about -------------------------------------------------------------------------

TEST_F(ProfilePageTest, UpdateCheckAgainstTheService) {
    ui::ProfilePage page(env.ctx());
    page.show();
    QSignalSpy found(&page, &ui::ProfilePage::update_found);
    const QString host = QUrl(env.service.url()).host();
    const std::string setup = "https://" + host.toStdString() + "/releases/Setup-0.1.10.exe";
    const std::string sha(64, 'a');
    struct Case {
        const char* name;
        FakeReply reply;
        QString banner, kind;
        int emitted;  // update_found so far
    };
    const Case cases[] = {
        {"same version, other members broken", FakeReply::json({{"version", "0.1.9"}, {"url", "ftp://x"}}),
         "У вас последняя версия.", "ok", 0},
        {"older version", FakeReply::json({{"version", "0.1.8"}}), "У вас последняя версия.", "ok", 0},
        {"empty object", FakeReply::json(nlohmann::ordered_json::object()),
         "Сервер не сообщил о версии: неверный формат версии", "warn", 0},
        {"installer on another host",
         FakeReply::json({{"version", "0.2.0"}, {"url", "https://evil.example/Setup-0.2.0.exe"}, {"sha256", sha}}),
         "Сервер не сообщил о версии: адрес установщика не принадлежит серверу программы", "warn", 0},
        {"0.1.10 is newer than 0.1.9",
         FakeReply::json({{"version", "0.1.10"}, {"url", setup}, {"sha256", sha}, {"signature", "c2ln"}}),
         "Доступна версия 0.1.10.", "info", 1},
        {"with notes",
         FakeReply::json({{"version", "0.1.10"}, {"url", setup}, {"sha256", sha}, {"notes", "  Исправления.  "}}),
         "Доступна версия 0.1.10. Исправления.", "info", 2},
        {"service error", FakeReply::error(503, QStringLiteral("maintenance"), QStringLiteral("Сервис на обслуживании.")),
         "Сервис на обслуживании.", "warn", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.service.push("/app/version", c.reply);
        click(page, QStringLiteral("Проверить обновления"));
        EXPECT_EQ(page.update_banner->text(), "Проверяем…");
        ASSERT_TRUE(wait_until([&] { return settled(); }, 20000));
        EXPECT_EQ(page.update_banner->text(), c.banner);
        EXPECT_EQ(page.update_banner->property("kind").toString(), c.kind);
        EXPECT_EQ(found.count(), c.emitted);
    }
    const auto info = found.at(0).at(0).value<update::UpdateInfo>();
    EXPECT_EQ(info.version, "0.1.10");
    EXPECT_EQ(info.url, QString::fromStdString(setup));
    EXPECT_EQ(info.signature, "c2ln");
}

TEST_F(ProfilePageTest, AboutTextIsEscapedAndLinksOpenOnlyAsWebOrMail) {
    // A product description and a stored "ui" object that carry markup.
    const QString product_file = env.env.path("product.json");
    kalivra::testing::write_all(product_file, R"({"urls": {"api_base": "https://api.velmora.example",
        "landing_ru": "https://velmora.example/", "legal_privacy": "https://velmora.example/privacy",
        "legal_offer": "https://velmora.example/offer"},
        "company": {"name_ru": "ООО «Вельмора» & Ко", "inn": "7700000000", "ogrn": "1207700000000",
        "support_email": "help<i>@velmora.example"}})");
    const QString policy = policy_url_before_swap();
    product::detail::use_file(product_file);
    env.db().set_setting(QStringLiteral("ui"), json::Json{{"offer_url", "'><b>x"}});
    ui::ProfilePage page(env.ctx());
    product::detail::use_file(product::RESOURCE());
    const QString html = page.about->text();
    EXPECT_TRUE(html.contains(QStringLiteral("<a href='&#x27;&gt;&lt;b&gt;x'>Оферта</a>"))) << html.toStdString();
    EXPECT_EQ(html.count(QStringLiteral("<b>")), 1);  // the program's name only
    EXPECT_TRUE(html.contains(QStringLiteral("<a href='mailto:help&lt;i&gt;@velmora.example'>"
                                             "help&lt;i&gt;@velmora.example</a>")));
    EXPECT_TRUE(html.contains(QStringLiteral("ООО «Вельмора» &amp; Ко")));
    EXPECT_TRUE(html.contains(QStringLiteral("<a href='") + policy + QStringLiteral("'>Политика обработки")))
        << html.toStdString();
    EXPECT_TRUE(html.startsWith(QStringLiteral("<b>Вельмора</b> для Windows, версия 0.1.9<br>")));
    EXPECT_FALSE(page.about->openExternalLinks());

    QList<QUrl> opened;
    platform::set_opener([&](const QUrl& u) {
        opened << u;
        return true;
    });
    for (const char* link : {"file:///etc/passwd", "javascript:alert(1)", "'><b>x", "https://velmora.example/",
                             "mailto:help@velmora.example", "HTTP://velmora.example/offer"})
        Q_EMIT page.about->linkActivated(QString::fromUtf8(link));
    platform::set_opener({});
    EXPECT_EQ(opened, (QList<QUrl>{QUrl("https://velmora.example/"), QUrl("mailto:help@velmora.example"),
                                   QUrl("HTTP://velmora.example/offer")}));
}

TEST_F(ProfilePageTest, MissingProductEntryLeavesItsPieceEmpty) {
    const QString product_file = env.env.path("product.json");
    kalivra::testing::write_all(product_file, R"({"urls": {"api_base": "https://api.velmora.example",
        "legal_privacy": "https://velmora.example/privacy", "legal_offer": "https://velmora.example/offer"},
        "company": {"name_ru": "ООО «Вельмора»"}})");
    policy_url_before_swap();
    product::detail::use_file(product_file);
    ui::ProfilePage page(env.ctx());
    product::detail::use_file(product::RESOURCE());
    const QString html = page.about->text();
    EXPECT_TRUE(html.contains(QStringLiteral("Правообладатель: ООО «Вельмора», ИНН , ОГРН <br>")));
    EXPECT_TRUE(html.contains(QStringLiteral("<a href=''>сайт программы</a>")));
}
