#pragma once
// The two secret keys on disk and the document cipher.
//
// A key exists on disk only as a user-bound protected blob in keys/<name>.bin;
// KeyManager creates a key once, and never a replacement for a lost key while
// data encrypted with it still exists. FieldCipher is AES-256-GCM: a 12-byte
// nonce, the ciphertext and the 16-byte tag, with optional associated data.

#include "kalivra/errors.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <functional>

namespace kalivra::storage {

namespace detail {
// The fixed entropy of the key files and the token file (14 ASCII bytes);
// never changed once data exists.
const QByteArray& ENTROPY();
}  // namespace detail

// User-bound protection with the program's entropy unless another is given.
QByteArray dpapi_protect(const QByteArray& data, const QByteArray& entropy = detail::ENTROPY());
QByteArray dpapi_unprotect(const QByteArray& blob, const QByteArray& entropy = detail::ENTROPY());

// A blob that does not verify: other key, other associated data, or damage.
KALIVRA_DECLARE_ERROR(InvalidTag, Error);

class FieldCipher {
public:
    static constexpr int NONCE_SIZE = 12;
    static constexpr int TAG_SIZE = 16;
    static constexpr int OVERHEAD = NONCE_SIZE + TAG_SIZE;

    // ValueError "нужен 32-байтовый ключ" for any other length.
    explicit FieldCipher(const QByteArray& key);
    ~FieldCipher();
    FieldCipher(const FieldCipher&) = default;
    FieldCipher& operator=(const FieldCipher&) = default;

    // nonce + ciphertext + tag; a fresh random nonce every call.
    QByteArray encrypt(const QByteArray& data, const QByteArray& aad = {}) const;
    // The data when the tag verifies; InvalidTag otherwise (nothing returned).
    QByteArray decrypt(const QByteArray& blob, const QByteArray& aad = {}) const;
    // The same where the blob lies, for large documents read into a reused
    // buffer: the data is then the blob.size() - OVERHEAD bytes from
    // NONCE_SIZE on. On InvalidTag the blob's ciphertext is wiped.
    void decrypt_in_place(QByteArray& blob, const QByteArray& aad = {}) const;
    // The same with UTF-8 text; decrypt_str throws ValueError for data that is
    // not UTF-8.
    QByteArray encrypt_str(const QString& text, const QString& aad = {}) const;
    QString decrypt_str(const QByteArray& blob, const QString& aad = {}) const;

private:
    std::array<unsigned char, 32> key_{};
};

using ProtectFn = std::function<QByteArray(const QByteArray&)>;

// Given by name: KeyManager(dir, {.db_file = ..., .files_dir = ...}).
struct KeyManagerOptions {
    ProtectFn protect = {};    // default: dpapi_protect with the program's entropy
    ProtectFn unprotect = {};  // default: dpapi_unprotect with the program's entropy
    QString db_file = {};      // empty: no database file to guard
    QString files_dir = {};    // empty: no documents folder to guard
};

class KeyManager {
public:
    using Options = KeyManagerOptions;

    // Touches nothing on disk.
    explicit KeyManager(QString keys_dir, Options options = {});

    QByteArray db_key() const { return _get(QStringLiteral("db")); }
    QByteArray field_key() const { return _get(QStringLiteral("field")); }
    // Whether keys/<name>.bin exists; reads and creates nothing.
    bool exists(const QString& name) const;

    // Reads the key `name`, or creates it when no data protected by it exists.
    // DatabaseLockedError for a key file that does not open, KeyMissingError
    // for a missing key whose data exists.
    QByteArray _get(const QString& name) const;
    bool _protected_data_exists(const QString& name) const;

    const QString& keys_dir() const { return keys_dir_; }
    const QString& db_file() const { return db_file_; }
    const QString& files_dir() const { return files_dir_; }

private:
    QString key_path(const QString& name) const;

    QString keys_dir_;
    ProtectFn protect_;
    ProtectFn unprotect_;
    QString db_file_;
    QString files_dir_;
};

}  // namespace kalivra::storage
