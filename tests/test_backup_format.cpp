// The archive file itself: block cutting and binding, the reader's errors, the
// pax tar stream as other tools read it, the member filter and the old KVBAK1
// layout.
#include "kalivra/backup.h"
#include "kalivra/backup_format.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <openssl/evp.h>

#include <cstring>
#include <functional>

using namespace kalivra;
using namespace kalivra::backup;
using kalivra::testing::read_all;
using kalivra::testing::TempEnv;
using kalivra::testing::write_all;

namespace {

const QString PASSWORD = QStringLiteral("пароль-копии");

// The bytes depend just on `n` and `seed`, so a failure repeats on the next run, and two calls
// with the same seed share their common prefix: noise(512) equals the first 512 bytes of
// noise(1000).
QByteArray noise(qint64 n, quint32 seed = 7) {
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (char& c : b) c = char(gen.bounded(256));
    return b;
}

const QByteArray& fixed_salt() {
    static const QByteArray s = QByteArray(16, '\x11');
    return s;
}
const QByteArray& fixed_prefix() {
    static const QByteArray p = QByteArrayLiteral("\x01\x02\x03\x04\x05\x06\x07\x08");
    return p;
}
// The archive key of PASSWORD and the fixed salt, derived once.
const QByteArray& fixed_key() {
    // The static is filled on the first call, so the many make_stream and read_back calls that
    // default to this key don't pay for the derivation again.
    static const QByteArray k = _kdf(PASSWORD, fixed_salt());
    return k;
}

// A whole archive file over `plaintext`, fed to the writer in `piece`-byte writes.
QByteArray make_stream(const QByteArray& plaintext, qint64 piece, const QByteArray& key = fixed_key(),
                       const QByteArray& salt = fixed_salt(), const QByteArray& prefix = fixed_prefix(),
                       bool finish = true) {
    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    // The head goes in unencrypted, ahead of the writer: 7 bytes of magic, 16 of salt and 8 of
    // nonce prefix, 31 in all. EncWriter adds just the blocks.
    buf.write(MAGIC2 + salt + prefix);
    {
        // The writer lives in its own scope so that its destructor has run before `buf.data()` is
        // taken; a writer that skipped finish() would otherwise have its last writes missing from
        // the result.
        detail::EncWriter w(buf, key, prefix);
        // `piece` must be above zero or the loop never advances. Empty plaintext makes no write at
        // all, so its one empty block comes from finish() alone.
        for (qint64 pos = 0; pos < plaintext.size(); pos += piece)
            w.write(plaintext.constData() + pos, std::min(piece, plaintext.size() - pos));
        if (finish) w.finish();
    }  // an unfinished writer still writes its due blocks as it ends
    return buf.data();
}

// AES-256-GCM open for checking blocks independently of the reader.
std::optional<QByteArray> gcm_open(const QByteArray& key, const QByteArray& nonce, const QByteArray& aad,
                                   const QByteArray& ct_tag) {
    // Expects `ct_tag` to hold at least the 16 tag bytes, which stand at its end. A failed tag
    // gives nullopt, which stays distinct from an empty plaintext that did authenticate.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* n = reinterpret_cast<const unsigned char*>(nonce.constData());
    QByteArray pt(ct_tag.size() - 16, '\0');
    int len = 0;
    // No nonce length is set because GCM defaults to 12 bytes, which is the 8-byte prefix plus the
    // 4-byte block number.
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, n);
    // A null output pointer tells OpenSSL that these bytes are additional data: authenticated, not
    // decrypted. They have to go in before the ciphertext.
    EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.constData()), int(aad.size()));
    // An empty block has no ciphertext to feed, and its tag then covers the additional data alone.
    if (!pt.isEmpty())
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(pt.data()), &len,
                          reinterpret_cast<const unsigned char*>(ct_tag.constData()), int(pt.size()));
    // The expected tag must be set before the final call, since that call does the comparison. The
    // plaintext in `pt` means nothing until it has returned 1.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(ct_tag.constData() + pt.size()));
    unsigned char fin[16];
    const bool ok = EVP_DecryptFinal_ex(ctx, fin, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return pt;
}

