// RTF source decoded as an uploaded file is, then converted to text.
#include "kalivra/files/intake.h"
#include "kalivra/files/rtf_text.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QString source;
    try {
        source = kalivra::files::_decode(kalivra::fuzz::input(data, size));
    } catch (const kalivra::files::UnicodeDecodeError&) {
        return 0;
    }
    (void)kalivra::files::rtf_to_text(source);
    return 0;
}
