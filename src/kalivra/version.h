#pragma once
// Package constants of the program.

#include <QString>

namespace kalivra {

inline constexpr const char* VERSION = "0.1.9";
inline const QString APP_NAME = QStringLiteral("Вельмора");
inline const QString APP_NAME_EN = QStringLiteral("Velmora");
inline const QString APP_DIR_NAME = QStringLiteral("Kalivra");

}  // namespace kalivra
