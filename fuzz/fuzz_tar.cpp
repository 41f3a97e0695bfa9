// The tar stream inside a backup, read member by member as verification and
// reading do.
#include "kalivra/backup_format.h"
#include "kalivra/json.h"

#include "fuzz_support.h"

#include <algorithm>

using namespace kalivra::backup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray in = kalivra::fuzz::input(data, size);
    qint64 pos = 0;
    try {
        TarReader tar([&](qint64 n) {
            const qint64 k = std::clamp<qint64>(n, 0, in.size() - pos);
            const QByteArray piece = in.mid(pos, k);
            pos += k;
            return piece;
        });
        _members(tar, [](const TarMember& m, MemberData& d) {
            if (m.name == QLatin1String("meta.json")) {
                (void)kalivra::json::try_parse(d.read());
            } else {
                // Small reads first, then the rest in one.
                (void)d.read(15);
                (void)d.read(1);
                (void)d.read();
            }
        });
    } catch (const TarFormatError&) {
    }
    return 0;
}
