// The start-up restore step: the password handed over in the environment,
// the stored request, one restore against other running copies of the
// program, and what is shown or logged.
#include "kalivra/ui/app.h"

#include "kalivra/backup.h"
#include "kalivra/core.h"
#include "kalivra/logs.h"
#include "kalivra/platform/file_lock.h"
#include "kalivra/platform/file_ops.h"
#include "kalivra/repo.h"
#include "support/children.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <chrono>
#include <csignal>
#include <thread>

using namespace kalivra;
using kalivra::testing::failing_flock;

namespace {

using namespace std::chrono_literals;

const QString PASSWORD = QStringLiteral("пароль-копии-1");
// Set in the environment of this test program started again as a child.
const char* CHILD_VAR = "KALIVRA_TEST_RESTORE_CHILD";
// The parent test's folder, for a child that works on the parent's data.
const char* PARENT_ROOT_VAR = "KALIVRA_TEST_PARENT_ROOT";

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

// Starts the test RestoreStep.`test` of this program again, in a child with
// CHILD_VAR set to `role` and `vars` in its environment.
std::unique_ptr<QProcess> start_child(const char* test, const QString& role,
                                      const QList<QPair<QString, QString>>& vars) {
    QList<QPair<QString, QString>> all = vars;
    all.append({QString::fromLatin1(CHILD_VAR), role});
    return kalivra::testing::start_test_child(QStringLiteral("RestoreStep.") + QString::fromLatin1(test),
                                              environment_with(all));
}

// Runs it, and expects it to pass.
void expect_child_passes(const char* test, const QList<QPair<QString, QString>>& vars) {
    const std::unique_ptr<QProcess> child = start_child(test, QStringLiteral("1"), vars);
    kalivra::testing::expect_child_passed(*child);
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

    // What a child on this test's data folder needs, its flock failing there.
    QList<QPair<QString, QString>> on_this_folder_without_flock() const {
        QList<QPair<QString, QString>> vars = failing_flock(ENOLCK);
        vars.append({QString::fromLatin1(PARENT_ROOT_VAR), env.root()});
        return vars;
    }
    // In such a child: the parent's data folder, home and archive.
    void use_parent_folder() {
        const QString root = qEnvironmentVariable(PARENT_ROOT_VAR);
        ASSERT_FALSE(root.isEmpty());
        env.use(root);
        archive = root + QStringLiteral("/copy.kvbak");
    }
    // Starts the program on this test's data folder with `vars` in its
    // environment and waits until it has opened its core; returns what it
    // logged meanwhile.
    QByteArray start_program(QProcess& program, const QList<QPair<QString, QString>>& vars) {
        const QString log = env.data_dir() + QStringLiteral("/logs/app.log");
        const qsizetype earlier = log_text().size();
        auto lines = [&] { return kalivra::testing::read_all(log).mid(earlier); };
        program.setProcessEnvironment(environment_with(vars));
        program.start(QCoreApplication::applicationDirPath() + QStringLiteral("/kalivra"), {});
        EXPECT_TRUE(program.waitForStarted(10000));
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!lines().contains("core opened") && program.state() == QProcess::Running &&
               std::chrono::steady_clock::now() < until)
            QThread::msleep(50);
        return lines();
    }
};

// Documents whose rows carry their content as the title.
void add_documents(core::Core& core, const QList<QByteArray>& contents) {
    for (const QByteArray& content : contents) {
        const QString stored = core.store_file(QStringLiteral("скан.pdf"), content);
        core.db->insert(QStringLiteral("file"), {{"title", QString::fromUtf8(content)}, {"stored_name", stored}});
    }
}

// Every row's document reads as its title; the stored names, in row order.
QStringList expect_documents_read(core::Core& core) {
    QStringList names;
    for (const auto& row : core.db->query(QStringLiteral("SELECT title, stored_name FROM file ORDER BY id"))) {
        const QString stored = row.value(QStringLiteral("stored_name")).toString();
        EXPECT_EQ(QString::fromUtf8(core.read_file(stored)), row.value(QStringLiteral("title")).toString());
        names << stored;
    }
    return names;
}

