/*
 * Carries an update from the server's answer to a started installer. The automatic path runs from
 * the constructor's timer through check(), _got() and _ask() to install(); offer() is the manual
 * entry and joins it at _ask(). Both paths verify the signature before they store the version in
 * `info`, which _ask() and install() then read. The version request and the download run as bridge
 * jobs, and their callbacks continue the work on this object. The automatic check stays silent on
 * failure, while a failed download is reported in a window.
 */
#include "kalivra/ui/update_notice.h"

#include "kalivra/logs.h"
#include "kalivra/product.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/main_window.h"
#include "kalivra/ui/msg.h"
#include "kalivra/platform/shell.h"

#include <QApplication>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace kalivra::ui {

namespace {

const QString SKIPPED_KEY = QStringLiteral("update_skipped");

// The failure's own text: the download's Russian messages reach the doctor as they are.
QString own_message(const std::exception_ptr& e) {
    try {
        // Rethrowing is the way to get the type back out of an exception_ptr, so that Error can be
        // told from the rest.
        std::rethrow_exception(e);
    } catch (const Error& err) {
        return err.message();
    } catch (...) {
        return error_text(e);
    }
}

logs::Logger logger() { return logs::get_logger(QStringLiteral("update")); }

// Logs and swallows a failed signature check.
bool signature_ok(const update::UpdateInfo& info) {
    // Only UpdateError counts as a rejection; any other exception goes on to the caller.
    try {
        update::verify_signature(info.version, info.sha256, info.signature);
        return true;
    } catch (const update::UpdateError& e) {
        logger().warning(QStringLiteral("update rejected: %1").arg(e.message()));
        return false;
    }
}

}  // namespace

UpdateNotifier::UpdateNotifier(AppContext& ctx_, MainWindow& window_, QObject* parent)
    : QObject(parent), ctx(ctx_), window(window_) {
    // Leftovers are cleared here, before this object can start a download into the same folder.
    update::cleanup(ctx.core()->paths.updates_dir());
    // With `this` as the timer's context, the check is dropped if the notifier is destroyed first.
    QTimer::singleShot(CHECK_DELAY_MS, this, guard([this] { check(); }));
}

void UpdateNotifier::check() {
    // The context may have been closed during the delay.
    if (ctx.closed() || !update::is_frozen()) return;
    // The job's own result is an empty QVariant; the JSON travels in this shared object, which the
    // job fills and the success callback reads. The client is captured as a shared_ptr too, so it
    // outlives the job.
    auto answer = std::make_shared<json::Json>();
    std::shared_ptr<api::ServerClient> client = ctx.core()->client;
    ctx.bridge().submit(
        [client, answer](const JobContext& job) {
            *answer = client->app_version(job);
            return QVariant();
        },
        [this, answer](const QVariant&) { run_guarded([&] { _got(*answer); }); },
        [](const std::exception_ptr&) {});
}

void UpdateNotifier::_got(const json::Json& answer) {
    update::UpdateInfo parsed;
    try {
        parsed = update::parse_info(answer, ctx.api_url());
    } catch (const update::UpdateError&) {
        return;
    }
    if (!update::is_newer(parsed.version)) return;
    if (!signature_ok(parsed)) return;
    // Set before the skip test, so `info` also holds a verified version the user has declined.
    info = parsed;
    const json::Json skipped = ctx.db().get_setting(SKIPPED_KEY);
    // Only an exact match is silent: after "2.1" was declined, "2.2" is asked about again.
    if (skipped.is_string() && QString::fromStdString(skipped.get<std::string>()) == parsed.version) return;
    _ask();
}

void UpdateNotifier::_ask() {
    if (!info) return;
    const QString text = QStringLiteral("Доступна версия ") + info->version + QStringLiteral(". ") + info->notes +
                         QStringLiteral("\n\nУстановить сейчас? Программа перезапустится.");
    if (ask(&window, text, APP_TITLE, QStringLiteral("Обновить"), QStringLiteral("Позже"))) {
        install();
        return;
    }
    // Declining stores this one version over the previous one. It quiets the automatic check only,
    // since offer() never reads the key.
    ctx.db().set_setting(SKIPPED_KEY, info->version.toStdString());
}

void UpdateNotifier::offer(const update::UpdateInfo& offered) {
    if (!update::is_frozen()) {
        ui::info(&window, QStringLiteral("Доступна версия ") + offered.version +
                              QStringLiteral(". Обновление устанавливается только в установленной программе — "
                                             "скачайте новую версию с сайта."));
        return;
    }
    if (!signature_ok(offered)) {
        const QString text =
            QStringLiteral("Доступна версия ") + offered.version +
            QStringLiteral(", но установить её автоматически нельзя: обновление не прошло проверку подписи. "
                           "Скачайте установщик с сайта программы и запустите его — данные сохранятся.");
        if (ask(&window, text, APP_TITLE, QStringLiteral("Открыть сайт"), QStringLiteral("Закрыть"))) {
            const QUrl site(product::url(QStringLiteral("download")));
            // Only web addresses are passed to the system; any other scheme opens nothing.
            if (site.scheme() == QStringLiteral("https") || site.scheme() == QStringLiteral("http"))
                platform::open_url(site);
        }
        return;
    }
    info = offered;
    _ask();
}

void UpdateNotifier::install() {
    // One download at a time: a second one would write the same installer file.
    if (!info || downloading_) return;
    downloading_ = true;
    // The job works on copies, because a later offer may replace `info` while the download runs.
    const update::UpdateInfo target = *info;
    const QString dir = ctx.core()->paths.updates_dir();
    ctx.bridge().submit(
        [target, dir](const JobContext& job) { return QVariant(update::download(job, target, dir)); },
        [this](const QVariant& path) {
            // Both callbacks clear the flag first, so a failure after this point still lets the
            // user try again.
            downloading_ = false;
            run_guarded([&] {
                // The installer is started before the program is told to quit; if that throws, the
                // program keeps running.
                update::install(path.toString());
                window.quit_on_close = true;
                QApplication::quit();
            });
        },
        [this](const std::exception_ptr& e) {
            downloading_ = false;
            warn(&window, QStringLiteral("Обновление не установлено: ") + own_message(e));
        });
}

}  // namespace kalivra::ui
