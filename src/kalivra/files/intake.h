#pragma once
// Document intake: one uploaded file becomes an Extracted record with text
// pages, or PNG page images where the text still has to be recognised.

#include "kalivra/errors.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace kalivra::files {

// A file the intake refuses; the message is shown to the user as it is.
KALIVRA_DECLARE_ERROR(UnsupportedFile, ValueError);
// Bytes that carry a byte-order mark but are not valid in its encoding.
KALIVRA_DECLARE_ERROR(UnicodeDecodeError, ValueError);
// A DOCX, ODT or RTF file that cannot be read as such.
KALIVRA_DECLARE_ERROR(DocumentError, ValueError);

inline const QSet<QString> TEXT_EXT{QStringLiteral(".txt"), QStringLiteral(".md"), QStringLiteral(".csv")};
inline const QSet<QString> DOCX_EXT{QStringLiteral(".docx")};
inline const QSet<QString> RTF_EXT{QStringLiteral(".rtf")};
inline const QSet<QString> ODT_EXT{QStringLiteral(".odt")};
inline const QSet<QString> PDF_EXT{QStringLiteral(".pdf")};
inline const QSet<QString> IMAGE_EXT{
    QStringLiteral(".jpg"), QStringLiteral(".jpeg"), QStringLiteral(".png"), QStringLiteral(".webp"),
    QStringLiteral(".bmp"), QStringLiteral(".gif"), QStringLiteral(".tif"), QStringLiteral(".tiff"),
    QStringLiteral(".heic"), QStringLiteral(".heif")};
inline const QSet<QString> SUPPORTED_EXT = TEXT_EXT + DOCX_EXT + RTF_EXT + ODT_EXT + PDF_EXT + IMAGE_EXT;

inline constexpr qint64 MAX_FILE_BYTES = 62914560;  // 60 MiB
inline constexpr int MAX_FOLDER_FILES = 300;
inline constexpr int MAX_PAGES = 60;
inline constexpr int MIN_TEXT_CHARS_PER_PAGE = 40;
inline constexpr int OCR_MAX_SIDE = 2000;
inline constexpr qint64 OCR_MAX_BYTES = 4500000;

inline const QString FILE_FILTER = QStringLiteral(
    "Документы и изображения (*.pdf *.docx *.txt *.rtf *.odt *.jpg *.jpeg *.png *.webp *.bmp "
    "*.tif *.tiff *.heic);;Все файлы (*)");

// One page of a document: text, or a PNG image while it awaits recognition.
struct Page {
    int n = 0;
    QString text;
    std::optional<QByteArray> image_png;

    bool needs_ocr() const { return image_png.has_value(); }
};

struct Extracted {
    QString title;
    QString mime;
    qint64 size = 0;
    QString sha256;
    QList<Page> pages;

    // Non-empty page texts joined with a blank line, stripped at both ends.
    QString text() const;
    // The pages that still need recognition, in order.
    QList<Page> ocr_pages() const;
};

// Reads `path` (size checked before reading) or, when `data` is given, uses
// those bytes and takes only the suffix and title from the name in `path`.
Extracted extract(const QString& path, const std::optional<QByteArray>& data = std::nullopt);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
QString sha256_of(const QByteArray& data);

// The decoder of plain-text and RTF files: UTF-16 or UTF-8 by byte-order mark
// (strict), else strict UTF-8, else strict cp1251, else UTF-8 with U+FFFD.
QString _decode(const QByteArray& data);

// The lower-case suffix of a file name with its dot, or empty when the name
// has none (the dot must be neither the first nor the last character).
QString _suffix_of(const QString& name);

}  // namespace kalivra::files
