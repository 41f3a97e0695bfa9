// DOCX text: the input is either a whole package (first byte odd) or the
// document part of one.
#include "kalivra/files/docx_text.h"
#include "kalivra/files/intake.h"

#include "fuzz_support.h"

KALIVRA_FUZZ_QUIET_QT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto package = kalivra::fuzz::package_of(data, size, "word/document.xml");
    if (!package) return 0;
    try {
        (void)kalivra::files::_docx_text(*package);
    } catch (const kalivra::files::DocumentError&) {
    }
    return 0;
}
