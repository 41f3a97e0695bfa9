#pragma once
// The password-protected one-file backup of a data folder: creation (meta
// record, a plain copy of the database, every document decrypted), the
// read-only checks, and the restore into a fresh database with the current
// one set aside as data.db.bak-<stamp>. The file format is backup_format.h.

#include "kalivra/backup_format.h"
#include "kalivra/config.h"
#include "kalivra/job.h"
#include "kalivra/json.h"
#include "kalivra/storage/crypto.h"
#include "kalivra/storage/db.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

namespace kalivra::backup {

// Given by name: create(db, paths, password, out, {.cipher = &c, .skipped = &s}).
struct CreateOptions {
    bool include_files = true;
    // With a cipher every document is stored decrypted; without one, as it lies.
    const storage::FieldCipher* cipher = nullptr;
    // Receives the stored names of documents left out because they did not decrypt.
    QStringList* skipped = nullptr;
    // A stop of this job ends the creation between blocks as a failure
    // (Cancelled); none: never stopped.
    const JobContext* job = nullptr;
};

// Writes the archive to `out` (replaced in one step once complete) and returns
// its path. BackupError "Пароль копии — не короче 6 символов." for a short
// password; any other failure passes unchanged after the temporary archive is
// deleted, and an earlier file at `out` is then untouched.
QString create(storage::Database& db, const config::AppPaths& paths, const QString& password,
               const QString& out, const CreateOptions& options = {});

// Deletes every plain copy of a database that a creation of this process
// has made and not yet deleted: the shut-down's last word on a creation left
// running. Never throws.
void remove_plain_copies() noexcept;

// Reads the whole archive through; returns its meta record (an empty object
// when it has none). BackupError with the reader's texts or "В копии нет базы данных.".
json::Json verify(const QString& path, const QString& password);

struct Contents {
    json::Json meta = json::Json::object();
    QByteArray db;
    // Document name (member name without "files/") to content, archive order.
    QList<QPair<QString, QByteArray>> files;
};
// The whole archive in memory; raises as verify.
Contents read(const QString& path, const QString& password);

// (path, key) -> an open database created with the current schema.
using OpenDb = std::function<storage::DatabasePtr(const QString& path, const QByteArray& key)>;

struct RestoreOptions {
    // The target's document cipher; without one documents are moved in as the
    // archive holds them.
    const storage::FieldCipher* cipher = nullptr;
    OpenDb open_db = {};  // default: storage::open_database
};

// Replaces the database and the documents of `paths` with the archive's and
// returns paths.db_file(). The caller has closed every connection to the
// current database. BackupError with the user's texts; the open operation's
// error and operating-system errors of preparation and of the swap unchanged.
// From the first change to the current data on, a marker in tmp/ lets
// recover_restore finish or undo a restore that was interrupted; a rollback
// that cannot put the earlier data back keeps it and says so.
QString restore(const config::AppPaths& paths, const QByteArray& key, const QString& password,
                const QString& src, const RestoreOptions& options = {});

// Finishes or undoes every restore of the data folder that was interrupted
// after its first change (a marker "restore-<stamp>.marker" in tmp/), so that
// the folder holds either the earlier data or the archive's, whole. Call it
// before the database is opened, holding the data folder's lock (shared or
// alone), so that no restore runs meanwhile: the core's open, the start of
// restore and the start-up restore step do. It holds the recovery lock file
// alone from before it looks for markers until `and_then` (the start-up's
// sweep of leftovers) has returned, so one copy at a time recovers; it
// waits for another copy's recovery, never for the data folder's lock. A
// folder that takes no locks recovers unguarded. A failure keeps the marker,
// for the next try.
void recover_restore(const config::AppPaths& paths, const std::function<void()>& and_then = {});

// Reads the archive once: the database member into `plain`, the documents
// (encrypted with `cipher` under their names when given) into `staging`.
// Returns (name, staged path) pairs in archive order, each name once.
QList<QPair<QString, QString>> _unpack(const QString& src, const QString& password, const QString& plain,
                                       const QString& staging, const storage::FieldCipher* cipher);

}  // namespace kalivra::backup
