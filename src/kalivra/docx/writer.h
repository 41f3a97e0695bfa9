#pragma once
// The building blocks every Word file of the program shares: the blank page
// set-up, the clinic header, the patient lines, the Markdown subset of AI
// answers, the footer with signature and notice, saving, and file names.

#include "kalivra/docx/document.h"

#include <QString>
#include <QStringList>
#include <QStringView>
#include <QVariantMap>

#include <optional>

namespace kalivra::docx {

using Record = QVariantMap;

inline const QString DISCLAIMER =
    QStringLiteral("Информация носит справочный характер и не заменяет очный приём врача.");

// The notice of the document-kind catalog, read on first use and kept for the
// rest of the run; the catalog's error when it cannot be read.
const QString& AI_NOTICE();

namespace detail {
// Control characters removed from filtered texts: U+0000-U+0008, U+000B,
// U+000C, U+000E-U+001F (tab, line feed, carriage return and U+007F stay).
bool CTRL(char32_t c);
}  // namespace detail

// The text without the CTRL characters.
QString _strip_ctrl(QStringView s);

// Blank document: Normal in Times New Roman 12 pt, margins 2.5/1.5/2/2 cm.
Document _doc();
// Clinic name, address, phone and licence as one centred italic 10 pt paragraph.
void _header(Document& doc, const Record& profile);
QStringList _patient_lines(const std::optional<Record>& patient);
// Headings, lists, pipe tables and paragraphs of the Markdown subset.
void _add_markdownish(Document& doc, const std::optional<QString>& text);
// Without bold markers, backticks and CTRL characters.
QString _plain(QStringView text);
// Plain and bold runs of the text appended to the paragraph.
void _runs(Paragraph& p, QStringView text);
// Signature block (when `sign`), then the notice line.
void _footer(Document& doc, const Record& profile, bool sign = true);
// Creates the folder, writes the file replacing one of that name, returns the path.
QString _save(const Document& doc, const QString& path);
// A title made usable as a file name (without extension); never empty.
QString safe_name(const std::optional<QString>& text);

}  // namespace kalivra::docx
