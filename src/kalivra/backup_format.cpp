/*
 * Turns a tar archive into an encrypted backup file and back. TarWriter lays out headers, data and
 * padding for a sink; EncWriter cuts a byte stream into blocks and seals each with AES-256-GCM
 * under a key that scrypt derives from the password, while a BlockQueue thread puts them into the
 * file. For reading, _open_tar looks at the first seven bytes to choose between the blockwise
 * form, decrypted step by step by DecReader, and the one-piece form, decrypted in memory; either
 * way a TarReader is handed to the caller's function. Writing is complete only after
 * TarWriter::close and then EncWriter::finish, because the final block marks the end of the
 * stream.
 */
#include "kalivra/backup_format.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kalivra::backup {

namespace {

const QString NOT_ARCHIVE = QStringLiteral("Это не файл резервной копии «Вельмора».");
const QString TRUNCATED = QStringLiteral("Файл копии обрезан или повреждён.");
// A failed GCM tag looks the same for a mistyped password and for altered bytes, so one text has
// to cover both.
const QString WRONG = QStringLiteral("Неверный пароль или файл повреждён.");
const QString DAMAGED = QStringLiteral("Файл копии повреждён.");

// The block number fills 32 bits of the nonce. One block more would wrap to number 0 and repeat a
// nonce under the same key, which breaks GCM, so 4294967295 is the last number used.
constexpr quint64 MAX_BLOCKS = quint64(1) << 32;
constexpr qint64 BLOCK = 512;
constexpr qint64 RECORD = 10240;
constexpr qint64 OCTAL_SIZE_LIMIT = qint64(1) << 33;  // 8 GiB: 11 octal digits no longer suffice
// The reader takes such data into memory in one piece, so a size field above 1 MiB is refused
// before anything is read for it.
constexpr qint64 MAX_META_HEADER = 1 << 20;           // pax and GNU long-name data

void put_be32(char* p, quint32 v) {
    p[0] = char(v >> 24);
    p[1] = char(v >> 16);
    p[2] = char(v >> 8);
    p[3] = char(v);
}

quint32 get_be32(const char* p) {
    // Read as unsigned: a plain char of 0x80 or more may be negative, and its sign bits would
    // spill into the higher bytes of the result.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
}

// A QIODevice offers an error text but no errno, so EIO stands in for it. The file name stays
// empty for a device that is not a file.
[[noreturn]] void device_failed(QIODevice& f) {
    const auto* file = qobject_cast<QFileDevice*>(&f);
    throw OSError(EIO, f.errorString(), file ? file->fileName() : QString());
}

// Up to n bytes; fewer only at the end of the file.
qint64 read_full(QIODevice& f, char* buf, qint64 n) {
    qint64 got = 0;
    while (got < n) {
        const qint64 r = f.read(buf + got, n - got);
        if (r < 0) device_failed(f);
        // The end of the data is no error here; callers compare the returned count with what they
        // asked for.
        if (r == 0) break;
        got += r;
    }
    return got;
}

void write_full(QIODevice& f, const char* data, qint64 n) {
    while (n > 0) {
        const qint64 w = f.write(data, n);
        // Zero counts as a failure too, otherwise a device that accepts nothing would keep this
        // loop turning for ever.
        if (w <= 0) device_failed(f);
        data += w;
        n -= w;
    }
}

}  // namespace

// --- key, nonce, associated data ----------------------------------------------

QByteArray _kdf(const QString& password, const QByteArray& salt) {
    // The key depends on the exact UTF-8 bytes. Nothing is trimmed or normalised, so a stray space
    // or another composition of an accented letter gives a different key.
    const QByteArray pw = password.toUtf8();
    QByteArray key(32, '\0');
    // 128 * r * N = 32 MiB of work memory; OpenSSL's default ceiling is exactly
    // that and refuses it, so the ceiling is raised to 64 MiB.
    const int ok = EVP_PBE_scrypt(pw.constData(), size_t(pw.size()),
                                  reinterpret_cast<const unsigned char*>(salt.constData()), size_t(salt.size()),
                                  SCRYPT_N, SCRYPT_R, SCRYPT_P, 64ull * 1024 * 1024,
                                  reinterpret_cast<unsigned char*>(key.data()), size_t(key.size()));
    if (ok != 1) throw RuntimeError(QStringLiteral("сбой получения ключа копии"));
    return key;
}

// Twelve bytes: the archive's prefix, then the block number, big-endian, in bytes 8 to 11. Block
// 258 therefore ends in 00 00 01 02. The number makes each nonce of one archive different.
QByteArray _nonce(const QByteArray& prefix, quint32 i) {
    QByteArray n = prefix;
    n.resize(12);
    put_be32(n.data() + 8, i);
    return n;
}

