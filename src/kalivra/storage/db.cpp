#include "kalivra/storage/db.h"

#include "kalivra/platform/private_files.h"
#include "kalivra/storage/schema.h"
#include "kalivra/text.h"

#include <sqlcipher/sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <numeric>
#include <vector>

namespace kalivra::storage {

namespace {

// One text for both refusals of a name: ident for names put into SQL, and rows for an unknown sort
// column.
const QString BAD_NAME = QStringLiteral("недопустимое имя в запросе");

// With no handle left there is no engine to ask for a text, so the code and the message are fixed
// here.
[[noreturn]] void throw_closed() {
    throw SqliteError(SQLITE_MISUSE, QStringLiteral("База данных закрыта."));
}

// The text is that of the latest call on the handle, so this must run before anything else uses
// the connection. Without a handle the general text for the code is taken.
[[noreturn]] void throw_engine(sqlite3* db, int rc) {
    const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw SqliteError(rc, QString::fromUtf8(text ? text : sqlite3_errstr(rc)));
}

// Skips blanks and SQL comments from `p`; returns where the next token starts.
const char* skip_space(const char* p, const char* end) {
    // Each pass drops one blank or one whole comment, so a mixed run such as a line comment, a
    // newline and a block comment before SELECT ends at the S.
    while (p < end) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++p;
        } else if (c == '-' && p + 1 < end && p[1] == '-') {
            while (p < end && *p != '\n') ++p;
        } else if (c == '/' && p + 1 < end && p[1] == '*') {
            const char* close = p + 2;
            while (close + 1 < end && !(close[0] == '*' && close[1] == '/')) ++close;
            // A block comment that is never closed runs to the end of the text, as it does for the
            // engine.
            p = close + 1 < end ? close + 2 : end;
        } else {
            break;
        }
    }
    return p;
}

// INSERT, UPDATE, DELETE and REPLACE open a transaction when none is open.
bool is_dml(const QByteArray& sql) {
    // Leading comments are passed over first, so an INSERT behind a comment is still recognised.
    const char* p = skip_space(sql.constData(), sql.constData() + sql.size());
    const char* end = sql.constData() + sql.size();
    // The length is compared first, so a short text is never read past its end. Only the prefix is
    // matched; a longer word such as "insertx" does not get this far, because the statement has
    // already been prepared.
    auto starts = [&](const char* word) {
        const size_t n = std::strlen(word);
        return static_cast<size_t>(end - p) >= n && qstrnicmp(p, word, n) == 0;
    };
    return starts("insert") || starts("update") || starts("delete") || starts("replace");
}

}  // namespace

// The values of one result: cells row after row, texts and blobs in blocks
// that every row of the result shares.
struct Row::Result {
    // type tells which union member is valid: i for integers, d for reals, p with its length n for
    // texts and blobs.
    struct Cell {
        union {
            qint64 i;
            double d;
            const char* p;
        };
        qint32 n = 0;
        qint32 type = SQLITE_NULL;
    };

    QStringList keys;            // distinct names, sorted as Record keys
    QHash<QString, int> column;  // name to the last column of that name
    int width = 0;
    std::vector<Cell> cells;
    std::vector<std::unique_ptr<char[]>> blocks;
    // The unused tail of the newest block; keep cuts the next value from here.
    char* free_at = nullptr;
    size_t free_left = 0;

    // Must run once before append, which relies on width. With columns id, name, id the map holds
    // id at 2 and name at 1, because a later insert replaces an earlier one, and keys becomes id,
    // name.
    void name_columns(sqlite3_stmt* stmt) {
        width = sqlite3_column_count(stmt);
        for (int i = 0; i < width; ++i) {
            const QString name = QString::fromUtf8(sqlite3_column_name(stmt, i));
            column.insert(name, i);
            keys << name;
        }
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }

    // A copy of `n` bytes held by the result; null stays null, as the engine gave it.
    const char* keep(const char* data, int n) {
        if (!data) return nullptr;
        // An empty text needs no room, but its pointer must not be null, or QString::fromUtf8
        // would make a null string of it.
        if (n == 0) return "";
        const size_t size = size_t(n);
        if (size > free_left) {
            // Small values share 64 KiB blocks and a larger one gets a block of exactly its size:
            // a text of 100000 bytes fills its own block and leaves nothing free. The rest of the
            // previous block stays unused. Blocks do not move when the vector grows, so pointers
            // in cells stay valid.
            const size_t block = std::max<size_t>(size, 64 * 1024);
            blocks.push_back(std::make_unique<char[]>(block));
            free_at = blocks.back().get();
            free_left = block;
        }
        char* at = free_at;
        std::memcpy(at, data, size);
        free_at += size;
        free_left -= size;
        return at;
    }

