#pragma once
// Plain text of a DOCX file: the body's paragraphs, then its tables row by row.

#include <QByteArray>
#include <QString>

namespace kalivra::files {

QString _docx_text(const QByteArray& data);

}  // namespace kalivra::files