// Authenticated but not stored: the magic, the block number in bytes 7 to 10 and the final flag in
// byte 11. The reader rebuilds it from its own count, so moved, repeated or dropped blocks fail
// their tag, and a stream cut between blocks lacks its final one.
QByteArray _aad(quint32 i, bool final) {
    QByteArray a = MAGIC2;
    a.resize(12);
    put_be32(a.data() + 7, i);
    a[11] = final ? '\x01' : '\x00';
    return a;
}

// --- AES-256-GCM ----------------------------------------------------------------

namespace detail {

// One OpenSSL context, set up anew with the nonce of each call, so an object serves one thread at
// a time. Failures of OpenSSL itself throw RuntimeError; a tag that does not match is an ordinary
// result of open().
class Aead {
public:
    explicit Aead(const QByteArray& key) : ctx_(EVP_CIPHER_CTX_new()) {
        if (!ctx_ || key.size() != 32) throw RuntimeError(QStringLiteral("сбой шифрования"));
        key_ = key;
    }
    ~Aead() { EVP_CIPHER_CTX_free(ctx_); }
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;

    // The plaintext is `head` followed by `rest`; out gets their length + 16
    // bytes: ciphertext, then tag.
    void seal(const QByteArray& nonce, const QByteArray& aad, const char* head, qint64 head_n, const char* rest,
              qint64 rest_n, char* out) {
        int len = 0;
        // No nonce length is set, so the GCM default of 12 bytes applies and the nonce passed in
        // must have exactly that many.
        if (EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, u8(key_), u8(nonce)) != 1) fail();
        // A null output pointer marks the bytes as associated data, which must go in before the
        // first byte of plaintext.
        if (EVP_EncryptUpdate(ctx_, nullptr, &len, u8(aad), int(aad.size())) != 1) fail();
        // Two pieces let EncWriter pass its waiting tail and the caller's bytes without joining
        // them first. An empty piece is left out, so its pointer may be null, as in the final
        // block.
        for (const auto& [p, n] : {std::pair{head, head_n}, std::pair{rest, rest_n}}) {
            if (n > 0 && EVP_EncryptUpdate(ctx_, uo(out), &len, reinterpret_cast<const unsigned char*>(p), int(n)) != 1)
                fail();
            out += n;
        }
        // GCM is a stream mode: this call adds no bytes, and the tag can follow directly where
        // `out` now points.
        if (EVP_EncryptFinal_ex(ctx_, uo(out), &len) != 1) fail();
        if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, int(TAG_SIZE), out) != 1) fail();
    }

    // False when the tag does not verify; out gets n - 16 bytes.
    bool open(const QByteArray& nonce, const QByteArray& aad, const char* ct, qint64 n, char* out) {
        const qint64 body = n - TAG_SIZE;
        int len = 0;
        if (EVP_DecryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, u8(key_), u8(nonce)) != 1) fail();
        if (EVP_DecryptUpdate(ctx_, nullptr, &len, u8(aad), int(aad.size())) != 1) fail();
        if (body > 0 &&
            EVP_DecryptUpdate(ctx_, uo(out), &len, reinterpret_cast<const unsigned char*>(ct), int(body)) != 1)
            fail();
        // The control call takes a non-const pointer for every purpose, but setting the tag only
        // reads from it.
        if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, int(TAG_SIZE), const_cast<char*>(ct + body)) != 1)
            fail();
        // The plaintext is already in `out` when the tag is checked here, so a caller must not use
        // it after a false result.
        return EVP_DecryptFinal_ex(ctx_, uo(out + body), &len) == 1;
    }

private:
    static const unsigned char* u8(const QByteArray& b) {
        return reinterpret_cast<const unsigned char*>(b.constData());
    }
    static unsigned char* uo(char* p) { return reinterpret_cast<unsigned char*>(p); }
    [[noreturn]] static void fail() { throw RuntimeError(QStringLiteral("сбой шифрования")); }

    EVP_CIPHER_CTX* ctx_;
    QByteArray key_;
};

// --- block writer ----------------------------------------------------------------

