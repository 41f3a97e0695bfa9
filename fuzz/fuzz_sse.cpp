// The answer stream of the service: lines as the HTTP layer hands them over,
// each with its ending, into one parser.
#include "kalivra/api/sse.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray in = kalivra::fuzz::input(data, size);
    kalivra::api::SSEParser parser;
    qsizetype start = 0;
    while (start < in.size()) {
        qsizetype end = in.indexOf('\n', start);
        end = end < 0 ? in.size() : end + 1;
        if (auto ev = parser.feed_line(QString::fromUtf8(in.mid(start, end - start))))
            (void)kalivra::json::dumps(ev->data);
        start = end;
    }
    if (auto ev = parser.flush()) (void)kalivra::json::dumps(ev->data);
    return 0;
}