struct Block {
    qint64 offset;  // of its length field
    QByteArray body;  // ciphertext + tag
};

// Walks the length fields without decrypting. Each length counts ciphertext and tag but not its
// own 4 bytes, so a full block reads CHUNK + 16 and the next one starts CHUNK + 20 further on.
std::vector<Block> blocks_of(const QByteArray& file) {
    std::vector<Block> out;
    qint64 pos = HEAD_SIZE;
    while (pos + 4 <= file.size()) {
        const auto* u = reinterpret_cast<const unsigned char*>(file.constData() + pos);
        // Big-endian. The top byte is widened first because shifting a value of 0x80 or more by 24
        // would overflow an int.
        const qint64 len = (qint64(u[0]) << 24) | (u[1] << 16) | (u[2] << 8) | u[3];
        out.push_back({pos, file.mid(pos + 4, len)});
        pos += 4 + len;
    }
    // `mid` quietly shortens a body that runs past the end, but `pos` still moves by the claimed
    // length, so this check catches a cut body as well as stray bytes.
    EXPECT_EQ(pos, file.size()) << "nothing may follow the last block";
    return out;
}

// A negative `piece` takes everything in one read(); otherwise fixed-size reads go on until an
// empty one marks the end. The key comes from the caller, so the salt in the file plays no part
// here.
QByteArray read_back(const QByteArray& file, const QByteArray& key = fixed_key(), qint64 piece = -1) {
    QBuffer buf;
    buf.setData(file);
    buf.open(QIODevice::ReadOnly);
    buf.seek(HEAD_SIZE);
    // The nonce prefix follows the magic and the salt: 7 + 16 = 23.
    detail::DecReader r(buf, key, file.mid(23, 8));
    if (piece < 0) return r.read();
    QByteArray all;
    for (QByteArray p; !(p = r.read(piece)).isEmpty();) all += p;
    return all;
}

// Other exception types are not caught and so fail the test. The text returned when nothing was
// thrown matches no expected message, so a missing error shows up as a plain mismatch.
QString error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const BackupError& e) {
        return e.message();
    }
    return QStringLiteral("<no BackupError>");
}

// A tar stream of named members made by our writer.
QByteArray tar_of(const QList<QPair<QString, QByteArray>>& members) {
    QByteArray out;
    TarWriter tar([&out](const char* d, qint64 n) { out.append(d, n); });
    // The fixed mtime makes the stream the same on every run, and ReaderErrorsAreTarFormatErrors
    // expects this very value back.
    for (const auto& [name, data] : members) tar.add(name, data, 1700000000);
    tar.close();
    return out;
}

// Every admitted member's name and content through _open_tar.
QList<QPair<QString, QByteArray>> members_of(const QString& path, const QString& password = PASSWORD) {
    QList<QPair<QString, QByteArray>> out;
    _open_tar(path, password, [&](TarReader& tar) {
        // The content is read inside the callback, while the stream still stands at this member,
        // and copied out into the list.
        _members(tar, [&](const TarMember& m, MemberData& d) { out.append({m.name, d.read()}); });
    });
    return out;
}

}  // namespace

TEST(BackupBlocks, DerivedValuesHaveTheirLayout) {
    // The block number follows the prefix in big-endian order, so 0x01020304 becomes the bytes 01
    // 02 03 04.
    EXPECT_EQ(_nonce(fixed_prefix(), 0x01020304u), fixed_prefix() + QByteArrayLiteral("\x01\x02\x03\x04"));
    // Twelve bytes: the magic, the block number in four big-endian bytes, then the final flag. The
    // literal macro takes its size from the array, so the zero bytes inside are kept.
    EXPECT_EQ(_aad(5, false), QByteArrayLiteral("KVBAK2\n\x00\x00\x00\x05\x00"));
    EXPECT_EQ(_aad(5, true), QByteArrayLiteral("KVBAK2\n\x00\x00\x00\x05\x01"));
    EXPECT_EQ(_kdf(PASSWORD, fixed_salt()).size(), 32);
    EXPECT_NE(_kdf(PASSWORD, fixed_salt()), _kdf(PASSWORD, QByteArray(16, '\x12')));
}

