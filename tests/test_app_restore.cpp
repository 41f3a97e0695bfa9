// The start-up restore step: the password handed over in the environment,
// the stored request, one restore against other running copies of the
// program, and what is shown or logged.
#include "kalivra/ui/app.h"

#include "kalivra/backup.h"
#include "kalivra/core.h"
#include "kalivra/logs.h"
#include "kalivra/platform/file_lock.h"
#include "kalivra/repo.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <chrono>
#include <csignal>
#include <thread>

using namespace kalivra;

namespace {

using namespace std::chrono_literals;

const QString PASSWORD = QStringLiteral("пароль-копии-1");
// Set in the environment of this test program started again as a child.
const char* CHILD_VAR = "KALIVRA_TEST_RESTORE_CHILD";

QByteArray sha256_of(const QString& path) {
    return QCryptographicHash::hash(kalivra::testing::read_all(path), QCryptographicHash::Sha256);
}

// This environment with `vars` set, and without the password.
QProcessEnvironment environment_with(const QList<QPair<QString, QString>>& vars) {
    QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
    pe.remove(QString::fromLatin1(ui::RESTORE_PASSWORD_VAR));
    for (const auto& [name, value] : vars) pe.insert(name, value);
    return pe;
}

// Runs the test RestoreStep.`test` of this program again, in a child with
// CHILD_VAR and `vars` in its environment, and expects it to pass.
void expect_child_passes(const char* test, const QList<QPair<QString, QString>>& vars) {
    QProcess child;
    QList<QPair<QString, QString>> all = vars;
    all.append({QString::fromLatin1(CHILD_VAR), QStringLiteral("1")});
    child.setProcessEnvironment(environment_with(all));
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=RestoreStep.") + QString::fromLatin1(test)});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString() << child.readAllStandardError().toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("[  PASSED  ] 1 test"))) << out.toStdString();
}

// What a program started with the flock stand-in preloaded needs: every
// flock fails with `err`. The sanitizer's runtime then no longer comes first.
QList<QPair<QString, QString>> failing_flock(int err) {
    QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    if (!asan.isEmpty()) asan += u':';
    return {{QStringLiteral("LD_PRELOAD"), QStringLiteral(KALIVRA_FLOCK_SHIM)},
            {QStringLiteral("KALIVRA_TEST_FLOCK_ERRNO"), QString::number(err)},
            {QStringLiteral("ASAN_OPTIONS"), asan + QStringLiteral("verify_asan_link_order=0")}};
}

struct RestoreStep : ::testing::Test {
    kalivra::testing::TempEnv env;
    QString archive;

    // A card file with one patient, its archive, then a second patient added
    // after the archive was made and the request stored.
    void SetUp() override {
        auto core = core::Core::open();
        repo::save_patient(*core->db, {{"last_name", "Архивная"}, {"first_name", "Анна"}});
        archive = env.path(QStringLiteral("copy.kvbak"));
        backup::create(*core->db, core->paths, PASSWORD, archive, {.cipher = &core->cipher});
        repo::save_patient(*core->db, {{"last_name", "Новый"}, {"first_name", "Борис"}});
        core->db->set_setting(QStringLiteral("pending_restore"), {{"path", archive.toStdString()}});
        core->close();
    }
    void TearDown() override { logs::close_logging(); }

