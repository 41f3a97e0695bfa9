#include "kalivra/platform/file_lock.h"

#include "kalivra/errors.h"

#include <QFile>

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kalivra::platform {

namespace {
// How often a bounded wait asks again: flock itself waits without a limit.
constexpr std::chrono::milliseconds POLL{50};
}  // namespace

FileLock::FileLock(const QString& path) : path_(path) {
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw OSError::from_errno(errno, path);
}

FileLock::~FileLock() { ::close(fd_); }

bool FileLock::lock(Mode mode, std::chrono::milliseconds wait) {
    const int op = mode == Mode::Shared ? LOCK_SH : LOCK_EX;
    if (wait < std::chrono::milliseconds::zero()) {
        while (::flock(fd_, op) != 0) {
            if (errno != EINTR) throw OSError::from_errno(errno, path_);
        }
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd_, op | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) throw OSError::from_errno(errno, path_);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(POLL, deadline - now));
    }
}

void FileLock::unlock() { ::flock(fd_, LOCK_UN); }

bool takes_no_locks(const OSError& e) {
    return e.err() == ENOLCK || e.err() == EOPNOTSUPP || e.err() == ENOTSUP;
}

}  // namespace kalivra::platform
