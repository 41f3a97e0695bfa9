#include "kalivra/backup.h"

#include "kalivra/logs.h"
#include "kalivra/platform/file_lock.h"
#include "kalivra/platform/file_ops.h"
#include "kalivra/platform/files_io.h"
#include "kalivra/platform/private_files.h"
#include "kalivra/rx.h"
#include "kalivra/text.h"
#include "kalivra/version.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cxxabi.h>
#include <exception>
#include <mutex>
#include <typeinfo>

namespace kalivra::backup {

namespace {

const QString NO_DB = QStringLiteral("В копии нет базы данных.");
const QString TEMP_GONE = QStringLiteral(
    "Временные файлы восстановления пропали до замены данных. Текущие данные не тронуты. Повторите восстановление.");
const QByteArray SQLITE_SIGNATURE = QByteArrayLiteral("SQLite format 3");
// The whole 16-byte header string, its closing zero included.
const QByteArray SQLITE_HEADER = SQLITE_SIGNATURE + '\0';

// --- small file helpers (errno kept in OSError) ----------------------------------

QByteArray native(const QString& path) { return QFile::encodeName(path); }

class Fd {
public:
    Fd(const QString& path, int flags, mode_t mode = 0600) : path_(path) {
        fd_ = ::open(native(path).constData(), flags | O_CLOEXEC, mode);
        if (fd_ < 0) throw OSError::from_errno(errno, path);
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    qint64 read(char* buf, qint64 n) {
        for (;;) {
            const ssize_t r = ::read(fd_, buf, size_t(n));
            if (r >= 0) return r;
            if (errno != EINTR) throw OSError::from_errno(errno, path_);
        }
    }
    void write(const char* data, qint64 n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, data, size_t(n));
            if (w < 0) {
                if (errno == EINTR) continue;
                throw OSError::from_errno(errno, path_);
            }
            data += w;
            n -= w;
        }
    }
    void sync() { check_errno(::fsync(fd_), path_); }
    void close() {
        const int fd = fd_;
        fd_ = -1;
        check_errno(::close(fd), path_);
    }

private:
    QString path_;
    int fd_ = -1;
};

// The whole file into `data`, whose capacity is reused from one document to
// the next: no fresh, zero-filled pages per document.
void read_file(const QString& path, QByteArray& data) {
    Fd f(path, O_RDONLY);
    struct stat st{};
    check_errno(::fstat(f.get(), &st), path);
    // One byte more than the size notices a file that grew meanwhile.
    data.resize(qsizetype(st.st_size) + 1);
    qsizetype len = 0;
    for (;;) {
        if (len == data.size()) data.resize(2 * data.size());
        const qint64 n = f.read(data.data() + len, data.size() - len);
        if (n == 0) break;
        len += qsizetype(n);
    }
    data.resize(len);
}

QByteArray random_bytes(int n) {
    QByteArray b(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), n) != 1)
        throw RuntimeError(QStringLiteral("нет доступа к источнику случайных чисел"));
    return b;
}

qint64 now_seconds() { return QDateTime::currentSecsSinceEpoch(); }

// The short class name of the exception being handled.
QString current_type_name() {
    try {
        throw;
    } catch (const Error& e) {
        return QString::fromLatin1(e.type_name());
    } catch (const std::exception& e) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
        QString name = QString::fromLatin1(status == 0 && demangled ? demangled : typeid(e).name());
        std::free(demangled);
        const qsizetype colon = name.lastIndexOf(QStringLiteral("::"));
        return colon >= 0 ? name.mid(colon + 2) : name;
    } catch (...) {
        return QStringLiteral("Exception");
    }
}

QString quote_ident(const QString& name) {
    QString q = name;
    q.replace(u'"', QStringLiteral("\"\""));
    return u'"' + q + u'"';
}

// Ascending code-point order of the lower-case names; ties by the name itself.
bool name_order(const QFileInfo& a, const QFileInfo& b) {
    const QList<uint> la = a.fileName().toLower().toUcs4();
    const QList<uint> lb = b.fileName().toLower().toUcs4();
    if (la != lb) return std::lexicographical_compare(la.begin(), la.end(), lb.begin(), lb.end());
    const QList<uint> ra = a.fileName().toUcs4();
    const QList<uint> rb = b.fileName().toUcs4();
    return std::lexicographical_compare(ra.begin(), ra.end(), rb.begin(), rb.end());
}

// --- plain copy of the database ----------------------------------------------------

