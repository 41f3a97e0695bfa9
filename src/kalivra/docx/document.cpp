/*
 * Builds Word packages from an in-memory model and extracts paragraph and table text from existing
 * ones. On the way out, a Document collects styles, body blocks and a section; save calls
 * to_bytes, which renders the XML parts through the Xml helper and packs them with build_zip. On
 * the way in, read_body opens the package, finds the main part through its relationships and
 * streams it through paragraph_text and table_rows. Style ids, numbering ids, part names and
 * relationship targets are repeated in several functions and must agree, or Word cannot connect
 * the parts.
 */
#include "kalivra/docx/document.h"

#include "kalivra/errors.h"
#include "kalivra/version.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <zip.h>

#include <cerrno>
#include <cmath>
#include <memory>

namespace kalivra::docx {
namespace {

// The writer declares this namespace under the prefix w, and the reader compares elements by it,
// so a package that uses another prefix is still understood.
const QString W = QStringLiteral("http://schemas.openxmlformats.org/wordprocessingml/2006/main");
const QString R = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships");
const QString PKG_REL = QStringLiteral("http://schemas.openxmlformats.org/package/2006/relationships");
// Written into the package's root relationships by to_bytes and searched for by main_part.
const QString REL_DOC =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument");

// Largest part the reader inflates; a Word body of ordinary documents is far smaller.
constexpr zip_uint64_t MAX_PART_BYTES = 64ull * 1024 * 1024;

// Follows the character set of XML 1.0. Surrogate values are refused because a lone one is not a
// character; xml_clean lets valid pairs through before asking here.
bool xml_allowed(char32_t c) {
    if (c == 0x9 || c == 0xA || c == 0xD) return true;
    if (c < 0x20) return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    if (c == 0xFFFE || c == 0xFFFF) return false;
    return c <= 0x10FFFF;
}

// Writer helpers that clean every text they put into the XML.
class Xml {
public:
    // The writer keeps the pointer, so the byte array must outlive this object. Formatting is off
    // so that no indentation is added between the elements.
    explicit Xml(QByteArray* out) : w_(out) {
        w_.setAutoFormatting(false);
        w_.writeStartDocument(QStringLiteral("1.0"), true);
    }
    void start(const QString& name) { w_.writeStartElement(name); }
    void end() { w_.writeEndElement(); }
    // Applies to the element opened last, by start or by empty, so it has to be called before text
    // or a child element is written.
    void attr(const QString& name, const QString& value) { w_.writeAttribute(name, xml_clean(value)); }
    void attr(const QString& name, int value) { w_.writeAttribute(name, QString::number(value)); }
    // Called right after start, so that the declaration lands on that element. The other helpers
    // write names with the prefix already in them.
    void ns(const QString& uri, const QString& prefix) { w_.writeNamespace(uri, prefix); }
    void text(const QString& s) { w_.writeCharacters(xml_clean(s)); }
    // <name w:val="value"/>
    void val(const QString& name, const QString& value) {
        w_.writeEmptyElement(name);
        attr(QStringLiteral("w:val"), value);
    }
    void val(const QString& name, int value) { val(name, QString::number(value)); }
    // The tag stays open for attr calls until the next element, text or end is written.
    void empty(const QString& name) { w_.writeEmptyElement(name); }
    void finish() { w_.writeEndDocument(); }

private:
    QXmlStreamWriter w_;
};

// Word stores font sizes in half-points: 11 pt becomes 22 and 10.5 pt becomes 21.
int half_points(double pt) { return static_cast<int>(std::lround(pt * 2)); }

// Writes nothing when nothing is set, which leaves the text to inherit from its style. The
// children follow the order the schema demands: fonts, bold, italic, size. The elements ending in
// Cs repeat a setting for complex scripts such as Arabic.
void write_run_props(Xml& x, bool bold, bool italic, const std::optional<double>& size,
                     const std::optional<QString>& font = std::nullopt) {
    if (!bold && !italic && !size && !font) return;
    x.start(QStringLiteral("w:rPr"));
    if (font) {
        // One name fills the four script slots, so that Latin, East Asian and complex text ask for
        // the same font.
        x.empty(QStringLiteral("w:rFonts"));
        x.attr(QStringLiteral("w:ascii"), *font);
        x.attr(QStringLiteral("w:hAnsi"), *font);
        x.attr(QStringLiteral("w:eastAsia"), *font);
        x.attr(QStringLiteral("w:cs"), *font);
    }
    if (bold) {
        x.empty(QStringLiteral("w:b"));
        x.empty(QStringLiteral("w:bCs"));
    }
    if (italic) {
        x.empty(QStringLiteral("w:i"));
        x.empty(QStringLiteral("w:iCs"));
    }
    if (size) {
        x.val(QStringLiteral("w:sz"), half_points(*size));
        x.val(QStringLiteral("w:szCs"), half_points(*size));
    }
    x.end();
}

void write_t(Xml& x, const QString& piece) {
    if (piece.isEmpty()) return;
    x.start(QStringLiteral("w:t"));
    // Without this attribute Word drops the spaces at the ends of the piece, and words of
    // neighbouring runs would stick together.
    if (piece.front().isSpace() || piece.back().isSpace())
        x.attr(QStringLiteral("xml:space"), QStringLiteral("preserve"));
    x.text(piece);
    x.end();
}

// Tabs and line breaks need elements of their own, so the text is cut at them. "a\tb\r\nc" becomes
// text a, a tab, text b, one break and text c, all in one run with the same properties.
void write_run(Xml& x, const Run& run) {
    x.start(QStringLiteral("w:r"));
    write_run_props(x, run.bold, run.italic, run.size_pt);
    QString piece;
    const QString& t = run.text;
    for (qsizetype i = 0; i < t.size(); ++i) {
        const QChar c = t[i];
        if (c == u'\n' || c == u'\r' || c == u'\t') {
            write_t(x, piece);
            piece.clear();
            if (c == u'\t') {
                x.empty(QStringLiteral("w:tab"));
            } else {
                // Steps over the "\n" of a pair, so "\r\n" gives one break instead of two.
                if (c == u'\r' && i + 1 < t.size() && t[i + 1] == u'\n') ++i;
                x.empty(QStringLiteral("w:br"));
            }
        } else {
            piece += c;
        }
    }
    // The rest after the last tab or break; write_t ignores it when it is empty.
    write_t(x, piece);
    x.end();
}

// An empty style id means the document's default style. Properties have to precede the runs, and
// the style reference has to be the first property; the block is left out when there is nothing to
// put in it.
void write_paragraph(Xml& x, const Paragraph& p, const QString& style_id) {
    x.start(QStringLiteral("w:p"));
    if (!style_id.isEmpty() || p.centered) {
        x.start(QStringLiteral("w:pPr"));
        if (!style_id.isEmpty()) x.val(QStringLiteral("w:pStyle"), style_id);
        if (p.centered) x.val(QStringLiteral("w:jc"), QStringLiteral("center"));
        x.end();
    }
    for (const Run& r : p.runs) write_run(x, r);
    x.end();
}

void write_border(Xml& x, const QString& side) {
    x.empty(QStringLiteral("w:") + side);
    x.attr(QStringLiteral("w:val"), QStringLiteral("single"));
    // Border width counts eighths of a point, so 4 is a line of half a point.
    x.attr(QStringLiteral("w:sz"), 4);
    x.attr(QStringLiteral("w:space"), 0);
    x.attr(QStringLiteral("w:color"), QStringLiteral("auto"));
}

// --- zip ---------------------------------------------------------------

QString zip_message(zip_error_t* err) {
    return QString::fromUtf8(zip_error_strerror(err));
}

struct ZipSourceFree {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};
// Closes an archive without writing it, for the paths where build_zip throws before zip_close has
// succeeded.
struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};

// Packs the parts in memory: libzip writes the archive into a growing buffer source, and after
// closing the buffer is reopened and copied out. The parts are referenced, not copied, so their
// data must stay unchanged until zip_close has run.
QByteArray build_zip(const QList<std::pair<QString, QByteArray>>& parts) {
    zip_error_t err;
    zip_error_init(&err);
    std::unique_ptr<zip_source_t, ZipSourceFree> src(zip_source_buffer_create(nullptr, 0, 0, &err));
    if (!src) {
        // The text is copied before zip_error_fini, which may free the string it came from.
        const QString m = zip_message(&err);
        zip_error_fini(&err);
        throw RuntimeError(QStringLiteral("Не удалось создать документ Word: ") + m);
    }
    // ZIP_TRUNCATE starts an empty archive instead of trying to read one from the empty buffer.
    zip_t* za = zip_open_from_source(src.get(), ZIP_TRUNCATE, &err);
    if (!za) {
        const QString m = zip_message(&err);
        zip_error_fini(&err);
        throw RuntimeError(QStringLiteral("Не удалось создать документ Word: ") + m);
    }
    zip_error_fini(&err);
    zip_source_keep(src.get());  // the archive's close must not free our buffer
    // Declared after src and therefore destroyed before it: on an exception the archive is
    // discarded first, then the last reference to the buffer is dropped.
    std::unique_ptr<zip_t, ZipDiscard> guard(za);
    auto fail = [&]() -> void {
        throw RuntimeError(QStringLiteral("Не удалось создать документ Word: ") +
                           QString::fromUtf8(zip_strerror(za)));
    };
    for (const auto& [name, data] : parts) {
        // The final 0 tells libzip not to free the data, which belongs to the byte array in parts.
        zip_source_t* s = zip_source_buffer(za, data.constData(), static_cast<zip_uint64_t>(data.size()), 0);
        if (!s) fail();
        const zip_int64_t idx = zip_file_add(za, name.toUtf8().constData(), s, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            // The archive takes over the source only when adding succeeds; after a failure it
            // still belongs to this function.
            zip_source_free(s);
            fail();
        }
        if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) < 0) fail();
    }
    // Compression and writing happen here. A successful close frees the archive, so the guard must
    // let go of it; after a failed one the archive still exists and the guard discards it.
    if (zip_close(za) < 0) fail();
    guard.release();

    zip_stat_t st;
    zip_stat_init(&st);
    // The size is known only once the archive is closed, and it determines how large the output
    // has to be.
    if (zip_source_stat(src.get(), &st) < 0 || zip_source_open(src.get()) < 0)
        throw RuntimeError(QStringLiteral("Не удалось создать документ Word."));
    QByteArray out;
    out.resize(static_cast<qsizetype>(st.size));
    const zip_int64_t n = zip_source_read(src.get(), out.data(), st.size);
    zip_source_close(src.get());
    // A short read counts as a failure, so no truncated package is returned.
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size)
        throw RuntimeError(QStringLiteral("Не удалось создать документ Word."));
    return out;
}

