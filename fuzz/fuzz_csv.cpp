// A downloaded reference table: dialect guess, then the reader over the whole text.
#include "kalivra/datasets.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        (void)kalivra::datasets::parse_csv(QString::fromUtf8(kalivra::fuzz::input(data, size)));
    } catch (const kalivra::datasets::DatasetError&) {
    }
    return 0;
}
