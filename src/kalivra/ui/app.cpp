#include "kalivra/ui/app.h"

#include "kalivra/backup.h"
#include "kalivra/backup_format.h"
#include "kalivra/config.h"
#include "kalivra/install.h"
#include "kalivra/json.h"
#include "kalivra/logs.h"
#include "kalivra/platform/file_lock.h"
#include "kalivra/platform/spawn.h"
#include "kalivra/storage/crypto.h"
#include "kalivra/storage/db.h"
#include "kalivra/ui/application.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/gc_guard.h"
#include "kalivra/ui/main_window.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/selftest.h"
#include "kalivra/ui/theme.h"
#include "kalivra/ui/tray.h"
#include "kalivra/version.h"

#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kalivra::ui {

namespace {

const QString DB_FAILED_TEXT = QStringLiteral("База данных не открылась — восстановление не выполнено.");
const QString RESTORE_FAILED_TEXT = QStringLiteral("Восстановление из копии не выполнено: ");

const QString OTHER_COPY_TEXT =
    QStringLiteral("открыта ещё одна копия программы. Закройте её и повторите восстановление.");
const QString LOCK_FAILED_TEXT =
    QStringLiteral("папку данных не удалось заблокировать от других копий программы. Текущие данные не тронуты.");

// The variable's value, removed from the environment in the same step. Its
// bytes are overwritten first: removal only drops the pointer, and the text
// of the initial environment stays readable to the user's other processes.
QString take_password() {
    QString value;
    if (char* raw = std::getenv(RESTORE_PASSWORD_VAR)) {
        const std::size_t n = std::strlen(raw);
        value = QString::fromUtf8(raw, qsizetype(n));
        explicit_bzero(raw, n);
    }
    qunsetenv(RESTORE_PASSWORD_VAR);
    return value;
}

using Mode = platform::FileLock::Mode;

// The restore step's hold on the data folder: shared while it recovers and
// reads the request (no restore runs elsewhere meanwhile), alone for the
// restore, so that no running copy has the database open. Every running copy
// holds it shared through its core. Where the folder takes no locks at all,
// neither flock nor fcntl, the restore goes on unguarded, as a run does there.
class RestoreHold {
public:
    explicit RestoreHold(const config::AppPaths& paths) : path_(paths.lock_file()) {}

    // BackupError when the folder cannot be held, or when other copies
    // keep it for longer than `wait`.
    void take(Mode mode, std::chrono::milliseconds wait) {
        if (no_locks_) return;
        try {
            if (!lock_) lock_.emplace(path_);
            const bool held = lock_->lock(mode, wait);
            if (lock_->through_fcntl() && !told_fcntl_) {
                told_fcntl_ = true;
                logs::get_logger(QStringLiteral("backup"))
                    .warning(QStringLiteral("restore guarded through fcntl: flock unsupported"));
            }
            if (!held) throw backup::BackupError(OTHER_COPY_TEXT);
        } catch (const OSError& e) {
            if (!platform::takes_no_locks(e)) std::throw_with_nested(backup::BackupError(LOCK_FAILED_TEXT));
            no_locks_ = true;
            lock_.reset();
            logs::get_logger(QStringLiteral("backup")).warning(QStringLiteral("restore unguarded: data folder takes no locks"));
        }
    }

private:
    QString path_;
    std::optional<platform::FileLock> lock_;
    bool no_locks_ = false;
    bool told_fcntl_ = false;
};

// The failure line in the log (by type only) and the text to show.
QString restore_failed(const std::exception& e) {
    logs::get_logger(QStringLiteral("backup")).error(QStringLiteral("restore failed: %1").arg(logs::type_name_of(e)));
    const auto* err = dynamic_cast<const Error*>(&e);
    return RESTORE_FAILED_TEXT + (err ? err->message() : QString::fromUtf8(e.what()));
}

}  // namespace