    // Copies the current row out of the statement, since the engine's text and blob pointers last
    // only until the next step.
    void append(sqlite3_stmt* stmt) {
        for (int i = 0; i < width; ++i) {
            Cell cell;
            cell.type = sqlite3_column_type(stmt, i);
            switch (cell.type) {
            case SQLITE_INTEGER:
                cell.i = sqlite3_column_int64(stmt, i);
                break;
            case SQLITE_FLOAT:
                cell.d = sqlite3_column_double(stmt, i);
                break;
            case SQLITE_TEXT: {
                // The text is fetched before its length: the fetch may convert the value, and the
                // length has to be that of the converted form.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                cell.n = sqlite3_column_bytes(stmt, i);
                cell.p = keep(text, cell.n);
                break;
            }
            case SQLITE_BLOB: {
                const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, i));
                cell.n = sqlite3_column_bytes(stmt, i);
                cell.p = keep(data, cell.n);
                break;
            }
            default:
                cell.type = SQLITE_NULL;
                cell.p = nullptr;
            }
            cells.push_back(cell);
        }
    }

    // With width 3, row 2 and column 1 lie at index 2 * 3 + 1 = 7.
    const Cell& cell(qsizetype row, int col) const { return cells[size_t(row) * size_t(width) + size_t(col)]; }

    // What Statement::column gives for the same value.
    QVariant value(qsizetype row, int col) const {
        // The QVariant is built on each read and owns a copy of its bytes, so it may outlive the
        // result.
        const Cell& c = cell(row, col);
        switch (c.type) {
        case SQLITE_INTEGER:
            return QVariant(c.i);
        case SQLITE_FLOAT:
            return QVariant(c.d);
        case SQLITE_TEXT:
            return QVariant(QString::fromUtf8(c.p, c.n));
        case SQLITE_BLOB:
            return QVariant(QByteArray(c.p, c.n));
        default:
            return QVariant();
        }
    }
};

