#include "kalivra/platform/protect.h"

#include "kalivra/errors.h"
#include "kalivra/platform/files_io.h"
#include "kalivra/platform/private_files.h"
#include "kalivra/platform/user_dirs.h"
#include "kalivra/storage/crypto.h"

#include <QFile>

#include <cerrno>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

namespace kalivra::platform {

namespace {

// Blob: VERSION, then the cipher's nonce + ciphertext + tag under the user key,
// with VERSION + entropy as associated data.
constexpr char VERSION = '\x01';
constexpr int KEY_SIZE = 32;

std::mutex& key_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

QString key_dir() { return config_home() + QStringLiteral("/kalivra"); }
QString key_path() { return key_dir() + QStringLiteral("/user.key"); }

// Wipes the bytes it holds when it goes.
struct SecretBytes {
    QByteArray bytes;
    ~SecretBytes() {
        if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    }
};

// The key file's content; false when there is none.
bool read_key(const QString& path, QByteArray& out) {
    try {
        read_file_into(path, out, KEY_SIZE + 1);
    } catch (const OSError& e) {
        if (e.err() == ENOENT) return false;
        throw;
    }
    if (out.size() != KEY_SIZE) {
        throw RuntimeError(QStringLiteral("ключ защиты данных пользователя повреждён: ") + path);
    }
    return true;
}

// The user key; created on first use when `create`. Another process creating it
// at the same moment wins or loses as a whole: the key is linked into place,
// never renamed over one that already exists.
void user_key(bool create, SecretBytes& key) {
    std::lock_guard lock(key_mutex());
    const QString path = key_path();
    if (read_key(path, key.bytes)) return;
    if (!create) {
        throw RuntimeError(QStringLiteral("ключ защиты данных пользователя не найден: ") + path);
    }
    make_private_dirs(key_dir());
    key.bytes.resize(KEY_SIZE);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.bytes.data()), KEY_SIZE) != 1)
        throw RuntimeError(QStringLiteral("не удалось получить случайные байты для ключа"));
    const QString tmp = path + QStringLiteral(".tmp-") + QString::number(::getpid());
    const QByteArray tmp_native = QFile::encodeName(tmp);
    write_private_file(tmp, tmp, key.bytes);
    const int rc = ::link(tmp_native.constData(), QFile::encodeName(path).constData());
    const int err = errno;
    ::unlink(tmp_native.constData());
    if (rc != 0) {
        if (err == EEXIST && read_key(path, key.bytes)) return;
        throw OSError::from_errno(err, path);
    }
    sync_dir(key_dir());
}

QByteArray associated(const QByteArray& entropy) { return QByteArray(1, VERSION) + entropy; }

}  // namespace

QByteArray protect(const QByteArray& data, const QByteArray& entropy) {
    SecretBytes key;
    user_key(true, key);
    const storage::FieldCipher cipher(key.bytes);
    return QByteArray(1, VERSION) + cipher.encrypt(data, associated(entropy));
}

QByteArray unprotect(const QByteArray& blob, const QByteArray& entropy) {
    static const QString bad =
        QStringLiteral("защищённые данные не открываются: они повреждены или созданы для другого пользователя");
    if (blob.size() < 1 + storage::FieldCipher::OVERHEAD || blob.at(0) != VERSION) throw RuntimeError(bad);
    SecretBytes key;
    user_key(false, key);
    const storage::FieldCipher cipher(key.bytes);
    try {
        return cipher.decrypt(blob.mid(1), associated(entropy));
    } catch (const storage::InvalidTag&) {
        throw RuntimeError(bad);
    }
}

}  // namespace kalivra::platform
