#pragma once
// QXmlStreamReader set up for untrusted package parts: a document type
// declaration (and with it any entity) is refused.

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

namespace kalivra::files::detail {

// Next token; throws DocumentError on a DTD or malformed XML.
QXmlStreamReader::TokenType next_token(QXmlStreamReader& xml, const QString& what);
// Throws DocumentError when the reader stopped on an error.
void check_xml(const QXmlStreamReader& xml, const QString& what);

}  // namespace kalivra::files::detail
