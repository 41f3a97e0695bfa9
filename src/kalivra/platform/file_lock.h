#pragma once
// An advisory lock on a file, shared or exclusive, held through one open
// descriptor of this process. The system lets go of it when the descriptor
// closes, also when the process is killed; started programs never inherit it.

#include "kalivra/errors.h"

#include <QString>

#include <chrono>
#include <optional>

namespace kalivra::platform {

class FileLock {
public:
    enum class Mode { Shared, Exclusive };
    // Waits for as long as it takes.
    static constexpr std::chrono::milliseconds FOREVER{-1};

    // Opens `path`, created owner-only when missing. OSError when it cannot.
    explicit FileLock(const QString& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Takes the lock in `mode`, or turns the one held into it (not in one
    // step: a failed turn holds nothing). False when other holders keep it
    // for longer than `wait`; OSError for any other failure. Where the file
    // system refuses flock as unsupported, the same lock is taken as a fcntl
    // lock of the open file description over the whole file, from then on.
    bool lock(Mode mode, std::chrono::milliseconds wait = FOREVER);
    void unlock();

    // Whether the lock is taken through fcntl because flock is unsupported.
    bool through_fcntl() const noexcept { return fcntl_; }

private:
    bool attempt(Mode mode, bool wait);
    bool attempt_fcntl(Mode mode, bool wait);

    QString path_;
    int fd_ = -1;
    bool fcntl_ = false;
    int flock_err_ = 0;  // why flock was refused
    std::optional<Mode> held_;  // through fcntl only
};

// Whether a lock's failure says that the file system keeps no locks at all
// (a network share without a lock service): ENOLCK, EOPNOTSUPP, ENOTSUP.
bool takes_no_locks(const OSError& e);

}  // namespace kalivra::platform
