#pragma once
// Bounded reading of one part of a zip package (DOCX, ODT) held in memory.

#include <QByteArray>
#include <QString>

#include <optional>

namespace kalivra::files::detail {

inline constexpr qint64 MAX_ZIP_ENTRIES = 10000;
inline constexpr qint64 MAX_ZIP_PART_BYTES = 64LL * 1024 * 1024;
// Text a package may expand to (repeated blanks, spanned and merged cells).
inline constexpr qint64 MAX_DOCUMENT_CHARS = 64LL * 1024 * 1024;

// Throws DocumentError when `chars` exceeds MAX_DOCUMENT_CHARS.
void check_text_size(qint64 chars, const QString& what);

// The bytes of `name` in the package, or no value when the package lacks it.
// Throws DocumentError (with `what` naming the kind of file) when the bytes
// are no zip package, hold too many entries or the part is too large.
std::optional<QByteArray> read_zip_part(const QByteArray& package, const char* name, const QString& what);

}  // namespace kalivra::files::detail
