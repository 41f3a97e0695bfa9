// The block layer of a backup under a fixed key (the password's key
// derivation is left out: it takes a tenth of a second). An odd first byte:
// the rest stands for the file after its head. Otherwise the rest is a tar
// stream, sealed into blocks, cut or altered as the second byte says, and
// read back through the tar reader.
#include "kalivra/backup_format.h"

#include "fuzz_support.h"

#include <QBuffer>

using namespace kalivra::backup;

namespace {

const QByteArray KEY(32, '\x5a');
const QByteArray PREFIX("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

void read_back(const QByteArray& blocks) {
    QBuffer f;
    f.setData(blocks);
    f.open(QIODevice::ReadOnly);
    detail::DecReader dec(f, KEY, PREFIX);
    try {
        TarReader tar([&dec](qint64 n) { return dec.read(n); });
        _members(tar, [](const TarMember&, MemberData& d) { (void)d.read(); });
        tar.close();
        while (!dec.read(CHUNK).isEmpty()) {
        }
    } catch (const TarFormatError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    try {
        if (data[0] & 1) {
            read_back(kalivra::fuzz::input(data + 1, size - 1));
            return 0;
        }
        const QByteArray plain = kalivra::fuzz::input(data + 2, size - 2);
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        detail::EncWriter enc(out, KEY, PREFIX);
        enc.write(plain);
        enc.finish();
        QByteArray blocks = out.data();
        const quint8 how = data[1];
        if (how >= 0xC0 && !blocks.isEmpty()) {
            blocks.truncate(blocks.size() * (how - 0xC0) / 64);
        } else if (how >= 0x80 && !blocks.isEmpty()) {
            const qsizetype at = blocks.size() * (how - 0x80) / 64;
            blocks[at] = char(blocks.at(at) ^ 0x01);
        }
        read_back(blocks);
    } catch (const BackupError&) {
    }
    return 0;
}
