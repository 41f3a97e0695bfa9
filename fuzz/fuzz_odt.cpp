// OpenDocument text: the input is either a whole package (first byte odd) or
// the content part of one, with a fixed styles part.
#include "kalivra/files/intake.h"
#include "kalivra/files/odt_text.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kalivra::fuzz::quiet_qt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const QByteArray rest = kalivra::fuzz::input(data + 1, size - 1);
    const QByteArray styles =
        "<office:document-styles xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><text:p>s</text:p></office:document-styles>";
    const QByteArray package =
        data[0] & 1 ? rest : kalivra::fuzz::stored_zip({{"content.xml", rest}, {"styles.xml", styles}});
    try {
        (void)kalivra::files::_odt_text(package);
    } catch (const kalivra::files::DocumentError&) {
    }
    return 0;
}
