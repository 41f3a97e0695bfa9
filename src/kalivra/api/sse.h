#pragma once
// Server-sent events: lines of an answer stream grouped into named events
// whose data is a JSON object.

#include "kalivra/json.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace kalivra::api {

struct StreamEvent {
    QString event;   // "message" when the stream named none
    json::Json data = json::Json::object();
};

class SSEParser {
public:
    SSEParser() = default;
    // Takes one line (with or without its ending); returns the event this line ends.
    std::optional<StreamEvent> feed_line(const QString& line);
    // The event still pending at the end of the input, when it has data lines.
    std::optional<StreamEvent> flush();

private:
    StreamEvent dispatch();

    QString _event = QStringLiteral("message");
    QStringList _data;
};

// Feeds every line to one new parser and hands each event out at once; the
// consumer returns false to stop early (no flush then).
void parse_lines(const QStringList& lines, const std::function<bool(const StreamEvent&)>& consumer);
std::vector<StreamEvent> parse_lines(const QStringList& lines);

}  // namespace kalivra::api