// The cut depends only on the total length; only the last block carries the final flag.
TEST(BackupBlocks, CuttingAtMultiplesOfChunk) {
    // The cases sit on both sides of a boundary. Exactly CHUNK bytes give one final block with no
    // empty one after it, CHUNK + 1 gives a full block and a block of one byte, and no bytes at
    // all still give one empty final block. A full chunk therefore can't be sealed until it is
    // known whether more data follows.
    const struct {
        qint64 length;
        int blocks;
        qint64 last;
    } cases[] = {
        {0, 1, 0}, {1, 1, 1}, {CHUNK, 1, CHUNK}, {CHUNK + 1, 2, 1}, {3 * CHUNK, 3, CHUNK}, {3 * CHUNK + 1, 4, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const QByteArray plain = noise(c.length);
        const QByteArray file = make_stream(plain, 100000);
        EXPECT_EQ(file.left(31), MAGIC2 + fixed_salt() + fixed_prefix());
        const auto blocks = blocks_of(file);
        ASSERT_EQ(int(blocks.size()), c.blocks);
        for (size_t i = 0; i < blocks.size(); ++i) {
            const bool last = i + 1 == blocks.size();
            const QByteArray nonce = _nonce(fixed_prefix(), quint32(i));
            EXPECT_EQ(blocks[i].body.size(), (last ? c.last : CHUNK) + 16);
            EXPECT_TRUE(gcm_open(fixed_key(), nonce, _aad(quint32(i), last), blocks[i].body).has_value());
            // The same block under the opposite flag must fail. This is what keeps a file cut at a
            // block boundary from passing as complete: an earlier block can't stand in for the
            // final one.
            EXPECT_FALSE(gcm_open(fixed_key(), nonce, _aad(quint32(i), !last), blocks[i].body).has_value());
        }
        EXPECT_EQ(read_back(file), plain);
        EXPECT_EQ(read_back(file, fixed_key(), 4096), plain);
    }
}

TEST(BackupBlocks, OutputDoesNotDependOnWriteSizes) {
    const QByteArray plain = noise(3 * CHUNK + 12345);
    const QByteArray whole = make_stream(plain, plain.size());
    // The sizes cover single bytes, the 10240-byte tar record, and writes of two and a half
    // chunks, which fill more than one block at a time. Key, salt and prefix are fixed, so equal
    // cutting means equal bytes.
    EXPECT_EQ(make_stream(plain, 1), whole);
    EXPECT_EQ(make_stream(plain, 10240), whole);
    EXPECT_EQ(make_stream(plain, 5 * CHUNK / 2), whole);
}

// Takes `room` bytes, then fails as a full disk does.
class FullDisk : public QIODevice {
public:
    explicit FullDisk(qint64 room) : room_(room) { open(QIODevice::WriteOnly); }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    // The write that crosses the limit is accepted in part, and the error comes with the next one.
    // With 100 bytes of room, a 300-byte write returns 100 and the following call returns -1, so a
    // caller that ignores short counts would miss the first sign of trouble.
    qint64 writeData(const char*, qint64 n) override {
        if (room_ == 0) {
            setErrorString(QStringLiteral("No space left on device"));
            return -1;
        }
        const qint64 k = std::min(n, room_);
        room_ -= k;
        return k;
    }

private:
    qint64 room_;
};

// Blocks reach the file behind the encryption; a failed write still reaches
// the caller, by a later write or by finish, wherever the disk fills up.
TEST(BackupBlocks, FailedFileWriteReachesTheCaller) {
    const QByteArray block = noise(CHUNK);
    // The disk fills at the very first byte, inside the first block, and inside the fourth. In the
    // last case three blocks take 3 * (CHUNK + 20) = 3 * CHUNK + 60 bytes, which leaves 40 for the
    // next one.
    for (const qint64 room : {qint64(0), CHUNK / 2, 3 * CHUNK + 100}) {
        FullDisk disk(room);
        // Declared after the disk, so it is destroyed first, and outside EXPECT_THROW, so its
        // destructor runs after the error with the disk still full and must not throw again.
        detail::EncWriter w(disk, fixed_key(), fixed_prefix());
        EXPECT_THROW(
            {
                for (int i = 0; i < 8; ++i) w.write(block);
                w.finish();
            },
            OSError)
            << room;
    }
    // Each block costs a 4-byte length, CHUNK bytes and a 16-byte tag. No head is written here, so
    // the room is exact: an extra empty block from finish() would already fail.
    FullDisk roomy(4 * (CHUNK + 20));
    detail::EncWriter w(roomy, fixed_key(), fixed_prefix());
    for (int i = 0; i < 4; ++i) w.write(block);
    EXPECT_NO_THROW(w.finish()) << "four full blocks fit exactly";
}

TEST(BackupBlocks, ReadSizes) {
    // Two blocks, of CHUNK and 500 bytes. The reads below take 10 bytes, then CHUNK - 10 from the
    // first block with 10 from the second, then the remaining 490.
    const QByteArray plain = noise(CHUNK + 500);
    const QByteArray file = make_stream(plain, 4096);
    QBuffer buf;
    buf.setData(file);
    buf.open(QIODevice::ReadOnly);
    buf.seek(HEAD_SIZE);
    detail::DecReader r(buf, fixed_key(), fixed_prefix());
    EXPECT_TRUE(r.read(0).isEmpty());
    EXPECT_EQ(buf.pos(), HEAD_SIZE) << "read(0) touches nothing";
    EXPECT_EQ(r.read(10), plain.left(10));
    EXPECT_EQ(r.read(CHUNK), plain.mid(10, CHUNK));  // across the block boundary
    EXPECT_EQ(r.read(), plain.mid(10 + CHUNK));
    // Reading past the end is not an error: it keeps returning empty, with a size or without.
    EXPECT_TRUE(r.read(5).isEmpty());
    EXPECT_TRUE(r.read().isEmpty());
}

// Damage at the block level, through the whole reader.
TEST(BackupBlocks, ReaderErrors) {
    const QString truncated = QStringLiteral("Файл копии обрезан или повреждён.");
    const QString wrong = QStringLiteral("Неверный пароль или файл повреждён.");
    const QString damaged = QStringLiteral("Файл копии повреждён.");
    // Three blocks, of CHUNK, CHUNK and 77 bytes, so block 1 is a middle one and block 2 is final.
    const QByteArray plain = noise(2 * CHUNK + 77);
    const QByteArray good = make_stream(plain, CHUNK);
    const auto blocks = blocks_of(good);
    ASSERT_EQ(blocks.size(), 3u);
    // Changes the length field of block 1 and leaves its body alone. A length below 16 can't hold
    // a tag, and one above CHUNK + 16 is more than a full block; both are reported as truncation,
    // not as a wrong password.
    auto with_len = [&](quint32 len) {
        QByteArray f = good;
        const char be[4] = {char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
        f.replace(blocks[1].offset, 4, QByteArray(be, 4));
        return f;
    };
    // Block 2 was sealed under number 2, in both nonce and additional data, and is now opened
    // under number 1, so its tag fails. GCM can't tell that from a wrong key, hence the shared
    // message.
    QByteArray swapped = good.left(blocks[1].offset);
    swapped += good.mid(blocks[2].offset);  // drop block 1: block 2 now stands at number 1
    // The message depends on where reading stops: input that ends before a final block is
    // truncated, a failed tag is a wrong password or damage, and anything after a valid final
    // block is damage.
    const struct {
        const char* what;
        QByteArray file;
        QString error;
    } cases[] = {
        {"length 0", with_len(0), truncated},
        {"length 15", with_len(15), truncated},
        {"length CHUNK + 17", with_len(quint32(CHUNK + 17)), truncated},
        {"cut in a length field", good.left(blocks[1].offset + 2), truncated},
        {"cut between blocks", good.left(blocks[2].offset), truncated},
        {"head only", good.left(HEAD_SIZE), truncated},
        {"never finished", make_stream(plain, 4096, fixed_key(), fixed_salt(), fixed_prefix(), false), truncated},
        {"block moved", swapped, wrong},
        {"other key", good, wrong},
        {"final block twice", good + good.mid(blocks[2].offset), damaged},
        {"one byte appended", good + '\0', damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The key is picked by the text of the label. If the label is renamed here or in the table
        // but not in both, the intact file is read with its right key and the case fails for want
        // of an error.
        const QByteArray key = QByteArray(c.what) == "other key" ? QByteArray(32, 'k') : fixed_key();
        EXPECT_EQ(error_of([&] { read_back(c.file, key); }), c.error);
    }
}

// Headers, pax records and zero fill as other tools expect them.
TEST(BackupTar, WriterOutputIsReadByBsdtar) {
    TempEnv env;
    // 6 + 60 * 2 + 4 = 130 bytes in UTF-8, so the name is both non-ASCII and longer than the
    // 100-byte name field. The next one, 126 ASCII characters, is just too long.
    const QString long_name = QStringLiteral("files/") + QString(60, u'д') + QStringLiteral(".pdf");
    const QString ascii_long = QStringLiteral("files/") + QString(120, u'a');
    const QByteArray stream = tar_of({{QStringLiteral("meta.json"), QByteArray("{}")},
                                      {long_name, noise(1000)},
                                      {ascii_long, QByteArray()},
                                      {QStringLiteral("files/x.pdf"), noise(512)}});
    // Tar output is filled up to whole records of 20 blocks of 512 bytes.
    EXPECT_EQ(stream.size() % 10240, 0);
    EXPECT_EQ(stream.mid(0, 9), QByteArray("meta.json"));  // a plain ustar header first
    EXPECT_EQ(stream.at(156), '0');
    // The literal is split because "\000" would be read as a single octal escape, which would lose
    // the two version digits.
    EXPECT_EQ(stream.mid(257, 8), QByteArray("ustar\0" "00", 8));
    EXPECT_EQ(stream.mid(100, 8), QByteArray("0000644\0", 8));
    // The first member takes a 512-byte header and its two bytes of data filled to 512, so the
    // second header starts at 1024. Offset 156 within a header is the type flag.
    EXPECT_EQ(stream.at(512 + 512 + 156), 'x') << "a pax header before the non-ASCII name";

    const QString path = env.path("t.tar");
    write_all(path, stream);
    QProcess p;
    QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
    // A UTF-8 locale lets bsdtar print the Cyrillic name as it is, so it can be compared below.
    pe.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    p.setProcessEnvironment(pe);
    p.start(QStringLiteral("bsdtar"), {QStringLiteral("-tvf"), path});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    // Four lines for four members: the pax headers are applied to the members they precede and not
    // listed themselves.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" meta.json")));
    EXPECT_TRUE(lines[1].endsWith(u' ' + long_name));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("-rw-r--r--  0 0      0        1000 ")));
    EXPECT_TRUE(lines[2].endsWith(u' ' + ascii_long));
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral(" files/x.pdf")));
}

