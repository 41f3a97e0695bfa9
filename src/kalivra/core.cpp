#include "kalivra/core.h"

#include "kalivra/backup.h"
#include "kalivra/logs.h"
#include "kalivra/platform/file_lock.h"
#include "kalivra/platform/file_ops.h"
#include "kalivra/platform/files_io.h"
#include "kalivra/platform/private_files.h"
#include "kalivra/rx.h"
#include "kalivra/tasks.h"
#include "kalivra/text.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalivra::core {

using config::AppPaths;
using config::Settings;

namespace {

QString random_hex(int bytes) {
    QByteArray raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes) != 1)
        throw RuntimeError(QStringLiteral("Не удалось получить случайные данные."));
    return QString::fromLatin1(raw.toHex());
}

QByteArray native(const QString& path) { return QFile::encodeName(path); }

using Mode = platform::FileLock::Mode;

// Takes the data folder's lock for the run: alone when no other copy holds
// it (a try, on the descriptor the run keeps: a second descriptor of this
// process would never get it), else shared, which waits only for a restore
// under way elsewhere. Null where the lock cannot be had: the run goes on
// unguarded then, alone only where the folder takes no locks at all.
std::unique_ptr<platform::FileLock> take_folder(const AppPaths& p, bool& alone) {
    const logs::Logger log = logs::get_logger(QStringLiteral("core"));
    alone = false;
    try {
        auto hold = std::make_unique<platform::FileLock>(p.lock_file());
        alone = hold->lock(Mode::Exclusive, std::chrono::milliseconds::zero());
        if (hold->through_fcntl()) log.warning(QStringLiteral("data folder locked through fcntl: flock unsupported"));
        if (!alone) hold->lock(Mode::Shared);
        return hold;
    } catch (const OSError& e) {
        alone = platform::takes_no_locks(e);
        if (alone) {
            log.warning(QStringLiteral("data folder takes no locks"));
        } else {
            log.warning(QStringLiteral("data folder lock unavailable: %1 %2").arg(logs::type_name_of(e)).arg(e.err()));
        }
        return nullptr;
    }
}

// The folder held, the interrupted restore recovered and, alone, the
// leftovers swept: ready for the database to open. Returns the run's hold.
std::unique_ptr<platform::FileLock> open_ready(const AppPaths& p) {
    bool alone = false;
    std::unique_ptr<platform::FileLock> hold = take_folder(p, alone);
    backup::recover_restore(p, [&] {
        if (alone) sweep_temp(p);
    });
    // Linux turns a lock shared in one step; where a restore could come in
    // between, it is awaited and its interruption recovered.
    if (hold && alone && !hold->lock(Mode::Shared, std::chrono::milliseconds::zero())) {
        hold->lock(Mode::Shared);
        backup::recover_restore(p);
    }
    return hold;
}

}  // namespace

namespace detail {

QString last_component(const QString& stored) {
    QStringView s(stored);
    if (s.size() >= 2 && s[1] == u':' && s[0].unicode() < 0x80 && s[0].isLetter()) s = s.mid(2);
    const qsizetype cut = std::max(s.lastIndexOf(u'/'), s.lastIndexOf(u'\\'));
    return s.mid(cut + 1).toString();
}

QString stored_extension(const QString& name) {
    const QString component = last_component(name);
    const qsizetype dot = component.lastIndexOf(u'.');
    if (dot <= 0 || dot == component.size() - 1) return {};
    return text::cp_left(component.mid(dot).toLower(), 8);
}

}  // namespace detail

Core::Core(AppPaths paths_, storage::DatabasePtr db_, storage::FieldCipher cipher_, Settings settings_,
           std::shared_ptr<api::TokenStore> tokens_, std::shared_ptr<api::ServerClient> client_,
           storage::KeyManager keys_)
    : paths(std::move(paths_)),
      db(std::move(db_)),
      cipher(std::move(cipher_)),
      settings(std::move(settings_)),
      tokens(std::move(tokens_)),
      client(std::move(client_)),
      keys(std::move(keys_)) {}

