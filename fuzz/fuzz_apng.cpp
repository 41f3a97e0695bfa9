// Our APNG decoder with a small pixel limit, so that each input stays quick;
// the limit itself is the decoder's own check.
#include "kalivra/files/apng.h"
#include "kalivra/files/images.h"

#include "fuzz_support.h"

KALIVRA_FUZZ_QUIET_QT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray in = kalivra::fuzz::input(data, size);
    if (!kalivra::files::detail::is_apng(in)) return 0;
    int seen = 0;
    try {
        (void)kalivra::files::detail::apng_frames(in, 1 << 18, [&](const QImage& frame) {
            (void)frame.pixel(0, 0);
            return ++seen < 16;
        });
    } catch (const kalivra::files::ImageError&) {
    }
    return 0;
}
