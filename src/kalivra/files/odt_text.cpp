#include "kalivra/files/odt_text.h"

#include "kalivra/files/intake.h"
#include "kalivra/files/xml_part.h"
#include "kalivra/files/zip_part.h"

#include <QStringList>
#include <QXmlStreamReader>

#include <algorithm>
#include <limits>
#include <vector>

namespace kalivra::files {

namespace {

using T = QXmlStreamReader::TokenType;

const QString WHAT = QStringLiteral("ODT");
const QString TEXT_NS = QStringLiteral("urn:oasis:names:tc:opendocument:xmlns:text:1.0");

// The blanks a text:s stands for: its text:c, one without it; a run of digits
// too long for 64 bits still means that many.
qint64 blank_count(QStringView c) {
    bool ok = false;
    const qint64 n = c.toLongLong(&ok);
    if (ok) return std::max<qint64>(n, 0);
    const bool digits =
        !c.isEmpty() && std::all_of(c.begin(), c.end(), [](QChar ch) { return ch >= u'0' && ch <= u'9'; });
    return digits ? std::numeric_limits<qint64>::max() : 1;
}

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
                    const qint64 count = blank_count(xml.attributes().value(TEXT_NS, QStringLiteral("c")));
                    // Checked before the blanks are built: the count may be any number.
                    const qint64 room = (detail::MAX_DOCUMENT_CHARS - total) / qint64(open.size());
                    detail::check_text_size(total + std::min(count, room + 1) * qint64(open.size()), WHAT);
                    add(QString(qsizetype(count), u' '));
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