std::shared_ptr<Core> Core::open(std::optional<AppPaths> paths_in, const OpenOptions& options) {
    const AppPaths p = paths_in ? *paths_in : AppPaths::default_();
    p.ensure();
    logs::setup_logging(p.logs_dir());
    std::unique_ptr<platform::FileLock> hold = open_ready(p);
    storage::KeyManager keys(p.keys_dir(), {.db_file = p.db_file(), .files_dir = p.files_dir()});
    storage::DatabasePtr db = storage::open_database(p.db_file(), keys.db_key());
    try {
        // The document key only now, with the database open and migrated.
        storage::FieldCipher cipher(keys.field_key());

        std::optional<QString> raw;
        if (const auto row = db->one(QStringLiteral("SELECT value FROM settings WHERE key = 'settings'"))) {
            const QVariant value = row->value(QStringLiteral("value"));
            if (value.isValid()) raw = value.toString();
        }
        Settings settings = Settings::from_json(raw);

        auto tokens = std::make_shared<api::TokenStore>(p.auth_file());
        api::ServerClient::Options client_options;
        client_options.max_retries = settings.max_retries;
        client_options.base_delay = settings.retry_base_delay;
        if (options.transport) client_options.http = *options.transport;
        auto client = std::make_shared<api::ServerClient>(settings.api_base_url, tokens, client_options);

        logs::get_logger(QStringLiteral("core")).info(QStringLiteral("core opened"));
        auto core = std::make_shared<Core>(p, db, std::move(cipher), std::move(settings), std::move(tokens),
                                           std::move(client), std::move(keys));
        core->hold_ = std::move(hold);
        if (options.warm_up) core->start_warm_up();
        return core;
    } catch (...) {
        db->close();
        throw;
    }
}

void Core::save_settings() {
    QString text;
    {
        std::lock_guard guard(settings_lock);
        text = settings.to_json();
    }
    // The engine has no upsert: update the row, insert it when there was none.
    db->tx([&](storage::Connection& conn) {
        conn.execute(QStringLiteral("UPDATE settings SET value = ? WHERE key = 'settings'"), {text});
        if (conn.changes() == 0)
            conn.execute(QStringLiteral("INSERT INTO settings (key, value) VALUES ('settings', ?)"), {text});
    });
}

Settings Core::settings_snapshot() const {
    std::lock_guard guard(settings_lock);
    return settings;
}

QString Core::store_file(const QString& name, const QByteArray& data) {
    const QString hex = random_hex(16);
    const QString stored = hex + detail::stored_extension(name);
    const QByteArray blob = cipher.encrypt(data, stored.toUtf8());
    // Complete on disk under a temporary name first: files/ never holds a
    // partial copy, and the copy is there before the caller's row commits.
    const QString tmp = paths.tmp_dir() + QStringLiteral("/store-") + hex + QStringLiteral(".tmp");
    try {
        platform::fileops::write_file(tmp, blob, true);
        platform::fileops::rename_no_replace(tmp, paths.files_dir() + u'/' + stored);
    } catch (const Error&) {
        try {
            platform::fileops::remove(tmp);
        } catch (const Error&) {
        }
        throw;
    }
    platform::sync_dir(paths.files_dir());
    return stored;
}

QByteArray Core::read_file(const QString& stored) const {
    const QString component = detail::last_component(stored);
    const QByteArray blob = platform::read_file(paths.files_dir() + u'/' + component);
    return cipher.decrypt(blob, component.toUtf8());
}

void Core::delete_file(const std::optional<QString>& stored) {
    if (!stored || stored->isEmpty()) return;
    // An empty, "." or ".." component names a folder: unlink refuses it.
    const QString path = paths.files_dir() + u'/' + detail::last_component(*stored);
    if (::unlink(native(path).constData()) != 0 && errno != ENOENT) throw OSError::from_errno(errno, path);
}

Core::~Core() { stop_warm_up(); }

