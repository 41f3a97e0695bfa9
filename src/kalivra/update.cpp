/*
 * Turns a version answer from the service into a checked installer on disk and starts it.
 * parse_info rejects a malformed version, foreign address or bad digest but only carries the
 * signature along; download verifies that signature before it touches the folder or the network,
 * then streams the body through a size count, a SHA-256 and the file at once. The digest is
 * compared after the file is closed, so a path is returned only for bytes that match the signed
 * digest. The install and cleanup steps are separate calls, and cleanup recognises files by the
 * same name pattern that download writes.
 */
#include "kalivra/update.h"

#include "kalivra/api/http.h"
#include "kalivra/logs.h"
#include "kalivra/platform/files_io.h"
#include "kalivra/platform/private_files.h"
#include "kalivra/platform/spawn.h"
#include "kalivra/rx.h"
#include "kalivra/text.h"
#include "kalivra/url.h"

#include <QFile>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <unistd.h>
#include <vector>

#ifndef KALIVRA_PUBLIC_KEY_B64
// Equals CMAKE_PLACEHOLDER, so a build that defines no key is recognised by is_placeholder and
// refuses updates with MSG_NO_KEY. Change both texts together.
#define KALIVRA_PUBLIC_KEY_B64 "REPLACE_WITH_RELEASE_PUBLIC_KEY"
#endif
#ifndef KALIVRA_SIGNATURE_DOMAIN
// First line of the signed text: a build with another value rejects every signature made for this
// one.
#define KALIVRA_SIGNATURE_DOMAIN "kalivra-release-v1"
#endif

namespace kalivra::update {

namespace {

const QString MSG_BAD_ANSWER = QStringLiteral("неверный ответ сервера");
const QString MSG_BAD_VERSION = QStringLiteral("неверный формат версии");
const QString MSG_FOREIGN_URL = QStringLiteral("адрес установщика не принадлежит серверу программы");
const QString MSG_BAD_DIGEST = QStringLiteral("неверная контрольная сумма");
const QString MSG_NO_KEY = QStringLiteral("публичный ключ обновлений не задан");
const QString MSG_BAD_SIGNATURE = QStringLiteral("подпись обновления недействительна");
// Ends in a blank because download appends the status number, as in "сервер ответил 404".
const QString MSG_STATUS = QStringLiteral("сервер ответил ");
const QString MSG_TOO_LARGE = QStringLiteral("файл обновления слишком большой");
const QString MSG_NO_CONNECTION = QStringLiteral("нет соединения");
const QString MSG_DIGEST_MISMATCH = QStringLiteral("контрольная сумма не совпала");

// The text CMake puts in when no release key was configured.
const QString CMAKE_PLACEHOLDER = QStringLiteral("REPLACE_WITH_RELEASE_PUBLIC_KEY");

// Tells a build without a key from one with a wrong key, which verify_signature reports with a
// different message.
bool is_placeholder(const QString& key) { return key.startsWith(u"__") || key == CMAKE_PLACEHOLDER; }

// ---- base64 ------------------------------------------------------------------

int b64_value(char32_t c) {
    if (c >= 'A' && c <= 'Z') return int(c - 'A');
    if (c >= 'a' && c <= 'z') return int(c - 'a') + 26;
    if (c >= '0' && c <= '9') return int(c - '0') + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The key text: characters outside the alphabet (and "=") are skipped, the
// rest must be correctly padded.
std::optional<QByteArray> b64decode_lenient(const QString& text) {
    QString kept;
    for (const QChar c : text)
        if (b64_value(c.unicode()) >= 0 || c == u'=') kept.append(c);
    return detail::b64decode_strict(kept);
}

// ---- SHA-256 -----------------------------------------------------------------

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
            throw RuntimeError(QStringLiteral("SHA-256 недоступен"));
    }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const char* data, qsizetype size) {
        if (EVP_DigestUpdate(ctx_, data, size_t(size)) != 1) throw RuntimeError(QStringLiteral("SHA-256 не удался"));
    }
    // Finishes the hash, so call it once and after the last add. The text is lower case, which the
    // comparison in download relies on.
    QString hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx_, out, &len) != 1) throw RuntimeError(QStringLiteral("SHA-256 не удался"));
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(out), int(len)).toHex());
    }

private:
    EVP_MD_CTX* ctx_;
};

// ---- answer values -------------------------------------------------------------