void unlink_plain(const QString& path) {
    ::unlink(native(path + QStringLiteral("-journal")).constData());
    ::unlink(native(path).constData());
}

// The plain copies that exist now, made by this process.
struct PlainCopies {
    std::mutex mu;
    QSet<QString> paths;
};
PlainCopies& plain_copies() {
    static PlainCopies copies;
    return copies;
}

// Writes an unencrypted copy of `db` into `tmp_dir`, hands its path to `use`,
// and deletes it afterwards in every case.
void _plain_dump(storage::Database& db, const QString& tmp_dir, const std::function<void(const QString&)>& use) {
    platform::make_private_dirs(tmp_dir);
    const QString copy = tmp_dir + QStringLiteral("/plain-") + QString::fromLatin1(random_bytes(6).toHex()) +
                         QStringLiteral(".db");
    struct Cleanup {
        QString path;
        ~Cleanup() {
            PlainCopies& copies = plain_copies();
            std::lock_guard guard(copies.mu);
            unlink_plain(path);
            copies.paths.remove(path);
        }
    };
    {
        PlainCopies& copies = plain_copies();
        std::lock_guard guard(copies.mu);
        copies.paths.insert(copy);
    }
    Cleanup cleanup{copy};
    // The engine would create it with the umask's mode; its journal follows
    // the file's own mode.
    Fd(copy, O_WRONLY | O_CREAT | O_EXCL, 0600).close();
    {
        std::lock_guard guard(db.lock());
        storage::Connection& c = db.conn();
        c.execute(QStringLiteral("ATTACH DATABASE ? AS plain KEY ''"), {copy});
        try {
            c.execute(QStringLiteral("SELECT sqlcipher_export('plain')"));
            // The export leaves the schema version behind.
            const auto version = c.one(QStringLiteral("PRAGMA main.user_version"));
            const qint64 v = version ? version->first().toLongLong() : 0;
            c.execute(QStringLiteral("PRAGMA plain.user_version = ") + QString::number(v));
        } catch (...) {
            try {
                c.execute(QStringLiteral("DETACH DATABASE plain"));
            } catch (const Error&) {
            }
            throw;
        }
        c.execute(QStringLiteral("DETACH DATABASE plain"));
    }
    use(copy);
}

}  // namespace

void remove_plain_copies() noexcept {
    PlainCopies& copies = plain_copies();
    std::lock_guard guard(copies.mu);
    for (const QString& path : std::as_const(copies.paths)) unlink_plain(path);
    copies.paths.clear();
}

// --- creation -------------------------------------------------------------------

QString create(storage::Database& db, const config::AppPaths& paths, const QString& password, const QString& out,
               const CreateOptions& options) {
    if (text::cp_len(password) < 6) throw BackupError(QStringLiteral("Пароль копии — не короче 6 символов."));
    const JobContext& job = options.job ? *options.job : no_job();
    const QByteArray salt = random_bytes(int(SALT_SIZE));
    const QByteArray prefix = random_bytes(int(PREFIX_SIZE));
    const QByteArray key = _kdf(password, salt);

    const QString out_path = QFileInfo(out).absoluteFilePath();
    const QString parent = QFileInfo(out_path).absolutePath();
    if (!QDir().mkpath(parent)) throw OSError::from_errno(errno ? errno : EIO, parent);
    const QString tmp = out_path + QStringLiteral(".tmp");

    try {
        const int fd = ::open(native(tmp).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) throw OSError::from_errno(errno, tmp);
        QFile file;
        if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            throw OSError(EIO, file.errorString(), tmp);
        }
        const QByteArray head = MAGIC2 + salt + prefix;
        if (file.write(head) != head.size()) throw OSError(EIO, file.errorString(), tmp);

        detail::EncWriter enc(file, key, prefix, [&job, &tmp] {
            platform::fileops::note_write(tmp);
            job.check_stop();
        });
        TarWriter tar([&enc](const char* data, qint64 n) { enc.write(data, n); });

        json::Json meta = json::Json::object();
        meta["version"] = VERSION;
        meta["created"] = double(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()) /
                          1e6;
        meta["schema"] = "plain-sqlite";
        tar.add(QStringLiteral("meta.json"), json::dumps_utf8(meta), now_seconds());

        job.check_stop();
        _plain_dump(db, paths.tmp_dir(), [&](const QString& copy) {
            Fd in(copy, O_RDONLY);
            struct stat st{};
            check_errno(::fstat(in.get(), &st), copy);
            tar.add_stream(QStringLiteral("data.db"), qint64(st.st_size), now_seconds(),
                           [&in](char* buf, qint64 n) { return in.read(buf, n); });
        });

        const QString files_dir = paths.files_dir();
        if (options.include_files && QFileInfo(files_dir).isDir()) {
            QFileInfoList entries = QDir(files_dir).entryInfoList(
                QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
            std::sort(entries.begin(), entries.end(), name_order);
            const logs::Logger log = logs::get_logger(QStringLiteral("backup"));
            QByteArray data;  // one document at a time, in one buffer
            for (const QFileInfo& entry : entries) {
                if (!entry.isFile()) continue;
                read_file(entry.filePath(), data);
                const char* content = data.constData();
                qint64 size = data.size();
                if (options.cipher) {
                    try {
                        options.cipher->decrypt_in_place(data, entry.fileName().toUtf8());
                    } catch (const std::exception&) {
                        log.warning(QStringLiteral("backup: файл не расшифрован, пропущен"));
                        if (options.skipped) options.skipped->append(entry.fileName());
                        continue;
                    }
                    content = data.constData() + storage::FieldCipher::NONCE_SIZE;
                    size = data.size() - storage::FieldCipher::OVERHEAD;
                }
                tar.add(QStringLiteral("files/") + entry.fileName(), content, size, now_seconds());
            }
        }

        tar.close();
        enc.finish();
        check_errno(::fsync(file.handle()), tmp);
        file.close();
        job.check_stop();
        platform::fileops::rename(tmp, out_path);
        platform::sync_dir(parent);
    } catch (...) {
        ::unlink(native(tmp).constData());
        throw;
    }
    return out_path;
}