namespace {

using Cell = Row::Result::Cell;

// The engine's comparison of an integer with a real, exact without long double.
int compare_int_real(qint64 i, double r) {
    // A real outside the qint64 range decides at once; converting it below would be undefined
    // behaviour. The upper bound is 2^63 itself, which no qint64 reaches.
    if (r < -9223372036854775808.0) return 1;
    if (r >= 9223372036854775808.0) return -1;
    // Whole parts are compared as integers, because double(i) may round: 9007199254740993 against
    // 9007199254740992.0 would look equal as doubles, yet gives 1 here.
    const auto y = qint64(r);
    if (i != y) return i < y ? -1 : 1;
    // The whole parts are equal, so the fraction decides: 3 against 3.5 gives -1, and -3 against
    // -3.5 gives 1.
    const auto s = double(i);
    return s < r ? -1 : s > r ? 1 : 0;
}

// ORDER BY with the BINARY collation: NULL, then numbers by value, then texts
// and then blobs by their bytes.
int compare_cells(const Cell& a, const Cell& b) {
    // Integers and reals share a rank, so 2 and 2.5 are compared by value and not by type.
    auto rank = [](int type) {
        return type == SQLITE_NULL ? 0 : type == SQLITE_INTEGER || type == SQLITE_FLOAT ? 1 : type == SQLITE_TEXT ? 2 : 3;
    };
    const int ra = rank(a.type), rb = rank(b.type);
    if (ra != rb) return ra < rb ? -1 : 1;
    // Two NULLs are equal, which leaves their order to the next sort column or to the stable sort.
    if (ra == 0) return 0;
    if (ra == 1) {
        if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
        if (a.type == SQLITE_FLOAT && b.type == SQLITE_FLOAT) return a.d < b.d ? -1 : a.d > b.d ? 1 : 0;
        // compare_int_real takes the integer first; when the real comes first, the arguments are
        // swapped and the sign is turned.
        return a.type == SQLITE_INTEGER ? compare_int_real(a.i, b.d) : -compare_int_real(b.i, a.d);
    }
    // An empty value may have a null pointer, so memcmp is called only for a positive length.
    const int common = std::min(a.n, b.n);
    if (common > 0) {
        const int m = std::memcmp(a.p, b.p, size_t(common));
        if (m != 0) return m < 0 ? -1 : 1;
    }
    // One value is the beginning of the other, and the shorter goes first: "ab" before "abc".
    return a.n < b.n ? -1 : a.n > b.n ? 1 : 0;
}

// Owns one prepared statement and finalizes it at the end of its scope. The connection is only
// borrowed and is needed for error texts.
class Statement {
public:
    // If preparing fails, the engine leaves no statement behind, so throwing before the destructor
    // can run leaks nothing. tail receives the place where the first statement ends.
    Statement(sqlite3* db, const char* sql, int size, const char** tail = nullptr) : db_(db) {
        const int rc = sqlite3_prepare_v2(db, sql, size, &stmt_, tail);
        if (rc != SQLITE_OK) throw_engine(db, rc);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    // Not copyable: two owners would finalize the same statement twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const { return stmt_; }
    // True for text of blanks or comments only, which the engine prepares without an error but
    // also without a statement. Callers check this before binding or stepping.
    bool empty() const { return stmt_ == nullptr; }

    // The count is checked before anything is bound, since the engine would silently treat an
    // unbound parameter as NULL.
    void bind(const Params& params) {
        const int expected = sqlite3_bind_parameter_count(stmt_);
        if (expected != params.size()) {
            throw ValueError(QStringLiteral("Неверное число параметров запроса: нужно %1, передано %2.")
                                 .arg(expected)
                                 .arg(params.size()));
        }
        // The engine numbers parameters from 1, the list from 0.
        for (int i = 0; i < params.size(); ++i) bind_one(i + 1, params.at(i));
    }

    // True while a row is ready.
    bool step() {
        // Anything but a row or the end of the statement is an error, including a lock that the
        // busy timeout could not wait out.
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw_engine(db_, rc);
    }

    // One row as a map. The names are made on the first row, so a result without rows does not pay
    // for them.
    Record row() {
        if (names_.isEmpty()) name_columns();
        // Keys arrive in map order, so every node goes in at the end without
        // comparing names; a repeated name keeps its last column.
        std::map<QString, QVariant> rec;
        for (const int i : order_) rec.emplace_hint(rec.end(), names_.at(i), column(i));
        return Record(std::move(rec));
    }

    // The row's values in column order.
    QVariantList values() const {
        // Unlike row, this keeps columns that share a name, each at its own position.
        const int n = sqlite3_column_count(stmt_);
        QVariantList out;
        out.reserve(n);
        for (int i = 0; i < n; ++i) out.append(column(i));
        return out;
    }

private:
    // Column names are made once per statement and shared by every row.
    QStringList names_;
    // Column indices in key order, one per distinct name (the last column of that name).
    std::vector<int> order_;

    void name_columns() {
        const int n = sqlite3_column_count(stmt_);
        names_.reserve(n);
        for (int i = 0; i < n; ++i) names_.push_back(QString::fromUtf8(sqlite3_column_name(stmt_, i)));
        std::vector<int> sorted(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) sorted[size_t(i)] = i;
        // The sort is stable, so columns of the same name stay in column order and the last of
        // each run is the one to keep. Columns id, name, id are sorted as 0, 2, 1, and order_
        // becomes 2, 1.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [&](int x, int y) { return names_.at(x) < names_.at(y); });
        order_.clear();
        for (size_t k = 0; k < sorted.size(); ++k)
            if (k + 1 == sorted.size() || names_.at(sorted[k]) != names_.at(sorted[k + 1])) order_.push_back(sorted[k]);
    }

    void bind_one(int index, const QVariant& v) {
        int rc = SQLITE_OK;
        // An invalid variant becomes SQL NULL; an empty text or byte array is handled below and
        // stays an empty value.
        if (v.isNull()) {
            rc = sqlite3_bind_null(stmt_, index);
        } else {
            switch (v.typeId()) {
            case QMetaType::Bool:
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::Long:
            case QMetaType::LongLong:
            case QMetaType::Short:
            case QMetaType::UShort:
            case QMetaType::Char:
            case QMetaType::SChar:
            case QMetaType::UChar:
                // These types fit into a signed 64-bit integer; a bool is stored as 0 or 1.
                rc = sqlite3_bind_int64(stmt_, index, v.toLongLong());
                break;
            case QMetaType::ULong:
            case QMetaType::ULongLong: {
                bool ok = false;
                const qint64 n = v.toLongLong(&ok);
                // The engine's integers are signed: 9223372036854775807 is the largest accepted,
                // and one more would turn negative if it were stored.
                if (!ok || v.toULongLong() > quint64(std::numeric_limits<qint64>::max())) {
                    throw ValueError(QStringLiteral("Число не помещается в поле базы данных."));
                }
                rc = sqlite3_bind_int64(stmt_, index, n);
                break;
            }
            case QMetaType::Double:
            case QMetaType::Float:
                rc = sqlite3_bind_double(stmt_, index, v.toDouble());
                break;
            case QMetaType::QString: {
                const QByteArray utf8 = v.toString().toUtf8();
                // A null pointer would bind NULL, so an empty text is given as a literal.
                // SQLITE_TRANSIENT makes the engine copy the bytes, because utf8 is gone before
                // the statement is stepped.
                rc = sqlite3_bind_text(stmt_, index, utf8.isEmpty() ? "" : utf8.constData(),
                                       int(utf8.size()), SQLITE_TRANSIENT);
                break;
            }
            case QMetaType::QByteArray: {
                const QByteArray bytes = v.toByteArray();
                // A blob of length zero keeps an empty byte array distinct from NULL.
                rc = bytes.isEmpty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                                     : sqlite3_bind_blob(stmt_, index, bytes.constData(),
                                                         int(bytes.size()), SQLITE_TRANSIENT);
                break;
            }
            default:
                // A type without a case above, a QDate for example, is refused instead of being
                // converted to something the reader would not expect.
                throw ValueError(QStringLiteral("Значение типа %1 нельзя сохранить в базе данных.")
                                     .arg(QString::fromLatin1(v.typeName())));
            }
        }
        if (rc != SQLITE_OK) throw_engine(db_, rc);
    }

    // Goes by the type of the stored value, not the declared type of the column, so two rows may
    // give different types for the same column.
    QVariant column(int i) const {
        switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
            return QVariant(qint64(sqlite3_column_int64(stmt_, i)));
        case SQLITE_FLOAT:
            return QVariant(sqlite3_column_double(stmt_, i));
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
            return QVariant(QString::fromUtf8(text, sqlite3_column_bytes(stmt_, i)));
        }
        case SQLITE_BLOB: {
            const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
            return QVariant(QByteArray(data, sqlite3_column_bytes(stmt_, i)));
        }
        default:
            return QVariant();
        }
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Prepares exactly one statement; a second one in the same text is refused.
struct Prepared {
    // The UTF-8 text that stmt was prepared from; is_dml reads it again after binding.
    QByteArray sql;
    std::unique_ptr<Statement> stmt;
};

Prepared prepare_one(sqlite3* db, const QString& sql) {
    if (!db) throw_closed();
    // The text is kept in p, because tail points into these bytes after preparing.
    Prepared p{sql.toUtf8(), nullptr};
    const char* tail = nullptr;
    p.stmt = std::make_unique<Statement>(db, p.sql.constData(), int(p.sql.size()), &tail);
    const char* end = p.sql.constData() + p.sql.size();
    // Blanks and comments may follow the statement: "SELECT 1; -- done" passes, while "SELECT 1;
    // SELECT 2" is refused before anything runs, and so is a second semicolon.
    if (tail && skip_space(tail, end) != end) {
        throw ValueError(QStringLiteral("За один раз выполняется только одна инструкция SQL."));
    }
    return p;
}

// Has the signature of a rollback hook and serves the SQL function as well. The pointer must be
// that of an atomic quint64; nothing checks it.
void bump_version(void* counter) { ++*static_cast<std::atomic<quint64>*>(counter); }

void sql_patients_changed(sqlite3_context* ctx, int /*argc*/, sqlite3_value** /*argv*/) {
    // The user data is the counter that open_database gave when it registered the function.
    bump_version(sqlite3_user_data(ctx));
    sqlite3_result_null(ctx);
}

void sql_lower_u(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
    sqlite3_value* arg = argv[0];
    // Numbers, blobs and NULL come back unchanged.
    if (sqlite3_value_type(arg) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, arg);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arg));
    const QByteArrayView in(text, sqlite3_value_bytes(arg));
    // A search runs this on every card: names and phones are lowered on the
    // stack, without a QString each.
    char buf[512];
    // The result is given the input's length, so this path counts on lower_utf8_simple writing as
    // many bytes as it reads. A longer text, or one that it refuses, takes the path through the
    // heap.
    if (in.size() <= qsizetype(sizeof buf) && text::lower_utf8_simple(in, buf)) {
        sqlite3_result_text(ctx, buf, int(in.size()), SQLITE_TRANSIENT);
        return;
    }
    const QByteArray lowered = text::lower_utf8(in);
    sqlite3_result_text(ctx, lowered.isEmpty() ? "" : lowered.constData(), int(lowered.size()),
                        SQLITE_TRANSIENT);
}

}  // namespace