// Encrypted blocks on their way to the file: a few reused buffers, filled by
// the encrypting thread and written by a thread of the queue's own. Blocks
// still queued when the queue ends are written before it does.
class BlockQueue {
public:
    explicit BlockQueue(QIODevice& f) : f_(f), thread_([this] { run(); }) {}
    ~BlockQueue() {
        {
            // Changed under the mutex, so the writing thread cannot miss it between testing its
            // condition and going to sleep.
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    BlockQueue(const BlockQueue&) = delete;
    BlockQueue& operator=(const BlockQueue&) = delete;

    // A free buffer to fill, waiting while all are queued; then submit().
    QByteArray& next() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return error_ || !free_.empty(); });
        // A write fails on the other thread; its exception surfaces here or in drain(), on the
        // encrypting thread. submit() reports nothing.
        if (error_) std::rethrow_exception(error_);
        // Only one buffer can be out for filling: a second next() before submit() would overwrite
        // this index and lose the buffer.
        filling_ = free_.back();
        free_.pop_back();
        return bufs_[filling_];
    }
    void submit() {
        {
            std::lock_guard lock(m_);
            queued_.push_back(filling_);
        }
        cv_.notify_all();
    }
    // Returns once every submitted block is written.
    void drain() {
        std::unique_lock lock(m_);
        // A block being written has already left the queue, so an empty queue alone does not mean
        // that everything has reached the device.
        cv_.wait(lock, [this] { return error_ || (queued_.empty() && !writing_); });
        if (error_) std::rethrow_exception(error_);
    }

private:
    void run() {
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || !queued_.empty(); });
            // A stop does not drop blocks: the thread leaves only once the queue is empty.
            if (queued_.empty()) return;
            const int i = queued_.front();
            queued_.pop_front();
            writing_ = true;
            // The slow write runs without the lock, so encryption can go on meanwhile. Buffer i is
            // in neither list now, so no one else touches it.
            lock.unlock();
            std::exception_ptr failed;
            try {
                write_full(f_, bufs_[i].constData(), bufs_[i].size());
                start_writeback(bufs_[i].size());
            } catch (...) {
                failed = std::current_exception();
            }
            lock.lock();
            writing_ = false;
            free_.push_back(i);
            // The mutex is still held, so woken waiters go on only after it is released, and by
            // then error_ is set if the write failed.
            cv_.notify_all();
            if (failed) {
                error_ = failed;  // nothing after a failed write reaches the file
                return;
            }
        }
    }

    // Starts the disk writing of what has gone into a file, a few MiB at a
    // time, so that the closing fsync waits for little more than the last of it.
    void start_writeback(qint64 n) {
#ifdef __linux__
        constexpr qint64 STEP = qint64(8) << 20;
        unwritten_ += n;
        if (unwritten_ < STEP) return;
        auto* file = qobject_cast<QFileDevice*>(&f_);
        // The kernel can start writing only what Qt's own buffer has passed on. After a failed
        // flush the count is kept, so the next block tries again.
        if (!file || !file->flush()) return;
        const int fd = file->handle();
        const qint64 end = file->pos();
        // Covers just the bytes since the last start: with the position at 9 MiB and 8 MiB
        // counted, the range runs from 1 MiB to 9 MiB. The result is ignored, as this is only a
        // head start and makes nothing durable.
        if (fd >= 0 && end > unwritten_) ::sync_file_range(fd, end - unwritten_, unwritten_, SYNC_FILE_RANGE_WRITE);
        unwritten_ = 0;
#else
        (void)n;
#endif
    }

    QIODevice& f_;
    qint64 unwritten_ = 0;  // bytes written since the last start of writeback
    std::mutex m_;
    std::condition_variable cv_;
    // One being filled, one being written, one waiting.
    std::array<QByteArray, 3> bufs_;
    // Indexes into bufs_. A buffer moves from here to filling_, then to queued_, then back once it
    // is written.
    std::vector<int> free_{0, 1, 2};
    std::deque<int> queued_;
    int filling_ = -1;
    bool writing_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    std::thread thread_;  // last: starts once everything above exists
};

EncWriter::EncWriter(QIODevice& f, const QByteArray& key, const QByteArray& prefix, BeforeBlock before_block)
    : _aead(std::make_unique<Aead>(key)),
      _prefix(prefix),
      _before_block(std::move(before_block)),
      _out(std::make_unique<BlockQueue>(f)) {
    // write() never leaves more than CHUNK bytes waiting, so this one allocation lasts for the
    // whole stream.
    _buf.reserve(CHUNK);
}

// Defined here because the unique_ptr members need Aead and BlockQueue as complete types.
// Destroying a writer without finish() leaves a file with no final block, which DecReader rejects
// as cut off.
EncWriter::~EncWriter() = default;

