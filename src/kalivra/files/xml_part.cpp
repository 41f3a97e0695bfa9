/*
 * Advances an XML reader and turns malformed markup, document type declarations and unresolved
 * entities into DocumentError.
 */
#include "kalivra/files/xml_part.h"

#include "kalivra/files/intake.h"

namespace kalivra::files::detail {

void check_xml(const QXmlStreamReader& xml, const QString& what) {
    if (xml.hasError()) {
        throw DocumentError(QStringLiteral("Файл ") + what +
                            QStringLiteral(" повреждён: его разметку нельзя прочитать."));
    }
}

QXmlStreamReader::TokenType next_token(QXmlStreamReader& xml, const QString& what) {
    const auto t = xml.readNext();
    // The DTD token arrives before the root element, so reading stops before any entity declared
    // there could be expanded in the content.
    if (t == QXmlStreamReader::DTD || t == QXmlStreamReader::EntityReference) {
        throw DocumentError(QStringLiteral("Файл ") + what +
                            QStringLiteral(" содержит объявление типа документа: такие файлы не читаются."));
    }
    check_xml(xml, what);
    return t;
}

}  // namespace kalivra::files::detail
