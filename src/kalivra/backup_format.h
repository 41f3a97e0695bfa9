#pragma once
// The backup archive file: a 31-byte head (magic, scrypt salt, nonce prefix),
// then a tar stream cut into AES-256-GCM blocks of CHUNK bytes, each bound to
// its number and to a final-block flag, so that a reader notices a wrong
// password, any altered byte, and any cut, extension, reordering or
// substitution of blocks in one forward pass. The older one-piece KVBAK1
// layout is still read, never written.

#include "kalivra/errors.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kalivra::backup {

// Every failure of this module the user sees: one finished Russian sentence.
KALIVRA_DECLARE_ERROR(BackupError, RuntimeError);

inline const QByteArray MAGIC2 = QByteArrayLiteral("KVBAK2\n");
inline const QByteArray MAGIC = QByteArrayLiteral("KVBAK1\n");
inline constexpr qint64 CHUNK = 1048576;
inline constexpr quint64 SCRYPT_N = 32768;
inline constexpr quint64 SCRYPT_R = 8;
inline constexpr quint64 SCRYPT_P = 1;
inline constexpr qint64 SALT_SIZE = 16;
inline constexpr qint64 PREFIX_SIZE = 8;
inline constexpr qint64 HEAD_SIZE = 31;  // MAGIC2 + salt + prefix
inline constexpr qint64 TAG_SIZE = 16;

// The 32-byte archive key: scrypt of the UTF-8 password.
QByteArray _kdf(const QString& password, const QByteArray& salt);
// prefix (8 bytes) + i (4 bytes big-endian).
QByteArray _nonce(const QByteArray& prefix, quint32 i);
// MAGIC2 + i (4 bytes big-endian) + 0x01 on the final block, else 0x00.
QByteArray _aad(quint32 i, bool final);

// A tar header of the stream is malformed (never leaves this module: the
// readers turn it into "Файл копии повреждён.").
KALIVRA_DECLARE_ERROR(TarFormatError, Error);

namespace detail {

class Aead;
class BlockQueue;

// Encrypts everything written to it into blocks on `f`, which the caller
// owns, has positioned after the head, and closes after finish(). The blocks
// reach `f` from a thread of their own, so that the next block is encrypted
// while the last one is written: the caller leaves `f` alone until finish()
// has returned or the writer is gone. A failed write of the file is raised
// by a later write() or by finish().
class EncWriter {
public:
    // Called before each block is made; what it throws ends the writing.
    using BeforeBlock = std::function<void()>;

    EncWriter(QIODevice& f, const QByteArray& key, const QByteArray& prefix, BeforeBlock before_block = {});
    ~EncWriter();
    EncWriter(const EncWriter&) = delete;
    EncWriter& operator=(const EncWriter&) = delete;

    // Emits every block that has become due; always takes all of `data`.
    qint64 write(const char* data, qint64 n);
    qint64 write(const QByteArray& data) { return write(data.constData(), data.size()); }
    // Writes the final block (0 to CHUNK bytes) and returns once every block
    // is in `f`. Exactly once, last.
    void finish();

private:
    // One block whose plaintext is `head` followed by `rest`.
    void _emit(const char* head, qint64 head_n, const char* rest, qint64 rest_n, bool final);

    std::unique_ptr<Aead> _aead;
    QByteArray _prefix;
    BeforeBlock _before_block;
    QByteArray _buf;
    quint64 _i = 0;
    std::unique_ptr<BlockQueue> _out;
};

// Reads and authenticates the blocks of `f` (positioned at offset 31).
class DecReader {
public:
    DecReader(QIODevice& f, const QByteArray& key, const QByteArray& prefix);
    ~DecReader();
    DecReader(const DecReader&) = delete;
    DecReader& operator=(const DecReader&) = delete;

    // n >= 0: exactly n bytes, fewer only at the end of the stream; n < 0: all
    // that remains, every block through the final one read and tested.
    QByteArray read(qint64 n = -1);

private:
    void _next();

    QIODevice& _f;
    std::unique_ptr<Aead> _aead;
    QByteArray _prefix;
    QByteArray _buf;
    qint64 _pos = 0;
    quint64 _i = 0;
    bool _done = false;
    QByteArray _ct;
    QByteArray _spare;  // the block before the last, decrypted into again
};

}  // namespace detail

// One tar member as the reader met it.
struct TarMember {
    QString name;
    qint64 size = 0;
    qint64 mtime = 0;
    char type = '0';
    bool is_file() const { return type == '0' || type == '\0' || type == '7'; }
};

// POSIX.1-2001 (pax) tar writer in one forward pass into `sink`; it never
// seeks. Headers are plain ustar unless the name is over 100 characters or
// not ASCII, or the size is 8 GiB or more.
class TarWriter {
public:
    using Sink = std::function<void(const char*, qint64)>;
    // Fills `buf` with up to `n` bytes; returns how many (0 at the end).
    using Source = std::function<qint64(char* buf, qint64 n)>;

    explicit TarWriter(Sink sink);
    void add(const QString& name, const QByteArray& data, qint64 mtime) {
        add(name, data.constData(), data.size(), mtime);
    }
    void add(const QString& name, const char* data, qint64 n, qint64 mtime);
    // Copies exactly `size` bytes from `read`; a source that ends early is an
    // error, and the stream is then unusable.
    void add_stream(const QString& name, qint64 size, qint64 mtime, const Source& read);
    // Two zero blocks and zero fill to the next 10240-byte record.
    void close();

private:
    void header(const QString& name, qint64 size, qint64 mtime);
    void put(const char* data, qint64 n);
    void put(const QByteArray& data) { put(data.constData(), data.size()); }
    void pad();

    Sink sink_;
    qint64 written_ = 0;
    bool closed_ = false;
};

// Forward-only tar reader over `read` (which returns up to n bytes, fewer only
// at the end). ustar, pax and GNU long-name headers; anything malformed is
// TarFormatError. Opening reads the first header.
class TarReader {
public:
    using Read = std::function<QByteArray(qint64 n)>;
    explicit TarReader(Read read);

    // The next member, the rest of the current one passed over; nothing at the
    // end of the archive.
    std::optional<TarMember> next();
    // Data of the current member: n bytes (fewer at its end), n < 0 all of it.
    QByteArray read(qint64 n = -1);
    // Forgets the source; nothing more is read.
    void close() { closed_ = true; }

private:
    std::optional<TarMember> read_header();
    QByteArray take(qint64 n);  // exactly n bytes or TarFormatError
    void skip_rest();

    Read read_;
    std::optional<TarMember> first_;
    bool started_ = false;
    bool ended_ = false;
    bool closed_ = false;
    qint64 left_ = 0;     // unread data of the current member
    qint64 padding_ = 0;  // zero fill after it
};

// Runs `scope` with a tar reader over the plaintext of the archive at `path`
// in either format. After a normal end the rest of the stream is read and
// authenticated; tar format errors become BackupError "Файл копии повреждён.".
void _open_tar(const QString& path, const QString& password,
               const std::function<void(TarReader&)>& scope);

// The data of one admitted member, readable until the next one is asked for.
class MemberData {
public:
    explicit MemberData(TarReader& tar) : tar_(tar) {}
    QByteArray read(qint64 n = -1) { return tar_.read(n); }

private:
    TarReader& tar_;
};

// Regular files only, names without ".." and not starting with "/", in stream
// order; what the callback leaves unread is passed over.
void _members(TarReader& tar, const std::function<void(const TarMember&, MemberData&)>& fn);

}  // namespace kalivra::backup