// --- verification and reading ------------------------------------------------------

json::Json verify(const QString& path, const QString& password) {
    json::Json meta = json::Json::object();
    bool has_db = false;
    _open_tar(path, password, [&](TarReader& tar) {
        _members(tar, [&](const TarMember& m, MemberData& data) {
            if (m.name == QLatin1String("meta.json")) {
                meta = json::parse(data.read());
            } else if (m.name == QLatin1String("data.db")) {
                has_db = data.read(SQLITE_SIGNATURE.size()) == SQLITE_SIGNATURE;
            }
        });
    });
    if (!has_db) throw BackupError(NO_DB);
    return meta;
}

Contents read(const QString& path, const QString& password) {
    Contents c;
    _open_tar(path, password, [&](TarReader& tar) {
        _members(tar, [&](const TarMember& m, MemberData& data) {
            QByteArray content = data.read();
            if (m.name == QLatin1String("meta.json")) {
                c.meta = json::parse(content);
            } else if (m.name == QLatin1String("data.db")) {
                c.db = std::move(content);
            } else if (m.name.startsWith(QLatin1String("files/"))) {
                const QString name = m.name.mid(6);
                auto it = std::find_if(c.files.begin(), c.files.end(), [&](const auto& p) { return p.first == name; });
                if (it != c.files.end()) {
                    it->second = std::move(content);
                } else {
                    c.files.append({name, std::move(content)});
                }
            }
        });
    });
    if (!c.db.startsWith(SQLITE_SIGNATURE)) throw BackupError(NO_DB);
    return c;
}

// --- restore --------------------------------------------------------------------

QList<QPair<QString, QString>> _unpack(const QString& src, const QString& password, const QString& plain,
                                       const QString& staging, const storage::FieldCipher* cipher) {
    QList<QPair<QString, QString>> staged;
    // The database member is judged by the bytes written, never by the file
    // afterwards, which is no longer this call's alone; a later member of the
    // same name replaces an earlier one.
    QByteArray db_head;
    bool has_db = false;
    _open_tar(src, password, [&](TarReader& tar) {
        _members(tar, [&](const TarMember& m, MemberData& data) {
            if (m.name == QLatin1String("data.db")) {
                Fd f(plain, O_WRONLY | O_CREAT | O_TRUNC, 0600);
                check_errno(::fchmod(f.get(), 0600), plain);
                db_head.clear();
                for (QByteArray piece; !(piece = data.read(CHUNK)).isEmpty();) {
                    if (db_head.size() < SQLITE_HEADER.size())
                        db_head += piece.left(SQLITE_HEADER.size() - db_head.size());
                    f.write(piece.constData(), piece.size());
                }
                f.close();
                has_db = db_head == SQLITE_HEADER;
                return;
            }
            if (!m.name.startsWith(QLatin1String("files/"))) return;
            // The last path component, "\" counting as a separator.
            QString rest = m.name.mid(6);
            rest.replace(u'\\', u'/');
            QString name;
            for (const QString& part : rest.split(u'/', Qt::SkipEmptyParts)) {
                if (part != QLatin1String(".")) name = part;
            }
            if (name.isEmpty() || name == QLatin1String("..")) return;
            platform::fileops::make_dirs(staging);
            const QByteArray content = data.read();
            const QString path = staging + u'/' + name;
            platform::fileops::write_file(path, cipher ? cipher->encrypt(content, name.toUtf8()) : content);
            // Two members of one name are staged once: the later content wins,
            // and the document it replaces is set aside only once.
            const bool known = std::any_of(staged.cbegin(), staged.cend(), [&](const auto& p) { return p.first == name; });
            if (!known) staged.append({name, path});
        });
    });
    if (!has_db) throw BackupError(NO_DB);
    return staged;
}

