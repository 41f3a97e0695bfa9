#pragma once
// The program's icon, drawn from a built-in vector image, and its icon in the
// notification area: tooltip, menu "Открыть" / "Выход", and short
// notifications that report whether they were shown.

#include <QByteArray>
#include <QIcon>
#include <QList>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>

class QMenu;
class QWidget;

namespace kalivra::ui {

// The program icon as SVG (view box 0 0 64 64).
extern const QByteArray ICON_SVG;
// Pixel sizes of the icon, in the order they are added.
inline const QList<int> ICON_SIZES{16, 24, 32, 48, 64, 128, 256};

// A new icon holding the image at every size of ICON_SIZES. Needs the
// application object.
QIcon app_icon();

// What the tray asks of the desktop. Tests replace it; the default asks the
// toolkit. `show_message` gets the tray, title, text, icon and display time;
// `messages_read_markup` tells whether the body goes to a notification
// service that reads markup in it.
struct TraySystem {
    std::function<bool()> is_system_tray_available;
    std::function<bool()> supports_messages;
    std::function<bool()> messages_read_markup;
    std::function<void(QSystemTrayIcon&, const QString&, const QString&, QSystemTrayIcon::MessageIcon, int)>
        show_message;
};
// The current one; replace its members to fake the desktop.
TraySystem& tray_system();
// The toolkit's own answers.
TraySystem default_tray_system();

class Tray : public QSystemTrayIcon {
    Q_OBJECT
public:
    explicit Tray(QWidget* parent = nullptr);
    ~Tray() override;

    // Whether the desktop has a notification area, taken once when made.
    const bool available;

    // Shows a notification; false when it could not be shown (no tray, no
    // messages, icon hidden): the caller then shows the text itself.
    bool notify(const QString& title, const QString& text);

    QMenu* menu() const { return menu_; }

Q_SIGNALS:
    void show_requested();
    void quit_requested();

private:
    void _on_activated(QSystemTrayIcon::ActivationReason reason);

    QMenu* menu_;
};

}  // namespace kalivra::ui
