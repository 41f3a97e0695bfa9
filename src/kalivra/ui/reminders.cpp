/*
 * Polls on a timer for due reminders and tries two routes for each: the tray first, then a line in
 * a shared message box when the tray returns false. A row is marked only after one route
 * succeeded, so a failed reminder stays unmarked. The timer runs from construction until stop();
 * check() may also be called directly, and it emits fired only when something was shown.
 */
#include "kalivra/ui/reminders.h"

#include "kalivra/logs.h"
#include "kalivra/repo.h"
#include "kalivra/repo_time.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/tray.h"
#include "kalivra/ui/widgets.h"

namespace kalivra::ui {

const QString ReminderNotifier::TITLE = QStringLiteral("Вельмора · напоминание");

namespace {

// Empty name parts are skipped: surname "Иванова", no first name and title "Анализ" give "Иванова:
// Анализ"; with neither name the title stands alone.
QString announcement(const storage::Record& r) {
    QStringList who;
    for (const char* key : {"last_name", "first_name"}) {
        const QString part = r.value(QString::fromLatin1(key)).toString();
        if (!part.isEmpty()) who << part;
    }
    const QString title = r.value(QStringLiteral("title")).toString();
    return who.isEmpty() ? title : who.join(u' ') + QStringLiteral(": ") + title;
}

}  // namespace

ReminderNotifier::ReminderNotifier(AppContext& ctx_, Tray& tray_, QObject* parent, QWidget* window_)
    : QObject(parent), ctx(ctx_), tray(tray_), window(window_), _timer(new QTimer(this)) {
    _timer->setInterval(INTERVAL_MS);
    connect(_timer, &QTimer::timeout, this, guard([this] { check(); }));
    _timer->start();
}

storage::Records ReminderNotifier::check() {
    if (ctx.closed()) return {};
    const storage::Records due = repo::due_reminders(ctx.db());
    if (due.isEmpty()) return {};
    // Taken once, so the reminders of one pass share the same notified_at.
    const QString now = repo::local_now();
    storage::Records shown;
    for (const storage::Record& r : due) {
        const QString text = announcement(r);
        bool outcome = false;
        try {
            outcome = tray.notify(TITLE, text);
            if (!outcome) outcome = _fallback(text);
        } catch (...) {
            // Caught per reminder, so one failure does not keep the remaining ones from being
            // shown.
            logs::get_logger(QStringLiteral("ui")).log(logs::Level::Error,
                                                       QStringLiteral("reminder notification failed"),
                                                       unhandled_report(std::current_exception()));
            outcome = false;
        }
        if (!outcome) continue;
        ctx.db().update(QStringLiteral("reminder"), r.value(QStringLiteral("id")).toLongLong(),
                        {{QStringLiteral("notified_at"), now}});
        shown << r;
    }
    if (!shown.isEmpty()) Q_EMIT fired(shown);
    return shown;
}

bool ReminderNotifier::_fallback(const QString& text) {
    // The pointer clears itself when the closed box is deleted; the visibility test covers a
    // closed box whose deletion is still pending.
    if (!alive(_box) || !_box->isVisible()) {
        _box_lines.clear();
        auto* box = new QMessageBox(QMessageBox::Information, TITLE, QString(), QMessageBox::Ok, window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        // Reminder texts come from the doctor's records.
        box->setTextFormat(Qt::PlainText);
        _box = box;
    }
    _box_lines << text;
    _box->setText(_box_lines.join(u'\n'));
    _box->show();
    _box->raise();
    return true;
}

void ReminderNotifier::stop() { _timer->stop(); }

}  // namespace kalivra::ui
