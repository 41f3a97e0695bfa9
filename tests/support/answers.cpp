/*
 * Builds canned replies in the two shapes a client can receive, an event sequence or a single JSON
 * body, both with the engine name "fake", an end_turn stop reason and empty usage.
 */
#include "support/answers.h"

namespace kalivra::testing {

FakeReply streamed_answer(const std::vector<const char*>& pieces, int last_delay_ms) {
    using Json = nlohmann::ordered_json;
    std::vector<std::pair<QString, Json>> ev = {{QStringLiteral("start"), {{"engine", "fake"}}},
                                                {QStringLiteral("progress"), {{"stage", "thinking"}}}};
    for (const char* p : pieces) ev.push_back({QStringLiteral("delta"), {{"text", p}}});
    ev.push_back({QStringLiteral("done"), {{"stop_reason", "end_turn"}, {"usage", Json::object()}}});
    FakeReply r = FakeReply::events(ev);
    // With two pieces the events are start, progress, delta, delta, done: size 5, so index 3 is
    // the last delta. This counts on one chunk per event; without pieces the index would hit
    // progress, hence the check.
    if (last_delay_ms && !pieces.empty()) r.chunks[r.chunks.size() - 2].delay_ms = last_delay_ms;
    return r;
}

FakeReply whole_answer(const std::string& text, int delay_ms) {
    FakeReply r = FakeReply::json(
        {{"text", text}, {"engine", "fake"}, {"stop_reason", "end_turn"}, {"usage", nlohmann::ordered_json::object()}});
    r.delay_ms = delay_ms;
    return r;
}

}  // namespace kalivra::testing