qint64 EncWriter::write(const char* data, qint64 n) {
    const qint64 total = n;
    // A full block is emitted only once more data is known to follow: a
    // stream that ends on a multiple of CHUNK ends with a full final block.
    // Blocks are encrypted straight from the caller's bytes; only a tail
    // short of a block is copied, to wait in _buf.
    while (qint64(_buf.size()) + n > CHUNK) {
        // With 100 bytes waiting and CHUNK more arriving, CHUNK - 100 complete this block and the
        // last 100 go into _buf after the loop.
        const qint64 take = CHUNK - qint64(_buf.size());
        _emit(_buf.constData(), _buf.size(), data, take, false);
        _buf.resize(0);  // keeps its capacity, unlike clear()
        data += take;
        n -= take;
    }
    _buf.append(data, n);
    return total;
}

// To be called once, after the last write. Even an empty stream gets a final block, holding only
// its tag. A second call would add a block after the final one, and the reader refuses anything
// that follows it. On return the device has all blocks; syncing them to disk is left to the
// caller.
void EncWriter::finish() {
    _emit(_buf.constData(), _buf.size(), nullptr, 0, true);
    _buf.resize(0);
    _out->drain();
}

void EncWriter::_emit(const char* head, qint64 head_n, const char* rest, qint64 rest_n, bool final) {
    if (_i >= MAX_BLOCKS) throw BackupError(QStringLiteral("Резервная копия слишком велика."));
    // Runs before a buffer is taken, so an exception thrown by it to stop the work leaves the
    // queue as it was.
    if (_before_block) _before_block();
    const quint32 i = quint32(_i);
    const qint64 n = head_n + rest_n;
    QByteArray& out = _out->next();
    out.resize(4 + n + TAG_SIZE);
    // The length counts ciphertext and tag but not itself: 100 bytes of plaintext give the value
    // 116 and take 120 bytes in the file.
    put_be32(out.data(), quint32(n + TAG_SIZE));
    _aead->seal(_nonce(_prefix, i), _aad(i, final), head, head_n, rest, rest_n, out.data() + 4);
    _out->submit();
    ++_i;
}

// --- block reader ----------------------------------------------------------------

DecReader::DecReader(QIODevice& f, const QByteArray& key, const QByteArray& prefix)
    : _f(f), _aead(std::make_unique<Aead>(key)), _prefix(prefix) {}

DecReader::~DecReader() = default;

// Reads, authenticates and decrypts one block, then makes it the current one. A missing or short
// block means the file was cut off, since a complete stream stops at its final block and read()
// asks for none after it.
void DecReader::_next() {
    char lenb[4];
    if (read_full(_f, lenb, 4) < 4) throw BackupError(TRUNCATED);
    const qint64 len = get_be32(lenb);
    // The length is not covered by the tag, so it is bounded before memory is taken for it.
    if (len < TAG_SIZE || len > CHUNK + TAG_SIZE) throw BackupError(TRUNCATED);
    _ct.resize(len);
    if (read_full(_f, _ct.data(), len) < len) throw BackupError(TRUNCATED);
    if (_i >= MAX_BLOCKS) throw BackupError(WRONG);
    const quint32 i = quint32(_i);
    const QByteArray nonce = _nonce(_prefix, i);
    // Decrypted aside, so _buf changes only after the tag has verified. If a caller still shares
    // this buffer from an earlier read(), QByteArray detaches it here, and that caller's bytes
    // stay as they were.
    QByteArray& pt = _spare;
    pt.resize(len - TAG_SIZE);
    bool final = false;
    // Nothing in the file says which block is the last; only the associated data differs. The
    // ordinary flag is tried first, so just the final block, or a bad one, is decrypted twice.
    if (!_aead->open(nonce, _aad(i, false), _ct.constData(), len, pt.data())) {
        if (!_aead->open(nonce, _aad(i, true), _ct.constData(), len, pt.data())) throw BackupError(WRONG);
        final = true;
    }
    ++_i;
    if (final) {
        _done = true;
        char extra;
        // The final block must also end the file: bytes appended after it belong to no block and
        // would otherwise pass unnoticed.
        if (read_full(_f, &extra, 1) == 1) throw BackupError(DAMAGED);
    }
    std::swap(_buf, _spare);
    _pos = 0;
}