// One and a half times the file, held between 64 and 512 MiB: 102400 KiB gives 153600, 1024 KiB is
// raised to 65536, and 1000000 KiB is cut to 524288.
qint64 cache_kib(qint64 database_kib) {
    constexpr qint64 least = 64 * 1024, most = 512 * 1024;
    return std::clamp(database_kib + database_kib / 2, least, most);
}

namespace {

// The engine creates files with the umask's permissions: a new database file
// is made owner-only before the engine sees it (its -wal/-shm side files take
// the same permissions).
void make_private_file(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL makes the call fail for a file that exists, so an existing database is neither
    // emptied nor given other permissions. A new file is empty, which the engine takes for a new
    // database.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    } else if (errno != EEXIST) {
        throw OSError::from_errno(errno, path);
    }
}

}  // namespace

// --- names and errors ---------------------------------------------------------

bool has_sqlcipher() {
    // Found out once per process on a database in memory; later calls return the stored answer.
    static const bool available = [] {
        sqlite3* db = nullptr;
        bool ok = false;
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, "PRAGMA cipher_version", -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW) {
                const unsigned char* v = sqlite3_column_text(stmt, 0);
                ok = v && *v;
            }
            // The statement goes before the connection, because sqlite3_close refuses to close
            // while one is left.
            sqlite3_finalize(stmt);
        }
        // Also reached when opening failed, as the engine may hand out a handle even then.
        sqlite3_close(db);
        return ok;
    }();
    return available;
}

// The tables that insert, update, delete_ and get accept. A table name cannot be a bound parameter
// and becomes part of the SQL text, so it is checked against this set.
const QSet<QString>& TABLES() {
    static const QSet<QString> tables{
        QStringLiteral("settings"),    QStringLiteral("profile"),     QStringLiteral("patient"),
        QStringLiteral("diagnosis"),   QStringLiteral("medication"),  QStringLiteral("visit"),
        QStringLiteral("conversation"), QStringLiteral("message"),    QStringLiteral("file"),
        QStringLiteral("reminder"),    QStringLiteral("generated_doc"), QStringLiteral("anon_map"),
        QStringLiteral("consent_log"), QStringLiteral("task"),        QStringLiteral("dataset"),
        QStringLiteral("dataset_row")};
    return tables;
}

KeyMissingError::KeyMissingError(const QString& key_name)
    : DatabaseLockedError([&] {
          // The base class is built before key_name_, so the choice of the message reads the
          // constructor's argument.
          if (key_name == QLatin1String("db")) {
              return QStringLiteral(
                  "Не найден ключ шифрования базы данных (keys\\db.bin), а сама база есть. Новый "
                  "ключ не создан, чтобы не потерять данные: верните папку keys из резервной копии "
                  "файлов или восстановите данные из копии .kvbak.");
          }
          if (key_name == QLatin1String("field")) {
              return QStringLiteral(
                  "Не найден ключ шифрования документов (keys\\field.bin), а зашифрованные "
                  "документы есть. Новый ключ не создан, чтобы не потерять к ним доступ: верните "
                  "папку keys из резервной копии файлов или восстановите данные из копии .kvbak.");
          }
          return QStringLiteral("Не найден ключ шифрования данных программы.");
      }()),
      key_name_(key_name) {}

SqliteError::SqliteError(int code, const QString& message) : RuntimeError(message), code_(code) {}

QString ident(const QString& name, const QSet<QString>* allowed) {
    // Allows lower-case Latin letters, underscores and, after the first character, digits:
    // "visit_2" passes, while "2visit", "Visit", "a b" and an empty name throw. The name can
    // therefore be put into SQL without quotes.
    bool ok = !name.isEmpty();
    for (qsizetype i = 0; ok && i < name.size(); ++i) {
        const char16_t c = name.at(i).unicode();
        const bool letter = (c >= u'a' && c <= u'z') || c == u'_';
        ok = letter || (i > 0 && c >= u'0' && c <= u'9');
    }
    if (!ok || (allowed && !allowed->contains(name))) throw ValueError(BAD_NAME);
    return name;
}