    struct State {
        QStringList surnames;
        json::Json request;
    };
    State state() {
        auto core = core::Core::open();
        State s;
        for (const auto& p : repo::list_patients(*core->db, {}, std::nullopt))
            s.surnames << p.value(QStringLiteral("last_name")).toString();
        s.surnames.sort();
        s.request = core->db->get_setting(QStringLiteral("pending_restore"));
        core->close();
        return s;
    }
    void request_restore() {
        auto core = core::Core::open();
        core->db->set_setting(QStringLiteral("pending_restore"), {{"path", archive.toStdString()}});
        core->close();
    }
    // Databases set aside by a restore (their side files not counted).
    QStringList set_aside() const {
        return QDir(env.data_dir()).entryList({QStringLiteral("data.db.bak-*")}, QDir::Files).filter(
            QRegularExpression(QStringLiteral("^data\\.db\\.bak-\\d{8}-\\d{6}$")));
    }
    QByteArray log_text() {
        logs::close_logging();
        QFile f(env.data_dir() + QStringLiteral("/logs/app.log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

}  // namespace

TEST_F(RestoreStep, RestoresOnceAndTakesThePasswordOutOfTheEnvironment) {
    env.set(ui::RESTORE_PASSWORD_VAR, PASSWORD.toUtf8());
    EXPECT_EQ(ui::_pending_restore(), std::nullopt);
    EXPECT_FALSE(qEnvironmentVariableIsSet(ui::RESTORE_PASSWORD_VAR));
    const State s = state();
    EXPECT_EQ(s.surnames, QStringList{QStringLiteral("Архивная")});
    EXPECT_TRUE(s.request.is_null()) << "the request was cleared before the restore";
    EXPECT_FALSE(log_text().contains(PASSWORD.toUtf8()));
}

// Started with the password in its environment, as a restart starts it: the
// take overwrites it where the process's initial environment block keeps it,
// which the user's other processes can read, and the restore still gets it.
TEST_F(RestoreStep, PasswordLeavesTheInitialEnvironmentBlock) {
    const QByteArray secret = PASSWORD.toUtf8();
    auto environ_block = [] { return kalivra::testing::read_all(QStringLiteral("/proc/self/environ")); };
    if (!qEnvironmentVariableIsSet(CHILD_VAR)) {
        expect_child_passes("PasswordLeavesTheInitialEnvironmentBlock",
                            {{QString::fromLatin1(ui::RESTORE_PASSWORD_VAR), PASSWORD}});
        return;
    }
    ASSERT_TRUE(environ_block().contains(secret)) << "the child starts with the password in its block";
    EXPECT_EQ(ui::_pending_restore(), std::nullopt);
    EXPECT_FALSE(environ_block().contains(secret));
    EXPECT_FALSE(qEnvironmentVariableIsSet(ui::RESTORE_PASSWORD_VAR));
    EXPECT_TRUE(environ_block().contains(CHILD_VAR)) << "the rest of the environment is as it was";
    EXPECT_EQ(state().surnames, QStringList{QStringLiteral("Архивная")});
}

// Another copy of the program, started on the same data folder, runs while
// the restore is asked for: the restore gives up and changes nothing. Killed
// with kill -9 while a restore waits, the copy lets go and the restore goes on.
TEST_F(RestoreStep, AnotherRunningCopyKeepsTheRestoreOutUntilItEnds) {
    const QString lock = env.data_dir() + QStringLiteral("/kalivra.lock");
    const QByteArray archive_sum = sha256_of(archive);
    QProcess copy;
    copy.setProcessEnvironment(environment_with({}));
    copy.start(QCoreApplication::applicationDirPath() + QStringLiteral("/kalivra"), {});
    ASSERT_TRUE(copy.waitForStarted(10000));
    auto held_elsewhere = [&] {
        platform::FileLock probe(lock);
        return !probe.lock(platform::FileLock::Mode::Exclusive, 0ms);
    };
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!held_elsewhere() && copy.state() == QProcess::Running && std::chrono::steady_clock::now() < until)
        QThread::msleep(50);
    ASSERT_TRUE(held_elsewhere()) << "the copy holds the data folder once it has started: "
                                  << copy.readAllStandardError().toStdString();

    env.set(ui::RESTORE_PASSWORD_VAR, PASSWORD.toUtf8());
    EXPECT_EQ(ui::_pending_restore(300ms),
              QStringLiteral("Восстановление из копии не выполнено: открыта ещё одна копия программы. Закройте её и "
                             "повторите восстановление."));
    State s = state();
    EXPECT_EQ(s.surnames, (QStringList{QStringLiteral("Архивная"), QStringLiteral("Новый")}));
    EXPECT_TRUE(s.request.is_null()) << "tried once, like any failed restore";
    EXPECT_TRUE(set_aside().isEmpty()) << "the database the copy writes into stays in place";
    EXPECT_EQ(sha256_of(archive), archive_sum);
    EXPECT_EQ(copy.state(), QProcess::Running);
    EXPECT_TRUE(log_text().contains("restore failed: BackupError"));

    request_restore();
    env.set(ui::RESTORE_PASSWORD_VAR, PASSWORD.toUtf8());
    const auto start = std::chrono::steady_clock::now();
    std::thread killer([pid = copy.processId()] {
        std::this_thread::sleep_for(1s);
        ::kill(pid_t(pid), SIGKILL);
    });
    EXPECT_EQ(ui::_pending_restore(20s), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s) << "the restore waited for the copy";
    killer.join();
    copy.waitForFinished(10000);
    s = state();
    EXPECT_EQ(s.surnames, QStringList{QStringLiteral("Архивная")});
    EXPECT_EQ(set_aside().size(), 1);
}

// A data folder whose lock cannot be taken, tried in children in which every
// flock fails. Where the folder takes no locks at all the restore goes
// through unguarded and the log says why; any other failure of the lock
// refuses the restore in the program's own words and leaves the data as
// they were. Either way the core opens the data afterwards, and the program
// itself starts and restores on such a folder.
TEST_F(RestoreStep, FolderWhoseLockFails) {
    const QString unguarded = QStringLiteral("restore unguarded: data folder takes no locks");
    if (!qEnvironmentVariableIsSet(CHILD_VAR)) {
        for (const int err : {ENOLCK, EOPNOTSUPP, EIO}) {
            SCOPED_TRACE(err);
            expect_child_passes("FolderWhoseLockFails", failing_flock(err));
        }
        QProcess program;
        QList<QPair<QString, QString>> vars = failing_flock(ENOLCK);
        vars.append({QString::fromLatin1(ui::RESTORE_PASSWORD_VAR), PASSWORD});
        program.setProcessEnvironment(environment_with(vars));
        const QString log = env.data_dir() + QStringLiteral("/logs/app.log");
        const qsizetype earlier = log_text().size();
        auto lines = [&] { return kalivra::testing::read_all(log).mid(earlier); };
        program.start(QCoreApplication::applicationDirPath() + QStringLiteral("/kalivra"), {});
        ASSERT_TRUE(program.waitForStarted(10000));
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!lines().contains("core opened") && program.state() == QProcess::Running &&
               std::chrono::steady_clock::now() < until)
            QThread::msleep(50);
        const QByteArray text = lines();
        program.kill();
        program.waitForFinished(10000);
        EXPECT_TRUE(text.contains("core opened")) << "the program started: " << text.toStdString();
        EXPECT_TRUE(text.contains(unguarded.toUtf8())) << text.toStdString();
        EXPECT_FALSE(text.contains("restore failed"));
        EXPECT_EQ(state().surnames, QStringList{QStringLiteral("Архивная")});
        return;
    }
    const int err = qEnvironmentVariableIntValue("KALIVRA_TEST_FLOCK_ERRNO");
    {
        platform::FileLock probe(env.data_dir() + QStringLiteral("/kalivra.lock"));
        EXPECT_THROW(probe.lock(platform::FileLock::Mode::Shared, 0ms), OSError) << "flock fails in this child";
    }
    env.set(ui::RESTORE_PASSWORD_VAR, PASSWORD.toUtf8());
    const std::optional<QString> text = ui::_pending_restore();
    const QByteArray log = log_text();
    const State s = state();
    if (err == EIO) {
        EXPECT_EQ(text, QStringLiteral("Восстановление из копии не выполнено: папку данных не удалось заблокировать от "
                                       "других копий программы. Текущие данные не тронуты."));
        EXPECT_TRUE(log.contains("restore failed: BackupError")) << log.toStdString();
        EXPECT_EQ(s.surnames.size(), 2);
        EXPECT_TRUE(set_aside().isEmpty());
    } else {
        EXPECT_EQ(text, std::nullopt);
        EXPECT_TRUE(log.contains(unguarded.toUtf8())) << log.toStdString();
        EXPECT_EQ(s.surnames, QStringList{QStringLiteral("Архивная")});
        EXPECT_TRUE(s.request.is_null());
    }
}

TEST_F(RestoreStep, WrongPasswordIsLoggedByTypeShownOnceAndNotRetried) {
    env.set(ui::RESTORE_PASSWORD_VAR, QByteArray("не-тот-пароль"));
    const std::optional<QString> text = ui::_pending_restore();
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->startsWith(QStringLiteral("Восстановление из копии не выполнено: "))) << text->toStdString();
    EXPECT_GT(text->size(), QStringLiteral("Восстановление из копии не выполнено: ").size());
    const QByteArray log = log_text();
    EXPECT_TRUE(log.contains("restore failed: BackupError")) << log.toStdString();
    EXPECT_FALSE(log.contains("не-тот-пароль"));
    const State s = state();
    EXPECT_EQ(s.surnames.size(), 2) << "the data are as before";
    EXPECT_TRUE(s.request.is_null());