// Whether the process `pid` is stopped (by a signal).
bool stopped(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')');
    return end >= 0 && line.mid(end + 2, 1) == "T";
}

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
// flock fails. Where flock is unsupported the same lock is taken through
// fcntl and the log says so; where fcntl fails as well the folder takes no
// locks at all and the restore goes through unguarded, and the log says why;
// any other failure of the lock refuses the restore in the program's own
// words and leaves the data as they were. Either way the core opens the data
// afterwards, and the program itself starts and restores on such a folder.
TEST_F(RestoreStep, FolderWhoseLockFails) {
    const QString fallback = QStringLiteral("restore guarded through fcntl: flock unsupported");
    const QString unguarded = QStringLiteral("restore unguarded: data folder takes no locks");
    if (!qEnvironmentVariableIsSet(CHILD_VAR)) {
        const struct {
            int err;
            std::optional<int> fcntl_err;
        } cases[] = {{ENOLCK, {}}, {EOPNOTSUPP, {}}, {EIO, {}}, {ENOLCK, ENOLCK}};
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.err) + (c.fcntl_err ? ", fcntl too" : ""));
            expect_child_passes("FolderWhoseLockFails", failing_flock(c.err, c.fcntl_err));
        }
        QProcess program;
        QList<QPair<QString, QString>> vars = failing_flock(ENOLCK);
        vars.append({QString::fromLatin1(ui::RESTORE_PASSWORD_VAR), PASSWORD});
        const QByteArray text = start_program(program, vars);
        program.kill();
        program.waitForFinished(10000);
        EXPECT_TRUE(text.contains("core opened")) << "the program started: " << text.toStdString();
        EXPECT_TRUE(text.contains(fallback.toUtf8())) << text.toStdString();
        EXPECT_FALSE(text.contains(unguarded.toUtf8()));
        EXPECT_FALSE(text.contains("restore failed"));
        EXPECT_EQ(state().surnames, QStringList{QStringLiteral("Архивная")});
        return;
    }
    const int err = qEnvironmentVariableIntValue("KALIVRA_TEST_FLOCK_ERRNO");
    const bool no_locks = qEnvironmentVariableIsSet("KALIVRA_TEST_OFD_ERRNO");
    {
        platform::FileLock probe(env.data_dir() + QStringLiteral("/kalivra.lock"));
        if (err == EIO || no_locks) {
            EXPECT_THROW(probe.lock(platform::FileLock::Mode::Shared, 0ms), OSError) << "no lock in this child";
        } else {
            EXPECT_TRUE(probe.lock(platform::FileLock::Mode::Shared, 0ms));
            EXPECT_TRUE(probe.through_fcntl()) << "flock fails in this child";
        }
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
        EXPECT_TRUE(log.contains((no_locks ? unguarded : fallback).toUtf8())) << log.toStdString();
        EXPECT_NE(log.contains(unguarded.toUtf8()), log.contains(fallback.toUtf8())) << log.toStdString();
        EXPECT_EQ(s.surnames, QStringList{QStringLiteral("Архивная")});
        EXPECT_TRUE(s.request.is_null());
    }
}

// On a folder whose flock fails, a copy of the program that is running keeps
// a restore out, in the program's words; killed, it holds nothing: the next
// start is alone and sweeps the leftovers, and a restore goes through.
TEST_F(RestoreStep, FlockFailingFolderKeepsARestoreFromARunningCopy) {
    const QString leftover = QStringLiteral("/tmp/plain-0123456789ab.db");
    const QString role = qEnvironmentVariable(CHILD_VAR);
    if (role.isEmpty()) {
        QProcess copy;
        const QByteArray text = start_program(copy, failing_flock(ENOLCK));
        ASSERT_TRUE(text.contains("core opened")) << text.toStdString();
        expect_child_passes("FlockFailingFolderKeepsARestoreFromARunningCopy", on_this_folder_without_flock());
        EXPECT_EQ(copy.state(), QProcess::Running);
        EXPECT_TRUE(set_aside().isEmpty());

        copy.kill();
        copy.waitForFinished(10000);
        kalivra::testing::write_all(env.data_dir() + leftover, "left by a killed backup");
        const std::unique_ptr<QProcess> next = start_child(
            "FlockFailingFolderKeepsARestoreFromARunningCopy", QStringLiteral("after the kill"),
            on_this_folder_without_flock());
        kalivra::testing::expect_child_passed(*next);
        EXPECT_EQ(state().surnames, QStringList{QStringLiteral("Архивная")});
        EXPECT_EQ(set_aside().size(), 1);
        return;
    }
    use_parent_folder();
    if (role == QLatin1String("after the kill")) {
        core::Core::open()->close();
        EXPECT_FALSE(QFile::exists(qEnvironmentVariable("KALIVRA_DATA_DIR") + leftover)) << "swept, alone";
        request_restore();
        env.set(ui::RESTORE_PASSWORD_VAR, PASSWORD.toUtf8());
        EXPECT_EQ(ui::_pending_restore(5s), std::nullopt);
        return;
    }
    env.set(ui::RESTORE_PASSWORD_VAR, PASSWORD.toUtf8());
    EXPECT_EQ(ui::_pending_restore(300ms),
              QStringLiteral("Восстановление из копии не выполнено: открыта ещё одна копия программы. Закройте её и "
                             "повторите восстановление."));
    EXPECT_EQ(state().surnames, (QStringList{QStringLiteral("Архивная"), QStringLiteral("Новый")}));
}

