// The event-stream parser and the byte-level line splitter under it.
#include "kalivra/api/http.h"
#include "kalivra/api/sse.h"

#include <gtest/gtest.h>

using namespace kalivra;
using namespace kalivra::api;
using json::Json;

namespace {

// Table-driven and hand-written checks feed the event-stream parser lists of text lines, and its
// line splitter raw bytes in chunks. The parser gathers fields until a blank line completes an
// event, and a flush can hand over data still pending at the end. The splitter must give the same
// lines however the bytes are cut, so its tests vary chunk borders and call finish last to get an
// unterminated tail.
QStringList lines(std::initializer_list<const char*> items) {
    QStringList out;
    for (const char* s : items) out.append(QString::fromUtf8(s));
    return out;
}

struct Expected {
    QString event;
    // A JSON object stands as it is, other valid JSON goes under "value", text that doesn't parse
    // goes under "raw", and blank data gives an empty object.
    Json data;
};

}  // namespace

TEST(SseParser, Rules) {
    struct Case {
        const char* name;
        QStringList input;
        std::vector<Expected> events;
    };
    const Case cases[] = {
        {"named event with JSON", lines({"event: delta", "data: {\"text\": \"при\"}", ""}),
         {{"delta", Json{{"text", "при"}}}}},
        {"no event line", lines({"data: {\"a\": 1}", ""}), {{"message", Json{{"a", 1}}}}},
        {"two data lines join with LF", lines({"data: 1", "data: 2", ""}), {{"message", Json{{"raw", "1\n2"}}}}},
        {"empty data line", lines({"data:", ""}), {{"message", Json::object()}}},
        {"event without data, blank", lines({"event: ping", ""}), {{"ping", Json::object()}}},
        {"blank event name resets", lines({"event:    ", ""}), {}},
        {"event name trimmed", lines({"event:  delta  ", "data: {}", ""}), {{"delta", Json::object()}}},
        {"no blank after colon", lines({"data:{\"a\":1}", ""}), {{"message", Json{{"a", 1}}}}},
        {"second blank stays", lines({"data:  x", ""}), {{"message", Json{{"raw", " x"}}}}},
        {"field without colon", lines({"data", "data: 1", ""}), {{"message", Json{{"value", 1}}}}},
        {"line of blanks is a field", lines({"   ", ""}), {}},
        {"CRLF and CR endings", lines({"event: done\r\n", "data: {}\r", "\r"}), {{"done", Json::object()}}},
        {"comment between lines", lines({"event: a", ": keep-alive", "data: {}", ""}), {{"a", Json::object()}}},
        {"unknown fields ignored", lines({"id: 7", "retry: 100", "Data: x", "Event: y", "data: {}", ""}),
         {{"message", Json::object()}}},
        {"array wrapped", lines({"data: [1,2]", ""}), {{"message", Json{{"value", Json::array({1, 2})}}}}},
        {"null wrapped", lines({"data: null", ""}), {{"message", Json{{"value", nullptr}}}}},
        {"text wrapped", lines({"data: \"hi\"", ""}), {{"message", Json{{"value", "hi"}}}}},
        {"blanks only data", lines({"data:    ", ""}), {{"message", Json::object()}}},
        {"second event name wins", lines({"event: a", "event: b", "data: {}", ""}), {{"b", Json::object()}}},
        {"two blanks yield one", lines({"data: {}", "", ""}), {{"message", Json::object()}}},
        {"flush with pending data", lines({"event: x", "data: {}"}), {{"x", Json::object()}}},
        {"no flush for a name alone", lines({"event: x"}), {}},
        {"not JSON kept raw", lines({"data: {oops", ""}), {{"message", Json{{"raw", "{oops"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = parse_lines(c.input);
        // Must stop the test on a mismatch, since the loop below indexes both lists by the same
        // position.
        ASSERT_EQ(got.size(), c.events.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].event, c.events[i].event);
            EXPECT_EQ(got[i].data, c.events[i].data) << got[i].data.dump();
        }
    }
}

TEST(SseParser, ConsumerStopsEarlyWithoutFlush) {
    int seen = 0;
    // The consumer returns true after the first event and false after the second. The third has no
    // closing blank line, so a flush after the stop would raise the count to 3.
    parse_lines(lines({"data: 1", "", "data: 2", "", "data: 3"}), [&](const StreamEvent&) {
        ++seen;
        return seen < 2;
    });
    EXPECT_EQ(seen, 2);
    SSEParser p;
    EXPECT_FALSE(p.flush());
    // A data line only stores its field; false means no event was completed yet.
    EXPECT_FALSE(p.feed_line(QStringLiteral("data: {}")));
    EXPECT_TRUE(p.flush());
    EXPECT_FALSE(p.flush());  // flushed once, state reset
}

TEST(LineSplitter, SameLinesAtEveryCut) {
    const QByteArray input = QByteArray("event: delta\r\ndata: {\"t\": \"мир\"}\r\n\r\nevent: x\rdata: 1\n\n") +
                             QByteArray("tail");
    const std::vector<QByteArray> expected{"event: delta", "data: {\"t\": \"мир\"}", "", "event: x",
                                           "data: 1", "", "tail"};
    // Single-byte steps put a border between CR and LF and inside the two-byte Cyrillic letters;
    // the end values give empty chunks.
    for (qsizetype cut = 0; cut <= input.size(); ++cut) {
        for (qsizetype cut2 = cut; cut2 <= input.size(); cut2 += 7) {
            std::vector<QByteArray> got;
            LineSplitter s;
            auto emit = [&](const QByteArray& l) { got.push_back(l); };
            s.feed(input.constData(), cut, emit);
            s.feed(input.constData() + cut, cut2 - cut, emit);
            s.feed(input.constData() + cut2, input.size() - cut2, emit);
            s.finish(emit);
            ASSERT_EQ(got, expected) << "cut at " << cut << "," << cut2;
        }
    }
}

TEST(LineSplitter, LoneCrAtChunkEndThenTextAndLineCap) {
    std::vector<QByteArray> got;
    LineSplitter s;
    auto emit = [&](const QByteArray& l) { got.push_back(l); };
    // The CR already ends "a", so "b" in the next chunk must start a new line. The later CR and
    // CRLF are two line ends, hence two empty lines.
    s.feed("a\r", 2, emit);
    s.feed("b\n", 2, emit);
    s.feed("\r", 1, emit);
    s.feed("\r\n", 2, emit);
    s.finish(emit);
    EXPECT_EQ(got, (std::vector<QByteArray>{"a", "b", "", ""}));

    LineSplitter capped(8);
    // Eight bytes exactly meet the cap; the LF isn't counted.
    EXPECT_NO_THROW(capped.feed("12345678\n", 9, emit));
    try {
        // The ninth byte must fail during feed itself, without waiting for a line end.
        capped.feed("123456789", 9, emit);
        FAIL() << "a line over the cap must fail";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::TooLarge);
    }
}