// Returns n bytes, fewer only at the end of the stream; a negative n reads all that is left. Bytes
// are handed out only from verified blocks, but that the stream is complete is known only once the
// final block has been reached, so a caller must read on until the result is empty.
QByteArray DecReader::read(qint64 n) {
    QByteArray out;
    while (n < 0 || out.size() < n) {
        if (_pos >= _buf.size()) {
            if (_done) break;
            _next();
            continue;
        }
        const qint64 avail = _buf.size() - _pos;
        const qint64 take = n < 0 ? avail : std::min(avail, n - qint64(out.size()));
        if (out.isEmpty() && _pos == 0 && take == _buf.size()) {
            out = _buf;  // the whole block: shared, not copied
        } else {
            out.append(_buf.constData() + _pos, take);
        }
        _pos += take;
    }
    return out;
}

}  // namespace detail

// --- tar writer ----------------------------------------------------------------

namespace {

// `width` bytes: width - 1 octal digits and a NUL.
void put_octal(char* field, int width, quint64 v) {
    std::memset(field, '0', size_t(width - 1));
    field[width - 1] = '\0';
    // Digits that do not fit the field are dropped silently, so the caller keeps to its range.
    // Example: 0644 in a width of 8 becomes "0000644" and a NUL.
    for (int pos = width - 2; pos >= 0 && v; --pos, v >>= 3) field[pos] = char('0' + (v & 7));
}

void put_text(char* field, int width, const QByteArray& text) {
    // A text that fills the field gets no closing NUL, which tar allows for a name of exactly 100
    // bytes.
    std::memcpy(field, text.constData(), size_t(std::min<qsizetype>(width, text.size())));
}

QByteArray ustar_header(const QByteArray& name, qint64 size, qint64 mtime, char type) {
    QByteArray h(BLOCK, '\0');
    char* b = h.data();
    put_text(b, 100, name);
    put_octal(b + 100, 8, 0644);
    put_octal(b + 108, 8, 0);
    put_octal(b + 116, 8, 0);
    put_octal(b + 124, 12, quint64(size));
    // A time before 1970 would turn into a huge unsigned number, so it is stored as 0.
    put_octal(b + 136, 12, quint64(std::max<qint64>(mtime, 0)));
    b[156] = type;
    // Two literals, because "\000" in one would be read as a single octal escape and lose the
    // version digits.
    std::memcpy(b + 257, "ustar\0" "00", 8);
    put_octal(b + 329, 8, 0);
    put_octal(b + 337, 8, 0);
    // The checksum is defined over the header with its own field filled with spaces, so they must
    // be in place before the sum is taken.
    std::memset(b + 148, ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < BLOCK; ++i) sum += static_cast<unsigned char>(b[i]);
    put_octal(b + 148, 7, sum);  // six digits and a NUL, the space stays
    return h;
}

// One "%d %s=%s\n" record; the length counts itself.
QByteArray pax_record(const QByteArray& key, const QByteArray& value) {
    const qsizetype body = key.size() + value.size() + 3;  // " ", "=", "\n"
    // Grows until the length agrees with its own digits. For "path" and 91 bytes of value the body
    // is 98: 99 has two digits and gives 100, which has three and gives 101, and that fits.
    qsizetype len = body + 1;
    while (QByteArray::number(len).size() + body != len) len = QByteArray::number(len).size() + body;
    return QByteArray::number(len) + ' ' + key + '=' + value + '\n';
}

}  // namespace

TarWriter::TarWriter(Sink sink) : sink_(std::move(sink)) {}

void TarWriter::put(const char* data, qint64 n) {
    if (n <= 0) return;
    sink_(data, n);
    written_ += n;
}

void TarWriter::pad() {
    static const char zeros[BLOCK] = {};
    // Headers are whole blocks, so the total written so far is enough to find the gap: 700 bytes
    // of data leave a rest of 188 and get 324 zeros.
    const qint64 rest = written_ % BLOCK;
    if (rest) put(zeros, BLOCK - rest);
}

void TarWriter::header(const QString& name, qint64 size, qint64 mtime) {
    const QByteArray utf8 = name.toUtf8();
    const bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) { return uchar(c) < 0x80; });
    const bool long_path = !ascii || utf8.size() > 100;
    const bool big = size >= OCTAL_SIZE_LIMIT;
    QByteArray field_name = utf8;
    if (long_path || big) {
        QByteArray records;
        if (long_path) {
            records += pax_record("path", utf8);
            // toLatin1() gives one byte for each UTF-16 unit, so the loop below can use the same
            // index for both strings.
            field_name = name.toLatin1();  // what the plain header can hold
            for (qsizetype i = 0; i < field_name.size(); ++i) {
                if (name.at(i).unicode() >= 0x80) field_name[i] = '?';
            }
            field_name.truncate(100);
        }
        if (big) records += pax_record("size", QByteArray::number(size));
        put(ustar_header("././@PaxHeader", records.size(), 0, 'x'));
        put(records.constData(), records.size());
        pad();
    }
    put(ustar_header(field_name, big ? 0 : size, mtime, '0'));
}

