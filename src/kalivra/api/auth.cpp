/*
 * Hashes the machine id and computer name into a device fingerprint, and keeps the session's two
 * tokens. The tokens live in an immutable record behind an atomic pointer: readers load it without
 * locking, while update(), replace() and clear() take the lock, swap in a new record and then
 * touch the file. A new store reads its file during construction and ends up empty if a decoding
 * step fails. With an empty path the file steps are skipped.
 */
#include "kalivra/api/auth.h"

#include "kalivra/errors.h"
#include "kalivra/logs.h"
#include "kalivra/platform/identity.h"
#include "kalivra/platform/private_files.h"
#include "kalivra/storage/crypto.h"
#include "kalivra/text.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include <cerrno>
#include <unistd.h>

namespace kalivra::api {

namespace {

std::optional<QString> text_or_none(const json::Json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return json::str(*it);
}

// Only the last suffix is replaced: "auth.json" gives "auth.tmp", and a name without a suffix just
// gains ".tmp".
QString tmp_path_of(const QString& path) {
    const QFileInfo fi(path);
    const QString suffix = fi.suffix();
    QString base = path;
    if (!suffix.isEmpty()) base.chop(suffix.size() + 1);
    return base + QStringLiteral(".tmp");
}

QString decode_utf8_strict(const QByteArray& raw) {
    QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion runs at this assignment, so hasError() means something only after it. Being
    // stateless, the decoder also counts a sequence cut off at the end as an error.
    QString out = dec(raw);
    if (dec.hasError()) throw ValueError(QStringLiteral("not UTF-8"));
    return out;
}

}  // namespace

QString machine_guid() { return platform::machine_id(); }

QString device_name() {
    QString name = platform::computer_name();
    if (name.isEmpty()) name = QStringLiteral("PC");
    return text::cp_left(name, 64);
}

QString device_fingerprint() {
    QString guid;
    try {
        guid = machine_guid();
    } catch (const OSError&) {
        guid = QStringLiteral("no-guid");
    } catch (const RuntimeError&) {
        guid = QStringLiteral("no-guid");  // an empty id identifies nothing either
    }
    const QString name = device_name().toUpper();
    return QString::fromLatin1(
        QCryptographicHash::hash((guid + u'|' + name).toUtf8(), QCryptographicHash::Sha256).toHex());
}

AuthInfo AuthInfo::from_response(const json::Json& data) {
    AuthInfo info;
    if (!data.is_object()) return info;
    info.access_token = text_or_none(data, "access_token");
    info.refresh_token = text_or_none(data, "refresh_token");
    return info;
}

TokenStore::TokenStore(const QString& path, Transform protect, Transform unprotect)
    : path_(path),
      protect_(protect ? std::move(protect)
                       : Transform([](const QByteArray& d) { return storage::dpapi_protect(d); })),
      unprotect_(unprotect ? std::move(unprotect)
                           : Transform([](const QByteArray& b) { return storage::dpapi_unprotect(b); })),
      info_(std::make_shared<const AuthInfo>()) {
    load();
}

// Two separate calls can straddle a swap and return tokens of different records; info() takes both
// from one.
std::optional<QString> TokenStore::access_token() const { return info_.load()->access_token; }
std::optional<QString> TokenStore::refresh_token() const { return info_.load()->refresh_token; }
AuthInfo TokenStore::info() const { return *info_.load(); }

void TokenStore::install(const AuthInfo& info) { info_.store(std::make_shared<const AuthInfo>(info)); }

void TokenStore::update(const AuthInfo& info) {
    std::lock_guard guard(lock_);
    // Memory changes first, so when the write throws, the new tokens are already in use.
    install(info);
    save();
}

bool TokenStore::replace(const std::optional<QString>& used_refresh, const AuthInfo& info) {
    std::lock_guard guard(lock_);
    // If the session was cleared while a refresh with R1 was under way, the store holds none
    // instead of R1 and the answer is dropped. update() locks again on the same thread, which
    // needs the recursive mutex.
    if (refresh_token() != used_refresh) return false;
    update(info);
    return true;
}

void TokenStore::clear() {
    std::lock_guard guard(lock_);
    install(AuthInfo{});
    if (path_.isEmpty()) return;
    const QByteArray native = QFile::encodeName(path_);
    // A file that is already gone counts as deleted; another failure is raised after the tokens
    // have left memory.
    if (::unlink(native.constData()) < 0 && errno != ENOENT) throw OSError::from_errno(errno, path_);
}

// Without a refresh token the file is still written, holding null, which load() reads back as
// none.
void TokenStore::save() {
    if (path_.isEmpty()) return;
    const auto rt = refresh_token();
    json::Json doc = json::Json::object();
    if (rt && !rt->isEmpty())
        doc["refresh_protected"] = protect_(rt->toUtf8()).toBase64().toStdString();
    else
        doc["refresh_protected"] = nullptr;
    const QByteArray body = json::dumps_utf8(doc);

    platform::make_private_dirs(QFileInfo(path_).absolutePath());
    platform::write_private_file(path_, tmp_path_of(path_), body);
}

void TokenStore::load() {
    if (path_.isEmpty() || !QFileInfo::exists(path_)) return;
    try {
        QFile f(path_);
        if (!f.open(QIODevice::ReadOnly)) throw OSError(EACCES, f.errorString(), path_);
        const QByteArray raw = f.readAll();
        const QString textual = decode_utf8_strict(raw);
        const json::Json doc = json::parse(textual);
        if (!doc.is_object()) throw ValueError(QStringLiteral("auth file is not an object"));
        std::optional<QString> rt;
        auto it = doc.find("refresh_protected");
        if (it != doc.end() && !it->is_null()) {
            if (!it->is_string()) throw ValueError(QStringLiteral("refresh_protected is not text"));
            const QByteArray b64 = QByteArray::fromStdString(it->get<std::string>());
            if (!b64.isEmpty()) {
                // Without the abort option, characters outside the alphabet would be skipped and
                // altered bytes would reach unprotect_.
                auto decoded = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
                if (!decoded) throw ValueError(QStringLiteral("bad base64"));
                rt = decode_utf8_strict(unprotect_(*decoded));
            }
        }
        // The file holds no access token, so the first authorised request after a start has to
        // refresh.
        install(AuthInfo{std::nullopt, rt});
    } catch (const std::exception&) {
        logs::get_logger(QStringLiteral("auth")).warning(QStringLiteral("auth file unreadable: cleared"));
        // Deleting the file keeps the next start from failing on the same content; if that fails
        // too, the store still ends up empty.
        try {
            clear();
        } catch (const OSError&) {
            install(AuthInfo{});
        }
    }
}

}  // namespace kalivra::api
