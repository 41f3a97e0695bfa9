#pragma once
// Owner-only folders and files that never appear half written.

#include <QByteArray>
#include <QString>

namespace kalivra::platform {

// Creates `path` and any missing parents as 0700 folders, whatever the umask;
// existing folders keep their modes. A file in the way is an OSError (ENOTDIR,
// or EEXIST when it appears meanwhile), as is any other failure; folders made
// before it remain.
void make_private_dirs(const QString& path);

// Writes `data` to `tmp_path` (0600, created or overwritten), flushes it to
// disk, renames it onto `path` and flushes the folder. OSError on failure; the
// temporary file may then remain.
void write_private_file(const QString& path, const QString& tmp_path, const QByteArray& data);

// fsync of a folder, so that a rename or a new entry in it survives a crash.
void sync_dir(const QString& dir);

}  // namespace kalivra::platform
