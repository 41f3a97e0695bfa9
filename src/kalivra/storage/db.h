#pragma once
// The one encrypted database connection (SQLCipher, raw 32-byte key).
// Every operation takes the connection's re-entrant lock; values are always
// bound, and names built into generic statements are checked first.

#include "kalivra/errors.h"
#include "kalivra/json.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QStringList>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

struct sqlite3;

namespace kalivra::storage {

// A row: column name to value. SQL NULL is an invalid QVariant; integers are
// qint64, reals double, texts QString, blobs QByteArray.
using Record = QVariantMap;
using Records = QList<Record>;
// Values bound to "?" markers, in order.
using Params = QVariantList;

// One row of a result read with `rows`: read like a Record, by column name,
// with the same values (invalid for NULL and for a name the query has not).
// The rows of one result share their column names and one block of values,
// so a long list is cheap to build, to copy and to free.
class Row {
public:
    Row() = default;
    QVariant value(const QString& name) const;
    bool contains(const QString& name) const;
    // The distinct column names, in the order Record keys come.
    QStringList keys() const;
    // The row as a Record, for callers that keep or change it.
    Record record() const;
    operator Record() const { return record(); }

    struct Result;

private:
    friend class Connection;
    Row(std::shared_ptr<const Result> result, qsizetype index) : result_(std::move(result)), index_(index) {}

    std::shared_ptr<const Result> result_;
    qsizetype index_ = 0;
};
using Rows = QList<Row>;

// True when the linked engine is SQLCipher (non-empty PRAGMA cipher_version).
bool has_sqlcipher();

// The 16 schema tables, the only names the generic operations accept.
const QSet<QString>& TABLES();

// The database does not open with this key (another account, or damage).
KALIVRA_DECLARE_ERROR(DatabaseLockedError, RuntimeError);

// A key file is missing while data encrypted with it exists.
class KeyMissingError : public DatabaseLockedError {
public:
    explicit KeyMissingError(const QString& key_name);
    const QString& key_name() const noexcept { return key_name_; }
    const QString& user_message() const noexcept { return message(); }
    const char* type_name() const noexcept override { return "KeyMissingError"; }

private:
    QString key_name_;
};

// A failure reported by the SQLite engine: its result code and text.
class SqliteError : public RuntimeError {
public:
    SqliteError(int code, const QString& message);
    int code() const noexcept { return code_; }
    const char* type_name() const noexcept override { return "SqliteError"; }

private:
    int code_;
};

// Name check of the generic statements: "^[a-z_][a-z0-9_]*$", and membership of
// `allowed` when given. Otherwise ValueError "недопустимое имя в запросе".
QString ident(const QString& name, const QSet<QString>* allowed = nullptr);

// A row id given as an integer or as a text of decimal digits; anything else
// is a ValueError before any SQL runs.
qint64 to_row_id(const QVariant& row_id);

// Statements on the raw connection. Inside Database::tx the block runs its
// statements here; nothing of it commits until the block ends.
class Connection {
public:
    explicit Connection(sqlite3* handle) : db_(handle) {}
    // Runs one statement (a second one in the text is a ValueError).
    // INSERT/UPDATE/DELETE/REPLACE first open a deferred transaction when none
    // is open; commit and rollback do nothing when none is. Every call on a
    // closed connection throws SqliteError.
    void execute(const QString& sql, const Params& params = {});
    Records query(const QString& sql, const Params& params = {});
    // Rows as their values in column order, for wide reads that need no names.
    QList<QVariantList> query_values(const QString& sql, const Params& params = {});
    // The rows of `sql` as compact rows, then ordered by the columns of
    // `order_by` as the engine's ORDER BY orders them (BINARY collation, NULL
    // before numbers before text before blobs), rows that tie keeping the
    // statement's order. For long lists of wide rows, which an ORDER BY would
    // copy through the engine's sorter. A name of `order_by` that the
    // statement does not return is a ValueError.
    Rows rows(const QString& sql, const Params& params = {}, const QStringList& order_by = {});
    std::optional<Record> one(const QString& sql, const Params& params = {});
    // Several statements in one text: commits what is open, then runs them in
    // order, stopping at the first that fails.
    void executescript(const QString& sql);
    qint64 last_insert_rowid() const;
    int changes() const;
    bool in_transaction() const;
    void commit();
    void rollback();
    sqlite3* handle() const { return db_; }

private:
    // The connection's transaction rule: DML opens a deferred transaction.
    void begin_if_dml(const QByteArray& sql);

