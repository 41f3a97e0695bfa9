/*
 * Pulls the text out of word/document.xml in one pass of a streaming reader. The body loop hands a
 * paragraph to paragraph_text and a table to read_table, which goes through read_row to read_cell.
 * Each of these starts on its element's start tag and stops on the matching end tag; the calling
 * loops depend on that, since they take the next end tag they see as their own. One running total
 * over paragraphs and table cells bounds the output, and table rows follow the paragraphs whatever
 * their place in the body.
 */
#include "kalivra/files/docx_text.h"

#include "kalivra/files/intake.h"
#include "kalivra/files/xml_part.h"
#include "kalivra/files/zip_part.h"
#include "kalivra/text.h"

#include <QHash>
#include <QStringList>
#include <QXmlStreamReader>

namespace kalivra::files {

namespace {

using detail::next_token;
using T = QXmlStreamReader::TokenType;

const QString WHAT = QStringLiteral("DOCX");
const QString W_NS = QStringLiteral("http://schemas.openxmlformats.org/wordprocessingml/2006/main");
const QString W_STRICT_NS = QStringLiteral("http://purl.oclc.org/ooxml/wordprocessingml/main");
// Upper limit for the columns a row may leave out at its start, summed over the row.
constexpr int MAX_GRID_BEFORE = 1000;

// Compares the namespace URI and not the prefix, so a file may bind it to any prefix; the
// transitional and the strict form are both accepted.
bool is_w(const QXmlStreamReader& xml, QLatin1StringView local) {
    return xml.name() == local && (xml.namespaceUri() == W_NS || xml.namespaceUri() == W_STRICT_NS);
}

QString w_attr(const QXmlStreamReader& xml, QLatin1StringView local) {
    const auto attrs = xml.attributes();
    for (const auto& a : attrs) {
        if (a.name() == local && (a.namespaceUri() == W_NS || a.namespaceUri() == W_STRICT_NS)) {
            return a.value().toString();
        }
    }
    // A missing attribute gives a null string; callers test with isEmpty() and so treat it like an
    // empty value.
    return {};
}

// Skips the element the reader stands on, with everything in it.
void skip(QXmlStreamReader& xml) {
    // The start tag is already consumed, so counting begins at 1.
    int depth = 1;
    while (depth > 0) {
        const T t = next_token(xml, WHAT);
        if (t == T::StartElement) ++depth;
        else if (t == T::EndElement) --depth;
        else if (t == T::EndDocument) return;
    }
}

// Element text up to its end (w:t holds nothing but text).
QString element_text(QXmlStreamReader& xml) {
    QString out;
    int depth = 1;
    while (depth > 0) {
        const T t = next_token(xml, WHAT);
        if (t == T::StartElement) ++depth;
        else if (t == T::EndElement) --depth;
        else if (t == T::Characters) out += xml.text();
        else if (t == T::EndDocument) break;
    }
    return out;
}

// Visible text of a paragraph: runs, hyperlinks, fields' results and inserted
// text; deleted text, field codes, drawings and text boxes stay out.
QString paragraph_text(QXmlStreamReader& xml) {
    // pPr has to be skipped because its list of tab stops also uses w:tab elements, which would
    // otherwise come out as tab characters.
    static const QLatin1StringView SKIPPED[] = {
        QLatin1StringView("pPr"),         QLatin1StringView("rPr"),       QLatin1StringView("del"),
        QLatin1StringView("moveFrom"),    QLatin1StringView("instrText"), QLatin1StringView("delText"),
        QLatin1StringView("drawing"),     QLatin1StringView("pict"),      QLatin1StringView("object"),
        QLatin1StringView("txbxContent"), QLatin1StringView("footnoteReference"),
        QLatin1StringView("endnoteReference")};
    QString out;
    int depth = 1;
    while (depth > 0) {
        const T t = next_token(xml, WHAT);
        if (t == T::EndElement) {
            --depth;
            continue;
        }
        if (t == T::EndDocument) break;
        if (t != T::StartElement) continue;
        // Matched by local name alone because the element belongs to another namespace than w. Its
        // branches are alternatives for the same content, so reading them could repeat text.
        if (xml.name() == QLatin1StringView("AlternateContent")) {
            skip(xml);
            continue;
        }
        bool skipped = false;
        for (const auto& s : SKIPPED) {
            if (is_w(xml, s)) skipped = true;
        }
        if (skipped) {
            // skip and element_text consume the child's end tag as well, so depth stays unchanged
            // in these branches.
            skip(xml);
        } else if (is_w(xml, QLatin1StringView("t"))) {
            out += element_text(xml);
        } else if (is_w(xml, QLatin1StringView("tab")) || is_w(xml, QLatin1StringView("ptab"))) {
            out += u'\t';
            skip(xml);
        } else if (is_w(xml, QLatin1StringView("br"))) {
            const QString type = w_attr(xml, QLatin1StringView("type"));
            // A break without a type is a line break; page and column breaks add nothing.
            if (type.isEmpty() || type == QLatin1StringView("textWrapping")) out += u'\n';
            skip(xml);
        } else if (is_w(xml, QLatin1StringView("cr"))) {
            out += u'\n';
            skip(xml);
        } else if (is_w(xml, QLatin1StringView("noBreakHyphen"))) {
            out += u'-';
            skip(xml);
        } else {
            // Other elements, such as runs and hyperlinks, are entered rather than skipped, so
            // this same loop reaches the text inside them.
            ++depth;
        }
    }
    return out;
}

struct Cell {
    QString text;
    int span = 1;
    bool merged_down = false;  // vMerge continuing the cell above
};

// Walks the rest of the current element, calling `child` at each of its
// direct child elements (the reader stands on that child's start).
template <class F>
void for_each_child(QXmlStreamReader& xml, F child) {
    // The callback may read attributes but must not advance the reader, or the count would miss
    // the child's end tag. Depth 2 marks a direct child; deeper elements are passed over without a
    // call.
    int depth = 1;
    while (depth > 0) {
        const T u = next_token(xml, WHAT);
        if (u == T::EndElement) --depth;
        if (u == T::EndDocument) break;
        if (u != T::StartElement) continue;
        ++depth;
        if (depth == 2) child();
    }
}

// The paragraphs of a cell are joined by line feeds, so one table row can take several lines in
// the output.
Cell read_cell(QXmlStreamReader& xml) {
    Cell cell;
    QStringList paragraphs;
    while (true) {
        const T t = next_token(xml, WHAT);
        if (t == T::EndElement || t == T::EndDocument) break;
        if (t != T::StartElement) continue;
        if (is_w(xml, QLatin1StringView("p"))) {
            paragraphs.append(paragraph_text(xml));
        } else if (is_w(xml, QLatin1StringView("tcPr"))) {
            for_each_child(xml, [&] {
                if (is_w(xml, QLatin1StringView("gridSpan"))) {
                    bool ok = false;
                    const int span = w_attr(xml, QLatin1StringView("val")).toInt(&ok);
                    // An unreadable span counts as 1. The range is limited because the text is
                    // repeated for each column: 0 gives 1, 5000 gives 1000.
                    cell.span = ok ? qBound(1, span, 1000) : 1;
                } else if (is_w(xml, QLatin1StringView("vMerge"))) {
                    const QString val = w_attr(xml, QLatin1StringView("val"));
                    // vMerge without a value means continue; a value of restart opens a new group,
                    // and that cell keeps its own text.
                    cell.merged_down = val.isEmpty() || val == QLatin1StringView("continue");
                }
            });
        } else {
            skip(xml);  // nested tables and the like are not read
        }
    }
    cell.text = paragraphs.join(u'\n');
    return cell;
}

// One row: the stripped text of every grid column it covers.
QStringList read_row(QXmlStreamReader& xml, QHash<int, QString>& above, qint64& total) {
    // `above` maps grid columns to the texts of the previous row, and `here` collects the same for
    // this row and replaces it at the end. Columns this row does not cover are forgotten with it.
    QStringList cells;
    QHash<int, QString> here;
    int col = 0;
    int before = 0;  // columns left out at the row's start, every gridBefore together
    while (true) {
        const T t = next_token(xml, WHAT);
        if (t == T::EndElement || t == T::EndDocument) break;
        if (t != T::StartElement) continue;
        if (is_w(xml, QLatin1StringView("trPr"))) {
            for_each_child(xml, [&] {
                if (is_w(xml, QLatin1StringView("gridBefore"))) {
                    // Bounded as a sum: a row may repeat the element millions of times.
                    const int skip = qBound(0, w_attr(xml, QLatin1StringView("val")).toInt(), MAX_GRID_BEFORE - before);
                    // With the values 700 and 700 the second is cut to 300, so the sum stops at
                    // 1000. Left-out columns only shift col, which keeps merges aligned with the
                    // row above; no empty cells are output for them.
                    before += skip;
                    col += skip;
                }
            });
        } else if (is_w(xml, QLatin1StringView("tc"))) {
            const Cell cell = read_cell(xml);
            for (int k = 0; k < cell.span; ++k, ++col) {
                // A cell continuing a merge takes the text stored for its column, or its own when
                // the row above had no such column.
                const QString text = cell.merged_down ? above.value(col, cell.text) : cell.text;
                // Inherited text is stored again, so a merge over many rows passes it down one row
                // at a time.
                here.insert(col, text);
                cells.append(text::strip(text));
                // Counted for each column, with 3 for the " | " separator, so even empty spanned
                // cells use up the limit.
                total += text.size() + 3;
                detail::check_text_size(total, WHAT);
            }
        } else {
            skip(xml);
        }
    }
    above = here;
    return cells;
}

void read_table(QXmlStreamReader& xml, QStringList& rows, qint64& total) {
    // Starts empty for each table, so a merge cannot pick up text from an earlier table.
    QHash<int, QString> above;
    while (true) {
        const T t = next_token(xml, WHAT);
        if (t == T::EndElement || t == T::EndDocument) break;
        if (t != T::StartElement) continue;
        if (is_w(xml, QLatin1StringView("tr"))) {
            const QStringList cells = read_row(xml, above, total);
            // One cell with text is enough to keep the row; its empty cells then stay as empty
            // places, so the others keep their position.
            bool any = false;
            for (const QString& c : cells) any = any || !c.isEmpty();
            if (any) rows.append(cells.join(QStringLiteral(" | ")));
        } else {
            skip(xml);
        }
    }
}

}  // namespace

QString _docx_text(const QByteArray& data) {
    const auto part = detail::read_zip_part(data, "word/document.xml", WHAT);
    if (!part) {
        throw DocumentError(QStringLiteral("Файл DOCX повреждён или не является документом этого формата."));
    }
    QXmlStreamReader xml(*part);
    QStringList paragraphs;
    QStringList rows;
    qint64 total = 0;  // characters so far: spans and merges repeat text
    // Find the body, then read only what stands directly in it.
    while (!xml.atEnd()) {
        const T t = next_token(xml, WHAT);
        if (t == T::StartElement && is_w(xml, QLatin1StringView("body"))) {
            while (true) {
                const T u = next_token(xml, WHAT);
                if (u == T::EndElement || u == T::EndDocument) break;
                if (u != T::StartElement) continue;
                if (is_w(xml, QLatin1StringView("p"))) {
                    const QString p = paragraph_text(xml);
                    // One more for the joining line feed. Blank paragraphs count too, although
                    // they are dropped below.
                    total += p.size() + 1;
                    detail::check_text_size(total, WHAT);
                    // Stripping only decides whether the paragraph is blank; the text itself is
                    // kept with its leading and trailing spaces.
                    if (!text::strip(p).isEmpty()) paragraphs.append(p);
                } else if (is_w(xml, QLatin1StringView("tbl"))) {
                    read_table(xml, rows, total);
                } else {
                    skip(xml);
                }
            }
            break;
        }
    }
    detail::check_xml(xml, WHAT);
    return (paragraphs + rows).join(u'\n');
}

}  // namespace kalivra::files
