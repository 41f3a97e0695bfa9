// DOCX text: the input is either a whole package (first byte odd) or the
// document part of one.
#include "kalivra/files/docx_text.h"
#include "kalivra/files/intake.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kalivra::fuzz::quiet_qt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const QByteArray rest = kalivra::fuzz::input(data + 1, size - 1);
    const QByteArray package = data[0] & 1 ? rest : kalivra::fuzz::stored_zip({{"word/document.xml", rest}});
    try {
        (void)kalivra::files::_docx_text(package);
    } catch (const kalivra::files::DocumentError&) {
    }
    return 0;
}