    sqlite3* db_;
};

class Database {
public:
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs `block` with the connection under the lock; commits when it returns,
    // rolls back and rethrows when it throws. An inner block is a savepoint of
    // the outer one, and execute/insert/update/delete_/set_setting called while
    // a block is open join it instead of committing.
    void tx(const std::function<void(Connection&)>& block);

    void execute(const QString& sql, const Params& params = {});
    Records query(const QString& sql, const Params& params = {});
    QList<QVariantList> query_values(const QString& sql, const Params& params = {});
    Rows rows(const QString& sql, const Params& params = {}, const QStringList& order_by = {});
    std::optional<Record> one(const QString& sql, const Params& params = {});

    qint64 insert(const QString& table, const Record& values);
    void update(const QString& table, qint64 row_id, const Record& values);
    void delete_(const QString& table, qint64 row_id);
    std::optional<Record> get(const QString& table, qint64 row_id);

    // The parsed JSON stored under `key`; `default_` when there is no row or the
    // text is not JSON. A stored null comes back as null.
    json::Json get_setting(const QString& key, const json::Json& default_ = nullptr);
    // Stores `value` as JSON with non-ASCII characters written as themselves.
    void set_setting(const QString& key, const json::Json& value);

    // Closes the connection; later operations throw, a second close does nothing.
    void close();
    bool closed() const;

    const QString& path() const { return path_; }

    // Grows with every change of the card file (the patient table) made on this
    // connection and with every rollback, so that what is derived from the card
    // file can tell when it must be read again.
    quint64 patients_version() const { return patients_version_.load(); }
    // One slot for what the layers above derive from this connection's card
    // file (the registration of de-identification); it goes with the connection.
    std::shared_ptr<const void> card_cache() const;
    void set_card_cache(std::shared_ptr<const void> value);

    // For the backup, which runs its own statements under the same lock.
    std::recursive_mutex& lock() { return lock_; }
    Connection& conn();

private:
    friend std::shared_ptr<Database> open_database(const QString& path, const QByteArray& key);
    Database(sqlite3* handle, QString path);
    Connection& open_conn();
    // Commits unless a block is open; on failure drops the transaction that
    // the failing call itself opened.
    template <class F> void committing(F&& body);

    std::atomic<sqlite3*> handle_;  // null once closed
    Connection conn_;
    QString path_;
    std::recursive_mutex lock_;
    int tx_depth_ = 0;
    std::atomic<quint64> patients_version_{0};
    mutable std::mutex card_cache_mu_;
    std::shared_ptr<const void> card_cache_;
};

using DatabasePtr = std::shared_ptr<Database>;

// The page cache, in KiB, for a database of `database_kib`: the whole file
// and half as much again, at least 64 MiB and at most 512 MiB.
qint64 cache_kib(qint64 database_kib);

// Opens (creating when missing) and migrates the database at `path` with the
// 32-byte `key`: key, page size, key proof, migration, foreign keys, WAL.
DatabasePtr open_database(const QString& path, const QByteArray& key);

// Brings the file on `conn` to the version of `migrations` (PRAGMA user_version):
// each due step runs with its new version in one transaction; a failing step is
// rolled back and its error rethrown, earlier steps stay committed.
void migrate(Connection& conn, const QStringList& migrations);
void migrate(Connection& conn);  // with MIGRATIONS()

}  // namespace kalivra::storage
