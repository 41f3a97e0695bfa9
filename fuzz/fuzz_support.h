#pragma once
// Shared by the fuzz targets: input as Qt bytes, Qt's own messages silenced,
// and a stored zip package built around one part.

#include <QByteArray>
#include <QtGlobal>

#include <zlib.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kalivra::fuzz {

inline QByteArray input(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

// Warnings of image decoders and the XML reader would flood the fuzzer's log.
inline void quiet_qt() {
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
        if (type == QtFatalMsg) {
            fprintf(stderr, "%s\n", qPrintable(msg));
            abort();
        }
    });
}

// Silences Qt before the first input; written once at file level in a target.
#define KALIVRA_FUZZ_QUIET_QT                                  \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {       \
        kalivra::fuzz::quiet_qt();                             \
        return 0;                                              \
    }

namespace detail {
inline void le16(QByteArray& out, quint32 v) {
    out += char(v & 0xFF);
    out += char((v >> 8) & 0xFF);
}
inline void le32(QByteArray& out, quint32 v) {
    le16(out, v & 0xFFFF);
    le16(out, v >> 16);
}
}  // namespace detail

// A zip package whose parts are stored as they are, in this order.
inline QByteArray stored_zip(const std::vector<std::pair<QByteArray, QByteArray>>& parts) {
    using detail::le16;
    using detail::le32;
    QByteArray out, central;
    for (const auto& [name, data] : parts) {
        const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
        const quint32 offset = quint32(out.size());
        le32(out, 0x04034b50);
        le16(out, 20), le16(out, 0), le16(out, 0), le16(out, 0), le16(out, 0);
        le32(out, crc), le32(out, quint32(data.size())), le32(out, quint32(data.size()));
        le16(out, quint32(name.size())), le16(out, 0);
        out += name;
        out += data;
        le32(central, 0x02014b50);
        le16(central, 20), le16(central, 20), le16(central, 0), le16(central, 0), le16(central, 0), le16(central, 0);
        le32(central, crc), le32(central, quint32(data.size())), le32(central, quint32(data.size()));
        le16(central, quint32(name.size())), le16(central, 0), le16(central, 0), le16(central, 0), le16(central, 0);
        le32(central, 0), le32(central, offset);
        central += name;
    }
    const quint32 central_at = quint32(out.size());
    out += central;
    le32(out, 0x06054b50);
    le16(out, 0), le16(out, 0), le16(out, quint32(parts.size())), le16(out, quint32(parts.size()));
    le32(out, quint32(central.size())), le32(out, central_at), le16(out, 0);
    return out;
}

// A first byte that is odd: the rest is the whole package. Otherwise the rest
// is the part `name` of a stored package, followed by `others`.
inline std::optional<QByteArray> package_of(const uint8_t* data, size_t size, const QByteArray& name,
                                            std::vector<std::pair<QByteArray, QByteArray>> others = {}) {
    if (size == 0) return std::nullopt;
    const QByteArray rest = input(data + 1, size - 1);
    if (data[0] & 1) return rest;
    others.insert(others.begin(), {name, rest});
    return stored_zip(others);
}

}  // namespace kalivra::fuzz
