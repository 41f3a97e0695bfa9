/*
 * Turns caught failures into Russian text for the user, recovers from a missing key at start-up
 * and reports whatever nothing else caught. error_text picks the wording by testing the dynamic
 * type of the exception. open_with_recovery retries the opening callback after the unreadable
 * documents are moved away. handle_unhandled logs the report that unhandled_report builds from the
 * chain of causes, then may show a box; install_excepthook leads std::terminate into the same
 * path.
 */
#include "kalivra/ui/errors.h"

#include "kalivra/api/errors.h"
#include "kalivra/backup_format.h"
#include "kalivra/core.h"
#include "kalivra/errors.h"
#include "kalivra/logs.h"
#include "kalivra/storage/db.h"
#include "kalivra/update.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/msg.h"

#include <QApplication>
#include <QDir>
#include <QThread>

#include <cerrno>
#include <cstring>

namespace kalivra::ui {

const QString DB_LOCKED_TEXT = QStringLiteral(
    "Не удалось открыть базу данных программы: нет ключа доступа (другая учётная запись Windows) или файл "
    "повреждён.");
const QString SET_ASIDE_TEXT = QStringLiteral(
    "Если копии ключа нет, можно отложить нечитаемые документы: они будут перенесены (не удалены) в отдельную "
    "папку рядом с данными, карточки и записи останутся доступны, для новых документов будет создан новый ключ. "
    "Если ключ найдётся, файлы можно вернуть обратно.");
const QString SET_ASIDE_YES = QStringLiteral("Отложить нечитаемые документы и продолжить");
const QString SET_ASIDE_NO = QStringLiteral("Выйти");
const QString SET_ASIDE_DONE = QStringLiteral("Нечитаемые документы перенесены в папку:");
const QString UNHANDLED_TEXT = QStringLiteral(
    "Произошла непредвиденная ошибка. Программа продолжит работу; подробности — в журнале (Профиль → Журнал "
    "программы).");

namespace {

const QString BAD_DATA_TEXT = QStringLiteral("Некорректные данные.");
const QString NO_ACCESS_TEXT = QStringLiteral("Нет доступа к файлу. Закройте его в другой программе и повторите.");
// Completed by the system's description of the error code, or by the failure's own message.
const QString FS_ERROR_PREFIX = QStringLiteral("Ошибка файловой системы: ");
const QString GENERIC_TEXT = QStringLiteral("Произошла ошибка. Подробности записаны в журнал программы.");

logs::Logger ui_log() { return logs::get_logger(QStringLiteral("ui")); }

// One failure: "<type>: <message>", or the type alone.
QString one_line(const std::exception& e) {
    const QString text = message_of(e);
    const QString type = logs::type_name_of(e);
    return text.isEmpty() ? type : type + QStringLiteral(": ") + text;
}

// The failure a failure arose from, if it records one.
std::exception_ptr cause_of(const std::exception& e) {
    // A type's own stored cause comes first; without one the test falls through to
    // std::nested_exception, whose pointer is null if it was created while no exception was being
    // handled.
    if (const auto* a = dynamic_cast<const api::ApiError*>(&e); a && a->cause()) return a->cause();
    if (const auto* u = dynamic_cast<const update::UpdateError*>(&e); u && u->cause()) return u->cause();
    if (const auto* n = dynamic_cast<const std::nested_exception*>(&e); n && n->nested_ptr())
        return n->nested_ptr();
    return nullptr;
}

}  // namespace

QString error_text(const std::exception& e) {
    if (const auto* a = dynamic_cast<const api::ApiError*>(&e)) return a->message();  // NetworkUnavailable too
    // These messages go to the user word for word; an empty one is replaced so that the box has
    // text.
    if (dynamic_cast<const backup::BackupError*>(&e) || dynamic_cast<const ValueError*>(&e)) {
        const QString text = message_of(e);
        return text.isEmpty() ? BAD_DATA_TEXT : text;
    }
    if (const auto* os = dynamic_cast<const OSError*>(&e)) {
        if (os->err() == EACCES || os->err() == EPERM) return NO_ACCESS_TEXT;
        // A code of 0 says nothing about the reason, so strerror is skipped and the failure's own
        // message follows the prefix.
        const QString described = os->err() ? QString::fromLocal8Bit(std::strerror(os->err())) : QString();
        return FS_ERROR_PREFIX + (described.isEmpty() ? os->message() : described);
    }
    return GENERIC_TEXT;
}

QString error_text(const std::exception_ptr& e) {
    return visit_exception(e, GENERIC_TEXT, [](const std::exception& x) { return error_text(x); });
}

// The loop runs at most twice: a missing "field" key leads to the question, the move and a second
// open_ctx; if that key is still missing, set_aside is true and the error box ends it.
std::unique_ptr<AppContext> open_with_recovery(const std::function<std::unique_ptr<AppContext>()>& open_ctx,
                                               std::optional<config::AppPaths> paths) {
    bool set_aside = false;
    for (;;) {
        try {
            return open_ctx();
        } catch (const storage::KeyMissingError& e) {
            ui_log().error(QStringLiteral("startup: key missing (%1)").arg(e.key_name()));
            if (e.key_name() != QLatin1String("field") || set_aside) {
                error(nullptr, e.user_message());
                return nullptr;
            }
            if (!ask(nullptr, e.user_message() + QStringLiteral("\n\n") + SET_ASIDE_TEXT, APP_TITLE, SET_ASIDE_YES,
                     SET_ASIDE_NO, true))
                return nullptr;
            // An exception from here leaves the function, because the catch clauses of the same
            // try do not cover one another's bodies.
            const QString moved =
                core::set_aside_unreadable_documents(paths ? *paths : config::AppPaths::default_());
            set_aside = true;
            info(nullptr, SET_ASIDE_DONE + u'\n' + QDir::toNativeSeparators(QDir(moved).absolutePath()));
        } catch (const storage::DatabaseLockedError&) {
            error(nullptr, DB_LOCKED_TEXT);
            return nullptr;
        }
    }
}

QString unhandled_report(const std::exception_ptr& e) {
    QStringList chain;  // innermost cause first
    std::exception_ptr current = e;
    // Walks from the outermost failure to its cause and prepends each, so A caused by B is listed
    // as B, A. The limit of 16 ends a chain that is very long or loops.
    for (int depth = 0; current && depth < 16; ++depth) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& x) {
            chain.prepend(one_line(x));
            // x stays valid although current drops its reference: the exception being handled
            // lives until the handler ends.
            current = cause_of(x);
        } catch (...) {
            chain.prepend(QStringLiteral("unknown exception"));
            current = nullptr;
        }
    }
    if (chain.isEmpty()) chain << QStringLiteral("no exception");
    const QString report = chain.join(
        QStringLiteral("\n\nThe above exception was the direct cause of the following exception:\n\n"));
    // Cuts from the front: of 2000 characters the first 500 go, and the outermost failure at the
    // end stays.
    return report.size() > REPORT_LIMIT ? report.right(REPORT_LIMIT) : report;
}

void handle_unhandled(std::exception_ptr e) noexcept {
    // Logging has its own try so that a failure in it does not prevent the box; an exception
    // leaving this noexcept function would end the process.
    try {
        ui_log().error(QStringLiteral("unhandled: %1").arg(unhandled_report(e)));
    } catch (...) {
    }
    try {
        // Boxes only on the UI thread of a live application.
        auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        if (!app || QThread::currentThread() != app->thread() || QCoreApplication::closingDown()) return;
        // Failures while the box is open (its loop runs timers) are only
        // logged: a repeating failure would otherwise stack boxes without end.
        static bool showing = false;
        // A plain static is enough, since the check above lets only the UI thread get this far.
        if (showing) return;
        showing = true;
        // Clears the flag even if showing the box throws; otherwise later failures would get no
        // box.
        struct Reset {
            ~Reset() { showing = false; }
        } reset;
        error(nullptr, UNHANDLED_TEXT);
    } catch (...) {
    }
}

void install_excepthook() {
    std::set_terminate([] {
        // Terminate can also be called with no exception active; the pointer is then null and the
        // report reads "no exception". The abort is required because a terminate handler must not
        // return.
        handle_unhandled(std::current_exception());
        std::abort();
    });
}

}  // namespace kalivra::ui