// --- fixed parts --------------------------------------------------------

QByteArray content_types_xml() {
    QByteArray out;
    Xml x(&out);
    x.start(QStringLiteral("Types"));
    x.attr(QStringLiteral("xmlns"), QStringLiteral("http://schemas.openxmlformats.org/package/2006/content-types"));
    // Gives a content type to the parts that have no override of their own, by file extension.
    auto def = [&](const QString& ext, const QString& type) {
        x.empty(QStringLiteral("Default"));
        x.attr(QStringLiteral("Extension"), ext);
        x.attr(QStringLiteral("ContentType"), type);
    };
    // Names one part by its absolute path, with a leading slash, unlike the entry names in
    // to_bytes. A part added there with a type of its own needs a line here as well.
    auto over = [&](const QString& part, const QString& type) {
        x.empty(QStringLiteral("Override"));
        x.attr(QStringLiteral("PartName"), part);
        x.attr(QStringLiteral("ContentType"), type);
    };
    def(QStringLiteral("rels"), QStringLiteral("application/vnd.openxmlformats-package.relationships+xml"));
    def(QStringLiteral("xml"), QStringLiteral("application/xml"));
    const QString wml = QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.");
    over(QStringLiteral("/word/document.xml"), wml + QStringLiteral("document.main+xml"));
    over(QStringLiteral("/word/styles.xml"), wml + QStringLiteral("styles+xml"));
    over(QStringLiteral("/word/numbering.xml"), wml + QStringLiteral("numbering+xml"));
    over(QStringLiteral("/word/settings.xml"), wml + QStringLiteral("settings+xml"));
    over(QStringLiteral("/docProps/core.xml"),
         QStringLiteral("application/vnd.openxmlformats-package.core-properties+xml"));
    over(QStringLiteral("/docProps/app.xml"),
         QStringLiteral("application/vnd.openxmlformats-officedocument.extended-properties+xml"));
    x.end();
    x.finish();
    return out;
}

