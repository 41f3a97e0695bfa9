#pragma once
// Small fixtures that several test files share.

#include <QDateTime>
#include <QString>

#include <chrono>

namespace kalivra::testing {

// A moment given as ISO 8601 text (milliseconds allowed), read as UTC.
QDateTime utc(const char* iso);

// The permission bits of `path` (with setuid, setgid and sticky), -1 when it
// cannot be read.
int mode_of(const QString& path);

// A port on 127.0.0.1 on which nobody listens.
quint16 closed_port();

double seconds_since(std::chrono::steady_clock::time_point t);

}  // namespace kalivra::testing