void TarWriter::add(const QString& name, const char* data, qint64 n, qint64 mtime) {
    header(name, n, mtime);
    put(data, n);
    pad();
}

// The size goes into the header before any data, so the source has to deliver exactly that many
// bytes. One that has grown is cut at `size`; one that ends early throws, leaving an incomplete
// member behind.
void TarWriter::add_stream(const QString& name, qint64 size, qint64 mtime, const Source& read) {
    header(name, size, mtime);
    QByteArray buf(std::min<qint64>(size, CHUNK), Qt::Uninitialized);
    qint64 left = size;
    while (left > 0) {
        const qint64 got = read(buf.data(), std::min<qint64>(left, buf.size()));
        if (got <= 0) throw RuntimeError(QStringLiteral("файл изменился во время записи копии"));
        put(buf.constData(), got);
        left -= got;
    }
    pad();
}

void TarWriter::close() {
    if (closed_) return;
    closed_ = true;
    static const char zeros[RECORD] = {};
    // Two zero blocks mark the end of the archive, and zeros then fill the last record. After 2048
    // bytes the mark brings the total to 3072, and 7168 more make 10240.
    put(zeros, 2 * BLOCK);
    const qint64 rest = written_ % RECORD;
    if (rest) put(zeros, RECORD - rest);
}

// --- tar reader ----------------------------------------------------------------

namespace {

// _open_tar turns this error into the user's text and keeps it nested as the cause.
[[noreturn]] void bad_tar(const char* what) { throw TarFormatError(QString::fromLatin1(what)); }

// A NUL-terminated field.
QByteArray field(const char* p, int width) {
    const void* nul = std::memchr(p, '\0', size_t(width));
    return QByteArray(p, nul ? static_cast<const char*>(nul) - p : width);
}

qint64 number(const char* p, int width) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    // A set top bit marks a big-endian binary number in the bytes that follow, used for values too
    // large for octal digits. A first byte other than 0x80 would mean a negative or still larger
    // number and is refused.
    if (u[0] & 0x80) {  // base-256
        if (u[0] != 0x80) bad_tar("negative number in tar header");
        quint64 v = 0;
        for (int i = 1; i < width; ++i) {
            // Below 2^55 the shift by eight bits stays under 2^63, so the value cannot overflow.
            if (v >> 55) bad_tar("number too large in tar header");
            v = (v << 8) | u[i];
        }
        if (v > quint64(std::numeric_limits<qint64>::max())) bad_tar("number too large in tar header");
        return qint64(v);
    }
    // Some writers pad with spaces instead of zeros; a blank field counts as 0.
    const QByteArray s = field(p, width).trimmed();
    qint64 v = 0;
    for (char c : s) {
        if (c < '0' || c > '7') bad_tar("invalid number in tar header");
        if (v >> 59) bad_tar("number too large in tar header");
        v = v * 8 + (c - '0');
    }
    return v;
}

// Accepts the sum taken over unsigned or over signed bytes, because some tar programs used the
// latter. The two differ only when the header holds bytes of 0x80 or more.
bool checksum_ok(const char* b) {
    const qint64 stored = number(b + 148, 8);
    qint64 unsigned_sum = 0;
    qint64 signed_sum = 0;
    for (int i = 0; i < BLOCK; ++i) {
        const bool in_field = i >= 148 && i < 156;
        unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(b[i]);
        signed_sum += in_field ? ' ' : static_cast<signed char>(b[i]);
    }
    return stored == unsigned_sum || stored == signed_sum;
}

void parse_pax(const QByteArray& data, std::optional<QString>& path, std::optional<qint64>& size) {
    qsizetype pos = 0;
    while (pos < data.size()) {
        if (data.at(pos) == '\0') break;  // zero fill some writers leave
        const qsizetype sp = data.indexOf(' ', pos);
        if (sp < 0) bad_tar("invalid pax header");
        bool ok = false;
        const qint64 len = data.mid(pos, sp - pos).toLongLong(&ok);
        // A crafted length may be near the maximum: compared with what is left, never added.
        if (!ok || len <= sp - pos + 1 || len > data.size() - pos || data.at(pos + len - 1) != '\n')
            bad_tar("invalid pax header");
        // The text between the space and the newline. In "12 path=a/b\n" the space is at 2, so
        // eight bytes from 3 are taken: "path=a/b". The split is at the first '=', so a value may
        // contain more of them.
        const QByteArray rec = data.mid(sp + 1, pos + len - sp - 2);
        const qsizetype eq = rec.indexOf('=');
        if (eq <= 0) bad_tar("invalid pax header");
        const QByteArray key = rec.left(eq);
        const QByteArray value = rec.mid(eq + 1);
        // Other keys are passed over; if a key is repeated, the last record wins.
        if (key == "path") {
            path = QString::fromUtf8(value);
        } else if (key == "size") {
            const qint64 v = value.toLongLong(&ok);
            if (!ok || v < 0) bad_tar("invalid pax size");
            size = v;
        }
        pos += len;
    }
}

}  // namespace