// A value of the version answer as text: what is false in Python reads as empty.
QString as_text(const json::Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return {};
    const json::Json& v = *it;
    if (v.is_null()) return {};
    if (v.is_boolean()) return v.get<bool>() ? QStringLiteral("True") : QString();
    if (v.is_number_integer()) {
        // Unsigned values are read separately because those above the qint64 maximum would not
        // survive the signed branch.
        if (v.is_number_unsigned()) {
            const auto n = v.get<quint64>();
            return n == 0 ? QString() : QString::number(n);
        }
        const auto n = v.get<qint64>();
        return n == 0 ? QString() : QString::number(n);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        return d == 0.0 ? QString() : json::float_repr(d);
    }
    if (v.is_string()) return json::str(v);
    if (v.empty()) return {};
    return json::dumps(v);
}

// ---- installer address -----------------------------------------------------------

// The shared strict split, after the cleaning Python's urlsplit does first:
// leading control characters and spaces go, tabs and line breaks anywhere too.
std::optional<url::Parts> split_cleaned(QString text) {
    qsizetype start = 0;
    while (start < text.size() && text[start].unicode() <= 0x20) ++start;
    text = text.mid(start);
    text.remove(u'\t');
    text.remove(u'\r');
    text.remove(u'\n');
    return kalivra::url::split(text);
}

void check_installer_url(const QString& url, const QString& api_base) {
    // Anchored only at the end, so folders may precede the name. It is matched against the path
    // alone, so a query ending in ".exe" does not help.
    static const QRegularExpression path_re = rx::make(QStringLiteral(R"(/Setup-[\w.\-]+\.exe\z)"));
    const auto base = split_cleaned(api_base);
    const auto target = split_cleaned(url);
    if (!base || !target) throw UpdateError(MSG_FOREIGN_URL);
    if (target->scheme != u"https" || target->host.isEmpty() || base->host.isEmpty() || target->host != base->host ||
        !rx::found(path_re, target->path))
        throw UpdateError(MSG_FOREIGN_URL);
}

// ---- download helpers -------------------------------------------------------------

// The announced length when it is digits alone and above 0.
std::optional<qint64> content_length(const QByteArray& value) {
    if (value.isEmpty()) return std::nullopt;
    for (const char c : value)
        if (c < '0' || c > '9') return std::nullopt;
    bool ok = false;
    const qint64 n = value.toLongLong(&ok);
    // The maximum is above MAX_DOWNLOAD_BYTES, so download refuses such an answer at the head
    // instead of treating the length as unknown.
    if (!ok) return std::numeric_limits<qint64>::max();  // more digits than fit: surely too large
    if (n <= 0) return std::nullopt;
    return n;
}

// The result is ignored on purpose: a file that was never created is no error, and the failure
// being reported must not be replaced by one from the removal.
void remove_quietly(const QString& path) { ::unlink(QFile::encodeName(path).constData()); }

// Owns the descriptor of the installer being written. The destructor only closes it, for the error
// path; a finished file must go through close(), which also syncs and reports failures.
class OutFile {
public:
    explicit OutFile(const QString& path) : path_(path) {
        // Executable by its owner only: the installer is started from here.
        fd_ = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
        if (fd_ < 0) throw OSError::from_errno(errno, path);
    }
    ~OutFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    void write(const char* data, qsizetype size) { platform::write_all(fd_, data, size, path_); }
    void close() {
        const int fd = fd_;
        // Cleared before the call: if sync_and_close throws, the destructor must not close the
        // same number again, as it may already belong to another file.
        fd_ = -1;
        platform::sync_and_close(fd, path_);
    }

private:
    QString path_;
    int fd_ = -1;
};

// Settings for the client that download makes when the caller passes none. It serves a single
// request, so connections are not kept, and its body limit is the same cap that download counts
// against.
api::HttpOptions own_client_options() {
    api::HttpOptions o;
    o.connect_timeout = 15.0;
    o.idle_timeout = 600.0;
    o.reuse_connections = false;
    o.https_redirects = false;
    o.max_body = MAX_DOWNLOAD_BYTES;
    return o;
}

}  // namespace

// ---- constants --------------------------------------------------------------------

const QString& PUBLIC_KEY_B64() {
    // Built on the first call, so it can be used during static initialisation of other files
    // without depending on their order.
    static const QString key = QString::fromUtf8(KALIVRA_PUBLIC_KEY_B64);
    return key;
}

const QString& SIGNATURE_DOMAIN() {
    static const QString domain = QString::fromUtf8(KALIVRA_SIGNATURE_DOMAIN);
    return domain;
}

