// The stored settings record: read, written again, and read back the same.
#include "kalivra/config.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using kalivra::config::Settings;
    const Settings s = Settings::from_json(QString::fromUtf8(kalivra::fuzz::input(data, size)));
    const QString text = s.to_json();
    if (Settings::from_json(text).to_json() != text) {
        fprintf(stderr, "settings changed on a second read: %s\n", qPrintable(text));
        abort();
    }
    return 0;
}