namespace {

// Imports the plain copy into the new database by the columns both have, in
// one transaction, then checkpoints so that nothing committed stays in the WAL.
void import_plain(storage::Database& db, const QString& plain) {
    std::lock_guard guard(db.lock());
    storage::Connection& c = db.conn();
    try {
        c.execute(QStringLiteral("ATTACH DATABASE ? AS src KEY ''"), {plain});
    } catch (const Error&) {
        c.execute(QStringLiteral("ATTACH DATABASE ? AS src"), {plain});
    }
    bool attached = true;
    try {
        // Where the plain copy is gone the engine has just made an empty
        // file in its place: nothing to import, never an empty database.
        const auto any = c.one(QStringLiteral("SELECT count(*) FROM src.sqlite_master WHERE type='table'"));
        if (!any || any->first().toLongLong() == 0)
            throw RuntimeError(QStringLiteral("в копии базы данных нет таблиц"));
        const storage::Records tables = c.query(QStringLiteral(
            "SELECT name FROM src.sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"));
        c.execute(QStringLiteral("PRAGMA foreign_keys = OFF"));
        for (const storage::Record& row : tables) {
            const QString t = row.value(QStringLiteral("name")).toString();
            // Only a table that the new database itself has enters SQL text.
            if (!c.one(QStringLiteral("SELECT 1 FROM main.sqlite_master WHERE type='table' AND name = ?"), {t}))
                continue;
            const QString qt = quote_ident(t);
            QSet<QString> src_cols;
            for (const storage::Record& col : c.query(QStringLiteral("PRAGMA src.table_info(") + qt + u')'))
                src_cols.insert(col.value(QStringLiteral("name")).toString());
            QStringList common;
            for (const storage::Record& col : c.query(QStringLiteral("PRAGMA main.table_info(") + qt + u')')) {
                const QString name = col.value(QStringLiteral("name")).toString();
                if (src_cols.contains(name)) common.append(quote_ident(name));
            }
            if (common.isEmpty()) continue;
            const QString list = common.join(QStringLiteral(", "));
            c.execute(QStringLiteral("DELETE FROM main.") + qt);
            c.execute(QStringLiteral("INSERT INTO main.") + qt + QStringLiteral(" (") + list +
                      QStringLiteral(") SELECT ") + list + QStringLiteral(" FROM src.") + qt);
        }
        c.commit();
        c.execute(QStringLiteral("DETACH DATABASE src"));
        attached = false;
        c.execute(QStringLiteral("PRAGMA foreign_keys = ON"));
        const auto ck = c.one(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        if (!ck || ck->value(QStringLiteral("busy")).toLongLong() != 0 ||
            ck->value(QStringLiteral("log")).toLongLong() != ck->value(QStringLiteral("checkpointed")).toLongLong())
            throw RuntimeError(QStringLiteral("журнал новой базы не перенесён в файл"));
    } catch (...) {
        try {
            c.rollback();
        } catch (const Error&) {
        }
        if (attached) {
            try {
                c.execute(QStringLiteral("DETACH DATABASE src"));
            } catch (const Error&) {
            }
        }
        throw;
    }
}

}  // namespace

namespace {

const QString SIDE_FILES[] = {QStringLiteral("-wal"), QStringLiteral("-shm")};

// The files of one restore, all named by its stamp. Everything in tmp/
// except the copy aside, which lands beside the database.
struct RestoreFiles {
    RestoreFiles(const config::AppPaths& paths, const QString& stamp_)
        : stamp(stamp_),
          tmp(paths.tmp_dir()),
          base(tmp + QStringLiteral("/restore-") + stamp_),
          db(paths.db_file()),
          root(QFileInfo(db).absolutePath()),
          files_dir(paths.files_dir()) {}