const QStringList& SILENT_ARGS() {
    static const QStringList args = {QStringLiteral("/VERYSILENT"), QStringLiteral("/SUPPRESSMSGBOXES"),
                                     QStringLiteral("/NORESTART"), QStringLiteral("/RELAUNCH=1")};
    return args;
}

// ---- versions ---------------------------------------------------------------------

std::strong_ordering Version::operator<=>(const Version& other) const {
    for (size_t i = 0; i < parts.size(); ++i) {
        const QString& a = parts[i];
        const QString& b = other.parts[i];
        // Without leading zeros the longer number is the larger one, so "10" beats "9" although it
        // sorts before it as text. With equal lengths, text order and numeric order agree. This
        // holds only for parts normalised as parse_version does it.
        if (a.size() != b.size()) return a.size() <=> b.size();
        const int c = QString::compare(a, b);
        if (c != 0) return c <=> 0;
    }
    return std::strong_ordering::equal;
}

Version parse_version(const std::optional<QString>& v) {
    static const QRegularExpression form = rx::make(QStringLiteral(R"(\A\d+(?:\.\d+){0,3}\z)"));
    const QString trimmed = text::strip(v.value_or(QString()));
    if (!rx::fullmatch(form, trimmed)) throw UpdateError(MSG_BAD_VERSION);
    Version out;
    out.parts.fill(QStringLiteral("0"));
    const QStringList groups = trimmed.split(u'.');
    for (qsizetype i = 0; i < groups.size(); ++i) {
        QString digits;
        // Walks whole code points because a digit outside the basic plane takes two QChars. Each
        // is rewritten as its ASCII digit, so equal values have equal text.
        for (const char32_t c : groups[i].toUcs4()) {
            const int d = QChar::digitValue(c);
            if (d < 0) throw UpdateError(MSG_BAD_VERSION);
            if (digits.isEmpty() && d == 0) continue;  // leading zeros do not count
            digits.append(QChar(u'0' + d));
        }
        // A group of zeros alone leaves digits empty and must be stored as "0"; "007" is stored as
        // "7".
        out.parts[size_t(i)] = digits.isEmpty() ? QStringLiteral("0") : digits;
    }
    return out;
}

// Equal versions are not newer, and padding counts: "1.2.0" is not newer than "1.2". A malformed
// text on either side throws UpdateError.
bool is_newer(const QString& remote, const QString& local) {
    const Version r = parse_version(remote);
    const Version l = parse_version(local);
    return r > l;
}

// ---- signature --------------------------------------------------------------------

QByteArray signed_message(const QString& version, const QString& sha256) {
    // The version goes in exactly as given, neither trimmed nor normalised, so "1.2" and "1.2.0"
    // need different signatures. The digest is lower-cased, so its case does not matter. No line
    // break follows it.
    const QString text = SIGNATURE_DOMAIN() + u'\n' + version + u'\n' + sha256.toLower();
    // toLatin1 would turn distinct characters outside Latin-1 into the same replacement, so the
    // text is checked before the conversion.
    for (const QChar c : text)
        if (c.unicode() >= 0x80) throw ValueError(QStringLiteral("в подписываемом тексте есть символы вне ASCII"));
    return text.toLatin1();
}

namespace detail {

std::optional<QByteArray> b64decode_strict(QStringView text) {
    qsizetype body = text.size();
    while (body > 0 && text[body - 1] == u'=') --body;
    const qsizetype pad = text.size() - body;
    if (pad > 2) return std::nullopt;
    for (qsizetype i = 0; i < body; ++i)
        if (b64_value(text[i].unicode()) < 0) return std::nullopt;
    // Padding must complete the last group exactly.
    const qsizetype rest = body % 4;
    // A rest of 2 characters carries one byte and needs "==", a rest of 3 carries two and needs
    // "=". A rest of 1 holds only 6 bits, less than a byte. "QUI=" has body 3 and pad 1, and
    // decodes to the two bytes "AB".
    if (rest == 1 || (rest == 0 && pad != 0) || (rest == 2 && pad != 2) || (rest == 3 && pad != 1))
        return std::nullopt;
    QByteArray out;
    out.reserve(body * 3 / 4);
    quint32 acc = 0;
    int bits = 0;
    for (qsizetype i = 0; i < body; ++i) {
        // Old bits shifted out at the top of acc are already written; at most 6 unwritten bits
        // precede each new character. For "QUI=" 18 bits arrive, 16 are written and the last 2 are
        // dropped.
        acc = (acc << 6) | quint32(b64_value(text[i].unicode()));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.append(char((acc >> bits) & 0xFF));
        }
    }
    return out;
}

