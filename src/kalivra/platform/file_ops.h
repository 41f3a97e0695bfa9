#pragma once
// The file operations that change a data folder during a restore, its
// recovery and the storing of a document copy. Each one first calls a hook
// that tests set to make that operation fail, or to stop the program right
// there; every failure is an OSError with errno and the path.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace kalivra::platform::fileops {

// Called with the operation's name ("create", "write", "rename", "unlink",
// "mkdir", "rmdir") and its path before the operation changes anything; an
// exception from it leaves the operation undone. Set only by tests, while
// no file operation runs; empty: no hook.
using Hook = std::function<void(const char* op, const QString& path)>;
void set_hook(Hook hook);

// The hook's "write" call for a write made by other means: each block of a
// backup archive.
void note_write(const QString& path);

// lstat: a file, folder or link of that name exists.
bool exists(const QString& path);
// The names in a folder, sorted; empty when it does not exist.
QStringList list(const QString& dir);

// A missing file is no error (and no hook call).
void remove(const QString& path);
// Replaces what stands at `to`.
void rename(const QString& from, const QString& to);
// Fails with EEXIST when `to` exists.
void rename_no_replace(const QString& from, const QString& to);
// Owner-only folders with their parents; an existing folder is fine.
void make_dirs(const QString& path);
// Removes an empty folder; a missing or non-empty one is left as it is.
void remove_empty_dir(const QString& path);
// Removes a folder with everything in it; a missing one is no error.
void remove_tree(const QString& path);

// Creates (or, unless `exclusive`, truncates) an owner-only file, writes
// `data` and flushes it to disk.
void write_file(const QString& path, const QByteArray& data, bool exclusive = false);
// Copies content, permission bits and file times to `to` (created or
// truncated) and flushes it to disk.
void copy_file(const QString& from, const QString& to);

}  // namespace kalivra::platform::fileops