TEST(BackupTar, ReaderErrorsAreTarFormatErrors) {
    const QByteArray good = tar_of({{QStringLiteral("meta.json"), QByteArray(700, 'm')}});
    auto reader_over = [](QByteArray data) {
        // The position is shared through a pointer, so copies of the returned function go on from
        // the same place. At the end of the data `mid` gives an empty piece, which tells the
        // reader that the input is over.
        auto pos = std::make_shared<qint64>(0);
        return [data, pos](qint64 n) {
            const QByteArray piece = data.mid(*pos, n);
            *pos += piece.size();
            return piece;
        };
    };
    QByteArray bad_sum = good;
    // Byte 10 lies in the name field past the NUL that ends "meta.json", so the name still reads
    // the same and the checksum alone gives the change away.
    bad_sum[10] = 'X';
    const struct {
        const char* what;
        QByteArray data;
    } cases[] = {{"empty", QByteArray()}, {"bad checksum", bad_sum}, {"short header", good.left(300)},
                 {"data cut", good.left(512 + 600)}};
    // Each member's data is read as well, since the "data cut" case has a whole header and 600 of
    // its 700 data bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(
            {
                TarReader tar(reader_over(c.data));
                while (auto m = tar.next()) tar.read();
            },
            TarFormatError);
    }
    TarReader tar(reader_over(good));
    auto m = tar.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, QStringLiteral("meta.json"));
    EXPECT_EQ(m->size, 700);
    EXPECT_EQ(m->mtime, 1700000000);
    EXPECT_EQ(tar.read(), QByteArray(700, 'm'));
    EXPECT_FALSE(tar.next());
}

