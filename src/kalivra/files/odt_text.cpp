#include "kalivra/files/odt_text.h"

#include "kalivra/files/intake.h"
#include "kalivra/files/xml_part.h"
#include "kalivra/files/zip_part.h"

#include <QStringList>
#include <QXmlStreamReader>

#include <vector>

namespace kalivra::files {

namespace {

using T = QXmlStreamReader::TokenType;

const QString WHAT = QStringLiteral("ODT");
const QString TEXT_NS = QStringLiteral("urn:oasis:names:tc:opendocument:xmlns:text:1.0");

// Appends the text of every text:p of one part, in the order the elements
// open. A paragraph nested in another (a note's body, a text box) adds to
// its parent's text and is listed again on its own.
void collect_paragraphs(const QByteArray& part, QStringList& out) {
    QXmlStreamReader xml(part);
    std::vector<qsizetype> open;  // indices into `out` of the open paragraphs
    std::vector<bool> is_para;    // per open element: is it a text:p
    qint64 total = 0;
    for (const QString& s : out) total += s.size();
    // Nested paragraphs repeat their text in every enclosing one: count it all.
    const auto add = [&](const QString& s) {
        total += qint64(s.size()) * qint64(open.size());
        detail::check_text_size(total, WHAT);
        for (qsizetype i : open) out[i] += s;
    };
    while (!xml.atEnd()) {
        const T t = detail::next_token(xml, WHAT);
        if (t == T::StartElement) {
            const bool in_text = xml.namespaceUri() == TEXT_NS;
            const bool para = in_text && xml.name() == QLatin1StringView("p");
            is_para.push_back(para);
            if (para) {
                open.push_back(out.size());
                out.append(QString());
            } else if (in_text && !open.empty()) {
                if (xml.name() == QLatin1StringView("s")) {
                    bool ok = false;
                    const int c = xml.attributes().value(TEXT_NS, QStringLiteral("c")).toInt(&ok);
                    // A count beyond the part's own size cannot be meant.
                    add(QString(ok ? qBound(0, c, 10000) : 1, u' '));
                } else if (xml.name() == QLatin1StringView("tab")) {
                    add(QStringLiteral("\t"));
                } else if (xml.name() == QLatin1StringView("line-break")) {
                    add(QStringLiteral("\n"));
                }
            }
        } else if (t == T::EndElement) {
            if (!is_para.empty()) {
                if (is_para.back()) open.pop_back();
                is_para.pop_back();
            }
        } else if (t == T::Characters && !open.empty()) {
            add(xml.text().toString());
        }
    }
    detail::check_xml(xml, WHAT);
}

}  // namespace

QString _odt_text(const QByteArray& data) {
    const auto content = detail::read_zip_part(data, "content.xml", WHAT);
    if (!content) {
        throw DocumentError(QStringLiteral("Файл ODT повреждён или не является документом этого формата."));
    }
    QStringList paragraphs;
    collect_paragraphs(*content, paragraphs);
    if (const auto styles = detail::read_zip_part(data, "styles.xml", WHAT)) collect_paragraphs(*styles, paragraphs);
    return paragraphs.join(u'\n');
}

}  // namespace kalivra::files