qint64 to_row_id(const QVariant& row_id) {
    const QString bad = QStringLiteral("недопустимый номер записи");
    // Takes integers and decimal text; a bool, a real or an invalid variant is refused.
    switch (row_id.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return row_id.toLongLong();
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        if (row_id.toULongLong() > quint64(std::numeric_limits<qint64>::max())) throw ValueError(bad);
        return row_id.toLongLong();
    case QMetaType::QString: {
        const QString s = row_id.toString().trimmed();
        // A single sign is allowed in front: " +12 " is trimmed and gives 12, while "-" alone has
        // no digits and is refused.
        const qsizetype start = (s.startsWith(u'+') || s.startsWith(u'-')) ? 1 : 0;
        bool digits = s.size() > start;
        // isDigit also accepts digits of other scripts, hence the limit to ASCII.
        for (qsizetype i = start; digits && i < s.size(); ++i) digits = s.at(i).isDigit() && s.at(i).unicode() < 128;
        bool ok = false;
        const qint64 n = digits ? s.toLongLong(&ok) : 0;
        // ok stays false both for text that is not a number and for one out of range, such as
        // 9223372036854775808.
        if (!ok) throw ValueError(bad);
        return n;
    }
    default:
        throw ValueError(bad);
    }
}

// --- Row ----------------------------------------------------------------------

QVariant Row::value(const QString& name) const {
    // A Row without a result gives an invalid variant, as an unknown name does. A stored NULL
    // looks the same; contains tells the two apart.
    if (!result_) return {};
    const auto it = result_->column.constFind(name);
    return it == result_->column.constEnd() ? QVariant() : result_->value(index_, it.value());
}

bool Row::contains(const QString& name) const { return result_ && result_->column.contains(name); }

QStringList Row::keys() const { return result_ ? result_->keys : QStringList(); }

Record Row::record() const {
    if (!result_) return {};
    std::map<QString, QVariant> rec;
    // The keys are sorted and distinct, so each node belongs at the end and the hint is right.
    // Values are converted here, which makes a Record dearer than reading a few names through
    // value.
    for (const QString& k : result_->keys) rec.emplace_hint(rec.end(), k, result_->value(index_, result_->column.value(k)));
    return Record(std::move(rec));
}

// --- Connection ---------------------------------------------------------------

void Connection::begin_if_dml(const QByteArray& sql) {
    // Called after preparing and binding, so a syntax error or a wrong parameter leaves no
    // transaction open. Nothing here commits; that is left to the caller.
    if (is_dml(sql) && !in_transaction()) {
        const int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) throw_engine(db_, rc);
    }
}

void Connection::execute(const QString& sql, const Params& params) {
    Prepared p = prepare_one(db_, sql);
    // Text of blanks or comments only does nothing, and its parameters are not looked at.
    if (p.stmt->empty()) return;
    p.stmt->bind(params);
    begin_if_dml(p.sql);
    while (p.stmt->step()) {
    }
}

// Reads all rows before returning, so no statement stays open on the connection while the caller
// works with them.
Records Connection::query(const QString& sql, const Params& params) {
    Prepared p = prepare_one(db_, sql);
    Records rows;
    if (p.stmt->empty()) return rows;
    p.stmt->bind(params);
    begin_if_dml(p.sql);
    while (p.stmt->step()) rows.append(p.stmt->row());
    return rows;
}

// As query, but with a list per row; meant for results where position matters or names repeat.
QList<QVariantList> Connection::query_values(const QString& sql, const Params& params) {
    Prepared p = prepare_one(db_, sql);
    QList<QVariantList> rows;
    if (p.stmt->empty()) return rows;
    p.stmt->bind(params);
    begin_if_dml(p.sql);
    while (p.stmt->step()) rows.append(p.stmt->values());
    return rows;
}

Rows Connection::rows(const QString& sql, const Params& params, const QStringList& order_by) {
    Prepared p = prepare_one(db_, sql);
    Rows out;
    if (p.stmt->empty()) return out;
    auto result = std::make_shared<Row::Result>();
    result->name_columns(p.stmt->get());
    std::vector<int> by;
    for (const QString& name : order_by) {
        // Sort columns are looked up before the statement runs, so an unknown name throws with
        // nothing executed.
        const int col = result->column.value(name, -1);
        if (col < 0) throw ValueError(BAD_NAME);
        by.push_back(col);
    }
    p.stmt->bind(params);
    begin_if_dml(p.sql);
    qsizetype n = 0;
    for (; p.stmt->step(); ++n) result->append(p.stmt->get());
    // Only row numbers are sorted; the cells stay where they are. Three rows with the values 5, 1,
    // 3 give the order 1, 2, 0.
    std::vector<qsizetype> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), qsizetype(0));
    if (!by.empty()) {
        // Earlier names weigh more and each sorts upwards. Rows equal in all of them keep the
        // order the engine gave.
        std::stable_sort(order.begin(), order.end(), [&](qsizetype x, qsizetype y) {
            for (const int col : by) {
                const int c = compare_cells(result->cell(x, col), result->cell(y, col));
                if (c != 0) return c < 0;
            }
            return false;
        });
    }
    // From here on the result is read-only. Each Row holds a share in it, so keeping a single Row
    // keeps the cells and blocks of the whole result.
    const std::shared_ptr<const Row::Result> shared = std::move(result);
    out.reserve(n);
    for (const qsizetype i : order) out.append(Row(shared, i));
    return out;
}

std::optional<Record> Connection::one(const QString& sql, const Params& params) {
    Prepared p = prepare_one(db_, sql);
    if (p.stmt->empty()) return std::nullopt;
    p.stmt->bind(params);
    begin_if_dml(p.sql);
    // Takes one step at most; further rows are dropped when the statement is finalized.
    if (!p.stmt->step()) return std::nullopt;
    return p.stmt->row();
}