namespace {

// One raw tar member: a ustar header of `type` with a valid checksum, then
// `payload` zero-filled to the block.
QByteArray raw_member(char type, const QByteArray& payload, const QByteArray& name = "././@PaxHeader") {
    QByteArray h(512, '\0');
    std::memcpy(h.data(), name.constData(), size_t(std::min<qsizetype>(name.size(), 100)));
    std::memcpy(h.data() + 100, "0000644", 7);
    std::memcpy(h.data() + 108, "0000000", 7);
    std::memcpy(h.data() + 116, "0000000", 7);
    // Sizes are octal text in 11 digits: a payload of 10 bytes is written as 00000000012.
    std::memcpy(h.data() + 124, QByteArray::number(payload.size(), 8).rightJustified(11, '0').constData(), 11);
    std::memcpy(h.data() + 136, "00000000000", 11);
    h[156] = type;
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    // The checksum is taken with its own field counted as eight spaces, so the spaces must be in
    // place before the sum. Six octal digits and a NUL then overwrite seven of them, and the last
    // space stays.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : h) sum += uchar(c);
    std::memcpy(h.data() + 148, QByteArray::number(sum, 8).rightJustified(6, '0').constData(), 6);
    h[154] = '\0';
    QByteArray data = payload;
    if (data.size() % 512) data.append(512 - data.size() % 512, '\0');
    return h + data;
}

}  // namespace

