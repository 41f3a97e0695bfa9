#pragma once
// The one main window: the side panel with the navigation of the ten pages
// and the busy line, the banner strip above the current page, the wiring
// between pages, the tray icon, and the reminder and update notices.

#include <QMainWindow>
#include <QString>

#include <map>
#include <memory>
#include <vector>

class QLabel;
class QListWidget;
class QScrollArea;

namespace kalivra::ui {

class AppContext;
class Banner;
class CurrentPageStack;
class ReminderNotifier;
class Tray;
class UpdateNotifier;

struct NavEntry {
    QString key;
    QString title;
};
// The ten pages in navigation order; index i has the shortcut Ctrl+((i + 1) % 10).
const std::vector<NavEntry>& NAV();

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static const QString BACKUP_BANNER_TEXT;
    static const QString TRAY_HINT_TEXT;
    static const QString BUSY_TEXT;

    explicit MainWindow(AppContext& ctx);
    ~MainWindow() override;

    void go(const QString& key);
    void go_index(int index);

    void start();
    void _backup_reminder();
    void _session_revoked();
    void restore_from_tray();
    void quit();
    void restart();

    AppContext& ctx;
    bool quit_on_close = false;
    bool restart_pending = false;
    QListWidget* nav = nullptr;
    QLabel* busy_label = nullptr;
    Banner* notice = nullptr;
    CurrentPageStack* stack = nullptr;
    QScrollArea* page_scroll = nullptr;
    std::map<QString, QWidget*> pages;
    bool _revoked_warning_open = false;
    Tray* tray = nullptr;
    ReminderNotifier* notifier = nullptr;
    std::unique_ptr<UpdateNotifier> updates;
    bool _tray_hint_shown = false;

    // The page made for `key`, cast to its class (null for another class).
    template <class P>
    P* page(const QString& key) const {
        const auto it = pages.find(key);
        return it == pages.end() ? nullptr : qobject_cast<P*>(it->second);
    }

protected:
    void closeEvent(QCloseEvent* event) override;
};

}  // namespace kalivra::ui