// Ids are numbered from rId1 in list order, so reordering the list renumbers them. A target is
// relative to the folder of the part that owns the relationships: "styles.xml" listed for
// word/document.xml means word/styles.xml.
QByteArray rels_xml(const QList<std::pair<QString, QString>>& rels) {
    QByteArray out;
    Xml x(&out);
    x.start(QStringLiteral("Relationships"));
    x.attr(QStringLiteral("xmlns"), PKG_REL);
    int n = 0;
    for (const auto& [type, target] : rels) {
        x.empty(QStringLiteral("Relationship"));
        x.attr(QStringLiteral("Id"), QStringLiteral("rId") + QString::number(++n));
        x.attr(QStringLiteral("Type"), type);
        x.attr(QStringLiteral("Target"), target);
    }
    x.end();
    x.finish();
    return out;
}

// Defines the lists that the styles refer to by number: numId 1 is the bullet list and numId 2 the
// decimal one. The constructor of Document puts the same numbers into the num_id of its list
// styles.
QByteArray numbering_xml() {
    QByteArray out;
    Xml x(&out);
    x.start(QStringLiteral("w:numbering"));
    x.ns(W, QStringLiteral("w"));
    // 0: bullets, 1: decimal numbers; nine levels each as Word expects.
    for (int abs = 0; abs < 2; ++abs) {
        x.start(QStringLiteral("w:abstractNum"));
        x.attr(QStringLiteral("w:abstractNumId"), abs);
        x.val(QStringLiteral("w:multiLevelType"), QStringLiteral("hybridMultilevel"));
        for (int lvl = 0; lvl < 9; ++lvl) {
            x.start(QStringLiteral("w:lvl"));
            x.attr(QStringLiteral("w:ilvl"), lvl);
            x.val(QStringLiteral("w:start"), 1);
            if (abs == 0) {
                x.val(QStringLiteral("w:numFmt"), QStringLiteral("bullet"));
                x.val(QStringLiteral("w:lvlText"), QString(QChar(0x2022)));
            } else {
                x.val(QStringLiteral("w:numFmt"), QStringLiteral("decimal"));
                // Word replaces %n by the counter of level n, counted from one. Level index 0 gets
                // "%1." and shows 1., 2. and so on; index 2 gets "%3.".
                x.val(QStringLiteral("w:lvlText"), QLatin1Char('%') + QString::number(lvl + 1) + u'.');
            }
            x.val(QStringLiteral("w:lvlJc"), QStringLiteral("left"));
            x.start(QStringLiteral("w:pPr"));
            x.empty(QStringLiteral("w:ind"));
            // Indents are in twips, 1440 to the inch. Level 0 puts its text at 720 and level 2 at
            // 720 + 360 * 2 = 1440; the hanging 360 places the marker that far left of the text.
            x.attr(QStringLiteral("w:left"), 720 + 360 * lvl);
            x.attr(QStringLiteral("w:hanging"), 360);
            x.end();
            x.end();
        }
        x.end();
    }
    // The schema wants the instances after the definitions, hence a second loop. They start at 1
    // because numId 0 means no numbering.
    for (int num = 1; num <= 2; ++num) {
        x.start(QStringLiteral("w:num"));
        x.attr(QStringLiteral("w:numId"), num);
        x.val(QStringLiteral("w:abstractNumId"), num - 1);
        x.end();
    }
    x.end();
    x.finish();
    return out;
}