void Connection::executescript(const QString& sql) {
    if (!db_) throw_closed();
    // Commits whatever is open, because a script may carry its own BEGIN, which fails inside a
    // transaction. Inside a tx block this would commit the block's work early.
    commit();
    const QByteArray text = sql.toUtf8();
    const char* pos = text.constData();
    const char* end = pos + text.size();
    while (pos < end) {
        const char* tail = nullptr;
        // Each statement is prepared only after the ones before it have run, so it may use tables
        // they created. A failure stops the script there, and what already ran stays unless the
        // script's own transaction is rolled back.
        Statement stmt(db_, pos, int(end - pos), &tail);
        pos = tail ? tail : end;
        if (stmt.empty()) continue;
        while (stmt.step()) {
        }
    }
}

qint64 Connection::last_insert_rowid() const {
    if (!db_) throw_closed();
    // The engine keeps one value per connection, so it must be read before another insert;
    // Database::insert does so under its lock.
    return sqlite3_last_insert_rowid(db_);
}

int Connection::changes() const {
    if (!db_) throw_closed();
    // Counts the rows of the latest INSERT, UPDATE or DELETE; set_setting uses it to see whether
    // the key existed.
    return sqlite3_changes(db_);
}

bool Connection::in_transaction() const {
    if (!db_) throw_closed();
    // The engine is asked each time instead of keeping a flag, because it may end a transaction by
    // itself after some errors.
    return sqlite3_get_autocommit(db_) == 0;
}

void Connection::commit() {
    // Nothing to do without an open transaction, where the engine would report COMMIT as an error.
    if (!in_transaction()) return;
    const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_engine(db_, rc);
}

void Connection::rollback() {
    if (!in_transaction()) return;
    const int rc = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_engine(db_, rc);
}

// --- migrations ---------------------------------------------------------------

void migrate(Connection& conn, const QStringList& migrations) {
    const auto row = conn.one(QStringLiteral("PRAGMA user_version"));
    // user_version is the number of migrations already applied. At 2 with five scripts, those at
    // index 2, 3 and 4 run and set it to 3, 4 and 5; a file with a higher number than the list is
    // left alone.
    const qint64 current = row ? row->first().toLongLong() : 0;
    for (qint64 i = current; i < migrations.size(); ++i) {
        const QString script = QStringLiteral("BEGIN;\n") + migrations.at(i) +
                               QStringLiteral("\nPRAGMA user_version = ") + QString::number(i + 1) +
                               QStringLiteral(";\nCOMMIT;");
        try {
            conn.executescript(script);
        } catch (...) {
            // The failure may already have ended the transaction. ROLLBACK then throws too, and
            // that is dropped so the caller sees the first error.
            try {
                conn.execute(QStringLiteral("ROLLBACK"));
            } catch (const Error&) {
            }
            throw;
        }
    }
    conn.commit();
}

void migrate(Connection& conn) { migrate(conn, MIGRATIONS()); }

// --- Database -----------------------------------------------------------------

Database::Database(sqlite3* handle, QString path)
    : handle_(handle), conn_(handle), path_(std::move(path)) {}

Database::~Database() { close(); }

Connection& Database::open_conn() {
    // Looks at handle_ without locking, so callers that run SQL take lock_ first.
    if (!handle_) throw_closed();
    return conn_;
}

// Takes no lock. After close this connection has no handle, and its calls throw the error for a
// closed database.
Connection& Database::conn() { return conn_; }

std::shared_ptr<const void> Database::card_cache() const {
    // The cache has its own mutex, so reading it does not wait for a query that holds lock_. The
    // caller gets a share and keeps the value even if it is replaced meanwhile.
    std::lock_guard guard(card_cache_mu_);
    return card_cache_;
}

void Database::set_card_cache(std::shared_ptr<const void> value) {
    std::lock_guard guard(card_cache_mu_);
    card_cache_ = std::move(value);
}

bool Database::closed() const { return handle_ == nullptr; }

void Database::close() {
    // Waits for a running call to finish. A second close finds no handle and does nothing, which
    // lets the destructor call it again.
    std::lock_guard guard(lock_);
    if (!handle_) return;
    // sqlite3_close_v2 also accepts a connection with statements left and frees it when the last
    // of them is finalized.
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
    conn_ = Connection(nullptr);
}

template <class F>
void Database::committing(F&& body) {
    // The caller holds lock_. A depth above zero therefore means that this thread is inside tx,
    // which needs a lock the same thread can take again.
    Connection& c = open_conn();
    if (tx_depth_ > 0) {
        body(c);
        return;
    }
    // Tells a transaction opened by body from one already open through conn(). After a failure
    // only the former is rolled back, so earlier work survives; success commits either.
    const bool was_open = c.in_transaction();
    try {
        body(c);
        c.commit();
    } catch (...) {
        // The failed statement is undone by the engine; the empty transaction
        // it opened would otherwise keep the write lock until the next commit.
        if (!was_open && handle_) {
            try {
                c.rollback();
            } catch (const Error&) {
            }
        }
        throw;
    }
}

