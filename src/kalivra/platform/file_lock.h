#pragma once
// An advisory lock on a file, shared or exclusive, held through one open
// descriptor of this process. The system lets go of it when the descriptor
// closes, also when the process is killed; started programs never inherit it.

#include "kalivra/errors.h"

#include <QString>

#include <chrono>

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
    // for longer than `wait`; OSError for any other failure.
    bool lock(Mode mode, std::chrono::milliseconds wait = FOREVER);
    void unlock();

private:
    QString path_;
    int fd_ = -1;
};

// Whether a lock's failure says that the file system keeps no locks at all
// (a network share without a lock service): ENOLCK, EOPNOTSUPP, ENOTSUP.
bool takes_no_locks(const OSError& e);

}  // namespace kalivra::platform
