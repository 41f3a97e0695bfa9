#pragma once
// Where the data lives, which service addresses are accepted, and the user's
// settings record with its exact JSON form.

#include <QString>
#include <QStringList>

#include <optional>

namespace kalivra::config {

// The address named "api_base" in the product description, read once.
const QString& DEFAULT_API_URL();

// The data folder and every location inside it; computed, never stored.
struct AppPaths {
    QString root;

    static AppPaths default_();
    QString db_file() const;
    QString keys_dir() const;
    QString logs_dir() const;
    QString files_dir() const;
    QString exports_dir() const;
    QString tmp_dir() const;
    QString updates_dir() const;
    QString auth_file() const;
    // Held shared by every running copy of the program, exclusively by a restore.
    QString lock_file() const;
    // Held exclusively around the recovery of an interrupted restore and the
    // sweep of leftovers, so that one copy at a time does them.
    QString recovery_lock_file() const;
    // Makes root, keys, logs, files, tmp and updates (owner-only); returns *this.
    const AppPaths& ensure() const;
};

// The data folder as the environment gives it now; creates nothing.
QString default_data_dir();

// The normalised address; ValueError with the user's message otherwise.
QString validate_api_url(const std::optional<QString>& url);
// Never fails: an unusable address becomes DEFAULT_API_URL.
QString _safe_api_url(const std::optional<QString>& url);

struct Settings {
    Settings();  // every default; reads KALIVRA_API_URL now

    QString api_base_url;
    QString mode = QStringLiteral("standard");
    QString lang = QStringLiteral("ru");
    QStringList stoplist;
    QStringList allowlist;
    int max_retries = 4;
    double retry_base_delay = 1.0;
    int backup_remind_days = 30;
    bool minimize_to_tray = true;
    bool autostart = false;

    QString to_json() const;
    static Settings from_json(const std::optional<QString>& raw);
};

}  // namespace kalivra::config
