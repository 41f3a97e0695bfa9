/*
 * Turns the lines of a server-sent event stream into events whose data is a JSON object. feed_line
 * gathers the event and data fields in the parser until a blank line makes dispatch build the
 * event and reset both; flush hands out data still waiting when the input ends. parse_lines runs
 * both steps over a finished list.
 */
#include "kalivra/api/sse.h"

#include "kalivra/text.h"

namespace kalivra::api {

namespace {

// The result is an object in each case: blank text gives {}, 5 gives {"value": 5}, and text that
// is not JSON goes under raw instead of failing the stream.
json::Json decode_data(const QString& text) {
    if (text::strip(text).isEmpty()) return json::Json::object();
    auto parsed = json::try_parse(text);
    if (!parsed) return json::Json{{"raw", text.toStdString()}};
    if (parsed->is_object()) return std::move(*parsed);
    json::Json wrapped = json::Json::object();
    wrapped["value"] = std::move(*parsed);
    return wrapped;
}

}  // namespace

StreamEvent SSEParser::dispatch() {
    StreamEvent ev;
    ev.event = _event;
    ev.data = decode_data(_data.join(u'\n'));
    _event = QStringLiteral("message");
    _data.clear();
    return ev;
}

std::optional<StreamEvent> SSEParser::feed_line(const QString& raw) {
    qsizetype end = raw.size();
    while (end > 0 && (raw[end - 1] == u'\r' || raw[end - 1] == u'\n')) --end;
    const QStringView line = QStringView(raw).left(end);

    if (line.isEmpty()) {
        // Repeated blank lines give nothing, but a named event without data is dispatched with {}.
        if (_data.isEmpty() && _event == QStringLiteral("message")) return std::nullopt;
        return dispatch();
    }
    if (line.startsWith(u':')) return std::nullopt;

    const qsizetype colon = line.indexOf(u':');
    const QStringView field = colon < 0 ? line : line.left(colon);
    QStringView value = colon < 0 ? QStringView() : line.mid(colon + 1);
    if (value.startsWith(u' ')) value = value.mid(1);

    if (field == u"event") {
        const QString name = text::strip(value);
        _event = name.isEmpty() ? QStringLiteral("message") : name;
    } else if (field == u"data") {
        _data.append(value.toString());
    }
    return std::nullopt;
}

std::optional<StreamEvent> SSEParser::flush() {
    if (_data.isEmpty()) return std::nullopt;
    return dispatch();
}

void parse_lines(const QStringList& lines, const std::function<bool(const StreamEvent&)>& consumer) {
    SSEParser parser;
    for (const QString& line : lines) {
        if (auto ev = parser.feed_line(line))
            if (!consumer(*ev)) return;
    }
    if (auto ev = parser.flush()) consumer(*ev);
}

std::vector<StreamEvent> parse_lines(const QStringList& lines) {
    std::vector<StreamEvent> out;
    parse_lines(lines, [&](const StreamEvent& ev) {
        out.push_back(ev);
        return true;
    });
    return out;
}

}  // namespace kalivra::api