bool ed25519_verify(const QByteArray& public_key, const QByteArray& message, const QByteArray& signature) {
    // The calls below read exactly 32 and 64 bytes through raw pointers, so the sizes must be
    // settled first.
    if (public_key.size() != 32 || signature.size() != 64) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(public_key.constData()), 32);
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = false;
    // Ed25519 takes no separate digest in OpenSSL, hence the null digest and the one-shot verify
    // instead of update calls.
    if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1) {
        // Only 1 means a valid signature; 0 and negative error results both count as a failure.
        ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.constData()), 64,
                              reinterpret_cast<const unsigned char*>(message.constData()),
                              size_t(message.size())) == 1;
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace detail

void verify_signature(const QString& version, const QString& sha256, const QString& signature_b64,
                      const QString& public_key_b64) {
    const QString key_text = public_key_b64.isEmpty() ? PUBLIC_KEY_B64() : public_key_b64;
    // Outside the try block, so a build without a key keeps its own message instead of
    // MSG_BAD_SIGNATURE. A key passed by the caller is tested too.
    if (is_placeholder(key_text)) throw UpdateError(MSG_NO_KEY);
    try {
        const auto key = b64decode_lenient(key_text);
        if (!key || key->size() != 32) throw ValueError(QStringLiteral("ключ обновлений не 32 байта base64"));
        // Strict, unlike the key: a line break or blank in the signature refuses it. 64 bytes take
        // 86 characters and "==".
        const auto signature = detail::b64decode_strict(signature_b64);
        if (!signature) throw ValueError(QStringLiteral("подпись не в base64"));
        const QByteArray message = signed_message(version, sha256);
        if (!detail::ed25519_verify(*key, message, *signature))
            throw ValueError(QStringLiteral("подпись не сходится"));
    } catch (const Error&) {
        // Decoding, ASCII and verification failures all end in one message; the precise reason
        // stays available through cause().
        throw UpdateError(MSG_BAD_SIGNATURE, std::current_exception());
    }
}

// ---- version answer ---------------------------------------------------------------

UpdateInfo parse_info(const json::Json& data, const QString& api_base) {
    if (!data.is_object()) throw UpdateError(MSG_BAD_ANSWER);
    UpdateInfo info;
    info.version = as_text(data, "version");
    info.url = as_text(data, "url");
    const QString sha = as_text(data, "sha256");
    info.signature = as_text(data, "signature");
    parse_version(info.version);
    check_installer_url(info.url, api_base);
    static const QRegularExpression digest_form = rx::make(QStringLiteral(R"(\A[0-9a-f]{64}\z)"));
    // Lower-cased before the match, so an upper-case digest is accepted and later compares equal
    // to Sha256::hex().
    info.sha256 = sha.toLower();
    if (!rx::fullmatch(digest_form, info.sha256)) throw UpdateError(MSG_BAD_DIGEST);
    info.notes = as_text(data, "notes");
    return info;
}

// A packaged build answers true at compile time; elsewhere a non-empty KALIVRA_FROZEN switches it
// on at run time.
bool is_frozen() {
#ifdef KALIVRA_PACKAGED_BUILD
    return true;
#else
    return !qgetenv("KALIVRA_FROZEN").isEmpty();
#endif
}

// ---- download ---------------------------------------------------------------------