TarReader::TarReader(Read read) : read_(std::move(read)) {
    // The first header is read at once, so data that is no tar fails on construction. next() hands
    // this member out on its first call.
    first_ = read_header();
    if (!first_) ended_ = true;
}

QByteArray TarReader::take(qint64 n) {
    QByteArray data = read_(n);
    // The read function may return fewer bytes only at the end of its data, so a short piece means
    // a cut archive.
    if (data.size() < n) bad_tar("unexpected end of data");
    return data;
}

std::optional<TarMember> TarReader::read_header() {
    std::optional<QString> pax_path;
    std::optional<qint64> pax_size;
    std::optional<QString> long_name;
    bool first_block = !started_ && !first_;
    for (;;) {
        const QByteArray blk = read_(BLOCK);
        if (blk.isEmpty()) {
            if (first_block) bad_tar("empty file");
            if (pax_path || pax_size || long_name) bad_tar("unexpected end of data");
            return std::nullopt;  // ends at a header boundary: taken as the end
        }
        first_block = false;
        if (blk.size() < BLOCK) bad_tar("truncated header");
        const char* b = blk.constData();
        // One zero block is enough to end the walk; the second one and the fill after it are not
        // read here.
        if (std::all_of(blk.begin(), blk.end(), [](char c) { return c == '\0'; })) {
            if (pax_path || pax_size || long_name) bad_tar("missing header after extended header");
            return std::nullopt;
        }
        if (!checksum_ok(b)) bad_tar("bad checksum");
        const char type = b[156];
        const qint64 size = number(b + 124, 12);
        // These entries describe other members. 'x' and 'L' apply to the next one; the data of 'g'
        // and 'K' is read only to get past it.
        if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
            if (size > MAX_META_HEADER) bad_tar("extended header too large");
            const QByteArray data = take(size);
            if (size % BLOCK) take(BLOCK - size % BLOCK);
            if (type == 'x') parse_pax(data, pax_path, pax_size);
            if (type == 'L') long_name = QString::fromUtf8(field(data.constData(), int(data.size())));
            continue;
        }
        TarMember m;
        m.type = type;
        m.mtime = number(b + 136, 12);
        // A pax size replaces the header's field, which TarWriter sets to 0 for members of 8 GiB
        // and more.
        m.size = pax_size.value_or(size);
        if (long_name) {
            m.name = *long_name;
        } else if (pax_path) {
            m.name = *pax_path;
        } else {
            QByteArray name = field(b, 100);
            const bool posix = std::memcmp(b + 257, "ustar\0", 6) == 0;
            const QByteArray prefix = posix ? field(b + 345, 155) : QByteArray();
            if (!prefix.isEmpty()) name = prefix + '/' + name;
            m.name = QString::fromUtf8(name);
        }
        // Old tar files have no type for folders and mark them by a trailing slash alone.
        if (m.type == '\0' && m.name.endsWith(u'/')) m.type = '5';
        // Links, devices, folders and fifos carry no data whatever their size
        // field says; unknown kinds are passed over by their size.
        const bool no_data = m.type >= '1' && m.type <= '6';
        left_ = no_data ? 0 : m.size;
        padding_ = left_ % BLOCK ? BLOCK - left_ % BLOCK : 0;
        return m;
    }
}

void TarReader::skip_rest() {
    // The source can only be read forward, so skipped data is read and dropped, at most CHUNK
    // bytes at a time to keep memory small.
    while (left_ > 0) {
        const qint64 n = std::min(left_, CHUNK);
        take(n);
        left_ -= n;
    }
    if (padding_) take(padding_);
    padding_ = 0;
}

std::optional<TarMember> TarReader::next() {
    if (closed_ || ended_) return std::nullopt;
    if (!started_) {
        started_ = true;
        return first_;
    }
    // The caller may have read all, some or none of the current member; what remains of it and its
    // padding must go before the next header.
    skip_rest();
    auto m = read_header();
    if (!m) ended_ = true;
    return m;
}

