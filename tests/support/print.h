#pragma once
// Readable test failures for texts: gtest prints a QString as its text.

#include <QString>

#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
