#pragma once
// Single-byte code pages of our own (the system's cp1251 accepts 0x98, which
// the code page leaves undefined) and the way RTF escapes are decoded.

#include <QByteArray>
#include <QString>

#include <optional>

namespace kalivra::files::detail {

// Strict Windows-1251: no value when a byte (only 0x98) has no character.
std::optional<QString> decode_cp1251(const QByteArray& data);
// Bytes in Windows code page `cp` (1252 when unknown); bytes without a
// character become U+FFFD.
QString decode_codepage(int cp, const QByteArray& data);

}  // namespace kalivra::files::detail