QByteArray settings_xml() {
    QByteArray out;
    Xml x(&out);
    x.start(QStringLiteral("w:settings"));
    x.ns(W, QStringLiteral("w"));
    // 708 twips are about 1.25 cm.
    x.val(QStringLiteral("w:defaultTabStop"), 708);
    x.val(QStringLiteral("w:characterSpacingControl"), QStringLiteral("doNotCompress"));
    x.start(QStringLiteral("w:compat"));
    // Without this setting Word opens the file in compatibility mode.
    x.empty(QStringLiteral("w:compatSetting"));
    x.attr(QStringLiteral("w:name"), QStringLiteral("compatibilityMode"));
    x.attr(QStringLiteral("w:uri"), QStringLiteral("http://schemas.microsoft.com/office/word"));
    x.attr(QStringLiteral("w:val"), QStringLiteral("15"));
    x.end();
    x.end();
    x.finish();
    return out;
}

QByteArray core_xml() {
    QByteArray out;
    Xml x(&out);
    x.start(QStringLiteral("cp:coreProperties"));
    x.ns(QStringLiteral("http://schemas.openxmlformats.org/package/2006/metadata/core-properties"),
         QStringLiteral("cp"));
    x.ns(QStringLiteral("http://purl.org/dc/elements/1.1/"), QStringLiteral("dc"));
    x.ns(QStringLiteral("http://purl.org/dc/terms/"), QStringLiteral("dcterms"));
    x.ns(QStringLiteral("http://www.w3.org/2001/XMLSchema-instance"), QStringLiteral("xsi"));
    // The literal Z claims UTC, so the time must be taken in UTC too. It is read once, which makes
    // the created and modified stamps equal; two saves at different seconds differ in their bytes.
    const QString now = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
    x.start(QStringLiteral("dc:creator"));
    x.text(APP_NAME);
    x.end();
    for (const QString& tag : {QStringLiteral("dcterms:created"), QStringLiteral("dcterms:modified")}) {
        x.start(tag);
        // The core properties standard requires this type on both dates, and the xsi prefix
        // declared above exists for it.
        x.attr(QStringLiteral("xsi:type"), QStringLiteral("dcterms:W3CDTF"));
        x.text(now);
        x.end();
    }
    x.end();
    x.finish();
    return out;
}

QByteArray app_xml() {
    QByteArray out;
    Xml x(&out);
    x.start(QStringLiteral("Properties"));
    x.attr(QStringLiteral("xmlns"),
           QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/extended-properties"));
    x.start(QStringLiteral("Application"));
    x.text(APP_NAME + u' ' + QString::fromLatin1(VERSION));
    x.end();
    x.end();
    x.finish();
    return out;
}

Style make_style(const QString& id, const QString& name, Style::Kind kind) {
    Style s;
    s.id = id;
    s.name = name;
    s.kind = kind;
    return s;
}

// --- reader ---------------------------------------------------------------

[[noreturn]] void not_docx() {
    throw ValueError(QStringLiteral("Файл не является документом Word (DOCX)."));
}

// The reader changes nothing, so discarding is enough to close the archive and release its source.
struct ZipClose {
    void operator()(zip_t* z) const { zip_discard(z); }
};

// Returns the unpacked bytes of one entry. With required unset, a missing entry gives an empty
// array; an entry that is too large or cannot be read throws in either case.
QByteArray read_entry(zip_t* za, const QString& name, bool required) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(za, name.toUtf8().constData(), 0, &st) < 0) {
        if (required) not_docx();
        return {};
    }
    // Checked against the stated size before memory is reserved. An entry of exactly 64 MiB is
    // still accepted.
    if (!(st.valid & ZIP_STAT_SIZE) || st.size > MAX_PART_BYTES)
        throw ValueError(QStringLiteral("Документ Word слишком велик."));
    zip_file_t* f = zip_fopen_index(za, st.index, 0);
    if (!f) not_docx();
    QByteArray out;
    out.resize(static_cast<qsizetype>(st.size));
    const zip_int64_t n = zip_fread(f, out.data(), st.size);
    zip_fclose(f);
    // Fewer bytes than stated mean a damaged entry, which is treated like a file of another
    // format.
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) not_docx();
    return out;
}

// Target of the officeDocument relationship, as a path inside the package.
QString main_part(zip_t* za) {
    // Optional, since a package without this entry can still be read by the usual name of its main
    // part.
    const QByteArray rels = read_entry(za, QStringLiteral("_rels/.rels"), false);
    if (!rels.isEmpty()) {
        QXmlStreamReader r(rels);
        while (!r.atEnd()) {
            r.readNext();
            if (r.isStartElement() && r.name() == u"Relationship" &&
                r.attributes().value(QStringLiteral("Type")) == REL_DOC) {
                // A target may be written from the package root, as in "/word/document.xml", while
                // zip entry names have no leading slash.
                QString target = r.attributes().value(QStringLiteral("Target")).toString();
                while (target.startsWith(u'/')) target.remove(0, 1);
                if (!target.isEmpty()) return target;
            }
        }
    }
    // Reached when the relationships are missing, broken or name no main part.
    return QStringLiteral("word/document.xml");
}

