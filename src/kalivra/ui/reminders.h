#pragma once
// Announces due reminders once a minute: a tray notification each, or lines
// of one shared box when the tray cannot show one; each shown reminder gets
// its notified_at.

#include "kalivra/storage/db.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

namespace kalivra::ui {

class AppContext;
class Tray;

class ReminderNotifier : public QObject {
    Q_OBJECT
public:
    static const QString TITLE;  // "Вельмора · напоминание"
    static constexpr int INTERVAL_MS = 60000;

    // Starts the minute timer.
    ReminderNotifier(AppContext& ctx, Tray& tray, QObject* parent = nullptr, QWidget* window = nullptr);

    // The reminders shown by this pass, each marked notified.
    storage::Records check();
    // Adds the text as a line of the shared box (a new box once the last one
    // was closed); always true.
    bool _fallback(const QString& text);
    void stop();

    QMessageBox* box() const { return _box.data(); }

Q_SIGNALS:
    void fired(const storage::Records& shown);

private:
    AppContext& ctx;
    Tray& tray;
    QWidget* window;
    QPointer<QMessageBox> _box;
    QStringList _box_lines;
    QTimer* _timer;
};

}  // namespace kalivra::ui
