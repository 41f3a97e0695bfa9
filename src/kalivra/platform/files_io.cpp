/*
 * Moves whole files between memory and disk with plain system calls, repeating calls that are
 * interrupted or transfer just a part. Reading grows the caller's buffer chunk by chunk and trims
 * it at the end. Writing is split in two, write_all() for the bytes and sync_and_close() for the
 * flush, so callers can act on the descriptor in between; write_new_file() joins both.
 */
#include "kalivra/platform/files_io.h"

#include "kalivra/errors.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace kalivra::platform {

namespace {

constexpr qsizetype CHUNK = 65536;

}  // namespace

void read_file_into(const QString& path, QByteArray& out, qsizetype max_bytes) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OSError::from_errno(errno, path);
    qsizetype got = 0;
    for (;;) {
        qsizetype want = CHUNK;
        // With a cap of 100000 the requests are at most 65536 and then 34464 bytes, after which
        // want is 0 and the loop ends.
        if (max_bytes >= 0) {
            want = std::min(want, max_bytes - got);
            if (want <= 0) break;
        }
        // resize keeps the buffer when it is big enough, so nothing is copied
        // for a small capped read.
        out.resize(got + want);
        const ssize_t n = ::read(fd, out.data() + got, size_t(want));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw OSError::from_errno(err, path);
        }
        if (n == 0) break;
        got += n;
    }
    ::close(fd);
    // Cuts off the part of the last chunk that was not filled; an empty file leaves out empty.
    out.resize(got);
}

QByteArray read_file(const QString& path, qsizetype max_bytes) {
    QByteArray out;
    read_file_into(path, out, max_bytes);
    return out;
}

void write_all(int fd, const char* data, qsizetype size, const QString& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError::from_errno(errno, path);
        }
        data += n;
        size -= n;
    }
}

void sync_and_close(int fd, const QString& path) {
    if (::fsync(fd) != 0 && errno != EINVAL) {
        const int err = errno;
        ::close(fd);
        throw OSError::from_errno(err, path);
    }
    // Some file systems report a delayed write error only here, so the result counts. The close is
    // not repeated.
    if (::close(fd) != 0) throw OSError::from_errno(errno, path);
}

void write_new_file(const QString& path, const QByteArray& data) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw OSError::from_errno(errno, path);
    // On failure the partly written file stays on disk, and a second call for the same path then
    // fails with EEXIST until it is removed.
    try {
        write_all(fd, data, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    sync_and_close(fd, path);
}

}  // namespace kalivra::platform