void Database::tx(const std::function<void(Connection&)>& block) {
    std::lock_guard guard(lock_);
    Connection& c = open_conn();
    // Counts the depth down even when the block throws; otherwise later single writes would never
    // commit.
    struct Depth {
        int& d;
        explicit Depth(int& v) : d(v) { ++d; }
        ~Depth() { --d; }
    };
    // The outer block sends no BEGIN itself: its first data change opens the transaction, and a
    // block that only reads has nothing to commit. The handle is checked after a failure because
    // the block may have closed the database.
    if (tx_depth_ == 0) {
        try {
            Depth depth(tx_depth_);
            block(c);
            c.commit();
        } catch (...) {
            if (handle_) {
                try {
                    c.rollback();
                } catch (const Error&) {
                }
            }
            throw;
        }
        return;
    }
    // An inner block: a savepoint inside the outer transaction, so its end
    // commits nothing of the outer block and its failure undoes only itself.
    if (!c.in_transaction()) c.execute(QStringLiteral("BEGIN"));
    // The depth makes nested names differ: the first inner block is kalivra_tx_1, one inside it
    // kalivra_tx_2. Blocks that follow one another reuse a name, since each is released at its
    // end.
    const QString name = QStringLiteral("kalivra_tx_%1").arg(tx_depth_);
    c.execute(QStringLiteral("SAVEPOINT ") + name);
    try {
        Depth depth(tx_depth_);
        block(c);
    } catch (...) {
        // If the engine has undone the whole transaction, the savepoint went with it and there is
        // nothing to go back to.
        if (handle_ && c.in_transaction()) {
            try {
                // ROLLBACK TO undoes the changes but leaves the savepoint in place, so RELEASE has
                // to remove it.
                c.execute(QStringLiteral("ROLLBACK TO ") + name);
                c.execute(QStringLiteral("RELEASE ") + name);
            } catch (const Error&) {
            }
        }
        throw;
    }
    // Hands the changes to the outer transaction. This is why BEGIN comes before the first
    // savepoint: releasing a savepoint opened without a transaction would commit.
    if (handle_ && c.in_transaction()) c.execute(QStringLiteral("RELEASE ") + name);
}

void Database::execute(const QString& sql, const Params& params) {
    std::lock_guard guard(lock_);
    committing([&](Connection& c) { c.execute(sql, params); });
}

// Nothing is committed here or in the other reading calls below, so data changes belong in execute
// or the calls built on it.
Records Database::query(const QString& sql, const Params& params) {
    std::lock_guard guard(lock_);
    return open_conn().query(sql, params);
}

QList<QVariantList> Database::query_values(const QString& sql, const Params& params) {
    std::lock_guard guard(lock_);
    return open_conn().query_values(sql, params);
}

Rows Database::rows(const QString& sql, const Params& params, const QStringList& order_by) {
    std::lock_guard guard(lock_);
    return open_conn().rows(sql, params, order_by);
}

std::optional<Record> Database::one(const QString& sql, const Params& params) {
    std::lock_guard guard(lock_);
    return open_conn().one(sql, params);
}

qint64 Database::insert(const QString& table, const Record& values) {
    // Names are checked before the lock is taken, so a bad one touches nothing in the database.
    ident(table, &TABLES());
    QStringList cols;
    QStringList marks;
    Params params;
    // Names go into the SQL text and values are bound. A record with name and phone for patient
    // gives INSERT INTO patient ( name, phone ) VALUES ( ?, ? ), and both lists follow the
    // record's order.
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        cols.append(ident(it.key()));
        marks.append(QStringLiteral("?"));
        params.append(it.value());
    }
    const QString sql = QStringLiteral("INSERT INTO ") + table + QStringLiteral(" ( ") +
                        cols.join(QStringLiteral(", ")) + QStringLiteral(" ) VALUES ( ") +
                        marks.join(QStringLiteral(", ")) + QStringLiteral(" )");
    std::lock_guard guard(lock_);
    qint64 id = 0;
    committing([&](Connection& c) {
        c.execute(sql, params);
        // Read under the same lock as the insert, so an insert from another thread cannot change
        // the number in between.
        id = c.last_insert_rowid();
    });
    return id;
}

void Database::update(const QString& table, qint64 row_id, const Record& values) {
    // No columns means no statement; SET with an empty list would be a syntax error.
    if (values.isEmpty()) return;
    ident(table, &TABLES());
    QStringList sets;
    Params params;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        sets.append(ident(it.key()) + QStringLiteral(" = ?"));
        params.append(it.value());
    }
    // Comes last, since the placeholder for id stands behind those of SET. A row_id that does not
    // exist changes nothing and raises no error.
    params.append(row_id);
    execute(QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ") +
                sets.join(QStringLiteral(", ")) + QStringLiteral(" WHERE id = ?"),
            params);
}

void Database::delete_(const QString& table, qint64 row_id) {
    ident(table, &TABLES());
    execute(QStringLiteral("DELETE FROM ") + table + QStringLiteral(" WHERE id = ?"), {row_id});
}

std::optional<Record> Database::get(const QString& table, qint64 row_id) {
    ident(table, &TABLES());
    return one(QStringLiteral("SELECT * FROM ") + table + QStringLiteral(" WHERE id = ?"), {row_id});
}

json::Json Database::get_setting(const QString& key, const json::Json& default_) {
    const auto row = one(QStringLiteral("SELECT value FROM settings WHERE key = ?"), {key});
    // The default is returned in three cases: no such key, a NULL value, or text that does not
    // parse as JSON. Damaged settings thus do not throw here.
    if (!row) return default_;
    const QVariant value = row->value(QStringLiteral("value"));
    std::optional<json::Json> parsed;
    if (value.typeId() == QMetaType::QByteArray) {
        parsed = json::try_parse(value.toByteArray());
    } else if (!value.isNull()) {
        parsed = json::try_parse(value.toString());
    }
    return parsed ? *parsed : default_;
}

void Database::set_setting(const QString& key, const json::Json& value) {
    const QString text = json::dumps(value, json::DumpOptions{.ensure_ascii = false});
    std::lock_guard guard(lock_);
    committing([&](Connection& c) {
        // Updates first and inserts only when no row matched. The count includes rows whose value
        // was already the same, so saving an unchanged setting does not try a second insert. Both
        // statements share one commit.
        c.execute(QStringLiteral("UPDATE settings SET value = ? WHERE key = ?"), {text, key});
        if (c.changes() == 0) {
            c.execute(QStringLiteral("INSERT INTO settings (key, value) VALUES (?, ?)"), {key, text});
        }
    });
}