std::optional<QString> _pending_restore(std::chrono::milliseconds lock_wait) {
    const QString password = take_password();
    if (password.isEmpty()) return std::nullopt;

    const config::AppPaths paths = config::AppPaths::default_();
    paths.ensure();
    // The core attaches the log file only when it opens; the failure line
    // below must reach it already.
    logs::setup_logging(paths.logs_dir());
    RestoreHold hold(paths);
    try {
        hold.take(Mode::Shared, platform::FileLock::FOREVER);
    } catch (const std::exception& e) {
        return restore_failed(e);
    }
    // An interrupted earlier restore is finished or undone before anything
    // reads the database.
    backup::recover_restore(paths);
    std::optional<storage::KeyManager> keys;
    storage::DatabasePtr db;
    try {
        keys.emplace(paths.keys_dir(), storage::KeyManagerOptions{.db_file = paths.db_file(), .files_dir = paths.files_dir()});
        db = storage::open_database(paths.db_file(), keys->db_key());
    } catch (const std::exception&) {
        return DB_FAILED_TEXT;
    }
    json::Json request;
    try {
        request = db->get_setting(QStringLiteral("pending_restore"));
        db->set_setting(QStringLiteral("pending_restore"), nullptr);
    } catch (...) {
        db->close();
        throw;
    }
    db->close();
    if (!request.is_object() || !request.contains("path") || !request["path"].is_string() ||
        request["path"].get<std::string>().empty())
        return std::nullopt;
    const QString archive = QString::fromStdString(request["path"].get<std::string>());

    try {
        // Every other running copy holds the folder shared; the one this
        // restart replaces lets go as it exits.
        hold.take(Mode::Exclusive, lock_wait);
        const storage::FieldCipher cipher(keys->field_key());
        backup::restore(paths, keys->db_key(), password, archive, {.cipher = &cipher});
    } catch (const std::exception& e) {
        return restore_failed(e);
    }
    return std::nullopt;
}

QTranslator* install_translation(QApplication& app) {
    auto* translator = new QTranslator(&app);
    const QStringList folders = {QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                                 QLibraryInfo::path(QLibraryInfo::PrefixPath) + QStringLiteral("/translations")};
    for (const QString& folder : folders) {
        if (translator->load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
            QCoreApplication::installTranslator(translator);
            return translator;
        }
    }
    delete translator;
    return nullptr;
}

namespace {

int run_interface(Application& app, const QStringList& args) {
    apply_theme(app);
    install_excepthook();
    GcGuard* guard_ = new GcGuard(&app);
    const std::optional<QString> restore_error = _pending_restore();
    // The core holds the data folder shared from its open to its close.
    std::unique_ptr<AppContext> ctx = open_with_recovery([] { return AppContext::open(); });
    if (!ctx) return 2;
    QApplication::setWindowIcon(app_icon());
    MainWindow window(*ctx);
    if (restore_error) warn(nullptr, *restore_error);
    QApplication::setQuitOnLastWindowClosed(false);
    if (args.contains(QStringLiteral("--tray")) && window.tray->available)
        window._tray_hint_shown = true;
    else
        window.show();
    window.start();
    const int code = QApplication::exec();
    ctx->shutdown();
    guard_->stop();
    if (window.restart_pending) _restart();
    return code;
}

}  // namespace

int app_main(int argc, char** argv) {
    QStringList args;
    for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    if (args.contains(QStringLiteral("--self-test"))) return selftest::main(args);

    std::unique_ptr<Application> app;
    try {
        QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
        app = std::make_unique<Application>(argc, argv);
        QCoreApplication::setApplicationName(APP_NAME);
        QCoreApplication::setOrganizationName(APP_DIR_NAME);
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        install_translation(*app);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    try {
        return run_interface(*app, args);
    } catch (...) {
        handle_unhandled(std::current_exception());
        return 1;
    }
}

void _restart(const QString& program) {
    platform::spawn_detached(program.isEmpty() ? executable_path() : program, {});
}

}  // namespace kalivra::ui