QString download(const JobContext& ctx, const UpdateInfo& info, const QString& dest_dir,
                 const DownloadOptions& options) {
    // Nothing is made, opened or sent before the release signature holds.
    verify_signature(info.version, info.sha256, info.signature, options.public_key_b64);
    // The file name comes from the checked version only, never from raw input.
    parse_version(info.version);
    // The signature covers the version as received, but blanks around it must not reach the file
    // name. " 1.2.0 " gives "Setup-1.2.0.exe".
    const QString version = text::strip(info.version);

    platform::make_private_dirs(dest_dir);
    const QString dest = dest_dir + QStringLiteral("/Setup-") + version + QStringLiteral(".exe");

    std::unique_ptr<api::HttpClient> own;
    api::HttpClient* http = options.client;
    if (!http) {
        own = std::make_unique<api::HttpClient>(own_client_options());
        http = own.get();
    }

    Sha256 digest;
    try {
        std::optional<qint64> total;
        api::HttpRequest request;
        request.url = info.url;
        // Runs on the response head, so a wrong status or an announced size above the cap stops
        // the transfer before a file is opened.
        const auto on_head = [&](const api::HttpResponse& head) {
            if (head.status != 200) throw UpdateError(MSG_STATUS + QString::number(head.status));
            total = content_length(head.header("content-length"));
            if (total && *total > MAX_DOWNLOAD_BYTES) throw UpdateError(MSG_TOO_LARGE);
            return false;  // the body whole, bytes untouched
        };
        // One piece in memory at a time: counted, hashed and written in pieces
        // of CHUNK_SIZE as the body arrives.
        std::optional<OutFile> file;
        QByteArray pending;
        qint64 count = 0;
        const auto take = [&](const char* data, qsizetype len) {
            count += len;
            // Counted before the write, so bytes past the cap never reach the disk. Needed besides
            // the head check because the length may be absent or untrue.
            if (count > MAX_DOWNLOAD_BYTES) throw UpdateError(MSG_TOO_LARGE);
            if (!file) file.emplace(dest);
            digest.add(data, len);
            file->write(data, len);
            if (options.progress) options.progress(count, total);
        };
        const auto on_chunk = [&](const char* data, qsizetype len) {
            pending.append(data, len);
            qsizetype at = 0;
            // Arriving sizes are arbitrary. With 600000 bytes pending, two pieces of 262144 are
            // taken and 75712 stay for the next call; the used front is removed once, after the
            // loop.
            for (; pending.size() - at >= CHUNK_SIZE; at += CHUNK_SIZE) take(pending.constData() + at, CHUNK_SIZE);
            pending.remove(0, at);
        };
        http->stream_chunks(ctx, request, on_head, on_chunk);
        // The remainder shorter than CHUNK_SIZE; without this the end of the file would be lost.
        if (!pending.isEmpty()) take(pending.constData(), pending.size());
        // An empty body never calls take, so the file is made here for close() to work on; the
        // digest check then decides.
        if (!file) file.emplace(dest);
        // Within the try block, so that a failure to sync also removes the file.
        file->close();
    } catch (const api::HttpError& e) {
        remove_quietly(dest);
        if (e.kind() == api::HttpError::Kind::TooLarge) throw UpdateError(MSG_TOO_LARGE, std::current_exception());
        // Passed on unchanged, while the remaining kinds below are reported as a lost connection.
        if (e.kind() == api::HttpError::Kind::BadBody) throw;
        throw UpdateError(MSG_NO_CONNECTION, std::current_exception());
    } catch (...) {
        // Covers the errors thrown by the callbacks, by the file and by options.progress, so a
        // partial installer does not stay behind.
        remove_quietly(dest);
        throw;
    }
    if (own) own->close();

    // Needs info.sha256 in lower case, as parse_info leaves it. A hand-filled upper-case digest
    // would pass the signature check and still fail here.
    if (digest.hex() != info.sha256) {
        remove_quietly(dest);
        throw UpdateError(MSG_DIGEST_MISMATCH);
    }
    return dest;
}

// ---- installation -----------------------------------------------------------------

void install(const QString& setup) {
    // Logged before the start, so the attempt is on record even when spawn_detached throws.
    logs::get_logger(QStringLiteral("update")).info(QStringLiteral("update install start"));
    platform::spawn_detached(setup, SILENT_ARGS());
}

// `keep` is a bare file name, not a path: the full path returned by download would match no entry.
// An empty one keeps nothing, and a folder that cannot be opened is silently left alone.
void cleanup(const QString& updates_dir, const QString& keep) {
    const QByteArray dir_name = QFile::encodeName(updates_dir);
    DIR* dir = ::opendir(dir_name.constData());
    if (!dir) return;
    const QByteArray prefix = "Setup-";
    const QByteArray suffix = ".exe";
    // Names are collected first and deleted after closedir, because removing entries during
    // readdir leaves it unspecified what the scan still returns. The raw bytes are kept for
    // unlink, so a name that does not decode cleanly is still found.
    std::vector<QByteArray> doomed;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name.size() < prefix.size() + suffix.size() || !name.startsWith(prefix) || !name.endsWith(suffix))
            continue;
        if (!keep.isEmpty() && QFile::decodeName(name) == keep) continue;
        doomed.push_back(name);
    }
    ::closedir(dir);
    // A file in use, no rights or a folder of that name: left, the next one tried.
    for (const QByteArray& name : doomed) ::unlink((dir_name + '/' + name).constData());
}

}  // namespace kalivra::update