void Core::start_warm_up() {
    stop_warm_up();
    config::Settings snapshot = settings_snapshot();
    // The worker owns what it uses; `close` and the destructor stop and join
    // it before the database closes.
    auto work = [db = db, lists = anon::Lists{snapshot.stoplist, snapshot.allowlist}](std::stop_token stop) {
        const logs::Logger log = logs::get_logger(QStringLiteral("core"));
        QElapsedTimer timer;
        timer.start();
        try {
            const tasks::WarmUp done = tasks::warm_up(*db, lists, stop);
            log.info(QStringLiteral("card file warm-up %1: %2 cards, %3 persons, %4 identifiers, %5 patterns "
                                    "compiled, %6 ms (registration %7 ms)")
                         .arg(done.ready.stopped ? QStringLiteral("stopped") : QStringLiteral("done"))
                         .arg(done.ready.cards)
                         .arg(done.ready.persons)
                         .arg(done.ready.identifiers)
                         .arg(done.ready.patterns)
                         .arg(timer.elapsed())
                         .arg(done.register_ms));
        } catch (const std::exception& e) {
            // Only the type: a message may quote the data.
            log.warning(QStringLiteral("card file warm-up failed: ") + logs::type_name_of(e));
        } catch (...) {
            log.warning(QStringLiteral("card file warm-up failed"));
        }
    };
    try {
        warm_ = std::jthread(std::move(work));
    } catch (const std::system_error&) {
        // Without the thread the first request simply makes everything itself.
        logs::get_logger(QStringLiteral("core")).warning(QStringLiteral("card file warm-up not started"));
    }
}

void Core::wait_warm_up() {
    if (warm_.joinable()) warm_.join();
}

void Core::stop_warm_up() {
    if (!warm_.joinable()) return;
    warm_.request_stop();
    warm_.join();
}

void Core::aclose() { client->aclose(); }

void Core::close() {
    stop_warm_up();
    db->close();
    hold_.reset();  // a restore in the next run may begin
}

QString set_aside_unreadable_documents(const AppPaths& paths) {
    const QString dest = paths.root + QStringLiteral("/files-unreadable-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString files = paths.files_dir();
    struct stat st{};
    if (::lstat(native(files).constData(), &st) == 0) {
        platform::fileops::rename_no_replace(files, dest);
        platform::sync_dir(paths.root);
    } else if (errno != ENOENT) {
        throw OSError::from_errno(errno, files);
    }
    platform::make_private_dirs(files);
    return dest;
}

void sweep_temp(const config::AppPaths& paths) {
    namespace ops = platform::fileops;
    static const QRegularExpression always = rx::make(QStringLiteral(
        R"(\A(?:plain-[0-9a-f]{12}\.db(?:-journal|-wal|-shm)?|store-[0-9a-f]{32}\.tmp)\z)"));
    // A restore's temporaries, by its stamp; never its -replaced/ folder,
    // which without a marker may hold the only copy of a document.
    static const QRegularExpression restore_temp = rx::make(QStringLiteral(
        R"(\Arestore-(\d{8}-\d{6})(?:(?:\.db|-new\.db)(?:-journal|-wal|-shm)?|-files|-aside(?:-wal|-shm)?\.tmp|\.marker\.tmp)\z)"));
    const QString db_name = QFileInfo(paths.db_file()).fileName();
    const QRegularExpression put_back_temp = rx::make(
        QStringLiteral("\\A") + rx::re_escape(db_name) + QStringLiteral(R"((?:-wal|-shm)?\.restore-(\d{8}-\d{6})\.tmp\z)"));
    static const QRegularExpression marker = rx::make(QStringLiteral(R"(\Arestore-(\d{8}-\d{6})\.marker\z)"));

    const QString tmp = paths.tmp_dir();
    const QStringList tmp_names = ops::list(tmp);
    QSet<QString> marked;
    for (const QString& name : tmp_names) {
        const QRegularExpressionMatch m = marker.match(name);
        if (m.hasMatch()) marked.insert(m.captured(1));
    }
    const logs::Logger log = logs::get_logger(QStringLiteral("core"));
    auto sweep = [&](const QString& dir, const QStringList& names, const QRegularExpression& re, bool by_stamp) {
        for (const QString& name : names) {
            const QRegularExpressionMatch match = re.match(name);
            if (!match.hasMatch()) continue;
            if (by_stamp && marked.contains(match.captured(1))) continue;
            try {
                ops::remove_tree(dir + u'/' + name);
            } catch (const Error&) {
                log.warning(QStringLiteral("core: temporary file not removed"));
            }
        }
    };
    sweep(tmp, tmp_names, always, false);
    sweep(tmp, tmp_names, restore_temp, true);
    sweep(paths.root, ops::list(paths.root), put_back_temp, true);
}

}  // namespace kalivra::core