// Text of one w:p, the reader positioned on its start element.
QString paragraph_text(QXmlStreamReader& r) {
    QString out;
    // Counts the elements still open, with the paragraph itself as the first. The loop ends when
    // the paragraph's own end tag has been consumed, which leaves the reader ready for the next
    // sibling.
    int depth = 1;
    while (depth > 0 && !r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            ++depth;
            // Foreign elements are not skipped, only passed through: their children are still
            // visited and the depth stays right.
            if (r.namespaceUri() != W) continue;
            const auto n = r.name();
            if (n == u"t") {
                // This call also consumes the end tag, so the loop will not see it and the depth
                // is lowered by hand.
                out += r.readElementText(QXmlStreamReader::IncludeChildElements);
                --depth;
            } else if (n == u"tab") {
                out += u'\t';
            } else if (n == u"br" || n == u"cr") {
                const auto type = r.attributes().value(W, QStringLiteral("type"));
                // Page and column breaks carry another type and add nothing to the text.
                if (type.isEmpty() || type == u"textWrapping") out += u'\n';
            } else if (n == u"noBreakHyphen") {
                out += u'-';
            } else if (n == u"del" || n == u"instrText" || n == u"delText") {
                // Text removed under change tracking and field codes are not part of what a reader
                // sees. Skipping consumes the end tag as well, hence the manual decrement.
                r.skipCurrentElement();
                --depth;
            }
        } else if (r.isEndElement()) {
            --depth;
        }
    }
    return out;
}

// Rows of one w:tbl, the reader positioned on its start element.
QList<QStringList> table_rows(QXmlStreamReader& r) {
    QList<QStringList> rows;
    // Each level relies on readNextStartElement returning false at the parent's end tag. Every
    // child therefore has to be consumed completely, by a helper or by skipCurrentElement, or the
    // loops would lose their level.
    while (r.readNextStartElement()) {
        if (r.namespaceUri() == W && r.name() == u"tr") {
            QStringList cells;
            while (r.readNextStartElement()) {
                if (r.namespaceUri() == W && r.name() == u"tc") {
                    QStringList paras;
                    while (r.readNextStartElement()) {
                        // Only direct paragraphs of the cell are read; a table nested in it is
                        // skipped.
                        if (r.namespaceUri() == W && r.name() == u"p")
                            paras << paragraph_text(r);
                        else
                            r.skipCurrentElement();
                    }
                    // Paragraphs of a cell are separated by a line break; a cell without any gives
                    // an empty string. Rows may differ in length, as nothing pads them.
                    cells << paras.join(u'\n');
                } else {
                    r.skipCurrentElement();
                }
            }
            rows << cells;
        } else {
            r.skipCurrentElement();
        }
    }
    return rows;
}

}  // namespace

// Drops what XML cannot hold and keeps the rest in order: a control character between "a" and "b"
// leaves "ab". A surrogate pair is copied as a whole, while an unpaired half is removed.
QString xml_clean(QStringView s) {
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s[i];
        if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
            out += c;
            out += s[++i];
            continue;
        }
        if (xml_allowed(c.unicode())) out += c;
    }
    return out;
}

// A twip is 1/1440 inch and an inch is 2.54 cm, so 2 cm give 1133.86, rounded to 1134.
int twips_from_cm(double cm) { return static_cast<int>(std::lround(cm * 1440.0 / 2.54)); }

// Returns the stored run for further formatting. Adding another run may move the stored ones, so
// finish with the reference before the next call.
Run& Paragraph::add_run(const QString& text) {
    Run r;
    r.text = text;
    runs.append(r);
    return runs.last();
}

QString Paragraph::text() const {
    QString out;
    for (const Run& r : runs) out += r.text;
    return out;
}

// Fills the row with empty cells so that the caller can assign them by index. The column count
// must be set beforehand, as add_table does.
QStringList& Table::add_row() {
    rows.append(QStringList(columns, QString()));
    return rows.last();
}

void Section::set_margins_cm(double left_cm, double right_cm, double top_cm, double bottom_cm) {
    left = twips_from_cm(left_cm);
    right = twips_from_cm(right_cm);
    top = twips_from_cm(top_cm);
    bottom = twips_from_cm(bottom_cm);
}

// Registers the built-in styles and one section. Callers use the names, the XML uses the ids;
// based_on and next hold ids, so they must match the ids given here.
Document::Document() {
    using K = Style::Kind;
    Style normal = make_style(QStringLiteral("Normal"), QStringLiteral("Normal"), K::Paragraph);
    normal.is_default = true;
    styles_ << normal;

    Style dpf = make_style(QStringLiteral("DefaultParagraphFont"), QStringLiteral("Default Paragraph Font"),
                           K::Character);
    dpf.is_default = true;
    styles_ << dpf;

    const double sizes[] = {16, 13, 12};
    for (int level = 1; level <= 3; ++level) {
        Style h = make_style(QStringLiteral("Heading") + QString::number(level),
                             QStringLiteral("heading ") + QString::number(level), K::Paragraph);
        h.based_on = QStringLiteral("Normal");
        h.next = QStringLiteral("Normal");
        h.bold = true;
        h.size_pt = sizes[level - 1];
        // Outline levels count from zero: heading 1 has level 0.
        h.outline_level = level - 1;
        // Spacing is in twips, 20 to the point: 480 is 24 pt, 200 is 10 pt and the 120 below is 6
        // pt.
        h.space_before = level == 1 ? 480 : 200;
        h.space_after = 120;
        h.keep_next = true;
        styles_ << h;
    }

    Style bullet = make_style(QStringLiteral("ListBullet"), QStringLiteral("List Bullet"), K::Paragraph);
    bullet.based_on = QStringLiteral("Normal");
    // Must equal the number of the bullet list in numbering_xml; the 2 below is the decimal list.
    bullet.num_id = 1;
    styles_ << bullet;
    Style number = make_style(QStringLiteral("ListNumber"), QStringLiteral("List Number"), K::Paragraph);
    number.based_on = QStringLiteral("Normal");
    number.num_id = 2;
    styles_ << number;

    Style table_normal = make_style(QStringLiteral("TableNormal"), QStringLiteral("Normal Table"), K::Table);
    table_normal.is_default = true;
    styles_ << table_normal;
    Style grid = make_style(QStringLiteral("TableGrid"), QStringLiteral("Table Grid"), K::Table);
    grid.based_on = QStringLiteral("TableNormal");
    grid.borders = true;
    styles_ << grid;

    // Provides the page size and margins from which document_xml computes the column widths.
    sections_ << Section{};
}

