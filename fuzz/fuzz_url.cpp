// Address split and the service address check built on it.
#include "kalivra/config.h"
#include "kalivra/errors.h"
#include "kalivra/url.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(kalivra::fuzz::input(data, size));
    (void)kalivra::url::split(text);
    try {
        (void)kalivra::config::validate_api_url(text);
    } catch (const kalivra::ValueError&) {
    }
    return 0;
}
