#pragma once
// Owner-only folders and files that never appear half written.

#include <QByteArray>
#include <QString>

namespace kalivra::platform {

// Creates `path` and any missing parents as 0700 folders; an existing folder is
// left as it is. OSError on failure.
void make_private_dirs(const QString& path);

// Writes `data` to `tmp_path` (0600, created or overwritten), flushes it to
// disk, renames it onto `path` and flushes the folder. OSError on failure; the
// temporary file may then remain.
void write_private_file(const QString& path, const QString& tmp_path, const QByteArray& data);

// fsync of a folder, so that a rename or a new entry in it survives a crash.
void sync_dir(const QString& dir);

}  // namespace kalivra::platform
