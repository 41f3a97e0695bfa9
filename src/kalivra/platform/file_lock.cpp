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
// How often a bounded wait asks again: the locks themselves wait without a limit.
constexpr std::chrono::milliseconds POLL{50};

bool unsupported(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP; }

int set_fcntl_lock(int fd, short type, bool wait) {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;  // from 0 with length 0: the whole file, however long
    return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
}
}  // namespace

FileLock::FileLock(const QString& path) : path_(path) {
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw OSError::from_errno(errno, path);
}

FileLock::~FileLock() { ::close(fd_); }

bool FileLock::lock(Mode mode, std::chrono::milliseconds wait) {
    if (wait < std::chrono::milliseconds::zero()) return attempt(mode, true);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (attempt(mode, false)) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(POLL, deadline - now));
    }
}

// One try, or one wait without a limit: false when other holders keep the
// lock (a try only); OSError for any other failure.
bool FileLock::attempt(Mode mode, bool wait) {
    if (fcntl_) return attempt_fcntl(mode, wait);
    const int op = (mode == Mode::Shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
    for (;;) {
        if (::flock(fd_, op) == 0) return true;
        const int err = errno;
        if (err == EINTR) continue;
        if (!wait && err == EWOULDBLOCK) return false;
        if (!unsupported(err)) throw OSError::from_errno(err, path_);
        fcntl_ = true;
        flock_err_ = err;
        return attempt_fcntl(mode, wait);
    }
}

bool FileLock::attempt_fcntl(Mode mode, bool wait) {
    // fcntl turns a shared lock exclusive in one step and keeps the shared
    // one when that fails; flock lets go first, and so does this.
    if (mode == Mode::Exclusive && held_ == Mode::Shared) unlock();
    for (;;) {
        if (set_fcntl_lock(fd_, mode == Mode::Shared ? F_RDLCK : F_WRLCK, wait) == 0) {
            held_ = mode;
            return true;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (!wait && (err == EAGAIN || err == EACCES)) return false;
        // A kernel without these locks keeps none for this file system either.
        throw OSError::from_errno(err == EINVAL ? flock_err_ : err, path_);
    }
}

void FileLock::unlock() {
    if (fcntl_) {
        set_fcntl_lock(fd_, F_UNLCK, false);
        held_.reset();
    } else {
        ::flock(fd_, LOCK_UN);
    }
}

bool takes_no_locks(const OSError& e) { return unsupported(e.err()); }

}  // namespace kalivra::platform
