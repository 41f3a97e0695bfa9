/*
 * Ties the core to the UI thread: the constructor builds the bridge before the core and routes the
 * client's revoked-session callback through it, so on_session_revoked runs on the UI thread. The
 * "ui" settings are merged over defaults and kept in the database, while the address and mode live
 * in core_->settings, changed under settings_lock and put back when saving throws. shutdown needs
 * a running bridge to close the client on a worker, so it stops the bridge after that and closes
 * the core last.
 */
#include "kalivra/ui/context.h"

#include "kalivra/api/errors.h"
#include "kalivra/backup.h"
#include "kalivra/config.h"
#include "kalivra/product.h"
#include "kalivra/ui/errors.h"

#include <mutex>

namespace kalivra::ui {

const json::Json& DEFAULT_UI_SETTINGS() {
    static const json::Json defaults = json::Json::object({
        {"policy_url", product::url(QStringLiteral("legal_privacy")).toStdString()},
        {"offer_url", product::url(QStringLiteral("legal_offer")).toStdString()},
    });
    return defaults;
}

bool is_network_error(const std::exception& e) { return dynamic_cast<const api::NetworkUnavailable*>(&e); }

bool is_network_error(const std::exception_ptr& e) {
    return visit_exception(e, false, [](const std::exception& x) { return is_network_error(x); });
}

AppContext::AppContext(const CoreFactory& core_factory, QObject* parent) : QObject(parent) {
    bridge_ = new AsyncBridge(this);
    try {
        // bridge_ is usable here but core_ is still null, so the factory can rely only on the
        // former.
        core_ = core_factory(*this);
    } catch (...) {
        bridge_->stop();
        throw;
    }
    // Called on a job's thread: only posts to the UI thread. The poster stays
    // harmless after the bridge has stopped or is gone.
    UiPoster post = bridge_->ui_poster();
    core_->client->set_on_session_revoked([post, self = this] {
        post([self](const QVariant&) { self->on_session_revoked(); }, {});
    });
}

AppContext::~AppContext() {
    if (!shut_down_) shutdown();
}

std::unique_ptr<AppContext> AppContext::open(std::optional<config::AppPaths> paths,
                                             const core::OpenOptions& options) {
    auto ctx = std::make_unique<AppContext>(
        [paths = std::move(paths), options](AppContext&) { return core::Core::open(paths, options); });
    ctx->open_options_ = options;
    return ctx;
}

json::Json AppContext::ui_settings() const {
    // With {"policy_url": "x", "theme": 1} stored, the result has that policy_url and theme and
    // the default offer_url.
    json::Json out = DEFAULT_UI_SETTINGS();
    const json::Json stored = core_->db->get_setting(QStringLiteral("ui"));
    if (stored.is_object())
        for (auto it = stored.begin(); it != stored.end(); ++it) out[it.key()] = it.value();
    return out;
}

void AppContext::save_ui_settings(const json::Json& values) {
    json::Json merged = ui_settings();
    if (values.is_object())
        for (auto it = values.begin(); it != values.end(); ++it) merged[it.key()] = it.value();
    // The defaults are written too and count as stored values from then on; a key can be
    // overwritten this way, not removed.
    core_->db->set_setting(QStringLiteral("ui"), merged);
}

QString AppContext::api_url() const {
    std::lock_guard lock(core_->settings_lock);
    return core_->settings.api_base_url;
}

void AppContext::set_api_url(const QString& url) {
    QString cleaned = url.trimmed();
    while (cleaned.endsWith(u'/')) cleaned.chop(1);
    const QString valid = config::validate_api_url(cleaned);
    {
        std::lock_guard lock(core_->settings_lock);
        const QString before = core_->settings.api_base_url;
        core_->settings.api_base_url = valid;
        try {
            core_->save_settings();
        } catch (...) {
            core_->settings.api_base_url = before;
            throw;
        }
    }
    // Reached only after a successful save, so the client does not move to an address the settings
    // have rolled back.
    core_->client->set_base_url(valid);
}

void AppContext::set_mode(const QString& mode) {
    {
        std::lock_guard lock(core_->settings_lock);
        const QString before = core_->settings.mode;
        core_->settings.mode = (mode == QLatin1String("deep")) ? mode : QStringLiteral("standard");
        try {
            core_->save_settings();
        } catch (...) {
            core_->settings.mode = before;
            throw;
        }
    }
    // Emitted after the lock is released, since directly connected slots run inside the emit and
    // may take settings_lock themselves, as api_url() does.
    Q_EMIT data_changed(QStringLiteral("settings"));
}

void AppContext::busy(bool on) {
    // Two calls with true and one with false leave 1, still busy; an extra false at 0 gives max(0,
    // -1) = 0.
    busy_ = std::max(0, busy_ + (on ? 1 : -1));
    Q_EMIT busy_changed(busy_ > 0);
}

bool AppContext::revoked_error(const std::exception& e) const {
    if (dynamic_cast<const api::SessionRevoked*>(&e)) return true;
    const auto* api = dynamic_cast<const api::ApiError*>(&e);
    // A missing refresh token and an empty one count alike.
    return api && api->code() == QLatin1String("unauthorized") && core_->client->session_revoked() &&
           core_->tokens->refresh_token().value_or(QString()).isEmpty();
}

bool AppContext::revoked_error(const std::exception_ptr& e) const {
    return visit_exception(e, false, [this](const std::exception& x) { return revoked_error(x); });
}

void AppContext::sign_out() { core_->tokens->clear(); }

void AppContext::shutdown() {
    if (shut_down_) return;
    // Separate from closed_, which mark_closed() may have set already without any of the steps
    // below.
    shut_down_ = true;
    closed_ = true;
    // Last, whatever fails before: a backup left running must not leave a
    // plain copy of the card file behind once the program has ended.
    struct PlainCopiesGone {
        ~PlainCopiesGone() { backup::remove_plain_copies(); }
    } plain_copies_gone;
    // The job captures its own reference, so a close that outlasts the 5 s still has a live core.
    std::shared_ptr<core::Core> core = core_;
    try {
        bridge_->run_sync(
            [core](const JobContext&) {
                core->aclose();
                return QVariant();
            },
            5.0);
    } catch (...) {
        // A client that does not close in time is given up.
    }
    bridge_->stop();
    core->client->set_on_session_revoked({});
    core->close();
}

void AppContext::on_session_revoked() {
    // closed_ is checked because the bridge still delivers after mark_closed().
    if (closed_ || revoked_notified_) return;
    revoked_notified_ = true;
    Q_EMIT session_revoked();
}

}  // namespace kalivra::ui
