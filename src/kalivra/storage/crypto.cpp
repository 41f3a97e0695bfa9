/*
 * Encrypts single values with AES-256-GCM and keeps 32-byte keys in files wrapped by the
 * platform's protection. FieldCipher lays a blob out as nonce, ciphertext and tag; both decrypting
 * methods go through gcm_open, which reports success only once the tag verifies, and they need the
 * same associated data as the encryption. KeyManager reads an existing key file, and makes a new
 * key only when it finds no data that depends on the missing one. Failures are reported as
 * exceptions.
 */
#include "kalivra/storage/crypto.h"

#include "kalivra/logs.h"

#include "kalivra/platform/private_files.h"
#include "kalivra/platform/protect.h"
#include "kalivra/storage/db.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringEncoder>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>

namespace kalivra::storage {

namespace detail {
// The length is given explicitly, so the value is 14 bytes without the terminating zero.
const QByteArray& ENTROPY() {
    static const QByteArray value("kalivra-keys-1", 14);
    return value;
}
}  // namespace detail

QByteArray dpapi_protect(const QByteArray& data, const QByteArray& entropy) {
    return platform::protect(data, entropy);
}

QByteArray dpapi_unprotect(const QByteArray& blob, const QByteArray& entropy) {
    return platform::unprotect(blob, entropy);
}

namespace {

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The smart pointer frees the context on every way out, including the throws of cipher_failed.
CtxPtr new_ctx() {
    CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) throw RuntimeError(QStringLiteral("не удалось подготовить шифрование"));
    return ctx;
}

[[noreturn]] void cipher_failed() { throw RuntimeError(QStringLiteral("сбой шифрования")); }

const auto* u8(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }
auto* u8(QByteArray& b) { return reinterpret_cast<unsigned char*>(b.data()); }

QByteArray utf8(const QString& text) {
    QStringEncoder enc(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QByteArray out = enc.encode(text);
    // An unpaired surrogate has no UTF-8 form. Throwing keeps it from being silently replaced,
    // which would change the text and could make two different texts encode alike.
    if (enc.hasError()) throw ValueError(QStringLiteral("текст содержит недопустимые символы"));
    return out;
}

QByteArray read_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        throw OSError(f.error() == QFileDevice::PermissionsError ? EACCES : EIO,
                      f.errorString() + QStringLiteral(": ") + path, path);
    }
    QByteArray data = f.readAll();
    // readAll returns what it got even when reading broke off, so the error state is checked
    // before the data is used.
    if (f.error() != QFileDevice::NoError)
        throw OSError(EIO, f.errorString() + QStringLiteral(": ") + path, path);
    return data;
}

}  // namespace

FieldCipher::FieldCipher(const QByteArray& key) {
    // Has to precede the copy, which would run past the fixed array for a longer key.
    if (key.size() != int(key_.size())) throw ValueError(QStringLiteral("нужен 32-байтовый ключ"));
    std::copy(key.begin(), key.end(), key_.begin());
}

// OPENSSL_cleanse is not optimized away, as a plain memset on a dying object could be. The
// caller's own copy of the key is not touched.
FieldCipher::~FieldCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

QByteArray FieldCipher::encrypt(const QByteArray& data, const QByteArray& aad) const {
    QByteArray out(NONCE_SIZE + data.size() + TAG_SIZE, Qt::Uninitialized);
    unsigned char* nonce = u8(out);
    // GCM must not repeat a nonce under one key, so each call draws a new one. The same text
    // therefore encrypts to a different blob each time.
    if (RAND_bytes(nonce, NONCE_SIZE) != 1) cipher_failed();
    CtxPtr ctx = new_ctx();
    int len = 0;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are the
    // key and nonce loaded, because the nonce is read with the length set at that point.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) != 1)
        cipher_failed();
    // A null output marks these bytes as associated data: the tag covers them, but they are not
    // stored in the blob. They must go in before the data.
    if (!aad.isEmpty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(aad), int(aad.size())) != 1)
        cipher_failed();
    unsigned char* ct = nonce + NONCE_SIZE;
    int total = 0;
    // Empty data is valid and gives a blob of just nonce and tag.
    if (!data.isEmpty()) {
        if (EVP_EncryptUpdate(ctx.get(), ct, &len, u8(data), int(data.size())) != 1) cipher_failed();
        total = len;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), ct + total, &len) != 1) cipher_failed();
    total += len;
    // GCM keeps the length, so the tag written at ct + total lands exactly in the room reserved at
    // the end.
    if (total != data.size()) cipher_failed();
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, ct + total) != 1) cipher_failed();
    return out;
}

namespace {

const QString& not_decrypted() {
    static const QString text = QStringLiteral("данные не расшифровываются: другой ключ или повреждение");
    return text;
}

// nonce + ciphertext + tag at `blob` into `out` (which may be the ciphertext
// itself); false when the tag does not verify, `out` then wiped.
bool gcm_open(const unsigned char* key, const unsigned char* blob, int ct_len, const QByteArray& aad,
              unsigned char* out) {
    const unsigned char* nonce = blob;
    const unsigned char* ct = nonce + FieldCipher::NONCE_SIZE;
    unsigned char tag[FieldCipher::TAG_SIZE];
    // The control call that sets the tag takes a non-const pointer, while the blob is const here.
    std::memcpy(tag, ct + ct_len, sizeof tag);
    CtxPtr ctx = new_ctx();
    int len = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, FieldCipher::NONCE_SIZE, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1)
        cipher_failed();
    if (!aad.isEmpty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(aad), int(aad.size())) != 1)
        cipher_failed();
    int total = 0;
    if (ct_len > 0) {
        // OpenSSL allows decrypting in place when input and output start at the same address,
        // which decrypt_in_place relies on.
        if (EVP_DecryptUpdate(ctx.get(), out, &len, ct, ct_len) != 1) cipher_failed();
        total = len;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, FieldCipher::TAG_SIZE, tag) != 1) cipher_failed();
    // The final step checks the tag; nothing decrypted leaves before it passes.
    if (EVP_DecryptFinal_ex(ctx.get(), out + total, &len) != 1) {
        // The unverified plaintext has already been written to out. In the in-place case this also
        // destroys the ciphertext, so that buffer cannot be tried again.
        OPENSSL_cleanse(out, size_t(ct_len));
        return false;
    }
    return true;
}

}  // namespace

