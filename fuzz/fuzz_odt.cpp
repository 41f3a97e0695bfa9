// OpenDocument text: the input is either a whole package (first byte odd) or
// the content part of one, with a fixed styles part.
#include "kalivra/files/intake.h"
#include "kalivra/files/odt_text.h"

#include "fuzz_support.h"

KALIVRA_FUZZ_QUIET_QT

namespace {

const QByteArray STYLES =
    "<office:document-styles xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><text:p>s</text:p></office:document-styles>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto package = kalivra::fuzz::package_of(data, size, "content.xml", {{"styles.xml", STYLES}});
    if (!package) return 0;
    try {
        (void)kalivra::files::_odt_text(*package);
    } catch (const kalivra::files::DocumentError&) {
    }
    return 0;
}