// --- open ---------------------------------------------------------------------

DatabasePtr open_database(const QString& path, const QByteArray& key) {
    platform::make_private_dirs(QFileInfo(path).absolutePath());
    if (!has_sqlcipher()) {
        throw RuntimeError(QStringLiteral("SQLCipher недоступен: установите libsqlcipher0"));
    }
    if (key.size() != 32) {
        throw ValueError(QStringLiteral("Ключ базы данных должен состоять из 32 байт."));
    }
    // Comes after the checks, so a wrong key length leaves no empty file behind.
    make_private_file(path);

    sqlite3* handle = nullptr;
    const QByteArray native = QFile::encodeName(path);
    // Every use of the connection holds the database's own lock, so the
    // engine's lock per call (a pair of them per column read) is left out.
    int rc = sqlite3_open_v2(native.constData(), &handle,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Whatever fails below releases the half-opened connection.
    struct Guard {
        sqlite3* h;
        ~Guard() {
            if (h) sqlite3_close_v2(h);
        }
    } guard{handle};
    // The engine may return a handle even on failure; it supplies the error text, and guard closes
    // it.
    if (rc != SQLITE_OK) throw_engine(handle, rc);
    // A lock held by another connection is waited for, up to five seconds, before a call fails as
    // busy.
    sqlite3_busy_timeout(handle, 5000);

    // Must be the first statement on the connection. The 32 bytes become 64 hex digits in the
    // x'...' form, which SQLCipher uses as the key itself instead of deriving one from a
    // passphrase.
    QByteArray pragma = "PRAGMA key = \"x'" + key.toHex() + "'\"";
    rc = sqlite3_exec(handle, pragma.constData(), nullptr, nullptr, nullptr);
    // The key text is overwritten before rc is looked at, so a failure does not skip it.
    std::fill(pragma.begin(), pragma.end(), '\0');
    if (rc != SQLITE_OK) throw_engine(handle, rc);
    // Has to stand between the key and the first read, as it decides how the pages are decrypted.
    rc = sqlite3_exec(handle, "PRAGMA cipher_page_size = 4096", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_engine(handle, rc);

    Connection conn(handle);
    try {
        // Setting a key does not test it. This first read does, and a wrong key or a damaged file
        // shows here as an error.
        conn.one(QStringLiteral("SELECT count(*) FROM sqlite_master"));
    } catch (const Error& e) {
        // The engine's failure stays attached (std::rethrow_if_nested).
        std::throw_with_nested(DatabaseLockedError(e.message()));
    }

    // Runs before the steps below, so the patient table exists when its triggers are made.
    // Migration scripts cannot use lower_u, which is registered later.
    migrate(conn);

    // From here the Database closes the handle; guard must let go, or it would be closed twice.
    guard.h = nullptr;
    DatabasePtr db(new Database(handle, path));
    try {
        // Declared deterministic, since equal input gives equal output; the engine may then
        // compute a constant argument once.
        rc = sqlite3_create_function_v2(handle, "lower_u", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                        nullptr, &sql_lower_u, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) throw_engine(handle, rc);
        // Every change of the card file on this connection counts; a rollback
        // too, since it may take back a change whose data was read meanwhile.
        rc = sqlite3_create_function_v2(handle, "kalivra_patients_changed", 0, SQLITE_UTF8, &db->patients_version_,
                                        &sql_patients_changed, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) throw_engine(handle, rc);
        // The hook and the function keep the address of a counter inside the Database, which stays
        // valid because the object lives on the heap and closes the connection in its destructor.
        // The triggers below are temporary: they belong to this connection and are not written to
        // the file.
        sqlite3_rollback_hook(handle, &bump_version, &db->patients_version_);
        // A file of a later version may lack the table; it then has no card file to follow.
        if (conn.one(QStringLiteral("SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'patient'")))
            for (const char* event : {"INSERT", "UPDATE", "DELETE"})
                conn.execute(QStringLiteral("CREATE TEMP TRIGGER patient_changed_%1 AFTER %2 ON main.patient "
                                            "BEGIN SELECT kalivra_patients_changed(); END")
                                 .arg(QString::fromLatin1(event).toLower(), QString::fromLatin1(event)));
        // Has no effect inside a transaction; none is open here, because migrate ends with a
        // commit.
        conn.execute(QStringLiteral("PRAGMA foreign_keys = ON"));
        conn.execute(QStringLiteral("PRAGMA journal_mode = WAL"));
        // Decrypted pages for the whole file and half as much again for its
        // growth while it is open: a search over a large card file then scans
        // memory instead of reading and decrypting every page again. Pages
        // are only held once read, so a small file costs no more.
        const auto pages = conn.one(QStringLiteral("PRAGMA page_count"));
        const auto page_size = conn.one(QStringLiteral("PRAGMA page_size"));
        // 25600 pages of 4096 bytes are 102400 KiB, which gives a cache of 153600 KiB. Without an
        // answer the size counts as 0 and the least cache is used.
        const qint64 kib = cache_kib(pages && page_size
                                         ? pages->first().toLongLong() * page_size->first().toLongLong() / 1024
                                         : 0);
        // The minus sign makes the engine read the number as KiB and not as a count of pages.
        conn.execute(QStringLiteral("PRAGMA cache_size = -") + QString::number(kib));
    } catch (...) {
        db->close();
        throw;
    }
    return db;
}

}  // namespace kalivra::storage
