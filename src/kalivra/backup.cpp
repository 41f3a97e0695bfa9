#include "kalivra/backup.h"

#include "kalivra/logs.h"
#include "kalivra/platform/private_files.h"
#include "kalivra/rx.h"
#include "kalivra/text.h"
#include "kalivra/version.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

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
const QByteArray SQLITE_SIGNATURE = QByteArrayLiteral("SQLite format 3");

// --- small file helpers (errno kept in OSError) ----------------------------------

QByteArray native(const QString& path) { return QFile::encodeName(path); }

bool lexists(const QString& path) {
    struct stat st{};
    return ::lstat(native(path).constData(), &st) == 0;
}

// A missing file is no error.
void remove_file(const QString& path) {
    if (::unlink(native(path).constData()) != 0 && errno != ENOENT) throw OSError::from_errno(errno, path);
}

void remove_tree_quietly(const QString& path) {
    if (lexists(path)) QDir(path).removeRecursively();
}

void rename_replacing(const QString& from, const QString& to) {
    check_errno(::rename(native(from).constData(), native(to).constData()), to);
}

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

QByteArray read_file(const QString& path) {
    Fd f(path, O_RDONLY);
    struct stat st{};
    check_errno(::fstat(f.get(), &st), path);
    QByteArray data;
    data.reserve(qsizetype(st.st_size));
    char buf[65536];
    for (qint64 n; (n = f.read(buf, sizeof buf)) > 0;) data.append(buf, n);
    return data;
}

