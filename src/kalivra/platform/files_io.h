#pragma once
// Plain POSIX reads and writes of whole files; every failure is an OSError
// with errno and the path.

#include <QByteArray>
#include <QString>

namespace kalivra::platform {

// Reads the file at `path` into `out`, straight into out's own buffer (a key
// read this way leaves no copy behind). With `max_bytes` >= 0 at most that
// many bytes are read: a caller that refuses a longer file asks for one more
// byte than it accepts. On failure `out` holds whatever was read.
void read_file_into(const QString& path, QByteArray& out, qsizetype max_bytes = -1);
// The same, handed back.
QByteArray read_file(const QString& path, qsizetype max_bytes = -1);

// Writes all of `data` to `fd`, through short writes and EINTR. The fd stays
// open, also on failure.
void write_all(int fd, const char* data, qsizetype size, const QString& path);
inline void write_all(int fd, const QByteArray& data, const QString& path) {
    write_all(fd, data.constData(), data.size(), path);
}

// fsync, then close; the fd is closed in every case. EINVAL from fsync (a file
// that cannot be synced) passes.
void sync_and_close(int fd, const QString& path);

// Creates `path` owner-only (0600); it must not exist yet. Writes `data`,
// flushes it to disk and closes it.
void write_new_file(const QString& path, const QByteArray& data);

}  // namespace kalivra::platform
