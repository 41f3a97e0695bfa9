#pragma once
// The one object every window, page and data dialog receives: it owns the
// application core and the thread bridge, broadcasts data changes between
// pages, counts busy jobs, reports a revoked session once, keeps the "ui"
// settings, the service address and the answer mode, and shuts everything
// down in order.

#include "kalivra/core.h"
#include "kalivra/json.h"
#include "kalivra/ui/bridge.h"

#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kalivra::ui {

// "policy_url" and "offer_url" from the product description's links
// "legal_privacy" and "legal_offer"; read on first use.
const json::Json& DEFAULT_UI_SETTINGS();

// True exactly for a NetworkUnavailable.
bool is_network_error(const std::exception& e);
bool is_network_error(const std::exception_ptr& e);

class AppContext : public QObject {
    Q_OBJECT
public:
    // Receives the context under construction, returns the opened core.
    using CoreFactory = std::function<std::shared_ptr<core::Core>(AppContext&)>;

    // Starts the bridge, then calls the factory; when it fails the bridge is
    // stopped (workers joined) and the same error goes on.
    explicit AppContext(const CoreFactory& core_factory, QObject* parent = nullptr);
    // Shuts down when that has not happened yet.
    ~AppContext() override;
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    // A new context (new bridge, new core) over Core::open(paths, options).
    // No Qt parent: the caller owns it alone.
    static std::unique_ptr<AppContext> open(std::optional<config::AppPaths> paths = std::nullopt,
                                            const core::OpenOptions& options = {});

    // Set once shutdown begins; late callbacks check it and do nothing.
    bool closed() const { return closed_; }
    AsyncBridge& bridge() { return *bridge_; }
    // Shared with the jobs that use it.
    const std::shared_ptr<core::Core>& core() const { return core_; }
    storage::Database& db() const { return *core_->db; }
    // What open() was given (empty for a context made with a factory);
    // downloads with a client of their own take its trusted certificates.
    const core::OpenOptions& open_options() const { return open_options_; }

    // DEFAULT_UI_SETTINGS with the stored "ui" object laid over it (stored
    // keys win, others are kept); a stored value that is no object counts as empty.
    json::Json ui_settings() const;
    // Lays `values` over ui_settings() and stores the whole object.
    void save_ui_settings(const json::Json& values);

    QString api_url() const;
    // Trims blanks and trailing "/", validates (ValueError with the user's
    // text, nothing changed), stores, saves and hands it to the client.
    void set_api_url(const QString& url);
    // "standard" or "deep", anything else as "standard"; saves and broadcasts "settings".
    void set_mode(const QString& mode);

    // Raises or lowers the busy count (never below 0); emits busy_changed every time.
    void busy(bool on);
    bool is_busy() const { return busy_ > 0; }

    // Whether the error only follows from a revoked session: a SessionRevoked,
    // or an "unauthorized" ApiError while the client's revoked flag is set and
    // no refresh token is stored.
    bool revoked_error(const std::exception& e) const;
    bool revoked_error(const std::exception_ptr& e) const;

    // Forgets the stored tokens and deletes the token file.
    void sign_out();

    // Sets closed; closes the client on a worker (5 s, errors ignored); stops
    // the bridge (workers joined for at most 5 s); closes the database.
    void shutdown();
    // Shut-down's first step alone: from here on late callbacks find the
    // context closed while the bridge still delivers. shutdown() still runs in full.
    void mark_closed() { closed_ = true; }

Q_SIGNALS:
    // One topic word: "patients", "visits", "meds", "conversations", "files",
    // "documents", "reminders", "profile" or "settings".
    void data_changed(const QString& topic);
    void busy_changed(bool busy);
    // Once per run, never after shutdown began.
    void session_revoked();

private:
    void on_session_revoked();

    bool closed_ = false;
    bool shut_down_ = false;
    AsyncBridge* bridge_ = nullptr;  // child of the context
    std::shared_ptr<core::Core> core_;
    bool revoked_notified_ = false;
    int busy_ = 0;
    core::OpenOptions open_options_;
};

}  // namespace kalivra::ui
