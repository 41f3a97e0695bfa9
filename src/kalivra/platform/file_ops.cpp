/*
 * Changes files and folders one step at a time, announcing each step to an optional hook before it
 * happens. The hook is the only shared state; when it throws, the exception passes through the
 * operation to the caller. Creating and copying go through create(), which makes the file
 * owner-only, and end in sync_and_close(), which takes over the descriptor. remove_tree() is built
 * from the smaller operations, so each entry it deletes gets its own hook call.
 */
#include "kalivra/platform/file_ops.h"

#include "kalivra/errors.h"
#include "kalivra/platform/files_io.h"
#include "kalivra/platform/private_files.h"

#include <QDir>
#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalivra::platform::fileops {

namespace {

Hook& hook() {
    static Hook h;
    return h;
}

void before(const char* op, const QString& path) {
    if (hook()) hook()(op, path);
}

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// lstat does not follow links, so a link to a folder is no folder here, and remove_tree() deletes
// the link without entering its target.
bool is_dir(const QString& path) {
    struct stat st{};
    return ::lstat(native(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens `path` for writing as an owner-only file, through the hook.
int create(const QString& path, bool exclusive) {
    before("create", path);
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    const int fd = ::open(native(path).constData(), flags, 0600);
    if (fd < 0) throw OSError::from_errno(errno, path);
    // A file that existed keeps its old mode through O_CREAT.
    if (::fchmod(fd, 0600) != 0) {
        const int err = errno;
        ::close(fd);
        throw OSError::from_errno(err, path);
    }
    return fd;
}

}  // namespace

void set_hook(Hook h) { hook() = std::move(h); }

void note_write(const QString& path) { before("write", path); }

bool exists(const QString& path) {
    struct stat st{};
    return ::lstat(native(path).constData(), &st) == 0;
}

QStringList list(const QString& dir) {
    // Hidden and System bring in dot files, sockets and broken links; if one were left out,
    // remove_tree() would fail at its final rmdir. Sorting gives the hook a repeatable order.
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

void remove(const QString& path) {
    if (!exists(path)) return;
    before("unlink", path);
    if (::unlink(native(path).constData()) != 0 && errno != ENOENT) throw OSError::from_errno(errno, path);
}

void rename(const QString& from, const QString& to) {
    // The hook gets the destination, not the source.
    before("rename", to);
    check_errno(::rename(native(from).constData(), native(to).constData()), to);
}

void rename_no_replace(const QString& from, const QString& to) {
    before("rename", to);
    const QByteArray src = native(from);
    const QByteArray dst = native(to);
    // The kernel tests and renames in one step. EEXIST and other real failures are thrown below;
    // just EINVAL and ENOSYS lead to the fallback.
    if (::renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS) throw OSError::from_errno(errno, to);
    // A file system without the flag: refuse an existing destination ourselves.
    if (exists(to)) throw OSError::from_errno(EEXIST, to);
    check_errno(::rename(src.constData(), dst.constData()), to);
}

void make_dirs(const QString& path) {
    if (is_dir(path)) return;
    before("mkdir", path);
    make_private_dirs(path);
}

void remove_empty_dir(const QString& path) {
    if (!exists(path)) return;
    before("rmdir", path);
    // A folder with content may be reported as ENOTEMPTY or as EEXIST, depending on the file
    // system.
    if (::rmdir(native(path).constData()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
        throw OSError::from_errno(errno, path);
}

void remove_tree(const QString& path) {
    if (!exists(path)) return;
    if (!is_dir(path)) {
        remove(path);
        return;
    }
    // Children go before their folder. An exception midway leaves the rest in place, and a
    // repeated call carries on from there.
    for (const QString& name : list(path)) remove_tree(path + u'/' + name);
    before("rmdir", path);
    if (::rmdir(native(path).constData()) != 0 && errno != ENOENT) throw OSError::from_errno(errno, path);
}

void write_file(const QString& path, const QByteArray& data, bool exclusive) {
    const int fd = create(path, exclusive);
    // The hook call sits inside the try so that its exception also closes fd. sync_and_close()
    // stays outside: it closes fd itself, even on failure, and the handler would close it twice.
    try {
        before("write", path);
        write_all(fd, data, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    sync_and_close(fd, path);
}

void copy_file(const QString& from, const QString& to) {
    // The source is opened first, so a missing one leaves the destination neither created nor
    // truncated.
    const int in = ::open(native(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw OSError::from_errno(errno, from);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } in_closer{in};
    struct stat st{};
    check_errno(::fstat(in, &st), from);
    const int out = create(to, false);
    try {
        before("write", to);
        QByteArray buf(1 << 20, Qt::Uninitialized);
        for (;;) {
            const ssize_t n = ::read(in, buf.data(), size_t(buf.size()));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw OSError::from_errno(errno, from);
            }
            if (n == 0) break;
            write_all(out, buf.constData(), n, to);
        }
        // Mode and times come last: the copy stays owner-only while it fills, and later writes
        // would move its modification time. The mask drops the file type bits from st_mode.
        check_errno(::fchmod(out, st.st_mode & 07777), to);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        check_errno(::futimens(out, times), to);
    } catch (...) {
        ::close(out);
        throw;
    }
    sync_and_close(out, to);
}

}  // namespace kalivra::platform::fileops