// Case does not matter, so "Heading 1" finds "heading 1". Returns null for an unknown name, and
// the first match if two names differ only in case.
const Style* Document::find_style(const QString& name) const {
    for (const Style& s : styles_) {
        if (s.name.compare(name, Qt::CaseInsensitive) == 0) return &s;
    }
    return nullptr;
}

// Gives a style for editing and turns a missing one into a KeyError that names it. Changes reach
// every paragraph with that style, since its properties are written once in styles_xml.
Style& Document::style(const QString& name) {
    const Style* s = find_style(name);
    if (!s) throw KeyError(QStringLiteral("В документе нет стиля «%1».").arg(name));
    return const_cast<Style&>(*s);
}

// Stores the style by name; document_xml looks up its id on writing. Empty text leaves the
// paragraph without runs, to be filled through add_run.
Paragraph& Document::add_paragraph(const QString& text, const QString& style) {
    if (!style.isEmpty()) this->style(style);  // unknown names fail here, not at save
    Paragraph p;
    p.style = style;
    if (!text.isEmpty()) p.add_run(text);
    body_.emplace_back(std::move(p));
    return std::get<Paragraph>(body_.back());
}

Paragraph& Document::add_heading(const QString& text, int level) {
    // The constructor defines heading styles for these three levels only.
    if (level < 1 || level > 3)
        throw ValueError(QStringLiteral("Уровень заголовка должен быть от 1 до 3."));
    return add_paragraph(text, QStringLiteral("heading ") + QString::number(level));
}

// A row count of zero or less gives a table without rows, to be extended with add_row. The column
// count is set before the first add_row, which sizes its cells by it.
Table& Document::add_table(int rows, int columns) {
    if (columns < 1) throw ValueError(QStringLiteral("В таблице должен быть хотя бы один столбец."));
    Table t;
    t.columns = columns;
    for (int i = 0; i < rows; ++i) t.add_row();
    body_.emplace_back(std::move(t));
    return std::get<Table>(body_.back());
}

QByteArray Document::document_xml() const {
    QByteArray out;
    Xml x(&out);
    x.start(QStringLiteral("w:document"));
    x.ns(W, QStringLiteral("w"));
    x.ns(R, QStringLiteral("r"));
    x.start(QStringLiteral("w:body"));
    // The conditional yields a temporary whose life is extended by the reference, so this is a
    // copy and not the stored section.
    const Section& sec = sections_.isEmpty() ? Section{} : sections_.first();
    // Width between the margins, in twips and at least 1. A page of 11906 with margins of 1134 on
    // both sides leaves 9638; three columns then get 3212 each and the remainder of 2 is dropped.
    const int text_width = std::max(1, sec.page_width - sec.left - sec.right);
    for (const Block& block : body_) {
        if (const auto* p = std::get_if<Paragraph>(&block)) {
            const Style* st = p->style.isEmpty() ? nullptr : find_style(p->style);
            // A paragraph without a style reference takes the default style, so the reference is
            // omitted for that one, and also when the name is no longer found.
            write_paragraph(x, *p, st && !st->is_default ? st->id : QString());
            continue;
        }
        const Table& t = std::get<Table>(block);
        const Style* st = t.style.isEmpty() ? nullptr : find_style(t.style);
        const int cols = std::max(1, t.columns);
        const int col_width = text_width / cols;
        x.start(QStringLiteral("w:tbl"));
        x.start(QStringLiteral("w:tblPr"));
        if (st) x.val(QStringLiteral("w:tblStyle"), st->id);
        x.empty(QStringLiteral("w:tblW"));
        x.attr(QStringLiteral("w:w"), 0);
        x.attr(QStringLiteral("w:type"), QStringLiteral("auto"));
        x.empty(QStringLiteral("w:tblLook"));
        x.attr(QStringLiteral("w:val"), QStringLiteral("04A0"));
        x.attr(QStringLiteral("w:firstRow"), 0);
        x.attr(QStringLiteral("w:lastRow"), 0);
        x.attr(QStringLiteral("w:firstColumn"), 0);
        x.attr(QStringLiteral("w:lastColumn"), 0);
        x.attr(QStringLiteral("w:noHBand"), 1);
        x.attr(QStringLiteral("w:noVBand"), 1);
        x.end();
        x.start(QStringLiteral("w:tblGrid"));
        for (int c = 0; c < cols; ++c) {
            x.empty(QStringLiteral("w:gridCol"));
            x.attr(QStringLiteral("w:w"), col_width);
        }
        x.end();
        for (const QStringList& row : t.rows) {
            x.start(QStringLiteral("w:tr"));
            // The column count rules, not the row's length: a row of two cells in a table of three
            // gets an empty third cell, and cells beyond the count are left out.
            for (int c = 0; c < cols; ++c) {
                x.start(QStringLiteral("w:tc"));
                x.start(QStringLiteral("w:tcPr"));
                x.empty(QStringLiteral("w:tcW"));
                x.attr(QStringLiteral("w:w"), col_width);
                x.attr(QStringLiteral("w:type"), QStringLiteral("dxa"));
                x.end();
                Paragraph cell;
                const QString text = c < row.size() ? row[c] : QString();
                if (!text.isEmpty()) cell.add_run(text);
                // Written even without text, because a table cell must contain at least one
                // paragraph.
                write_paragraph(x, cell, {});
                x.end();
            }
            x.end();
        }
        x.end();
    }
    for (const Section& s : sections_) {
        // Section properties have to be the last child of the body, hence after the blocks.
        x.start(QStringLiteral("w:sectPr"));
        x.empty(QStringLiteral("w:pgSz"));
        x.attr(QStringLiteral("w:w"), s.page_width);
        x.attr(QStringLiteral("w:h"), s.page_height);
        x.empty(QStringLiteral("w:pgMar"));
        x.attr(QStringLiteral("w:top"), s.top);
        x.attr(QStringLiteral("w:right"), s.right);
        x.attr(QStringLiteral("w:bottom"), s.bottom);
        x.attr(QStringLiteral("w:left"), s.left);
        x.attr(QStringLiteral("w:header"), 708);
        x.attr(QStringLiteral("w:footer"), 708);
        x.attr(QStringLiteral("w:gutter"), 0);
        x.empty(QStringLiteral("w:cols"));
        x.attr(QStringLiteral("w:space"), 708);
        x.end();
        break;  // the body's last sectPr is the only one a single-section document has
    }
    x.end();
    x.end();
    x.finish();
    return out;
}