    QString plain() const { return base + QStringLiteral(".db"); }
    QString fresh() const { return base + QStringLiteral("-new.db"); }
    QString staging() const { return base + QStringLiteral("-files"); }
    // Documents that the archive's replace wait here until the restore has
    // succeeded or has put them back.
    QString replaced() const { return base + QStringLiteral("-replaced"); }
    QString marker() const { return base + QStringLiteral(".marker"); }
    QString marker_tmp() const { return base + QStringLiteral(".marker.tmp"); }
    QString aside_name() const { return QFileInfo(db).completeBaseName() + QStringLiteral(".db.bak-") + stamp; }
    QString aside_tmp(const QString& side) const { return base + QStringLiteral("-aside") + side + QStringLiteral(".tmp"); }
    // A put-back is copied beside its target first, then renamed onto it.
    QString put_back_tmp(const QString& target) const {
        return target + QStringLiteral(".restore-") + stamp + QStringLiteral(".tmp");
    }

    QString stamp, tmp, base, db, root, files_dir;
};

// What the recovery of an interrupted restore needs; written before the
// first change to the current data.
struct Marker {
    std::optional<QString> aside;  // the copy aside's name in the data folder
    QStringList aside_sides;       // side files copied aside with it
    QString direction = QStringLiteral("swap");
    struct Document {
        QString name;
        bool existed = false;  // a file of that name was in files/ before
    };
    QList<Document> documents;  // in the order they move in
};

json::Json marker_json(const RestoreFiles& f, const Marker& m) {
    json::Json docs = json::Json::array();
    for (const auto& d : m.documents) docs.push_back({{"name", d.name.toStdString()}, {"existed", d.existed}});
    json::Json sides = json::Json::array();
    for (const QString& s : m.aside_sides) sides.push_back(s.toStdString());
    return {{"stamp", f.stamp.toStdString()},
            {"aside", m.aside ? json::Json(m.aside->toStdString()) : json::Json()},
            {"aside_side_files", sides},
            {"direction", m.direction.toStdString()},
            {"documents", docs}};
}

void write_marker(const RestoreFiles& f, const Marker& m) {
    platform::fileops::write_file(f.marker_tmp(), json::dumps_utf8(marker_json(f, m)));
    platform::fileops::rename(f.marker_tmp(), f.marker());
    platform::sync_dir(f.tmp);
}

// A plain file name: never a path, ".", or "..".
bool plain_name(const QString& s) {
    return !s.isEmpty() && s != QLatin1String(".") && s != QLatin1String("..") && !s.contains(u'/') &&
           !s.contains(u'\\') && !s.contains(QChar(0));
}

Marker read_marker(const RestoreFiles& f) {
    const QString damaged = QStringLiteral("Прерванное восстановление из копии не завершено: файл его состояния «") +
                            QDir::toNativeSeparators(f.marker()) + QStringLiteral("» повреждён.");
    const std::optional<json::Json> j = json::try_parse(platform::read_file(f.marker()));
    Marker m;
    try {
        if (!j || !j->is_object() || j->at("stamp") != f.stamp.toStdString()) throw BackupError(damaged);
        const json::Json& aside = j->at("aside");
        if (!aside.is_null()) m.aside = json::str(aside);
        for (const json::Json& s : j->at("aside_side_files")) m.aside_sides << json::str(s);
        m.direction = json::str(j->at("direction"));
        for (const json::Json& d : j->at("documents"))
            m.documents.append({json::str(d.at("name")), d.at("existed").get<bool>()});
    } catch (const json::Json::exception&) {
        throw BackupError(damaged);
    }
    const bool sides_ok = std::all_of(m.aside_sides.cbegin(), m.aside_sides.cend(), [](const QString& s) {
        return s == SIDE_FILES[0] || s == SIDE_FILES[1];
    });
    const bool docs_ok = std::all_of(m.documents.cbegin(), m.documents.cend(),
                                     [](const Marker::Document& d) { return plain_name(d.name); });
    if ((m.aside && !plain_name(*m.aside)) || !sides_ok || !docs_ok ||
        (m.direction != QLatin1String("swap") && m.direction != QLatin1String("undo")))
        throw BackupError(damaged);
    return m;
}

void put_back(const RestoreFiles& f, const QString& from, const QString& to) {
    platform::fileops::copy_file(from, f.put_back_tmp(to));
    platform::fileops::rename(f.put_back_tmp(to), to);
}

// The temporaries of a restore, the marker last. An undo keeps documents
// that could not be put back in -replaced/. The staging folder goes before
// -replaced/: a resumed move-in tells by it that the clean-up had begun.
void remove_temporaries(const RestoreFiles& f, bool undo) {
    namespace ops = platform::fileops;
    ops::remove(f.fresh());
    for (const QString& s : SIDE_FILES) ops::remove(f.fresh() + s);
    ops::remove(f.plain());
    ops::remove(f.plain() + QStringLiteral("-journal"));
    ops::remove_tree(f.staging());
    ops::remove(f.aside_tmp({}));
    for (const QString& s : SIDE_FILES) ops::remove(f.aside_tmp(s));
    ops::remove(f.put_back_tmp(f.db));
    for (const QString& s : SIDE_FILES) ops::remove(f.put_back_tmp(f.db + s));
    ops::remove(f.marker_tmp());
    if (undo) {
        ops::remove_empty_dir(f.replaced());
    } else {
        ops::remove_tree(f.replaced());
    }
    ops::remove(f.marker());
    platform::sync_dir(f.tmp);
}

// Back to the data before the restore: the copy aside at D again, the
// replaced documents back, the archive's new ones gone. Each step can be
// repeated after an interruption.
void undo(const RestoreFiles& f, const Marker& m) {
    namespace ops = platform::fileops;
    for (const QString& s : SIDE_FILES) ops::remove(f.db + s);
    if (m.aside) {
        const QString aside = f.root + u'/' + *m.aside;
        put_back(f, aside, f.db);
        for (const QString& s : m.aside_sides) put_back(f, aside + s, f.db + s);
    } else {
        ops::remove(f.db);
    }
    platform::sync_dir(f.root);
    for (auto it = m.documents.crbegin(); it != m.documents.crend(); ++it) {
        const QString dest = f.files_dir + u'/' + it->name;
        if (it->existed) {
            const QString prev = f.replaced() + u'/' + it->name;
            if (ops::exists(prev)) ops::rename(prev, dest);
        } else if (!ops::exists(f.staging() + u'/' + it->name)) {
            ops::remove(dest);
        }
    }
    if (!m.documents.isEmpty() && ops::exists(f.files_dir)) platform::sync_dir(f.files_dir);
    remove_temporaries(f, true);
}

// A document no longer staged has moved in when what its move leaves is
// there: the earlier file set aside, or the new one in files/.
bool moved_in(const RestoreFiles& f, const Marker::Document& d) {
    namespace ops = platform::fileops;
    return d.existed ? ops::exists(f.replaced() + u'/' + d.name) : ops::exists(f.files_dir + u'/' + d.name);
}

// Moves in every document still staged, an existing one of the same name
// going to -replaced/ first. Each step can be repeated after an interruption.
// A document neither staged nor moved in is missing: OSError ENOENT, and the
// restore is to be rolled back.
void move_documents_in(const RestoreFiles& f, const Marker& m) {
    namespace ops = platform::fileops;
    bool any = false;
    for (const Marker::Document& d : m.documents) {
        const QString staged = f.staging() + u'/' + d.name;
        if (!ops::exists(staged)) {
            if (moved_in(f, d)) continue;
            throw OSError::from_errno(ENOENT, staged);
        }
        if (!any) ops::make_dirs(f.files_dir);
        any = true;
        const QString dest = f.files_dir + u'/' + d.name;
        const QString prev = f.replaced() + u'/' + d.name;
        if (ops::exists(dest) && !ops::exists(prev)) {
            ops::make_dirs(f.replaced());
            ops::rename(dest, prev);
        }
        ops::rename(staged, dest);
    }
    if (any) platform::sync_dir(f.files_dir);
}

// "restore-<stamp>.marker" in tmp/ gives the stamp.
std::optional<QString> marker_stamp(const QString& file_name) {
    static const QRegularExpression re = rx::make(QStringLiteral(R"(restore-\d{8}-\d{6}\.marker)"));
    if (!rx::fullmatch(re, file_name)) return std::nullopt;
    return file_name.mid(8, 15);
}

QString not_put_back(const QString& first, const RestoreFiles& f, const Marker& m) {
    QString text = first + QStringLiteral(" Прежние данные вернуть не удалось");
    if (m.aside) {
        text += QStringLiteral(": прежняя база данных сохранена в файле «") +
                QDir::toNativeSeparators(f.root + u'/' + *m.aside) + QStringLiteral("»");
    }
    return text + QStringLiteral(". Программа попробует вернуть их при следующем запуске.");
}

// The rollback after the first change: the marker turns to "undo" first, so
// that an interruption goes on backwards. Its own failure keeps the marker.
void roll_back(const RestoreFiles& f, Marker& m, const QString& first) {
    try {
        m.direction = QStringLiteral("undo");
        write_marker(f, m);
        undo(f, m);
    } catch (const Error&) {
        std::throw_with_nested(BackupError(not_put_back(first, f, m)));
    }
}

// The move-in of an interrupted restore, resumed; where a document is
// missing, the restore is undone instead. True when it completed.
bool complete_documents(const RestoreFiles& f, Marker& m) {
    // The clean-up after the move-in removes the staging folder before the
    // documents set aside: without the folder every document had moved in.
    if (m.documents.isEmpty() || !platform::fileops::exists(f.staging())) return true;
    try {
        move_documents_in(f, m);
        return true;
    } catch (const OSError& e) {
        if (e.err() != ENOENT) throw;
    }
    m.direction = QStringLiteral("undo");
    write_marker(f, m);
    undo(f, m);
    return false;
}

}  // namespace

void recover_restore(const config::AppPaths& paths, const std::function<void()>& and_then) {
    // One recovery at a time: two undoing one restore side by side would put
    // the copy aside back over data that the first of them has opened and
    // changed since. The markers are listed only once the lock is held.
    platform::make_private_dirs(paths.root);
    std::optional<platform::FileLock> alone;
    try {
        alone.emplace(paths.recovery_lock_file());
        alone->lock(platform::FileLock::Mode::Exclusive);
    } catch (const OSError& e) {
        // Unguarded, as the run itself goes on where the folder lock fails.
        alone.reset();
        if (!platform::takes_no_locks(e))
            logs::get_logger(QStringLiteral("backup"))
                .warning(QStringLiteral("recovery lock unavailable: %1 %2").arg(logs::type_name_of(e)).arg(e.err()));
    }
    const QString tmp = paths.tmp_dir();
    for (const QString& name : platform::fileops::list(tmp)) {
        const std::optional<QString> stamp = marker_stamp(name);
        if (!stamp) continue;
        const RestoreFiles f(paths, *stamp);
        Marker m = read_marker(f);
        const logs::Logger log = logs::get_logger(QStringLiteral("backup"));
        if (m.direction == QLatin1String("undo") || platform::fileops::exists(f.fresh())) {
            undo(f, m);
            log.warning(QStringLiteral("restore undone at start"));
        } else if (complete_documents(f, m)) {
            remove_temporaries(f, false);
            log.warning(QStringLiteral("restore completed at start"));
        } else {
            log.warning(QStringLiteral("restore undone at start"));
        }
    }
    if (and_then) and_then();
}

namespace {

// What a restore leaves in tmp/ before its swap: the new database with its
// side files, the unpacked plain copy and the staged documents.
void drop_restore_temp(const RestoreFiles& f) {
    namespace ops = platform::fileops;
    const QString fresh = f.fresh(), plain = f.plain();
    ops::remove(fresh);
    for (const QString& s : SIDE_FILES) ops::remove(fresh + s);
    ops::remove(plain);
    ops::remove(plain + QStringLiteral("-journal"));
    try {
        ops::remove_tree(f.staging());
    } catch (const Error&) {
    }
}

// The copy aside, complete under its own name before the marker says it is
// there (until the marker exists nothing current has changed), then the
// swap. A failure before the marker leaves no trace; after it, the swap is
// rolled back.
void swap_in(const RestoreFiles& f, Marker& m, const QList<QPair<QString, QString>>& staged_names) {
    namespace ops = platform::fileops;
    const auto check_staged = [&] {
        for (const auto& staged : staged_names) {
            if (!ops::exists(staged.second)) throw BackupError(TEMP_GONE);
        }
    };
    bool marked = false;
    try {
        // Before the copy aside too, so that a restore stopped for this
        // leaves the folder as it was.
        check_staged();
        if (ops::exists(f.db)) {
            const QString aside = f.root + u'/' + f.aside_name();
            ops::copy_file(f.db, f.aside_tmp({}));
            ops::rename_no_replace(f.aside_tmp({}), aside);
            m.aside = f.aside_name();
            for (const QString& s : SIDE_FILES) {
                if (!ops::exists(f.db + s)) continue;
                ops::copy_file(f.db + s, f.aside_tmp(s));
                ops::rename_no_replace(f.aside_tmp(s), aside + s);
                m.aside_sides << s;
            }
            platform::sync_dir(f.root);
        }
        check_staged();
        for (const auto& [name, path] : staged_names) m.documents.append({name, ops::exists(f.files_dir + u'/' + name)});
        marked = true;
        write_marker(f, m);

        // The swap: the current side files go, the new database takes D.
        for (const QString& s : SIDE_FILES) ops::remove(f.db + s);
        ops::rename(f.fresh(), f.db);
        platform::sync_dir(f.root);
    } catch (...) {
        if (!marked) {
            try {
                ops::remove(f.aside_tmp({}));
                for (const QString& s : SIDE_FILES) ops::remove(f.aside_tmp(s));
                drop_restore_temp(f);
            } catch (const Error&) {
            }
            throw;
        }
        roll_back(f, m, QStringLiteral("Не удалось заменить базу данных базой из копии (") + current_type_name() +
                            QStringLiteral(")."));
        throw;
    }
}

}  // namespace

QString restore(const config::AppPaths& paths, const QByteArray& key, const QString& password, const QString& src,
                const RestoreOptions& options) {
    namespace ops = platform::fileops;
    recover_restore(paths);
    const RestoreFiles f(paths, QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    const QString plain = f.plain();
    const QString fresh = f.fresh();
    const QString staging = f.staging();

    ops::make_dirs(f.tmp);
    // Without a marker a -replaced/ folder may hold the only copy of a document.
    if (ops::exists(f.replaced())) throw OSError::from_errno(EEXIST, f.replaced());
    ops::remove(fresh);
    for (const QString& s : SIDE_FILES) ops::remove(fresh + s);

    auto drop_temp = [&] { drop_restore_temp(f); };

    // 1. Unpack.
    QList<QPair<QString, QString>> staged_names;
    try {
        staged_names = _unpack(src, password, plain, staging, options.cipher);
    } catch (const BackupError&) {
        drop_temp();
        throw;
    } catch (...) {
        const QString type = current_type_name();
        drop_temp();
        std::throw_with_nested(BackupError(QStringLiteral("Не удалось прочитать копию (") + type +
                                           QStringLiteral("). Текущие данные не тронуты.")));
    }

    // 2. The new database.
    storage::DatabasePtr db;
    try {
        db = options.open_db ? options.open_db(fresh, key) : storage::open_database(fresh, key);
    } catch (...) {
        drop_temp();
        throw;
    }

    // 3-4. Import, then close; a committed import must be in the file itself.
    try {
        import_plain(*db, plain);
        db->close();
        struct stat st{};
        if (::stat(native(fresh + SIDE_FILES[0]).constData(), &st) == 0 && st.st_size > 0)
            throw RuntimeError(QStringLiteral("журнал новой базы не перенесён в файл"));
    } catch (...) {
        const QString type = current_type_name();
        db->close();
        drop_temp();
        std::throw_with_nested(BackupError(QStringLiteral("Не удалось перенести данные копии в базу (") + type +
                                           QStringLiteral("). Текущие данные не тронуты.")));
    }
    db.reset();
    ops::remove(plain);
    ops::remove(plain + QStringLiteral("-journal"));

    // 5. The copy aside, the marker, the swap.
    Marker m;
    swap_in(f, m, staged_names);

    // 6. Documents.
    try {
        move_documents_in(f, m);
    } catch (...) {
        const QString type = current_type_name();
        roll_back(f, m, QStringLiteral("Не удалось перенести документы из копии (") + type + QStringLiteral(")."));
        std::throw_with_nested(BackupError(QStringLiteral("Не удалось перенести документы из копии (") + type +
                                           QStringLiteral("). Прежние данные возвращены.")));
    }

    // 7. Done: the replaced documents are no longer needed. What cannot be
    // removed now the next start removes; the restore itself is complete.
    try {
        remove_temporaries(f, false);
    } catch (const Error& e) {
        logs::get_logger(QStringLiteral("backup")).warning(QStringLiteral("restore: temporaries left (%1)").arg(QString::fromLatin1(e.type_name())));
    }
    return f.db;
}

}  // namespace kalivra::backup
