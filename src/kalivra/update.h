#pragma once
// Signed updates: the release the service announces, the version rules, the
// Ed25519 check of the release signature, the installer download with its
// size cap and SHA-256 check, the silent detached installation and the
// removal of leftover installers.

#include "kalivra/errors.h"
#include "kalivra/job.h"
#include "kalivra/json.h"
#include "kalivra/version.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <compare>
#include <exception>
#include <functional>
#include <optional>

namespace kalivra::api {
class HttpClient;
}

namespace kalivra::update {

// The release public key (base64 of 32 raw bytes), a build setting. A text
// beginning with "__", or the CMake placeholder, marks a build without a key.
const QString& PUBLIC_KEY_B64();
// The line that opens every signed message, shared with the release publisher.
const QString& SIGNATURE_DOMAIN();

inline constexpr qint64 MAX_DOWNLOAD_BYTES = 629145600;  // 600 MiB
inline constexpr qint64 CHUNK_SIZE = 262144;
const QStringList& SILENT_ARGS();

// Every failure of the update's own steps; its text is shown unchanged.
class UpdateError : public RuntimeError {
public:
    explicit UpdateError(const QString& message, std::exception_ptr cause = {})
        : RuntimeError(message), cause_(std::move(cause)) {}
    const char* type_name() const noexcept override { return "UpdateError"; }
    std::exception_ptr cause() const noexcept { return cause_; }

private:
    std::exception_ptr cause_;
};

struct UpdateInfo {
    QString version;  // as received (may carry blanks around it)
    QString url;
    QString sha256;  // lower case
    QString signature;
    QString notes;
};

// Four whole numbers of any size, each as its decimal digits without leading
// zeros; compared by value.
struct Version {
    std::array<QString, 4> parts;
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return parts == other.parts; }
};

// UpdateError "неверный формат версии" for anything but 1 to 4 digit groups.
Version parse_version(const std::optional<QString>& v);
bool is_newer(const QString& remote, const QString& local = QString::fromLatin1(kalivra::VERSION));
// domain + "\n" + version + "\n" + lower-case digest, as ASCII bytes
// (ValueError for a character outside ASCII).
QByteArray signed_message(const QString& version, const QString& sha256);
// Returns only when the signature verifies; UpdateError otherwise. An empty
// key text means the built-in key.
void verify_signature(const QString& version, const QString& sha256, const QString& signature_b64,
                      const QString& public_key_b64 = {});
// Checks the answer of "/app/version" against the service address in use.
UpdateInfo parse_info(const json::Json& data, const QString& api_base);
bool is_frozen();

struct DownloadOptions {
    // Used with its own settings and left open; absent: a client of our own.
    api::HttpClient* client = nullptr;
    // Bytes so far and the total when the answer announced it.
    std::function<void(qint64 received, std::optional<qint64> total)> progress;
    // Key for the signature check; empty: the built-in key.
    QString public_key_b64;
};

// Fetches the installer into dest_dir as "Setup-<version>.exe" after the
// signature check and returns its path once size and digest are right.
QString download(const JobContext& ctx, const UpdateInfo& info, const QString& dest_dir,
                 const DownloadOptions& options = {});
// Starts the installer detached with the four silent switches; OSError when
// it cannot be started.
void install(const QString& setup);
// Deletes every "Setup-*.exe" directly in updates_dir except `keep`.
void cleanup(const QString& updates_dir, const QString& keep = {});

namespace detail {
// Raw Ed25519 (RFC 8032, no pre-hash) with a 32-byte public key.
bool ed25519_verify(const QByteArray& public_key, const QByteArray& message, const QByteArray& signature);
// Strict standard base64 with padding; no value for anything else.
std::optional<QByteArray> b64decode_strict(QStringView text);
}  // namespace detail

}  // namespace kalivra::update