// Writes the document defaults first, then the styles in the order they were registered. Within a
// style the elements follow the schema: name, basedOn, next, qFormat, then paragraph, run and
// table properties.
QByteArray Document::styles_xml() const {
    QByteArray out;
    Xml x(&out);
    x.start(QStringLiteral("w:styles"));
    x.ns(W, QStringLiteral("w"));
    x.start(QStringLiteral("w:docDefaults"));
    x.start(QStringLiteral("w:rPrDefault"));
    // The base that styles and runs inherit from: Calibri at 11 pt, written as 22 half-points.
    write_run_props(x, false, false, 11.0, QStringLiteral("Calibri"));
    x.end();
    x.start(QStringLiteral("w:pPrDefault"));
    x.start(QStringLiteral("w:pPr"));
    x.empty(QStringLiteral("w:spacing"));
    x.attr(QStringLiteral("w:after"), 120);
    // With the rule "auto" the value counts 240ths of a line, so 259 is about 1.08 lines.
    x.attr(QStringLiteral("w:line"), 259);
    x.attr(QStringLiteral("w:lineRule"), QStringLiteral("auto"));
    x.end();
    x.end();
    x.end();
    for (const Style& s : styles_) {
        x.start(QStringLiteral("w:style"));
        const QString kind = s.kind == Style::Kind::Paragraph ? QStringLiteral("paragraph")
                             : s.kind == Style::Kind::Character ? QStringLiteral("character")
                                                                 : QStringLiteral("table");
        x.attr(QStringLiteral("w:type"), kind);
        if (s.is_default) x.attr(QStringLiteral("w:default"), 1);
        x.attr(QStringLiteral("w:styleId"), s.id);
        x.val(QStringLiteral("w:name"), s.name);
        if (!s.based_on.isEmpty()) x.val(QStringLiteral("w:basedOn"), s.based_on);
        if (!s.next.isEmpty()) x.val(QStringLiteral("w:next"), s.next);
        // Marks headings and default styles for Word's style gallery; the list styles and the
        // table grid go without it.
        if (s.outline_level >= 0 || s.is_default) x.empty(QStringLiteral("w:qFormat"));
        // Negative spacing and outline values mean not set, because zero is a real setting for
        // both. For numbering, zero itself means none.
        const bool ppr = s.keep_next || s.space_before >= 0 || s.space_after >= 0 || s.num_id > 0 ||
                         s.outline_level >= 0;
        if (ppr && s.kind == Style::Kind::Paragraph) {
            x.start(QStringLiteral("w:pPr"));
            if (s.keep_next) {
                x.empty(QStringLiteral("w:keepNext"));
                x.empty(QStringLiteral("w:keepLines"));
            }
            if (s.num_id > 0) {
                x.start(QStringLiteral("w:numPr"));
                x.val(QStringLiteral("w:numId"), s.num_id);
                x.end();
            }
            // Element order is fixed by the schema: numPr, spacing, contextualSpacing, outlineLvl.
            if (s.space_before >= 0 || s.space_after >= 0) {
                x.empty(QStringLiteral("w:spacing"));
                if (s.space_before >= 0) x.attr(QStringLiteral("w:before"), s.space_before);
                if (s.space_after >= 0) x.attr(QStringLiteral("w:after"), s.space_after);
            }
            // Suppresses the spacing between neighbouring paragraphs of the same style, which
            // keeps list items together.
            if (s.num_id > 0) x.empty(QStringLiteral("w:contextualSpacing"));
            if (s.outline_level >= 0) x.val(QStringLiteral("w:outlineLvl"), s.outline_level);
            x.end();
        }
        if (s.kind != Style::Kind::Table) write_run_props(x, s.bold, false, s.size_pt, s.font_name);
        if (s.kind == Style::Kind::Table) {
            // The borders must come before the cell margins, and the sides in the order of the
            // list below.
            x.start(QStringLiteral("w:tblPr"));
            if (s.borders) {
                x.start(QStringLiteral("w:tblBorders"));
                for (const QString& side : {QStringLiteral("top"), QStringLiteral("left"), QStringLiteral("bottom"),
                                            QStringLiteral("right"), QStringLiteral("insideH"),
                                            QStringLiteral("insideV")})
                    write_border(x, side);
                x.end();
            }
            x.start(QStringLiteral("w:tblCellMar"));
            // Left and right cell padding of 108 twips, or 5.4 pt, given to every table style
            // whether it has borders or not.
            for (const auto& [side, w] : {std::pair{QStringLiteral("left"), 108}, std::pair{QStringLiteral("right"), 108}}) {
                x.empty(QStringLiteral("w:") + side);
                x.attr(QStringLiteral("w:w"), w);
                x.attr(QStringLiteral("w:type"), QStringLiteral("dxa"));
            }
            x.end();
            x.end();
        }
        x.end();
    }
    x.end();
    x.finish();
    return out;
}