// Record lengths that overflow, run past the header or do not end their
// record: each one a damaged archive, never a read outside the header.
TEST(BackupTar, CraftedPaxRecordLengths) {
    // A pax length counts the whole record: its own digits, the space, key=value and the newline.
    // "10 path=x\n" is right at 10 bytes. Of those below, 40 runs past the header, 8 ends one byte
    // early on the x, and 2 ends before the key. The large ones overflow 64 bits, either by
    // themselves or once added to a position.
    const QByteArray records[] = {
        "9223372036854775807 path=x\n",
        "9223372036854775806 path=x\n",
        "99999999999999999999 path=x\n",
        "-9223372036854775808 path=x\n",
        "4611686018427387904 size=1\n",
        "40 path=x\n",
        "8 path=x\n",
        "2 path=x\n",
    };
    for (const QByteArray& rec : records) {
        SCOPED_TRACE(rec.toStdString());
        // After a good record, so that the length is added to a position past 0.
        const QByteArray stream =
            raw_member('x', "10 path=y\n" + rec) + tar_of({{QStringLiteral("meta.json"), QByteArray("{}")}});
        EXPECT_THROW(
            {
                qint64 pos = 0;
                TarReader tar([&](qint64 n) {
                    const QByteArray piece = stream.mid(pos, n);
                    pos += piece.size();
                    return piece;
                });
                while (tar.next()) tar.read();
            },
            TarFormatError);
        TempEnv env;
        const QString path = env.path("pax.kvbak");
        // The same stream again inside a properly encrypted archive: every block authenticates,
        // and verify() must still report the bad tar as a damaged file through BackupError.
        write_all(path, make_stream(stream, CHUNK));
        EXPECT_EQ(error_of([&] { verify(path, PASSWORD); }), QStringLiteral("Файл копии повреждён."));
    }
    // The well-formed record of the same shape is read.
    const QByteArray good = raw_member('x', "10 path=x\n") + tar_of({{QStringLiteral("meta.json"), QByteArray("{}")}});
    qint64 pos = 0;
    TarReader tar([&](qint64 n) {
        const QByteArray piece = good.mid(pos, n);
        pos += piece.size();
        return piece;
    });
    const auto m = tar.next();
    ASSERT_TRUE(m);
    // The path record replaces the name in the header that follows, so meta.json comes out as x,
    // and the pax header is not returned as a member.
    EXPECT_EQ(m->name, QStringLiteral("x"));
}

