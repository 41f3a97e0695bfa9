// The platform layer: machine identity, user folders, detached start, the
// replaceable opener and the file lock.
#include "kalivra/errors.h"
#include "kalivra/platform/file_lock.h"
#include "kalivra/platform/identity.h"
#include "kalivra/platform/shell.h"
#include "kalivra/platform/spawn.h"
#include "kalivra/platform/user_dirs.h"
#include "support/children.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QThread>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs the platform functions against real files, environment variables and child processes, with
// paths taken from a TempEnv. Two settings outlive a call, the machine id file and the opener, so
// the tests that replace them set them back to the default at their end. The lock tests put
// several FileLock objects on one path, and each object counts as a separate holder. One of them
// runs itself again in child processes, because a replaced flock has to be in place when a process
// starts.
extern char** environ;

using namespace kalivra;
using namespace std::chrono_literals;
using Mode = kalivra::platform::FileLock::Mode;
using kalivra::testing::read_all;
using kalivra::testing::TempEnv;
using kalivra::testing::write_all;

namespace {

// Waits for a file the child writes last.
bool wait_for(const QString& path) {
    // The steady clock keeps the 20 second limit independent of changes to the system time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (QFileInfo::exists(path)) return true;
        QThread::msleep(20);
    }
    return false;
}

// Trims the newline that echo and similar commands append. Where exact bytes matter, the tests use
// read_all directly.
QString text_of(const QString& path) { return QString::fromUtf8(read_all(path)).trimmed(); }

}  // namespace