// Owner-only, created or truncated, flushed to disk.
void write_private(const QString& path, const QByteArray& data) {
    Fd f(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    check_errno(::fchmod(f.get(), 0600), path);
    f.write(data.constData(), data.size());
    f.sync();
    f.close();
}

// Content, permission bits and file times.
void copy_file(const QString& from, const QString& to) {
    Fd in(from, O_RDONLY);
    struct stat st{};
    check_errno(::fstat(in.get(), &st), from);
    Fd out(to, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    QByteArray buf(qsizetype(CHUNK), Qt::Uninitialized);
    for (qint64 n; (n = in.read(buf.data(), buf.size())) > 0;) out.write(buf.constData(), n);
    check_errno(::fchmod(out.get(), st.st_mode & 07777), to);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    check_errno(::futimens(out.get(), times), to);
    out.sync();
    out.close();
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

// Writes an unencrypted copy of `db` into `tmp_dir`, hands its path to `use`,
// and deletes it afterwards in every case.
void _plain_dump(storage::Database& db, const QString& tmp_dir, const std::function<void(const QString&)>& use) {
    platform::make_private_dirs(tmp_dir);
    const QString copy = tmp_dir + QStringLiteral("/plain-") + QString::fromLatin1(random_bytes(6).toHex()) +
                         QStringLiteral(".db");
    struct Cleanup {
        QString path;
        ~Cleanup() {
            ::unlink(QFile::encodeName(path + QStringLiteral("-journal")).constData());
            ::unlink(QFile::encodeName(path).constData());
        }
    } cleanup{copy};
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

// --- creation -------------------------------------------------------------------

QString create(storage::Database& db, const config::AppPaths& paths, const QString& password, const QString& out,
               const CreateOptions& options) {
    if (text::cp_len(password) < 6) throw BackupError(QStringLiteral("Пароль копии — не короче 6 символов."));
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

        detail::EncWriter enc(file, key, prefix);
        TarWriter tar([&enc](const char* data, qint64 n) { enc.write(data, n); });

        json::Json meta = json::Json::object();
        meta["version"] = VERSION;
        meta["created"] = double(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()) /
                          1e6;
        meta["schema"] = "plain-sqlite";
        tar.add(QStringLiteral("meta.json"), json::dumps_utf8(meta), now_seconds());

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
            for (const QFileInfo& entry : entries) {
                if (!entry.isFile()) continue;
                QByteArray data = read_file(entry.filePath());
                if (options.cipher) {
                    try {
                        data = options.cipher->decrypt(data, entry.fileName().toUtf8());
                    } catch (const std::exception&) {
                        log.warning(QStringLiteral("backup: файл не расшифрован, пропущен"));
                        if (options.skipped) options.skipped->append(entry.fileName());
                        continue;
                    }
                }
                tar.add(QStringLiteral("files/") + entry.fileName(), data, now_seconds());
            }
        }

        tar.close();
        enc.finish();
        check_errno(::fsync(file.handle()), tmp);
        file.close();
        rename_replacing(tmp, out_path);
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
    _open_tar(src, password, [&](TarReader& tar) {
        _members(tar, [&](const TarMember& m, MemberData& data) {
            if (m.name == QLatin1String("data.db")) {
                Fd f(plain, O_WRONLY | O_CREAT | O_TRUNC, 0600);
                check_errno(::fchmod(f.get(), 0600), plain);
                for (QByteArray piece; !(piece = data.read(CHUNK)).isEmpty();) f.write(piece.constData(), piece.size());
                f.close();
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
            platform::make_private_dirs(staging);
            const QByteArray content = data.read();
            const QString path = staging + u'/' + name;
            write_private(path, cipher ? cipher->encrypt(content, name.toUtf8()) : content);
            // Two members of one name are staged once: the later content wins,
            // and the document it replaces is set aside only once.
            const bool known = std::any_of(staged.cbegin(), staged.cend(), [&](const auto& p) { return p.first == name; });
            if (!known) staged.append({name, path});
        });
    });
    QFile f(plain);
    if (!f.open(QIODevice::ReadOnly) || f.read(SQLITE_SIGNATURE.size()) != SQLITE_SIGNATURE) throw BackupError(NO_DB);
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

QString restore(const config::AppPaths& paths, const QByteArray& key, const QString& password, const QString& src,
                const RestoreOptions& options) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString tmp = paths.tmp_dir();
    const QString base = tmp + QStringLiteral("/restore-") + stamp;
    const QString plain = base + QStringLiteral(".db");
    const QString fresh = base + QStringLiteral("-new.db");
    const QString staging = base + QStringLiteral("-files");
    // Documents that the archive's replace wait here, apart from the staged
    // ones, until the restore has succeeded or has put them back.
    const QString replaced = base + QStringLiteral("-replaced");
    const QString suffixes[] = {QStringLiteral("-wal"), QStringLiteral("-shm")};

    platform::make_private_dirs(tmp);
    remove_file(fresh);
    for (const QString& s : suffixes) remove_file(fresh + s);

    auto drop_temp = [&] {
        remove_file(fresh);
        for (const QString& s : suffixes) remove_file(fresh + s);
        remove_file(plain);
        remove_file(plain + QStringLiteral("-journal"));
        remove_tree_quietly(staging);
    };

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
        if (::stat(native(fresh + suffixes[0]).constData(), &st) == 0 && st.st_size > 0)
            throw RuntimeError(QStringLiteral("журнал новой базы не перенесён в файл"));
    } catch (...) {
        const QString type = current_type_name();
        db->close();
        drop_temp();
        std::throw_with_nested(BackupError(QStringLiteral("Не удалось перенести данные копии в базу (") + type +
                                           QStringLiteral("). Текущие данные не тронуты.")));
    }
    db.reset();
    remove_file(plain);
    remove_file(plain + QStringLiteral("-journal"));

    // 5. Swap. The current file stays in place until the new one replaces it.
    const QString d = paths.db_file();
    const QFileInfo dfi(d);
    std::optional<QString> bak;
    auto put_back_db = [&] {
        for (const QString& s : suffixes) remove_file(d + s);
        if (!bak) {
            remove_file(d);
            return;
        }
        copy_file(*bak, d);
        for (const QString& s : suffixes) {
            if (lexists(*bak + s)) copy_file(*bak + s, d + s);
        }
    };
    bool swapped = false;
    try {
        if (lexists(d)) {
            bak = dfi.absolutePath() + u'/' + dfi.completeBaseName() + QStringLiteral(".db.bak-") + stamp;
            copy_file(d, *bak);
            for (const QString& s : suffixes) {
                if (lexists(d + s)) copy_file(d + s, *bak + s);
            }
            for (const QString& s : suffixes) remove_file(d + s);
        }
        rename_replacing(fresh, d);
        swapped = true;
        platform::sync_dir(dfi.absolutePath());
        for (const QString& s : suffixes) remove_file(fresh + s);
    } catch (...) {
        // Back to the state before the call: the current database with its
        // side files at D, no temporaries.
        try {
            if (swapped) {
                put_back_db();
            } else if (bak) {
                for (const QString& s : suffixes) {
                    if (!lexists(d + s) && lexists(*bak + s)) copy_file(*bak + s, d + s);
                }
            }
        } catch (const Error&) {
        }
        try {
            drop_temp();
        } catch (const Error&) {
        }
        throw;
    }

    // 6. Documents.
    QList<QPair<QString, std::optional<QString>>> moved;
    const QString files_dir = paths.files_dir();
    try {
        if (!staged_names.isEmpty()) platform::make_private_dirs(files_dir);
        for (const auto& [name, staged] : staged_names) {
            const QString dest = files_dir + u'/' + name;
            std::optional<QString> prev;
            if (lexists(dest)) {
                platform::make_private_dirs(replaced);
                prev = replaced + u'/' + name;
                rename_replacing(dest, *prev);
            }
            moved.append({dest, prev});
            rename_replacing(staged, dest);
        }
        if (!staged_names.isEmpty()) platform::sync_dir(files_dir);
    } catch (...) {
        const QString type = current_type_name();
        for (auto it = moved.crbegin(); it != moved.crend(); ++it) {
            try {
                if (it->second) {
                    if (lexists(*it->second)) rename_replacing(*it->second, it->first);
                } else {
                    remove_file(it->first);
                }
            } catch (const Error&) {
            }
        }
        put_back_db();
        remove_tree_quietly(staging);
        // Whatever could not be put back stays in `replaced`.
        ::rmdir(native(replaced).constData());
        std::throw_with_nested(BackupError(QStringLiteral("Не удалось перенести документы из копии (") + type +
                                           QStringLiteral("). Прежние данные возвращены.")));
    }

    // 7. Done: the replaced documents are no longer needed.
    remove_tree_quietly(staging);
    remove_tree_quietly(replaced);
    return d;
}

}  // namespace kalivra::backup