namespace {

class Archives : public ::testing::Test {
protected:
    // Encrypts with the fixed key and stores the fixed salt in the head, so a reader given
    // PASSWORD derives the same key. GoogleTest builds a new fixture for each test, so files are
    // not shared between tests.
    QString write_archive(const QString& name, const QByteArray& plaintext) {
        const QString path = env.path(name);
        write_all(path, make_stream(plaintext, CHUNK));
        return path;
    }
    TempEnv env;
};

}  // namespace

TEST_F(Archives, HeadErrorsComeBeforeAnyKey) {
    const QString not_archive = QStringLiteral("Это не файл резервной копии «Вельмора».");
    const QString truncated = QStringLiteral("Файл копии обрезан или повреждён.");
    // "salt cut" is 7 + 23 = 30 bytes, one short of a whole head. "head alone" has all 31 but no
    // block after them. Both start with the right magic, so they count as truncated archives and
    // not as foreign files.
    const struct {
        const char* what;
        QByteArray data;
        QString error;
    } cases[] = {
        {"empty", QByteArray(), not_archive},
        {"short", QByteArray("KVBAK"), not_archive},
        {"other magic", QByteArray("KVBAK3\n") + QByteArray(100, 'x'), not_archive},
        {"zip", QByteArray("PK\x03\x04") + QByteArray(100, 'x'), not_archive},
        {"salt cut", MAGIC2 + QByteArray(23, 's'), truncated},
        {"head alone", MAGIC2 + fixed_salt() + fixed_prefix(), truncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = env.path("a.kvbak");
        write_all(path, c.data);
        EXPECT_EQ(error_of([&] { members_of(path); }), c.error);
    }
}

TEST_F(Archives, StreamLevelDamage) {
    const QString damaged = QStringLiteral("Файл копии повреждён.");
    // A valid block stream whose plaintext is no tar at all.
    EXPECT_EQ(error_of([&] { members_of(write_archive("empty.kvbak", QByteArray())); }), damaged);
    EXPECT_EQ(error_of([&] { members_of(write_archive("junk.kvbak", noise(3000))); }), damaged);
    // Uses the file written by the line above. With another password the first tag fails before
    // any plaintext reaches the tar reader, so the password message wins over the damage message.
    EXPECT_EQ(error_of([&] { members_of(env.path("junk.kvbak"), QStringLiteral("другой пароль")); }),
              QStringLiteral("Неверный пароль или файл повреждён."));

    // A caller that stops after the first member still has the rest authenticated.
    const QByteArray stream =
        tar_of({{QStringLiteral("meta.json"), QByteArray("{}")}, {QStringLiteral("data.db"), noise(2 * CHUNK)}});
    QByteArray file = make_stream(stream, CHUNK);
    // The last 16 bytes are the tag, so this flips a bit of ciphertext just in front of it, in the
    // final block, far behind the first member.
    file[file.size() - 20] = char(file.at(file.size() - 20) ^ 1);
    const QString path = env.path("late.kvbak");
    write_all(path, file);
    bool first_seen = false;
    EXPECT_EQ(error_of([&] {
                  // The callback returns after one member, and the error can still come because
                  // _open_tar reads the rest of the stream afterwards.
                  _open_tar(path, PASSWORD, [&](TarReader& tar) { first_seen = tar.next().has_value(); });
              }),
              QStringLiteral("Неверный пароль или файл повреждён."));
    EXPECT_TRUE(first_seen);

    // The caller's own error passes unchanged and nothing more is read.
    write_all(path, make_stream(stream, CHUNK));
    // The file is intact again, so the ValueError can come from nowhere but the callback.
    EXPECT_THROW(_open_tar(path, PASSWORD, [](TarReader&) { throw ValueError(QStringLiteral("x")); }), ValueError);
}

// Members made by bsdtar: only regular files with safe names come through.
TEST_F(Archives, MemberFilter) {
    write_all(env.path("a"), "hello\n");
    // bsdtar takes its members from this listing, with the data of file `a` for each, so names
    // such as ../x need no such files on disk.
    write_all(env.path("members.mtree"),
              "#mtree\n"
              "meta.json type=file contents=a\n"
              "files/x.pdf type=file contents=a\n"
              "../x type=file contents=a\n"
              "files/../y type=file contents=a\n"
              "files/a..b type=file contents=a\n"
              "files/dir type=dir\n"
              "files/link type=link link=a\n"
              "files/sub/z.pdf type=file contents=a\n");
    QProcess p;
    p.setWorkingDirectory(env.root());
    p.start(QStringLiteral("bsdtar"), {"-cf", "t.tar", "--format", "pax", "-P", "@members.mtree"});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    QByteArray stream = read_all(env.path("t.tar"));
    // In front, a member with an absolute name, which bsdtar will not write.
    stream = tar_of({{QStringLiteral("/x"), QByteArray("abs")}}).left(1024) + stream;
    const auto got = members_of(write_archive("m.kvbak", stream));
    QStringList names;
    for (const auto& [name, data] : got) {
        names << name;
        EXPECT_EQ(data, QByteArray("hello\n"));
    }
    // The directory, the link, the absolute name and the names with .. are skipped without an
    // error, and the rest keep their order. files/a..b is dropped too, although its dots are not a
    // path step of their own.
    EXPECT_EQ(names, (QStringList{"meta.json", "files/x.pdf", "files/sub/z.pdf"}));
}

// The one-piece layout of earlier versions, made here with bsdtar and OpenSSL.
TEST_F(Archives, LegacyArchiveReads) {
    write_all(env.path("meta.json"), "{\"version\": \"0.0.9\"}");
    // The length is given because the content has a NUL in it: 15 characters, the NUL and 4 more
    // make 20. Without it the array would stop at the NUL.
    write_all(env.path("data.db"), QByteArray("SQLite format 3\0rest", 20));
    QProcess p;
    p.setWorkingDirectory(env.root());
    p.start(QStringLiteral("bsdtar"), {"-cf", "old.tar", "meta.json", "data.db"});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0);
    const QByteArray tar = read_all(env.path("old.tar"));

    const QByteArray nonce = QByteArray(12, '\x42');
    // GCM ciphertext is as long as its plaintext; the extra 16 bytes are room for the tag, which
    // follows it directly.
    QByteArray ct(tar.size() + 16, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(fixed_key().constData()),
                       reinterpret_cast<const unsigned char*>(nonce.constData()));
    // In this layout the magic alone is the additional data, with no block number or final flag,
    // as the whole tar is sealed in one piece.
    EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(MAGIC.constData()), 7);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &len,
                      reinterpret_cast<const unsigned char*>(tar.constData()), int(tar.size()));
    // Writes no bytes in GCM mode, but it completes the tag, so the tag can't be fetched before
    // it.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(ct.data()) + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + tar.size());
    EVP_CIPHER_CTX_free(ctx);
    // The head here is 7 + 16 + 12 = 35 bytes, with a full 12-byte nonce and no length field
    // before the ciphertext.
    const QByteArray file = MAGIC + fixed_salt() + nonce + ct;

    const QString path = env.path("old.kvbak");
    write_all(path, file);
    const auto got = members_of(path);
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0].first, QStringLiteral("meta.json"));
    EXPECT_EQ(got[1].second, QByteArray("SQLite format 3\0rest", 20));

    const QString wrong = QStringLiteral("Неверный пароль или файл повреждён.");
    EXPECT_EQ(error_of([&] { members_of(path, QStringLiteral("не тот пароль")); }), wrong);
    QByteArray flipped = file;
    // Index 40 is the sixth byte of the ciphertext, which starts at 35.
    flipped[40] = char(flipped.at(40) ^ 1);
    write_all(path, flipped);
    EXPECT_EQ(error_of([&] { members_of(path); }), wrong);
    // 35 bytes are a whole head with nothing sealed behind it, reported like a failed tag. One
    // byte less is no longer a whole head, and the file is not taken for an archive.
    write_all(path, file.left(35));
    EXPECT_EQ(error_of([&] { members_of(path); }), wrong);
    write_all(path, file.left(34));
    EXPECT_EQ(error_of([&] { members_of(path); }), QStringLiteral("Это не файл резервной копии «Вельмора»."));
}
