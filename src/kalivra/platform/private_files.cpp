#include "kalivra/platform/private_files.h"

#include "kalivra/errors.h"
#include "kalivra/platform/files_io.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalivra::platform {

namespace {

void make_dirs(const QByteArray& path) {
    struct stat st{};
    if (::stat(path.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw OSError::from_errno(ENOTDIR, QFile::decodeName(path));
    }
    const qsizetype slash = path.lastIndexOf('/');
    if (slash > 0) make_dirs(path.left(slash));
    if (::mkdir(path.constData(), 0700) != 0) {
        // Made by someone else meanwhile is fine; anything else in the way
        // (a file, a dangling link) is reported as EEXIST, not as what stat says.
        const int err = errno;
        if (err == EEXIST && ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throw OSError::from_errno(err, QFile::decodeName(path));
    }
    // mkdir's mode passes through the umask; owner-only means exactly 0700.
    check_errno(::chmod(path.constData(), 0700), QFile::decodeName(path));
}

}  // namespace

void make_private_dirs(const QString& path) {
    QByteArray native = QFile::encodeName(path);
    while (native.size() > 1 && native.endsWith('/')) native.chop(1);
    if (native.isEmpty()) return;
    make_dirs(native);
}

void sync_dir(const QString& dir) {
    const QByteArray native = QFile::encodeName(dir.isEmpty() ? QStringLiteral(".") : dir);
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw OSError::from_errno(errno, dir);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0 && err != EINVAL) throw OSError::from_errno(err, dir);
}

void write_private_file(const QString& path, const QString& tmp_path, const QByteArray& data) {
    const QByteArray tmp = QFile::encodeName(tmp_path);
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw OSError::from_errno(errno, tmp_path);
    auto fail = [&](int err) {
        ::close(fd);
        throw OSError::from_errno(err, tmp_path);
    };
    // A leftover temporary file keeps its old mode through O_CREAT.
    if (::fchmod(fd, 0600) != 0) fail(errno);
    try {
        write_all(fd, data, tmp_path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::fsync(fd) != 0) fail(errno);
    if (::close(fd) != 0) throw OSError::from_errno(errno, tmp_path);
    check_errno(::rename(tmp.constData(), QFile::encodeName(path).constData()), path);
    sync_dir(QFileInfo(path).absolutePath());
}

}  // namespace kalivra::platform
