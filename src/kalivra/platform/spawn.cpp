#include "kalivra/platform/spawn.h"

#include "kalivra/errors.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace kalivra::platform {
namespace {

// Owns the spawn attributes for the duration of one call.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false;
    bool attr_ok = false;
    ~SpawnSetup() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

void check(int rc, const QString& program) {
    if (rc != 0) throw OSError::from_errno(rc, program);
}

}  // namespace

qint64 spawn_detached(const QString& program, const QStringList& args) {
    std::vector<QByteArray> storage;
    storage.reserve(static_cast<size_t>(args.size()) + 1);
    storage.push_back(QFile::encodeName(program));
    for (const QString& a : args) storage.push_back(a.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    check(posix_spawn_file_actions_init(&setup.actions), program);
    setup.actions_ok = true;
    // Every descriptor above the standard three is closed in the child, also
    // those a library opened without close-on-exec.
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3), program);
    check(posix_spawnattr_init(&setup.attr), program);
    setup.attr_ok = true;

    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    check(posix_spawnattr_setsigmask(&setup.attr, &none), program);
    check(posix_spawnattr_setsigdefault(&setup.attr, &all), program);
    check(posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
          program);

    pid_t pid = 0;
    check(posix_spawn(&pid, storage.front().constData(), &setup.actions, &setup.attr, argv.data(), environ), program);

    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

}  // namespace kalivra::platform