// Renders every part anew on each call and leaves the document unchanged. An entry name has to
// agree with its override in content_types_xml and with the relationship target that leads to it.
QByteArray Document::to_bytes() const {
    const QString off = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/");
    QList<std::pair<QString, QByteArray>> parts;
    parts << std::pair{QStringLiteral("[Content_Types].xml"), content_types_xml()};
    parts << std::pair{QStringLiteral("_rels/.rels"),
                       rels_xml({{REL_DOC, QStringLiteral("word/document.xml")},
                                 {QStringLiteral("http://schemas.openxmlformats.org/package/2006/relationships/"
                                                 "metadata/core-properties"),
                                  QStringLiteral("docProps/core.xml")},
                                 {off + QStringLiteral("extended-properties"), QStringLiteral("docProps/app.xml")}})};
    parts << std::pair{QStringLiteral("word/document.xml"), document_xml()};
    // The name is fixed by convention: relationships of word/document.xml live in a _rels folder
    // beside it, under its file name plus .rels.
    parts << std::pair{QStringLiteral("word/_rels/document.xml.rels"),
                       rels_xml({{off + QStringLiteral("styles"), QStringLiteral("styles.xml")},
                                 {off + QStringLiteral("numbering"), QStringLiteral("numbering.xml")},
                                 {off + QStringLiteral("settings"), QStringLiteral("settings.xml")}})};
    parts << std::pair{QStringLiteral("word/styles.xml"), styles_xml()};
    parts << std::pair{QStringLiteral("word/numbering.xml"), numbering_xml()};
    parts << std::pair{QStringLiteral("word/settings.xml"), settings_xml()};
    parts << std::pair{QStringLiteral("docProps/core.xml"), core_xml()};
    parts << std::pair{QStringLiteral("docProps/app.xml"), app_xml()};
    return build_zip(parts);
}

// The package is built before the file is opened, so an error while building does not touch the
// target.
void Document::save(const QString& path) const {
    const QByteArray bytes = to_bytes();
    QSaveFile f(path);
    // Throws in every case, so the steps below need no return after it. Qt's error is reduced to
    // two codes, EACCES for missing permission and EIO for everything else; the message keeps Qt's
    // own text.
    auto fail = [&](const QFileDevice& dev) -> void {
        const int err = dev.error() == QFileDevice::PermissionsError ? EACCES : EIO;
        throw OSError(err, QStringLiteral("Не удалось записать файл «%1»: %2").arg(path, dev.errorString()), path);
    };
    if (!f.open(QIODevice::WriteOnly)) fail(f);
    if (f.write(bytes) != bytes.size()) fail(f);
    // QSaveFile writes to a temporary file and replaces the target here. If an earlier step
    // throws, the previous file stays as it was.
    if (!f.commit()) fail(f);
}

// Reads the main part only and collects paragraphs and tables in two separate lists, so their
// order relative to each other is not kept. The bytes of the package are used in place and must
// stay alive during the call.
BodyText read_body(const QByteArray& package) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(package.constData(),
                                                 static_cast<zip_uint64_t>(package.size()), 0, &err);
    if (!src) {
        zip_error_fini(&err);
        not_docx();
    }
    zip_t* raw = zip_open_from_source(src, ZIP_RDONLY, &err);
    zip_error_fini(&err);
    if (!raw) {
        // A failed open leaves the source with the caller, so it has to be freed here.
        zip_source_free(src);
        not_docx();
    }
    std::unique_ptr<zip_t, ZipClose> za(raw);  // the archive now owns the source

    const QByteArray xml = read_entry(za.get(), main_part(za.get()), true);
    BodyText out;
    QXmlStreamReader r(xml);
    bool in_body = false;
    while (!r.atEnd()) {
        r.readNext();
        if (!r.isStartElement()) continue;
        // Everything before the body is passed over one start tag at a time, without skipping,
        // since the body lies inside the root element.
        if (!in_body) {
            if (r.namespaceUri() == W && r.name() == u"body") in_body = true;
            continue;
        }
        // Direct children of the body only.
        if (r.namespaceUri() == W && r.name() == u"p") {
            // The helpers consume their whole element, so the next start tag seen is again a child
            // of the body. Other children, such as section properties, are skipped with all they
            // contain.
            out.paragraphs << paragraph_text(r);
        } else if (r.namespaceUri() == W && r.name() == u"tbl") {
            out.tables << table_rows(r);
        } else {
            r.skipCurrentElement();
        }
    }
    // An XML error ends the loop early, so the text gathered until then is discarded instead of
    // being returned as complete.
    if (r.hasError() || !in_body) not_docx();
    return out;
}

}  // namespace kalivra::docx