QByteArray FieldCipher::decrypt(const QByteArray& blob, const QByteArray& aad) const {
    // Without this check a short blob would give a negative ciphertext length. It is reported just
    // like a tag that fails.
    if (blob.size() < OVERHEAD) throw InvalidTag(not_decrypted());
    const int ct_len = int(blob.size()) - OVERHEAD;
    QByteArray out(ct_len, Qt::Uninitialized);
    if (!gcm_open(key_.data(), u8(blob), ct_len, aad, u8(out))) throw InvalidTag(not_decrypted());
    return out;
}

void FieldCipher::decrypt_in_place(QByteArray& blob, const QByteArray& aad) const {
    if (blob.size() < OVERHEAD) throw InvalidTag(not_decrypted());
    const int ct_len = int(blob.size()) - OVERHEAD;
    // Taking the writable pointer detaches a shared QByteArray, so other copies keep the
    // ciphertext. The size does not change: the text lies at NONCE_SIZE for ct_len bytes, with the
    // nonce before it and the tag after it, and the caller must skip both.
    unsigned char* b = u8(blob);
    if (!gcm_open(key_.data(), b, ct_len, aad, b + NONCE_SIZE)) throw InvalidTag(not_decrypted());
}

QByteArray FieldCipher::encrypt_str(const QString& text, const QString& aad) const {
    return encrypt(utf8(text), utf8(aad));
}

QString FieldCipher::decrypt_str(const QByteArray& blob, const QString& aad) const {
    const QByteArray data = decrypt(blob, utf8(aad));
    // A byte-order mark is text like any other here, as in the encoding.
    QStringDecoder dec(QStringConverter::Utf8,
                       QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = dec.decode(data);
    if (dec.hasError()) throw ValueError(QStringLiteral("расшифрованные данные не являются текстом UTF-8"));
    return text;
}

// Empty protect or unprotect functions fall back to the dpapi ones. A replacement should supply
// both, since key files written by one are read by the other.
KeyManager::KeyManager(QString keys_dir, Options options)
    : keys_dir_(std::move(keys_dir)),
      protect_(options.protect ? std::move(options.protect)
                               : ProtectFn([](const QByteArray& d) { return dpapi_protect(d); })),
      unprotect_(options.unprotect ? std::move(options.unprotect)
                                   : ProtectFn([](const QByteArray& b) { return dpapi_unprotect(b); })),
      db_file_(std::move(options.db_file)),
      files_dir_(std::move(options.files_dir)) {}

QString KeyManager::key_path(const QString& name) const {
    return keys_dir_ + u'/' + name + QStringLiteral(".bin");
}

bool KeyManager::exists(const QString& name) const { return QFileInfo::exists(key_path(name)); }

bool KeyManager::_protected_data_exists(const QString& name) const {
    // Ties each key name to the data it guards. For other names, or when the path was not given,
    // the answer is false and _get creates a missing key.
    if (name == QStringLiteral("db") && !db_file_.isEmpty()) {
        const QFileInfo info(db_file_);
        // An empty database file holds nothing a new key could make unreadable.
        return info.exists() && info.size() > 0;
    }
    if (name == QStringLiteral("field") && !files_dir_.isEmpty() && QFileInfo(files_dir_).isDir()) {
        // Only entries directly inside count; the first regular file settles it.
        QDirIterator it(files_dir_, QDir::Files | QDir::Hidden);
        return it.hasNext();
    }
    return false;
}

QByteArray KeyManager::_get(const QString& name) const {
    platform::make_private_dirs(keys_dir_);
    const QString path = key_path(name);
    if (QFileInfo::exists(path)) {
        try {
            return unprotect_(read_file(path));
        } catch (const std::exception& e) {
            // A failure to read or unwrap becomes one error type with the caught exception nested
            // inside. The existing key file is left alone, not replaced by a new key.
            std::throw_with_nested(DatabaseLockedError(QStringLiteral("ключ ") + name +
                                                       QStringLiteral(" недоступен (") +
                                                       logs::type_name_of(e) + u')'));
        }
    }
    // A new key could not open the data already stored, so a missing key is an error here.
    if (_protected_data_exists(name)) throw KeyMissingError(name);

    QByteArray key(32, Qt::Uninitialized);
    if (RAND_bytes(u8(key), int(key.size())) != 1)
        throw RuntimeError(QStringLiteral("не удалось получить случайные байты для ключа"));
    QString tmp = path;
    // Removes ".bin", so db.bin is paired with db.tmp in the same directory.
    tmp.chop(4);
    tmp += QStringLiteral(".tmp");
    // Only the protected form goes to the file, and the key is returned after the write. If the
    // write throws, no caller can encrypt with a key that was never stored.
    platform::write_private_file(path, tmp, protect_(key));
    return key;
}

}  // namespace kalivra::storage