TEST(Identity, MachineIdFromItsFile) {
    TempEnv env;
    const QString file = env.path(QStringLiteral("machine-id"));
    // Redirects machine_id() to a file the test controls. The steps below expect three different
    // outcomes from the same path, so the file has to be read anew on each call.
    platform::detail::use_machine_id_file(file);
    write_all(file, "  0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(platform::machine_id(), QStringLiteral("0123456789abcdef0123456789abcdef"));
    write_all(file, " \n");
    // A file with nothing but white space is an error of its own kind, not an empty id.
    EXPECT_THROW(platform::machine_id(), RuntimeError);
    QFile::remove(file);
    // A plain try block instead of EXPECT_THROW, since the exception itself is examined: a missing
    // file must be told apart from other system errors.
    try {
        platform::machine_id();
        FAIL() << "a missing machine id was read";
    } catch (const OSError& e) {
        EXPECT_TRUE(e.not_found());
    }
    // An empty path returns to the default source. The check after it is conditional because a
    // machine may have no such file.
    platform::detail::use_machine_id_file({});
    if (QFileInfo::exists(QStringLiteral("/etc/machine-id"))) {
        EXPECT_FALSE(platform::machine_id().isEmpty());
    }
}

TEST(Identity, ComputerNameFromTheEnvironmentElseTheHost) {
    TempEnv env;
    env.set("COMPUTERNAME", QByteArray("WORKSTATION-7"));
    EXPECT_EQ(platform::computer_name(), QStringLiteral("WORKSTATION-7"));
    // A variable that is set but empty counts as absent, so both this and the unset case fall back
    // to the host name.
    env.set("COMPUTERNAME", QByteArray());
    EXPECT_EQ(platform::computer_name(), platform::host_name());
    env.set("COMPUTERNAME", std::nullopt);
    EXPECT_EQ(platform::computer_name(), platform::host_name());
    char buf[256] = {};
    // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
    // cut short.
    ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
    EXPECT_EQ(platform::host_name(), QString::fromUtf8(buf));
}

TEST(UserDirs, HomeAndConfigFolders) {
    TempEnv env;
    EXPECT_EQ(platform::home_dir(), env.home());
    EXPECT_EQ(platform::config_home(), env.home() + QStringLiteral("/.config"));
    env.set("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(platform::config_home(), env.home() + QStringLiteral("/.config"));
    // An empty HOME must not give an empty path.
    env.set("HOME", QByteArray());
    EXPECT_FALSE(platform::home_dir().isEmpty());  // the account's home from the user database
}

TEST(Spawn, ChildRunsDetachedWithOnlyTheStandardDescriptors) {
    TempEnv env;
    env.set("KALIVRA_SPAWN_PROBE", QByteArray("probe value"));
    // A descriptor without close-on-exec, as a careless library would leave one.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // dup2 leaves the copy without close-on-exec, and the fixed high number 57 is easy to
    // recognise in the child's listing.
    ASSERT_EQ(::dup2(leaked, 57), 57);

    const QString out = env.path(QStringLiteral("out"));
    // Spaces, quotes, a semicolon, a command substitution and a non-ASCII letter. If a shell
    // evaluated the argument on the way, the substitution would create the file pwned.
    const QString tricky = QStringLiteral("a b; $(touch %1/pwned) \"q\" 'x' Ж").arg(out);
    // After -c and the script, "sh" becomes $0, the output folder $1 and the tricky text $2. $$ is
    // the shell's own process id, so the listing shows the shell's descriptors, not those of ls.
    // Field 6 of /proc/PID/stat is the session id. The done file is touched last, so once it
    // exists the other results are complete.
    const QString script = QStringLiteral(
        "mkdir -p \"$1\"; ls /proc/$$/fd > \"$1/fds\"; echo $$ > \"$1/pid\"; "
        "cut -d' ' -f6 /proc/$$/stat > \"$1/sid\"; printf '%s' \"$2\" > \"$1/arg\"; "
        "printf '%s' \"$KALIVRA_SPAWN_PROBE\" > \"$1/env\"; pwd > \"$1/cwd\"; touch \"$1/done\"");
    const qint64 pid = platform::spawn_detached(QStringLiteral("/bin/sh"),
                                                {QStringLiteral("-c"), script, QStringLiteral("sh"), out, tricky});
    ::close(leaked);
    ::close(57);
    ASSERT_TRUE(wait_for(out + QStringLiteral("/done")));

    const QStringList fds = text_of(out + QStringLiteral("/fds")).split(u'\n');
    // The list is searched for whole entries, so 57 does not match a longer or shorter number.
    EXPECT_FALSE(fds.contains(QStringLiteral("57"))) << fds.join(u' ').toStdString();
    EXPECT_FALSE(fds.contains(QString::number(leaked))) << fds.join(u' ').toStdString();
    // The returned id belongs to the started program itself, not to a process in between.
    EXPECT_EQ(text_of(out + QStringLiteral("/pid")).toLongLong(), pid);
    EXPECT_EQ(text_of(out + QStringLiteral("/sid")).toLongLong(), pid);  // leads a session of its own
    EXPECT_NE(::getsid(0), pid);
    // Read untrimmed, as the argument has to arrive unchanged to the last character.
    EXPECT_EQ(QString::fromUtf8(read_all(out + QStringLiteral("/arg"))), tricky);  // no shell saw it
    EXPECT_FALSE(QFileInfo::exists(out + QStringLiteral("/pwned")));
    EXPECT_EQ(QString::fromUtf8(read_all(out + QStringLiteral("/env"))), QStringLiteral("probe value"));
    // Canonical paths resolve symbolic links, which pwd may report differently from Qt for the
    // same folder.
    EXPECT_EQ(QFileInfo(text_of(out + QStringLiteral("/cwd"))).canonicalFilePath(),
              QFileInfo(QDir::currentPath()).canonicalFilePath());
}

TEST(Spawn, MissingProgramIsAnOSError) {
    try {
        platform::spawn_detached(QStringLiteral("/nonexistent/kalivra-helper"), {QStringLiteral("x")});
        FAIL() << "a missing program started";
    } catch (const OSError& e) {
        // A failed exec must reach the caller as its errno even though the child is detached.
        EXPECT_EQ(e.err(), ENOENT);
    }
}

// Holders of one lock file, each through its own descriptor as separate
// processes would hold it.
TEST(FileLock, SharedHoldersKeepAnExclusiveOneOutForItsWait) {
    TempEnv env;
    const QString path = env.path(QStringLiteral("folder.lock"));
    // Constructing a FileLock already creates the file, as the stat before any lock call shows.
    platform::FileLock first(path), second(path), writer(path);
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask removes the file type bits; what remains allows reading and writing for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_TRUE(first.lock(Mode::Shared, 0ms));
    EXPECT_TRUE(second.lock(Mode::Shared, 0ms));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(writer.lock(Mode::Exclusive, 300ms));
    // A refused attempt has to use up its whole wait, not give up early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    first.unlock();
    EXPECT_FALSE(writer.lock(Mode::Exclusive, 0ms)) << "one shared holder is still there";
    // A holder that lets go during the wait lets the writer in.
    std::thread late([&] {
        std::this_thread::sleep_for(200ms);
        second.unlock();
    });
    // Succeeds after about 200 ms, when the thread releases the last shared hold; the 5 seconds
    // are only room for a slow machine.
    EXPECT_TRUE(writer.lock(Mode::Exclusive, 5000ms));
    // Joined before second is used again, since the thread works on the same object.
    late.join();
    EXPECT_FALSE(first.lock(Mode::Shared, 0ms));
    EXPECT_FALSE(second.lock(Mode::Exclusive, 0ms));
    writer.lock(Mode::Shared);  // turned into a shared hold
    EXPECT_TRUE(first.lock(Mode::Shared, 0ms));
}

TEST(FileLock, ProgramsStartedMeanwhileDoNotInheritTheHold) {
    TempEnv env;
    const QString path = env.path(QStringLiteral("folder.lock"));
    // Kept in a unique_ptr so that the holder can be destroyed in the middle of the test.
    auto held = std::make_unique<platform::FileLock>(path);
    ASSERT_TRUE(held->lock(Mode::Exclusive, 0ms));
    // Started without closing anything: it keeps every descriptor not marked close-on-exec.
    pid_t pid = 0;
    char sleep_cmd[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_cmd, seconds, nullptr};
    ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    // A flock belongs to the open file description, so a descriptor inherited by the sleeping
    // program could keep the file locked after the holder is gone. The 30 second sleep keeps that
    // program alive during the check.
    held.reset();
    platform::FileLock other(path);
    EXPECT_TRUE(other.lock(Mode::Exclusive, 0ms)) << "the started program holds the lock";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Where flock is unsupported (a child with the stand-in preloaded), the lock
// is taken through fcntl by the same rules: shared holders keep an exclusive
// one out for its wait, a failed turn holds nothing, and a turn back to
// shared keeps the others out meanwhile. Where fcntl fails as well, the
// error says whether the folder keeps no locks at all.
TEST(FileLock, SameRulesThroughFcntlWhereFlockIsUnsupported) {
    // Without the variable this is the parent, which only starts the test again once per errno.
    // The child's environment must contain the variable, or the child would take this branch too
    // and start children of its own.
    if (!qEnvironmentVariableIsSet("KALIVRA_TEST_FLOCK_ERRNO")) {
        for (const int err : {ENOLCK, EOPNOTSUPP}) {
            SCOPED_TRACE(err);
            QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
            for (const auto& [name, value] : kalivra::testing::failing_flock(err)) pe.insert(name, value);
            // The filter has to match this test's suite and name exactly; renaming the test means
            // changing it here.
            const auto child = kalivra::testing::start_test_child(
                QStringLiteral("FileLock.SameRulesThroughFcntlWhereFlockIsUnsupported"), pe);
            kalivra::testing::expect_child_passed(*child);
        }
        return;
    }
    TempEnv env;
    const QString path = env.path(QStringLiteral("folder.lock"));
    {
        platform::FileLock first(path), second(path), writer(path);
        EXPECT_TRUE(first.lock(Mode::Shared, 0ms));
        EXPECT_TRUE(first.through_fcntl());
        EXPECT_TRUE(second.lock(Mode::Shared, 0ms));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(writer.lock(Mode::Exclusive, 300ms));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

        EXPECT_FALSE(second.lock(Mode::Exclusive, 0ms)) << "the first still holds it shared";
        first.unlock();
        // second was never unlocked explicitly. Its failed change from shared to exclusive must
        // have dropped the shared hold too, or the writer would be refused here.
        EXPECT_TRUE(writer.lock(Mode::Exclusive, 0ms)) << "the failed turn left nothing held";
        std::thread late([&] {
            std::this_thread::sleep_for(200ms);
            writer.lock(Mode::Shared);  // turned back: never free in between
        });
        // The wait of one second spans the writer's change at 200 ms. Were the lock free for a
        // moment during that change, this attempt could slip in.
        EXPECT_FALSE(first.lock(Mode::Exclusive, 1000ms));
        late.join();
        // Succeeds only if the writer's hold really became shared.
        EXPECT_TRUE(first.lock(Mode::Shared, 0ms));
        writer.unlock();
        first.unlock();
        EXPECT_TRUE(second.lock(Mode::Exclusive));
    }
    const int flock_err = qEnvironmentVariableIntValue("KALIVRA_TEST_FLOCK_ERRNO");
    // Pairs the errno forced on fcntl with the one expected in the exception. EINVAL is replaced
    // by the error flock gave: with flock failing as ENOLCK, an EINVAL from fcntl is thrown as
    // ENOLCK. The other three come through unchanged.
    const struct {
        int fcntl_err, thrown;
    } failures[] = {{ENOLCK, ENOLCK}, {EOPNOTSUPP, EOPNOTSUPP}, {EINVAL, flock_err}, {EIO, EIO}};
    for (const auto& f : failures) {
        SCOPED_TRACE(f.fcntl_err);
        env.set("KALIVRA_TEST_OFD_ERRNO", QByteArray::number(f.fcntl_err));
        platform::FileLock lock(path);
        try {
            lock.lock(Mode::Shared, 0ms);
            // Records the failure without leaving the test, so the remaining pairs are still
            // tried.
            ADD_FAILURE() << "locked";
        } catch (const OSError& e) {
            EXPECT_EQ(e.err(), f.thrown);
            // Only EIO is an ordinary failure. The other expected values are ENOLCK or EOPNOTSUPP,
            // including flock_err, which the parent sets to one of these two.
            EXPECT_EQ(platform::takes_no_locks(e), f.thrown != EIO);
        }
    }
}

TEST(Shell, OpenerCanBeReplaced) {
    QList<QUrl> opened;
    const auto previous = platform::set_opener([&](const QUrl& url) {
        opened << url;
        // The return value stands for success of the opening; refusing one scheme shows that
        // open_url passes it on.
        return url.scheme() != QStringLiteral("fail");
    });
    // An empty previous opener means the default was active, so this also depends on earlier tests
    // in the process having restored it.
    EXPECT_FALSE(previous);
    EXPECT_TRUE(platform::open_path(QStringLiteral("/home/user/Документы/выписка 1.docx")));
    EXPECT_TRUE(platform::open_url(QUrl(QStringLiteral("https://velmora.example/legal/privacy"))));
    EXPECT_FALSE(platform::open_url(QUrl(QStringLiteral("fail://x"))));
    // ASSERT, because the indexing below needs all three entries.
    ASSERT_EQ(opened.size(), 3);
    EXPECT_TRUE(opened[0].isLocalFile());
    EXPECT_EQ(opened[0].toLocalFile(), QStringLiteral("/home/user/Документы/выписка 1.docx"));
    EXPECT_EQ(opened[1].toString(), QStringLiteral("https://velmora.example/legal/privacy"));
    // Returns the recorder, hence true, and removes it before the list it refers to is destroyed.
    EXPECT_TRUE(platform::set_opener({}));  // back to the desktop's opener
}
