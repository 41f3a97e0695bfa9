// The page-image path: the size checks before decoding, every frame, the
// shrink. Images that pass the checks but are large are left out: their
// decoding is Qt's, and the shrink of large pages has tests of its own.
#include "kalivra/files/apng.h"
#include "kalivra/files/images.h"

#include "fuzz_support.h"

#include <QBuffer>
#include <QImageReader>
#include <QtEndian>

namespace {

constexpr qint64 QUICK_PIXELS = 1 << 20;

bool large_but_allowed(qint64 w, qint64 h) {
    w = qAbs(w), h = qAbs(h);  // a top-down BMP has a negative height
    const qint64 max = kalivra::files::MAX_IMAGE_PIXELS;
    if (w == 0 || h == 0 || w > max || h > max / w) return false;  // APNG sides are 32 bits each
    return w * h > QUICK_PIXELS;
}

}  // namespace

KALIVRA_FUZZ_QUIET_QT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray in = kalivra::fuzz::input(data, size);
    {
        QBuffer buf;
        buf.setData(in);
        buf.open(QIODevice::ReadOnly);
        const QSize s = QImageReader(&buf).size();
        if (large_but_allowed(s.width(), s.height())) return 0;
    }
    if (in.size() >= 24 && kalivra::files::detail::is_apng(in)) {
        const auto* p = reinterpret_cast<const uchar*>(in.constData());
        if (large_but_allowed(qFromBigEndian<quint32>(p + 16), qFromBigEndian<quint32>(p + 20))) return 0;
    }
    try {
        (void)kalivra::files::_image_pages(in);
    } catch (const kalivra::files::ImageError&) {
    }
    return 0;
}
