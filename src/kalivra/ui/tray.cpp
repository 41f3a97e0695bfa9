/*
 * Draws the program icon from the embedded vector image and runs the notification-area icon with
 * its menu and messages. A Tray puts its questions about the desktop through the one TraySystem
 * that tray_system() holds, so replacing a member there changes what the tray sees. Availability
 * is read once, in the constructor, while notify() asks about message support and markup on each
 * call. Clicks leave as the signals show_requested and quit_requested; the tray itself neither
 * shows a window nor ends the program.
 */
#include "kalivra/ui/tray.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace kalivra::ui {

namespace {

// The toolkit sends tray notifications to the desktop's notification service
// when a status-notifier host is on the session bus (the test it makes itself
// when it builds the tray); otherwise it shows its own plain-text balloon.
bool desktop_notifications_in_use() {
    // The first answer is kept for the life of the process, so the bus is asked once; a host that
    // registers later is not noticed.
    static const bool in_use = [] {
        const QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected() || !bus.interface()) return false;
        const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
        // A failed reply yields false here, the same as an unregistered watcher.
        if (!bus.interface()->isServiceRegistered(watcher).value()) return false;
        QDBusInterface host(watcher, QStringLiteral("/StatusNotifierWatcher"), watcher, bus);
        return host.property("IsStatusNotifierHostRegistered").toBool();
    }();
    return in_use;
}

// The three characters the notification service reads as markup.
QString escape_markup(const QString& text) {
    QString out = text;
    // The ampersand goes first, or it would escape the entities made after it: "a<b" would end as
    // "a&amp;lt;b".
    out.replace(u'&', QStringLiteral("&amp;")).replace(u'<', QStringLiteral("&lt;")).replace(u'>', QStringLiteral("&gt;"));
    return out;
}

}  // namespace

const QByteArray ICON_SVG = QByteArrayLiteral(
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">)"
    R"(<rect x="2" y="2" width="60" height="60" rx="14" fill="#1a1f3d"/>)"
    R"(<path d="M32 10l18 7v13c0 11-7.5 20-18 24-10.5-4-18-13-18-24V17z" fill="#0e9f8e"/>)"
    R"(<rect x="28.5" y="22" width="7" height="22" rx="2" fill="#fff"/>)"
    R"(<rect x="21" y="29.5" width="22" height="7" rx="2" fill="#fff"/>)"
    R"(<circle cx="47" cy="17" r="5" fill="#8fe3d4"/>)"
    R"(</svg>)");

QIcon app_icon() {
    QIcon icon;
    QSvgRenderer renderer(ICON_SVG);
    for (const int size : ICON_SIZES) {
        QPixmap pm(size, size);
        // A new pixmap has undefined content, and the rounded corners of the image leave pixels
        // unpainted.
        pm.fill(Qt::transparent);
        QPainter painter(&pm);
        renderer.render(&painter);
        // The painter has to let go of the pixmap before the icon takes a copy of it.
        painter.end();
        icon.addPixmap(pm);
    }
    return icon;
}

TraySystem default_tray_system() {
    return {
        [] { return QSystemTrayIcon::isSystemTrayAvailable(); },
        [] { return QSystemTrayIcon::supportsMessages(); },
        [] { return desktop_notifications_in_use(); },
        [](QSystemTrayIcon& tray, const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
           int ms) { tray.showMessage(title, text, icon, ms); },
    };
}

TraySystem& tray_system() {
    // Built on first use and returned by reference, so a replaced member stays in force for later
    // calls.
    static TraySystem system = default_tray_system();
    return system;
}

Tray::Tray(QWidget* parent)
    : QSystemTrayIcon(app_icon(), parent),
      available(tray_system().is_system_tray_available()),
      menu_(new QMenu) {
    setToolTip(QStringLiteral("Вельмора"));
    menu_->addAction(QStringLiteral("Открыть"), this, &Tray::show_requested);
    menu_->addSeparator();
    menu_->addAction(QStringLiteral("Выход"), this, &Tray::quit_requested);
    setContextMenu(menu_);
    connect(this, &QSystemTrayIcon::activated, this, &Tray::_on_activated);
}

// QSystemTrayIcon does not own its context menu.
Tray::~Tray() { delete menu_; }

bool Tray::notify(const QString& title, const QString& text) {
    if (!available || !tray_system().supports_messages() || !isVisible()) return false;
    // Reminder texts are the doctor's records: never markup.
    const bool markup = tray_system().messages_read_markup && tray_system().messages_read_markup();
    // Escaping depends on the receiver: a markup reader turns "&lt;" back into "<", while a
    // plain-text balloon would show the entity itself. The message is shown for 10000 ms.
    tray_system().show_message(*this, title, markup ? escape_markup(text) : text, QSystemTrayIcon::Information,
                               10000);
    // True means the message was handed over, not that anyone saw it.
    return true;
}

void Tray::_on_activated(QSystemTrayIcon::ActivationReason reason) {
    // Other reasons, such as the right click that opens the menu, are ignored.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) Q_EMIT show_requested();
}

}  // namespace kalivra::ui