// On a folder whose flock fails, a restore stopped once its plain copy is
// written while another copy starts: the start waits for the restore and
// then finds the archive's data, and nothing of the restore is swept; the
// archive is restored whole, documents included.
TEST_F(RestoreStep, FlockFailingFolderHoldsAStartBehindARestore) {
    const QString role = qEnvironmentVariable(CHILD_VAR);
    if (role.isEmpty()) {
        {
            auto core = core::Core::open();
            add_documents(*core, {"первый документ", "второй документ"});
            backup::create(*core->db, core->paths, PASSWORD, archive, {.cipher = &core->cipher});
            // After the archive: another card, and the first document changed.
            repo::save_patient(*core->db, {{"last_name", "После"}, {"first_name", "Вера"}});
            const QString first = expect_documents_read(*core).first();
            kalivra::testing::write_all(core->paths.files_dir() + u'/' + first,
                                        core->cipher.encrypt("изменённый", first.toUtf8()));
            core->close();
        }
        const QList<QPair<QString, QString>> vars = on_this_folder_without_flock();
        const char* test = "FlockFailingFolderHoldsAStartBehindARestore";
        const std::unique_ptr<QProcess> restorer = start_child(test, QStringLiteral("restorer"), vars);
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!stopped(restorer->processId()) && restorer->state() == QProcess::Running &&
               std::chrono::steady_clock::now() < until)
            QThread::msleep(20);
        ASSERT_TRUE(stopped(restorer->processId())) << restorer->readAllStandardOutput().toStdString();
        const QString tmp = env.data_dir() + QStringLiteral("/tmp");
        const auto listing = [&] {
            QStringList all;
            QDirIterator it(tmp, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) all << it.next();
            all.sort();
            return all;
        };
        const QStringList during = listing();
        ASSERT_EQ(during.filter(QRegularExpression(QStringLiteral("/restore-\\d{8}-\\d{6}\\.db$"))).size(), 1)
            << during.join(u' ').toStdString();

        const std::unique_ptr<QProcess> other = start_child(test, QStringLiteral("other"), vars);
        const QString opening = env.path(QStringLiteral("other-opens"));
        while (!QFile::exists(opening) && other->state() == QProcess::Running &&
               std::chrono::steady_clock::now() < until + 60s)
            QThread::msleep(20);
        ASSERT_TRUE(QFile::exists(opening)) << other->readAllStandardOutput().toStdString();
        QThread::sleep(2);
        EXPECT_EQ(other->state(), QProcess::Running) << "the other start waits for the restore";
        EXPECT_EQ(listing(), during) << "the restore's files stay where they are";
        ::kill(pid_t(restorer->processId()), SIGCONT);
        kalivra::testing::expect_child_passed(*restorer);
        kalivra::testing::expect_child_passed(*other);
        EXPECT_EQ(listing(), QStringList());
        EXPECT_EQ(set_aside().size(), 1);
        EXPECT_EQ(state().surnames, (QStringList{QStringLiteral("Архивная"), QStringLiteral("Новый")}));
        return;
    }
    use_parent_folder();
    if (role == QLatin1String("restorer")) {
        // Stopped before its first document is staged: the plain copy is written by then.
        platform::fileops::set_hook([](const char*, const QString& path) {
            static bool once = false;
            if (!once && path.contains(QStringLiteral("-files"))) {
                once = true;
                ::raise(SIGSTOP);
            }
        });
        env.set(ui::RESTORE_PASSWORD_VAR, PASSWORD.toUtf8());
        EXPECT_EQ(ui::_pending_restore(), std::nullopt);
        platform::fileops::set_hook({});
        return;
    }
    kalivra::testing::write_all(qEnvironmentVariable(PARENT_ROOT_VAR) + QStringLiteral("/other-opens"), "");
    auto core = core::Core::open();
    QStringList surnames;
    for (const auto& p : repo::list_patients(*core->db, {}, std::nullopt))
        surnames << p.value(QStringLiteral("last_name")).toString();
    surnames.sort();
    EXPECT_EQ(surnames, (QStringList{QStringLiteral("Архивная"), QStringLiteral("Новый")}));
    EXPECT_EQ(expect_documents_read(*core).size(), 2);
    EXPECT_EQ(QDir(core->paths.files_dir()).entryList(QDir::Files).size(), 2);
    core->close();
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