QByteArray TarReader::read(qint64 n) {
    if (closed_ || left_ <= 0 || n == 0) return {};
    // A read never goes past the member, so an empty result tells the caller that its data is used
    // up.
    const qint64 k = n < 0 ? left_ : std::min(n, left_);
    QByteArray data = take(k);
    left_ -= k;
    return data;
}

// --- opening an archive ----------------------------------------------------------

void _open_tar(const QString& path, const QString& password, const std::function<void(TarReader&)>& scope) {
    const QByteArray native = QFile::encodeName(path);
    // The system call leaves its errno for the exception, and O_CLOEXEC keeps the descriptor out
    // of programs started meanwhile.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OSError::from_errno(errno, path);
    QFile f;
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw OSError(EIO, f.errorString(), path);
    }
    char head[7];
    const qint64 got = read_full(f, head, 7);
    // A file shorter than seven bytes gives a shorter array, which matches neither magic and ends
    // as NOT_ARCHIVE.
    const QByteArray magic(head, got);

    if (magic == MAGIC2) {
        QByteArray salt(SALT_SIZE, '\0');
        QByteArray prefix(PREFIX_SIZE, '\0');
        if (read_full(f, salt.data(), SALT_SIZE) < SALT_SIZE || read_full(f, prefix.data(), PREFIX_SIZE) < PREFIX_SIZE)
            throw BackupError(TRUNCATED);
        const QByteArray key = _kdf(password, salt);
        detail::DecReader dec(f, key, prefix);
        try {
            TarReader tar([&dec](qint64 n) { return dec.read(n); });
            scope(tar);
            // After this the tar reader returns nothing more; the loop below takes the remaining
            // bytes straight from the decryptor.
            tar.close();
            // What the caller did not need is still read and authenticated,
            // through the final block and the end of the file.
            while (!dec.read(CHUNK).isEmpty()) {
            }
        } catch (const TarFormatError&) {
            std::throw_with_nested(BackupError(DAMAGED));
        }
        return;
    }

    if (magic == MAGIC) {
        QByteArray whole = magic + f.readAll();
        if (f.error() != QFileDevice::NoError) device_failed(f);
        f.close();
        // The one-piece form is 7 bytes of magic, 16 of salt, 12 of nonce, then from byte 35 the
        // ciphertext with its tag at the end.
        if (whole.size() < 7 + 16 + 12) throw BackupError(NOT_ARCHIVE);
        QByteArray plain;
        try {
            const QByteArray key = _kdf(password, whole.mid(7, 16));
            const qint64 ct_len = whole.size() - 35;
            if (ct_len < TAG_SIZE) throw RuntimeError(QStringLiteral("данные копии слишком коротки"));
            plain.resize(ct_len - TAG_SIZE);
            detail::Aead aead(key);
            // One tag covers everything, so the whole content is verified before the caller's
            // function sees any of it, and no reading to the end is needed afterwards.
            if (!aead.open(whole.mid(23, 12), MAGIC, whole.constData() + 35, ct_len, plain.data()))
                throw RuntimeError(QStringLiteral("метка подлинности не совпала"));
        } catch (const std::exception&) {
            std::throw_with_nested(BackupError(WRONG));
        }
        // Frees the ciphertext, so it does not stay in memory beside the plaintext while the
        // caller works.
        whole = QByteArray();
        qint64 pos = 0;
        try {
            TarReader tar([&](qint64 n) {
                // Cut to what is left, so at the end the piece is empty, which TarReader takes as
                // the end of the data.
                const qint64 k = std::clamp<qint64>(n, 0, plain.size() - pos);
                QByteArray piece = plain.mid(pos, k);
                pos += k;
                return piece;
            });
            scope(tar);
        } catch (const TarFormatError&) {
            std::throw_with_nested(BackupError(DAMAGED));
        }
        return;
    }

    throw BackupError(NOT_ARCHIVE);
}

void _members(TarReader& tar, const std::function<void(const TarMember&, MemberData&)>& fn) {
    while (auto m = tar.next()) {
        if (!m->is_file()) continue;
        // Names are used for paths further on, so one that could lead out of the target folder is
        // passed over without an error. The test is for two dots anywhere: "a..b" is left out as
        // well.
        if (m->name.contains(QStringLiteral("..")) || m->name.startsWith(u'/')) continue;
        // Reads through the shared TarReader, so it serves only during this call; the next step of
        // the loop moves the reader on. The function may leave data unread.
        MemberData data(tar);
        fn(*m, data);
    }
}

}  // namespace kalivra::backup