    env.set(ui::RESTORE_PASSWORD_VAR, PASSWORD.toUtf8());
    EXPECT_EQ(ui::_pending_restore(), std::nullopt) << "no request left: nothing restored";
    EXPECT_EQ(state().surnames.size(), 2);
}

TEST_F(RestoreStep, AbsentOrEmptyPasswordLeavesTheRequestAlone) {
    for (const std::optional<QByteArray>& value : {std::optional<QByteArray>(), std::optional<QByteArray>("")}) {
        env.set(ui::RESTORE_PASSWORD_VAR, value);
        EXPECT_EQ(ui::_pending_restore(), std::nullopt);
        EXPECT_FALSE(qEnvironmentVariableIsSet(ui::RESTORE_PASSWORD_VAR));
        const State s = state();
        EXPECT_EQ(s.surnames.size(), 2);
        EXPECT_EQ(s.request["path"], archive.toStdString());
    }
}

TEST_F(RestoreStep, DatabaseThatDoesNotOpenKeepsTheRequest) {
    const QString db = env.data_dir() + QStringLiteral("/data.db");
    const QString saved = db + QStringLiteral(".saved");
    ASSERT_TRUE(QFile::rename(db, saved));
    kalivra::testing::write_all(db, QByteArray(8192, 'x'));
    env.set(ui::RESTORE_PASSWORD_VAR, PASSWORD.toUtf8());
    EXPECT_EQ(ui::_pending_restore(), QStringLiteral("База данных не открылась — восстановление не выполнено."));
    EXPECT_FALSE(qEnvironmentVariableIsSet(ui::RESTORE_PASSWORD_VAR));
    ASSERT_TRUE(QFile::remove(db));
    ASSERT_TRUE(QFile::rename(saved, db));
    EXPECT_EQ(state().request["path"], archive.toStdString());
}

TEST_F(RestoreStep, RequestWithoutPathIsClearedWithoutARestore) {
    {
        auto core = core::Core::open();
        core->db->set_setting(QStringLiteral("pending_restore"), {{"path", ""}});
        core->close();
    }
    env.set(ui::RESTORE_PASSWORD_VAR, PASSWORD.toUtf8());
    EXPECT_EQ(ui::_pending_restore(), std::nullopt);
    const State s = state();
    EXPECT_EQ(s.surnames.size(), 2);
    EXPECT_TRUE(s.request.is_null());
}

// The restart starts the program given (the running executable in the
// program) without arguments, with a copy of the environment and only the
// standard descriptors.
TEST(Restart, StartsTheProgramDetachedWithoutArgumentsAndInheritedHandles) {
    kalivra::testing::TempEnv env;
    const QString out = env.path(QStringLiteral("restart.txt"));
    const QString fake = env.path(QStringLiteral("fake-kalivra"));
    kalivra::testing::write_all(fake, QByteArray("#!/bin/sh\n"
                                                 "{ echo \"args:$#\"; ls /proc/$$/fd | sort -n | tr '\\n' ' '; echo;"
                                                 " echo \"var:$KALIVRA_RESTART_PROBE\"; } > \"$0.txt.tmp\"\n"
                                                 "mv \"$0.txt.tmp\" \"$(dirname \"$0\")/restart.txt\"\n"));
    QFile::setPermissions(fake, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.set("KALIVRA_RESTART_PROBE", QByteArray("copied"));
    QFile held(env.path(QStringLiteral("held")));
    ASSERT_TRUE(held.open(QIODevice::WriteOnly));  // an open descriptor the child must not get
    ui::_restart(fake);
    for (int i = 0; i < 100 && !QFile::exists(out); ++i) QThread::msleep(50);
    const QStringList lines = QString::fromUtf8(kalivra::testing::read_all(out)).split(u'\n');
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("args:0"));
    // The shell's own descriptor for reading the script may show as well; none of ours.
    const QStringList fds = lines[1].split(u' ', Qt::SkipEmptyParts);
    for (const QString& fd : fds) EXPECT_TRUE(fd.toInt() <= 2 || fd.toInt() >= 10) << fd.toStdString();
    EXPECT_TRUE(fds.contains(QStringLiteral("0")) && fds.contains(QStringLiteral("2")));
    EXPECT_EQ(lines[2], QStringLiteral("var:copied"));
}
