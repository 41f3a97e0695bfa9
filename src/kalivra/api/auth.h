#pragma once
// The device identity sent with every token refresh, and the session's token
// store: the refresh token in the token file under the user-bound protection,
// the access token in memory only.

#include "kalivra/json.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kalivra::api {

// The machine's installation id; OSError (or RuntimeError when empty) when it
// cannot be read.
QString machine_guid();
// The computer's name (COMPUTERNAME, else the host name, else "PC"), cut to 64 characters.
QString device_name();
// 64 lower-case hex digits: SHA-256 of machine GUID + "|" + upper-case device
// name; computed anew at each call ("no-guid" when the GUID cannot be read).
QString device_fingerprint();

struct AuthInfo {
    std::optional<QString> access_token;
    std::optional<QString> refresh_token;

    // "access_token" and "refresh_token" of a service answer; a missing key,
    // null or a value that is not text gives none.
    static AuthInfo from_response(const json::Json& data);
};

class TokenStore {
public:
    using Transform = std::function<QByteArray(const QByteArray&)>;

    // An empty path makes a memory-only store. Absent functions default to the
    // user-bound protection. Reads the token file at once.
    explicit TokenStore(const QString& path = {}, Transform protect = {}, Transform unprotect = {});

    const QString& path() const noexcept { return path_; }
    // Never wait for a write in progress; each returns a value of one whole record.
    std::optional<QString> access_token() const;
    std::optional<QString> refresh_token() const;
    AuthInfo info() const;

    // Installs the record and writes the token file.
    void update(const AuthInfo& info);
    // Installs the record only while the stored refresh token is still `used_refresh`.
    bool replace(const std::optional<QString>& used_refresh, const AuthInfo& info);
    // Forgets both tokens and deletes the token file.
    void clear();

private:
    void save();
    void load();
    void install(const AuthInfo& info);

    QString path_;
    Transform protect_;
    Transform unprotect_;
    std::atomic<std::shared_ptr<const AuthInfo>> info_;
    std::recursive_mutex lock_;
};

}  // namespace kalivra::api
