#pragma once
// The profile page: the doctor's and clinic's details, backup and restore,
// the program settings and the about tab with a manual update check.

#include "kalivra/update.h"

#include <QMap>
#include <QMetaType>
#include <QString>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTabWidget;

namespace kalivra::ui {

class AppContext;
class Banner;

class ProfilePage : public QWidget {
    Q_OBJECT
public:
    explicit ProfilePage(AppContext& ctx, QWidget* parent = nullptr);

    // Doctor and clinic.
    void load_profile();
    void save_profile();

    // Backup and restore.
    bool _backup_busy();
    void backup_create();
    void backup_restore();

    // Settings.
    void save_settings();
    void open_logs();
    // Takes over the stored mode and the stop-list entries added elsewhere.
    void _sync_settings();

    // About.
    void check_updates();

    AppContext& ctx;
    QTabWidget* tabs = nullptr;

    QMap<QString, QLineEdit*> fields;
    Banner* profile_banner = nullptr;

    QCheckBox* include_files = nullptr;
    Banner* backup_banner = nullptr;
    QLabel* backup_last = nullptr;
    bool _backup_running = false;

    QLineEdit* api = nullptr;
    QComboBox* mode = nullptr;
    QComboBox* lang = nullptr;
    QPlainTextEdit* stoplist = nullptr;
    QPlainTextEdit* allowlist = nullptr;
    QCheckBox* tray = nullptr;
    QCheckBox* autostart = nullptr;
    Banner* settings_banner = nullptr;

    QLabel* about = nullptr;
    Banner* update_banner = nullptr;

Q_SIGNALS:
    void restart_requested();
    void update_found(const kalivra::update::UpdateInfo& info);

private:
    QWidget* _profile_tab();
    QWidget* _backup_tab();
    QWidget* _settings_tab();
    QWidget* _about_tab();
};

// The about text: every value is escaped, so addresses from the settings
// cannot add markup.
QString about_html(AppContext& ctx);
// Opens a link of the about text when its scheme is http, https or mailto.
bool open_about_link(const QString& link);

}  // namespace kalivra::ui

Q_DECLARE_METATYPE(kalivra::update::UpdateInfo)
