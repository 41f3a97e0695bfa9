// Word writer and the documents built with it. Packages are read back with
// libzip and QXmlStreamReader here, independently of the program's reader.
#include "kalivra/catalog/catalog.h"
#include "kalivra/docx/document.h"
#include "kalivra/docx/exports.h"
#include "kalivra/docx/writer.h"
#include "kalivra/errors.h"
#include "kalivra/repo_time.h"

#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <zip.h>

using namespace kalivra;
using namespace kalivra::docx;

// googletest finds PrintTo by argument-dependent lookup, so it must live in the namespace of
// QString. The Qt macros cover builds of Qt with a custom namespace and expand to nothing
// otherwise. Failed comparisons then show readable text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// The writer reads the catalog's notice once per run: point it at the fixture first.
class CatalogFixture : public ::testing::Environment {
public:
    void SetUp() override {
        catalog::detail::use_file(QStringLiteral(KALIVRA_TEST_DATA_DIR "/docx/documents.json"));
    }
};
// Registered during static initialisation, before the test run starts, so SetUp comes ahead of the
// first test. googletest owns and deletes the object, and the variable exists only to make the
// call happen.
[[maybe_unused]] ::testing::Environment* const catalog_env = ::testing::AddGlobalTestEnvironment(new CatalogFixture);

// Attributes such as w:val are looked up with this namespace, while elements are compared by local
// name alone.
const QString WNS = QStringLiteral("http://schemas.openxmlformats.org/wordprocessingml/2006/main");

// What the probe keeps of one w:r element: the text and only the formatting these tests ask about.
struct PRun {
    QString text;
    bool bold = false;
    bool italic = false;
    // Font size as w:sz stores it, in half points, so 20 means 10 pt. Zero means the run sets no
    // size of its own and takes it from the style.
    int half_points = 0;
};

// One body element, either a paragraph or a table. A paragraph uses centered and runs, a table
// uses rows, and style serves both. An empty style means the XML names none.
struct PBlock {
    bool table = false;
    QString style;
    bool centered = false;
    QList<PRun> runs;
    QList<QStringList> rows;
    QString text() const {
        QString s;
        for (const PRun& r : runs) s += r.text;
        return s;
    }
};

// Unpacks a package in memory into part name and content. A broken archive is reported as a test
// failure and gives an empty map, so callers see missing parts instead of crashing.
QMap<QString, QByteArray> zip_parts(const QByteArray& pkg) {
    QMap<QString, QByteArray> out;
    zip_error_t err;
    zip_error_init(&err);
    // The 0 tells libzip not to free the buffer. It reads from pkg's own bytes, which therefore
    // have to outlive the archive handle.
    zip_source_t* src = zip_source_buffer_create(pkg.constData(), pkg.size(), 0, &err);
    // ZIP_CHECKCONS adds libzip's stricter consistency checks, so disagreeing headers count as a
    // failure to open.
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
    zip_error_fini(&err);
    if (!za) {
        // Opening takes over the source only when it succeeds. After a failure it still belongs to
        // the caller and has to be freed here.
        if (src) zip_source_free(src);
        ADD_FAILURE() << "not a zip archive";
        return out;
    }
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        zip_file_t* f = zip_fopen_index(za, i, 0);
        // st.size is the uncompressed size, so one read can fetch the whole part.
        QByteArray data(static_cast<qsizetype>(st.size), '\0');
        zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        out.insert(QString::fromUtf8(st.name), data);
    }
    // Closes the archive without writing anything back, and releases the source along with it.
    zip_discard(za);
    return out;
}

// Returns the names in archive order. zip_parts can't answer that question, because its map sorts
// by name, and the package test needs to know which entry comes first.
QStringList zip_names(const QByteArray& pkg) {
    QStringList names;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(pkg.constData(), pkg.size(), 0, &err);
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
    zip_error_fini(&err);
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
        names << QString::fromUtf8(zip_get_name(za, i, 0));
    zip_discard(za);
    return names;
}

// Expects the reader on the start tag of w:r and leaves it past the end tag. A child has to be
// consumed in full, by skipCurrentElement or readElementText, or the next readNextStartElement
// would descend into it instead of moving to its sibling.
PRun read_run(QXmlStreamReader& r) {
    PRun run;
    while (r.readNextStartElement()) {
        const auto n = r.name();
        if (n == u"rPr") {
            while (r.readNextStartElement()) {
                // The mere presence of w:b or w:i counts as on; the val attribute isn't looked at.
                if (r.name() == u"b") run.bold = true;
                if (r.name() == u"i") run.italic = true;
                if (r.name() == u"sz") run.half_points = r.attributes().value(WNS, QStringLiteral("val")).toInt();
                r.skipCurrentElement();
            }
        } else if (n == u"t") {
            run.text += r.readElementText();
        } else if (n == u"br") {
            // Breaks and tabs are elements of their own in Word XML. Turning them back into
            // characters lets the tests compare with the text that was put in.
            run.text += u'\n';
            r.skipCurrentElement();
        } else if (n == u"tab") {
            run.text += u'\t';
            r.skipCurrentElement();
        } else {
            r.skipCurrentElement();
        }
    }
    return run;
}

// Reads one paragraph under the same contract as read_run. Runs are collected only as direct
// children of the paragraph; other elements are skipped with their contents.
PBlock read_p(QXmlStreamReader& r) {
    PBlock b;
    while (r.readNextStartElement()) {
        if (r.name() == u"pPr") {
            while (r.readNextStartElement()) {
                if (r.name() == u"pStyle") b.style = r.attributes().value(WNS, QStringLiteral("val")).toString();
                if (r.name() == u"jc") b.centered = r.attributes().value(WNS, QStringLiteral("val")) == u"center";
                r.skipCurrentElement();
            }
        } else if (r.name() == u"r") {
            b.runs << read_run(r);
        } else {
            r.skipCurrentElement();
        }
    }
    return b;
}

// Walks the direct children of w:body in document order, so paragraphs and tables keep their
// relative places. Other children, such as the section properties with the page margins, are
// skipped.
QList<PBlock> probe_body(const QByteArray& xml) {
    QList<PBlock> out;
    QXmlStreamReader r(xml);
    r.readNextStartElement();  // document
    r.readNextStartElement();  // body
    EXPECT_EQ(r.name(), u"body");
    while (r.readNextStartElement()) {
        if (r.name() == u"p") {
            out << read_p(r);
        } else if (r.name() == u"tbl") {
            PBlock t;
            t.table = true;
            while (r.readNextStartElement()) {
                if (r.name() == u"tblPr") {
                    while (r.readNextStartElement()) {
                        if (r.name() == u"tblStyle")
                            t.style = r.attributes().value(WNS, QStringLiteral("val")).toString();
                        r.skipCurrentElement();
                    }
                } else if (r.name() == u"tr") {
                    QStringList cells;
                    while (r.readNextStartElement()) {
                        if (r.name() != u"tc") {
                            r.skipCurrentElement();
                            continue;
                        }
                        QStringList paras;
                        while (r.readNextStartElement()) {
                            if (r.name() == u"p")
                                paras << read_p(r).text();
                            else
                                r.skipCurrentElement();
                        }
                        // A cell may hold several paragraphs. Their texts are joined with a
                        // newline, so a cell stays a single string in rows.
                        cells << paras.join(u'\n');
                    }
                    t.rows << cells;
                } else {
                    r.skipCurrentElement();
                }
            }
            out << t;
        } else {
            r.skipCurrentElement();
        }
    }
    // Malformed XML merely ends the loops above, as if the body were finished. Without this check
    // a truncated document could pass for a short one.
    EXPECT_FALSE(r.hasError()) << r.errorString().toStdString();
    return out;
}

// Serialises the document and parses the result again, so the expectations describe what is in the
// file and not the writer's objects in memory.
QList<PBlock> probe(const Document& doc) { return probe_body(zip_parts(doc.to_bytes()).value("word/document.xml")); }

// Empty when xmllint accepts the XML as well formed.
QString xmllint(const QByteArray& xml) {
    // Feeds the XML through standard input, which is what the "-" stands for; --noout suppresses
    // the echo of the document.
    QProcess p;
    p.start(QStringLiteral("xmllint"), {QStringLiteral("--noout"), QStringLiteral("-")});
    // Returns a text instead of an empty string, so a program that fails to start shows up as a
    // failed comparison and not as valid XML.
    if (!p.waitForStarted()) return QStringLiteral("xmllint did not start");
    p.write(xml);
    // Signals the end of input. Without it xmllint would go on waiting for more data.
    p.closeWriteChannel();
    p.waitForFinished();
    if (p.exitCode() == 0) return {};
    return QString::fromUtf8(p.readAllStandardError());
}

// The xmllint checks are optional: where the program isn't installed, the tests rely on the stream
// reader alone.
bool have_xmllint() { return !QStandardPaths::findExecutable(QStringLiteral("xmllint")).isEmpty(); }

// Paragraph blocks as "style|text" for compact expectations; tables as "T:" rows.
QStringList outline(const QList<PBlock>& blocks) {
    QStringList out;
    for (const PBlock& b : blocks) {
        if (b.table) {
            QStringList rows;
            for (const QStringList& row : b.rows) rows << row.join(u'/');
            // Cells are joined with a slash and rows with a semicolon, so a 2 by 2 table reads
            // "T[TableGrid]:a/b;c/d".
            out << QStringLiteral("T[%1]:").arg(b.style) + rows.join(u';');
        } else {
            out << b.style + u'|' + b.text();
        }
    }
    return out;
}

// Takes the full route for a piece of Markdown: the program's prepared document, the conversion,
// serialising, and reading back. An expectation can therefore fail in the writer as well as in the
// Markdown code.
QStringList markdown(const QString& text) {
    Document doc = _doc();
    _add_markdownish(doc, text);
    return outline(probe(doc));
}

}  // namespace

// ---- package ---------------------------------------------------------------

TEST(DocxPackage, CompleteWellFormedWordprocessingPackage) {
    Document doc = _doc();
    // One line of each sort, so heading, bullet, numbered, table and plain paragraph styles are
    // all in use in the package under test.
    _add_markdownish(doc, QStringLiteral("# Раздел\n- пункт\n1. шаг\n| a | b |\n|---|---|\n| c | d |\nтекст"));
    const QByteArray pkg = doc.to_bytes();
    const auto parts = zip_parts(pkg);

    // Checks position, not just presence: the content types have to be the first entry of the
    // archive.
    EXPECT_EQ(zip_names(pkg).value(0), "[Content_Types].xml");
    for (const char* name : {"[Content_Types].xml", "_rels/.rels", "word/document.xml", "word/_rels/document.xml.rels",
                             "word/styles.xml", "word/numbering.xml", "word/settings.xml", "docProps/core.xml",
                             "docProps/app.xml"})
        EXPECT_TRUE(parts.contains(name)) << name;
    if (have_xmllint()) {
        for (auto it = parts.begin(); it != parts.end(); ++it)
            EXPECT_EQ(xmllint(it.value()), QString()) << it.key().toStdString();
    }

    // Every override names a part that exists; every relationship target too.
    const QString types = QString::fromUtf8(parts.value("[Content_Types].xml"));
    for (const char* part : {"/word/document.xml", "/word/styles.xml", "/word/numbering.xml", "/word/settings.xml"})
        EXPECT_TRUE(types.contains(QStringLiteral("PartName=\"%1\"").arg(part))) << part;
    EXPECT_TRUE(types.contains("document.main+xml"));
    const QString doc_rels = QString::fromUtf8(parts.value("word/_rels/document.xml.rels"));
    // Targets in this part are relative to the word folder, so they are bare file names. The
    // package-level relationships below give the path with the folder.
    for (const char* t : {"styles.xml", "numbering.xml", "settings.xml"})
        EXPECT_TRUE(doc_rels.contains(QStringLiteral("Target=\"%1\"").arg(t))) << t;
    EXPECT_TRUE(QString::fromUtf8(parts.value("_rels/.rels")).contains("Target=\"word/document.xml\""));

    // Styles: Normal in Times New Roman 12 pt, headings 1-3, lists with numbering, bordered grid.
    const QString styles = QString::fromUtf8(parts.value("word/styles.xml"));
    QXmlStreamReader r(parts.value("word/styles.xml"));
    QMap<QString, QString> style_xml;  // id -> the raw element text
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement() && r.name() == u"style") {
            const QString id = r.attributes().value(WNS, QStringLiteral("styleId")).toString();
            // Offsets count characters, so the piece is cut from the decoded QString and not from
            // the bytes. It runs from the reader's position at the start tag to the position after
            // skipCurrentElement.
            const qint64 start = r.characterOffset();
            r.skipCurrentElement();
            style_xml[id] = styles.mid(0).left(r.characterOffset()).mid(start);
        }
    }
    ASSERT_FALSE(r.hasError());
    for (const char* id : {"Normal", "Heading1", "Heading2", "Heading3", "ListBullet", "ListNumber", "TableGrid"})
        EXPECT_TRUE(style_xml.contains(id)) << id;
    EXPECT_TRUE(style_xml["Normal"].contains("w:ascii=\"Times New Roman\""));
    // 24 half points are 12 pt.
    EXPECT_TRUE(style_xml["Normal"].contains("<w:sz w:val=\"24\"/>"));
    // Outline levels count from zero, so Heading2 has level 1.
    EXPECT_TRUE(style_xml["Heading2"].contains("<w:outlineLvl w:val=\"1\"/>"));
    // The list styles point to numbering definitions by id: 1 for the bullets and 2 for the
    // numbers. Both formats are looked for in numbering.xml below.
    EXPECT_TRUE(style_xml["ListBullet"].contains("<w:numId w:val=\"1\"/>"));
    EXPECT_TRUE(style_xml["ListNumber"].contains("<w:numId w:val=\"2\"/>"));
    for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"})
        EXPECT_TRUE(style_xml["TableGrid"].contains(QStringLiteral("<w:%1 w:val=\"single\"").arg(side))) << side;
    const QString numbering = QString::fromUtf8(parts.value("word/numbering.xml"));
    EXPECT_TRUE(numbering.contains("<w:numFmt w:val=\"bullet\"/>"));
    EXPECT_TRUE(numbering.contains("<w:numFmt w:val=\"decimal\"/>"));

    // Margins 2.5 / 1.5 / 2 / 2 cm in twips.
    const QString body = QString::fromUtf8(parts.value("word/document.xml"));
    // A twip is 1/1440 inch, so 1 cm is about 566.93 twips. That gives 2 cm = 1134, 1.5 cm = 850
    // and 2.5 cm = 1417 after rounding.
    EXPECT_TRUE(body.contains("<w:pgMar w:top=\"1134\" w:right=\"850\" w:bottom=\"1134\" w:left=\"1417\""))
        << body.toStdString();
    EXPECT_TRUE(body.contains("<w:tblStyle w:val=\"TableGrid\"/>"));
}

TEST(DocxPackage, TextsCleanedOfCharactersXmlForbids) {
    Document doc;
    // Mixes control characters, the noncharacter U+FFFE and a lone high surrogate with a valid
    // surrogate pair, the emoji, which has to survive. The literals are split because a hex escape
    // would otherwise swallow the following letter: "\x01b" is a single character.
    const QString dirty = QStringLiteral("a\x01" "b") + QChar(0xFFFE) + QChar(0xD800) + QStringLiteral("c\x1f" "d😀");
    doc.add_paragraph(dirty);
    doc.add_heading(dirty, 1);
    // The cell is filled directly through rows, past the functions that add text, so the cleaning
    // must also cover what is written straight into a table.
    doc.add_table(1, 1).rows[0][0] = dirty;
    const auto parts = zip_parts(doc.to_bytes());
    const QByteArray xml = parts.value("word/document.xml");
    if (have_xmllint()) {
        EXPECT_EQ(xmllint(xml), QString());
    }
    const auto blocks = probe_body(xml);
    ASSERT_EQ(blocks.size(), 3);
    EXPECT_EQ(blocks[0].text(), QStringLiteral("abcd😀"));
    EXPECT_EQ(blocks[1].text(), QStringLiteral("abcd😀"));
    EXPECT_EQ(blocks[2].rows, (QList<QStringList>{{QStringLiteral("abcd😀")}}));
    // Tab, line feed, carriage return and U+007F are all allowed in XML 1.0, so xml_clean has to
    // leave them alone.
    EXPECT_EQ(xml_clean(QStringLiteral("\t\n\r\x7f")), QStringLiteral("\t\n\r\x7f"));
}

TEST(DocxPackage, LineBreaksTabsAndSpacesInRuns) {
    Document doc;
    Paragraph& p = doc.add_paragraph();
    p.add_run(QStringLiteral(" a\nb\r\nc\td "));
    const auto xml = QString::fromUtf8(zip_parts(doc.to_bytes()).value("word/document.xml"));
    // The pair \r\n gives one break, not two. xml:space is set only where a piece begins or ends
    // with a space, as in " a" and "d "; without it Word would drop those spaces.
    EXPECT_TRUE(xml.contains("<w:t xml:space=\"preserve\"> a</w:t><w:br/><w:t>b</w:t><w:br/><w:t>c</w:t><w:tab/>"
                             "<w:t xml:space=\"preserve\">d </w:t>"))
        << xml.toStdString();
}

TEST(DocxPackage, UnknownStyleAndHeadingLevelRefused) {
    Document doc;
    EXPECT_THROW(doc.add_paragraph("x", "No Such Style"), KeyError);
    // Levels 1 to 3 are the ones with a style, so the values just outside that range, 0 and 4,
    // must throw.
    EXPECT_THROW(doc.add_heading("x", 4), ValueError);
    EXPECT_THROW(doc.add_heading("x", 0), ValueError);
}

TEST(DocxPackage, ReaderReadsBodyParagraphsThenTables) {
    Document doc;
    doc.add_paragraph(QStringLiteral("первый\nвторой"));
    Table& t = doc.add_table(0, 2);
    // add_row returns a reference to the new row, and assigning to it fills the cells.
    t.add_row() = QStringList{"a", "b"};
    doc.add_paragraph();
    doc.add_paragraph(QStringLiteral("после"));
    const BodyText body = read_body(doc.to_bytes());
    // The reader returns paragraphs and tables separately, so the place of the table between them
    // is lost. Cell texts don't turn up among the paragraphs, the empty paragraph keeps its slot,
    // and a line break inside a paragraph comes back as a newline.
    EXPECT_EQ(body.paragraphs, (QStringList{QStringLiteral("первый\nвторой"), QString(), QStringLiteral("после")}));
    ASSERT_EQ(body.tables.size(), 1);
    EXPECT_EQ(body.tables[0], (QList<QStringList>{{"a", "b"}}));

    // Anything that is not an archive, zero bytes included, gives ValueError and not an empty
    // result.
    EXPECT_THROW(read_body("not a zip"), ValueError);
    EXPECT_THROW(read_body(QByteArray()), ValueError);
}

// ---- Markdown subset --------------------------------------------------------

TEST(DocxMarkdown, LinesBecomeHeadingsListsAndParagraphs) {
    struct Case {
        const char* in;
        QStringList out;
    };
    // Headings move one level down, so "#" becomes Heading2, and deeper ones stop at Heading3.
    // Seven signs, a missing space or an indent leave ordinary text. A list number also needs a
    // space after its dot, which keeps "1.5 мг" a paragraph. Trailing blanks go, leading ones
    // stay. CR, CRLF, U+2028 and U+0085 end a line, while a form feed is only removed.
    const QList<Case> cases = {
        {"", {}},
        {"\n  \n\t\n", {}},
        {"# Заголовок", {"Heading2|Заголовок"}},
        {"## Два", {"Heading3|Два"}},
        {"###### Шесть", {"Heading3|Шесть"}},
        {"####### Семь", {"|####### Семь"}},
        {"#Слитно", {"|#Слитно"}},
        {"  # Отступ", {"|  # Отступ"}},
        {"# **Жирный** `код`", {"Heading2|Жирный код"}},
        {"- один\n* два\n• три\n    - четыре", {"ListBullet|один", "ListBullet|два", "ListBullet|три", "ListBullet|четыре"}},
        {"-слово", {"|-слово"}},
        {"1. первый\n2) второй", {"ListNumber|первый", "ListNumber|второй"}},
        {"1.5 мг в сутки", {"|1.5 мг в сутки"}},
        {"---", {"|---"}},
        {"текст   \t", {"|текст"}},
        {"  отступ", {"|  отступ"}},
        {"a\r\nb\rc\u2028d\u0085e", {"|a", "|b", "|c", "|d", "|e"}},
        {"a\fb\x1b" "c", {"|abc"}},
        {"абзац\n\n\nещё", {"|абзац", "|ещё"}},
    };
    for (const Case& c : cases) EXPECT_EQ(markdown(QString::fromUtf8(c.in)), c.out) << c.in;
    // A NUL inside a line disappears without splitting it.
    EXPECT_EQ(markdown(QStringLiteral("a") + QChar(0) + QStringLiteral("b")), QStringList{"|ab"});
    Document doc = _doc();
    // No text at all is accepted and adds nothing, not even an empty paragraph.
    _add_markdownish(doc, std::nullopt);
    EXPECT_TRUE(doc.body().empty());
}

TEST(DocxMarkdown, PipeTables) {
    struct Case {
        const char* in;
        QStringList out;
    };
    // Consecutive pipe lines form one table; a blank line or ordinary text between them starts a
    // new one. Separator rows are dropped, and when nothing else remains there is no table. Outer
    // pipes vanish even when doubled, while a doubled inner pipe leaves an empty cell, so
    // "||a||b||" gives a, empty, b. Markup inside cells stays as typed.
    const QList<Case> cases = {
        // Header, separator with colons, a short row: two columns, the missing cell empty.
        {"| Показатель | Значение |\n|:---|---:|\n| Гемоглобин |", {"T[TableGrid]:Показатель/Значение;Гемоглобин/"}},
        // A row whose first cell starts with two hyphens goes like a separator.
        {"| a | b |\n| -- | текст |", {"T[TableGrid]:a/b"}},
        {"| | --x |\n| c |", {"T[TableGrid]:c"}},
        {"|---|---|", {}},
        {"| a |\n\n| b |", {"T[TableGrid]:a", "T[TableGrid]:b"}},
        {"| a |\nмежду\n| b |", {"T[TableGrid]:a", "|между", "T[TableGrid]:b"}},
        {"  | **b** | `c` |  ", {"T[TableGrid]:**b**/`c`"}},
        {"||a||b||", {"T[TableGrid]:a//b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(markdown(QString::fromUtf8(c.in)), c.out) << c.in;
}

TEST(DocxMarkdown, BoldRunsAndBackticks) {
    // Looks at the runs in memory, without a file, and prefixes them with B for bold or P for
    // plain.
    auto runs = [](const QString& line) {
        Document doc;
        Paragraph& p = doc.add_paragraph();
        _runs(p, line);
        QStringList out;
        for (const docx::Run& r : p.runs) out << (r.bold ? QStringLiteral("B:") : QStringLiteral("P:")) + r.text;
        return out;
    };
    // Bold is split off first and backticks are removed only from the plain pieces, which is why
    // the next case keeps them inside the bold run. Asterisks without a partner stay in the text.
    EXPECT_EQ(runs(QStringLiteral("**Диагноз:** текст `код`")), (QStringList{"B:Диагноз:", "P: текст код"}));
    EXPECT_EQ(runs(QStringLiteral("**a `b`**")), (QStringList{"B:a `b`"}));
    EXPECT_EQ(runs(QStringLiteral("***")), (QStringList{"B:"}));
    EXPECT_EQ(runs(QStringLiteral("**без пары")), (QStringList{"P:**без пары"}));
    EXPECT_EQ(runs(QStringLiteral("```")), (QStringList{"P:"}));
    EXPECT_EQ(runs(QStringLiteral("x **a** y **b**")), (QStringList{"P:x ", "B:a", "P: y ", "B:b"}));
    EXPECT_EQ(runs(QStringLiteral("a\x01" "b")), (QStringList{"P:ab"}));

    EXPECT_EQ(_plain(QStringLiteral("**Заключение** `x`\x02")), QStringLiteral("Заключение x"));
    // A pair of markers has to close on the same line. Here a newline comes between them, so the
    // text is returned unchanged.
    EXPECT_EQ(_plain(QStringLiteral("**a\n**")), QStringLiteral("**a\n**"));

    // In the file: bold runs carry w:b, plain ones do not.
    Document doc = _doc();
    _add_markdownish(doc, QStringLiteral("- **Важно:** принимать"));
    const auto blocks = probe(doc);
    ASSERT_EQ(blocks.size(), 1);
    ASSERT_EQ(blocks[0].runs.size(), 2);
    EXPECT_TRUE(blocks[0].runs[0].bold);
    EXPECT_FALSE(blocks[0].runs[1].bold);
}

TEST(DocxMarkdown, CodeFenceLinesAreOrdinaryLines) {
    // Fences get no special treatment. The three backticks are removed like any others, which
    // leaves an empty paragraph, and the line between them is still read as a heading.
    EXPECT_EQ(markdown(QStringLiteral("```\n# заголовок\n```")), (QStringList{"|", "Heading2|заголовок", "|"}));
}

// ---- header, patient lines, footer, names ------------------------------------

TEST(DocxBlocks, ClinicHeader) {
    struct Case {
        Record profile;
        QString text;  // empty: no paragraph
    };
    // Empty and null values add no line, and if none is left the paragraph itself is omitted.
    // Values are taken as they are, with the spaces around the address kept; only the licence gets
    // a word in front.
    const QList<Case> cases = {
        {{}, {}},
        {{{"clinic_name", ""}, {"clinic_address", QVariant()}}, {}},
        {{{"clinic_phone", "+7 900"}}, QStringLiteral("+7 900")},
        {{{"clinic_name", "Клиника"}, {"clinic_address", " ул. Мира "}, {"clinic_phone", "1"}, {"clinic_license", "ЛО-77"}},
         QStringLiteral("Клиника\n ул. Мира \n1\nЛицензия ЛО-77")},
    };
    for (const Case& c : cases) {
        Document doc = _doc();
        _header(doc, c.profile);
        const auto blocks = probe(doc);
        if (c.text.isEmpty()) {
            EXPECT_TRUE(blocks.isEmpty());
            continue;
        }
        ASSERT_EQ(blocks.size(), 1);
        EXPECT_TRUE(blocks[0].centered);
        // The lines share one run and are separated by breaks, so the whole header is one centered
        // paragraph.
        ASSERT_EQ(blocks[0].runs.size(), 1);
        EXPECT_EQ(blocks[0].runs[0].text, c.text);
        EXPECT_TRUE(blocks[0].runs[0].italic);
        EXPECT_FALSE(blocks[0].runs[0].bold);
        // 20 half points, which is 10 pt.
        EXPECT_EQ(blocks[0].runs[0].half_points, 20);
    }
}

TEST(DocxBlocks, PatientLines) {
    // Pins today to 5 March 2025. The birthday tested below, 6 March 1990, is one day away, so the
    // age has to be 34 and not 35.
    repo::ScopedClock clock(QDateTime(QDate(2025, 3, 5), QTime(12, 0)));
    EXPECT_EQ(_patient_lines(std::nullopt), QStringList());
    EXPECT_EQ(_patient_lines(Record{}), QStringList());
    EXPECT_EQ(_patient_lines(Record{{"first_name", "Иван"}}), QStringList{QStringLiteral("Пациент: Иван")});
    // Any value in the record brings the name line, even when the name itself is empty. Only a
    // missing or completely empty record gives no lines.
    EXPECT_EQ(_patient_lines(Record{{"sex", "f"}}), (QStringList{"Пациент: ", "Пол: женский"}));
    const Record full{{"last_name", "Иванов"},  {"first_name", "Иван"}, {"middle_name", "Иванович"},
                      {"birth_date", "1990-03-06"}, {"sex", "m"},        {"policy_no", "1234"}};
    EXPECT_EQ(_patient_lines(full), (QStringList{"Пациент: Иванов Иван Иванович", "Дата рождения: 06.03.1990 (34 года)",
                                                 "Пол: мужской", "Полис: 1234"}));
    // Month 13 doesn't exist. A date that can't be read is shown as it was stored, and no age is
    // added.
    EXPECT_EQ(_patient_lines(Record{{"first_name", "А"}, {"birth_date", "1990-13-01"}}),
              (QStringList{"Пациент: А", "Дата рождения: 1990-13-01"}));
}

TEST(DocxBlocks, SafeName) {
    struct Case {
        std::optional<QString> in;
        QString out;
    };
    // A run of forbidden characters becomes one space, while spaces already there stay, so "a / b"
    // ends up with three. Spaces and dots at the ends are cut, and if nothing is left the name is
    // "Документ". The limit is 80 code points, not UTF-16 units: 79 letters leave room for one
    // whole emoji, and the pair is never split.
    const QList<Case> cases = {
        {std::nullopt, "Документ"},
        {"", "Документ"},
        {" /:*? ", "Документ"},
        {"...", "Документ"},
        {". . .", "Документ"},
        {"Анализ: кровь", "Анализ  кровь"},
        {"a / b", "a   b"},
        {"Что это?", "Что это"},
        {"Заключение.", "Заключение"},
        {"a\tb", "a\tb"},
        {"x\r\n\"<>|y", "x y"},
        {QString(100, u'я'), QString(80, u'я')},
        {QString(79, u'a') + QStringLiteral("😀😀"), QString(79, u'a') + QStringLiteral("😀")},
    };
    for (const Case& c : cases) EXPECT_EQ(safe_name(c.in), c.out) << c.in.value_or("<none>").toStdString();
}

TEST(DocxBlocks, SaveCreatesFolderAndReplaces) {
    kalivra::testing::TempEnv env;
    // None of the three folders exists yet, so the save has to create the whole chain.
    const QString path = env.path("a/b/c/doc.docx");
    Document doc;
    doc.add_paragraph("one");
    EXPECT_EQ(_save(doc, path), path);
    Document doc2;
    doc2.add_paragraph("two");
    // The same path again. Reading back only "two" shows that the old file was replaced.
    _save(doc2, path);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(read_body(f.readAll()).paragraphs, QStringList{"two"});

    // A folder in the way of the file's folder fails with the file-system error.
    kalivra::testing::write_all(env.path("blocker"), "x");
    EXPECT_THROW(_save(doc, env.path("blocker/doc.docx")), OSError);
}

TEST(DocxBlocks, Footer) {
    repo::ScopedClock clock(QDateTime(QDate(2025, 3, 5), QTime(12, 0)));
    // The closing paragraph is the notice from the catalog, here the one in the fixture file,
    // followed by the program's disclaimer.
    const QString notice = AI_NOTICE() + u' ' + DISCLAIMER;
    EXPECT_EQ(AI_NOTICE(), QStringLiteral("Документ подготовлен с помощью ИИ и проверен врачом."));
    {
        Document doc = _doc();
        _footer(doc, Record{});
        const auto b = probe(doc);
        // Without a doctor's data the signature line keeps blanks to fill in by hand. An empty
        // paragraph comes before it as a gap.
        EXPECT_EQ(outline(b), (QStringList{"|", "|Врач: ________________   Подпись: ____________   Дата: 05.03.2025",
                                           "|" + notice}));
        ASSERT_EQ(b[2].runs.size(), 1);
        EXPECT_TRUE(b[2].runs[0].italic);
        // The notice is set in 9 pt. The signature line sets no size of its own, so the probe
        // reports 0 for it.
        EXPECT_EQ(b[2].runs[0].half_points, 18);
        EXPECT_EQ(b[1].runs[0].half_points, 0);
    }
    {
        Document doc = _doc();
        _footer(doc, Record{{"position", "Терапевт"}, {"specialty", "кардиолог"}, {"last_name", "Петров"},
                            {"first_name", "Пётр"}});
        EXPECT_EQ(outline(probe(doc)).value(1),
                  "|Терапевт кардиолог: Петров Пётр   Подпись: ____________   Дата: 05.03.2025");
    }
    {
        Document doc = _doc();
        doc.add_paragraph("тело");
        // The last argument turns the signature off. The gap paragraph goes with it, but the
        // notice stays.
        _footer(doc, Record{{"specialty", "хирург"}}, false);
        EXPECT_EQ(outline(probe(doc)), (QStringList{"|тело", "|" + notice}));
    }
}

// ---- the four documents -------------------------------------------------------

namespace {

// An exported file in all the forms the tests use: raw bytes, parsed blocks for formatting, and
// the compact outline for layout.
struct Written {
    QString path;
    QByteArray bytes;
    QList<PBlock> blocks;
    QStringList outline;
};

// Any export read back through this helper also has its parts checked by xmllint where available,
// so the layout tests cover well-formedness as well.
Written read_written(const QString& path) {
    Written w;
    w.path = path;
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    w.bytes = f.readAll();
    const auto parts = zip_parts(w.bytes);
    if (have_xmllint()) {
        for (auto it = parts.begin(); it != parts.end(); ++it)
            EXPECT_EQ(xmllint(it.value()), QString()) << it.key().toStdString();
    }
    w.blocks = probe_body(parts.value("word/document.xml"));
    w.outline = outline(w.blocks);
    return w;
}

const Record PROFILE{{"clinic_name", "Клиника «Здоровье»"}, {"clinic_phone", "+7 495 000-00-00"},
                     {"position", "Врач-терапевт"}, {"last_name", "Петров"}, {"first_name", "Пётр"}};
// With the clock of the fixture below at 5 March 2025 this birth date gives 35 years.
const Record PATIENT{{"last_name", "Тест"}, {"first_name", "Пациент"}, {"birth_date", "1990-01-01"}, {"sex", "f"}};

// The section's text mixes bold and a table, so a single document passes through most of the
// Markdown conversion. The empty warnings and the engine must leave no trace in the file.
json::Json selftest_content() {
    return json::parse(QStringLiteral(R"({"title": "Заключение", "sections": [{"heading": "Диагноз",
        "text": "**Проверка** связи\n| Показатель | Значение |\n|---|---|\n| Гемоглобин | 130 |"}],
        "missing": ["дата"], "warnings": [], "engine": "x"})"));
}

}  // namespace

class DocxExports : public ::testing::Test {
protected:
    kalivra::testing::TempEnv env;
    // A fixed clock keeps the dates and the patient's age in the expected outlines the same on any
    // day the tests run.
    repo::ScopedClock clock{QDateTime(QDate(2025, 3, 5), QTime(12, 0))};
    QString out(const char* name) { return env.path(QStringLiteral("out/") + QString::fromLatin1(name)); }
    QString notice() const { return AI_NOTICE() + u' ' + DISCLAIMER; }
};

TEST_F(DocxExports, MedicalDocumentLayout) {
    const QString path = out("doc.docx");
    EXPECT_EQ(medical_document("conclusion", selftest_content(), PATIENT, PROFILE, path), path);
    const Written w = read_written(path);
    // The order of the blocks is the contract: clinic, title in capitals, patient, date, sections,
    // open questions, then signature and notice. No heading appears for the empty list of
    // warnings.
    EXPECT_EQ(w.outline, (QStringList{
                             "|Клиника «Здоровье»\n+7 495 000-00-00",
                             "|ЗАКЛЮЧЕНИЕ",
                             "|Пациент: Тест Пациент",
                             "|Дата рождения: 01.01.1990 (35 лет)",
                             "|Пол: женский",
                             "|Дата: 05.03.2025",
                             "Heading2|Диагноз",
                             "|Проверка связи",
                             "T[TableGrid]:Показатель/Значение;Гемоглобин/130",
                             "Heading2|Требует уточнения",
                             "ListBullet|дата",
                             "|",
                             "|Врач-терапевт: Петров Пётр   Подпись: ____________   Дата: 05.03.2025",
                             "|" + notice(),
                         }));
    EXPECT_TRUE(w.blocks[0].centered);
    EXPECT_TRUE(w.blocks[1].centered);
    EXPECT_TRUE(w.blocks[1].runs[0].bold);
    EXPECT_TRUE(w.blocks[7].runs[0].bold);
    EXPECT_EQ(w.blocks[7].runs[0].text, "Проверка");

    // What the self-test reads back.
    const QString text = docx_text(path);
    for (const char* s : {"ЗАКЛЮЧЕНИЕ", "Проверка", "Тест Пациент", "Гемоглобин | 130"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(s))) << s;
}

TEST_F(DocxExports, MedicalDocumentContentEdges) {
    struct Case {
        const char* kind;
        const char* content;
        QStringList body;  // blocks between the date line and the footer
        QString title;
    };
    // A missing or empty title falls back to the kind's title, and for an unknown kind to its
    // code, so "nope" gives "NOPE". Markup is stripped before the capitals. Sections that aren't
    // objects are skipped, numbers become text, and empty or null list items disappear. List items
    // keep their asterisks. Content that isn't an object leaves just the title.
    const QList<Case> cases = {
        {"nope", R"({})", {}, "NOPE"},
        {"conclusion", R"({"title": ""})", {}, "ЗАКЛЮЧЕНИЕ"},
        {"conclusion", R"({"title": "**Справка** для `школы`"})", {}, "СПРАВКА ДЛЯ ШКОЛЫ"},
        {"conclusion", R"({"title": 5, "sections": "не список"})", {}, "5"},
        {"x", R"({"sections": ["текст", 3, {"heading": "", "text": "только текст"}, {"heading": "Только заголовок"},
                   {"heading": "Число", "text": 42}]})",
         {"|только текст", "Heading2|Только заголовок", "Heading2|Число", "|42"}, "X"},
        {"x", R"({"missing": ["", "уточнить **дозу**", null], "warnings": [""]})",
         {"Heading2|Требует уточнения", "ListBullet|уточнить **дозу**"}, "X"},
        {"x", R"({"missing": [], "warnings": ["проверьте\u0001 дату"]})",
         {"Heading2|Примечания ардексуля", "ListBullet|проверьте дату"}, "X"},
        {"x", R"([1, 2])", {}, "X"},
    };
    for (const Case& c : cases) {
        const QString path = out("edge.docx");
        // With neither a patient nor a profile the title is the first block, so the outline can be
        // taken apart from both ends.
        medical_document(QString::fromUtf8(c.kind), json::parse(QString::fromUtf8(c.content)), std::nullopt,
                         Record{}, path);
        QStringList o = read_written(path).outline;
        // Title, date, then the body, then the signed footer (empty line, signature, notice).
        ASSERT_GE(o.size(), 5) << c.content;
        EXPECT_EQ(o.takeFirst(), "|" + c.title) << c.content;
        EXPECT_EQ(o.takeFirst(), "|Дата: 05.03.2025") << c.content;
        // Title and date are already taken off the front, and the last three blocks are the
        // footer, so what remains is exactly the body.
        EXPECT_EQ(o.mid(0, o.size() - 3), c.body) << c.content;
        EXPECT_EQ(o.value(o.size() - 3), "|") << c.content;
    }
}

TEST_F(DocxExports, ConversationExport) {
    const QString stamp = QStringLiteral("2025-03-05T09:15:00.000Z");
    const QList<Record> messages{
        {{"role", "user"}, {"text", "Что с **давлением**?"}, {"created_at", stamp}},
        {{"role", "assistant"}, {"text", "- первое\n- второе"}},
    };
    const QString path = out("chat.docx");
    // The empty title is replaced by "Консультация". Although a profile is passed, this export has
    // neither a clinic header nor a signature line. The second message has no time, so its heading
    // ends after the dot.
    conversation_export("", messages, PATIENT, PROFILE, path);
    const Written w = read_written(path);
    EXPECT_EQ(w.outline, (QStringList{
                             "Heading1|Консультация",
                             "|Пациент: Тест Пациент",
                             "|Дата рождения: 01.01.1990 (35 лет)",
                             "|Пол: женский",
                             "Heading3|Вопрос · " + repo::fmt_dt(stamp),
                             "|Что с давлением?",
                             "Heading3|Ответ ардексуля · ",
                             "ListBullet|первое",
                             "ListBullet|второе",
                             "|" + notice(),
                         }));
    // The expected heading above is built with fmt_dt itself, so an empty result on both sides
    // would still match. This line rules that out.
    EXPECT_FALSE(repo::fmt_dt(stamp).isEmpty());

    conversation_export("**Беседа** `1`", {}, std::nullopt, Record{}, path);
    EXPECT_EQ(read_written(path).outline, (QStringList{"Heading1|Беседа 1", "|" + notice()}));
}

TEST_F(DocxExports, AnalysisExport) {
    struct Case {
        std::optional<QString> source;
        bool include;
        bool heading;
    };
    const QList<Case> cases = {
        {QStringLiteral("Гемоглобин 130"), true, true},
        {QStringLiteral(""), true, false},
        {std::nullopt, true, false},
        {QStringLiteral("Гемоглобин 130"), false, false},
    };
    for (const Case& c : cases) {
        const QString path = out("analysis.docx");
        // The source text appears only when it is asked for and not empty; the other three cases
        // have to come out without its heading. The empty title becomes "Расшифровка".
        analysis_export("", "## Итог\nнорма", c.source, std::nullopt, PROFILE, path, c.include);
        QStringList expected{"|Клиника «Здоровье»\n+7 495 000-00-00", "Heading1|Расшифровка", "Heading3|Итог",
                             "|норма"};
        if (c.heading) expected << "Heading2|Исходный текст документа" << "|Гемоглобин 130";
        expected << "|" + notice();
        EXPECT_EQ(read_written(path).outline, expected) << c.include;
    }
}

TEST_F(DocxExports, VisitExport) {
    const QString path = out("visit.docx");
    // The time is cut to the minute and its T becomes a space, giving "2025-03-05 14:30". The
    // empty plan and the null complaints produce no heading, so the diagnosis is the only section.
    visit_export(Record{{"visited_at", "2025-03-05T14:30:59"}, {"diagnosis", "ОРВИ"}, {"plan", ""},
                        {"complaints", QVariant()}},
                 PATIENT, Record{}, path);
    EXPECT_EQ(read_written(path).outline,
              (QStringList{"|ПРОТОКОЛ ПРИЁМА", "|Пациент: Тест Пациент", "|Дата рождения: 01.01.1990 (35 лет)",
                           "|Пол: женский", "|Дата приёма: 2025-03-05 14:30", "Heading2|Диагноз", "|ОРВИ", "|",
                           "|Врач: ________________   Подпись: ____________   Дата: 05.03.2025", "|" + notice()}));

    Record full{{"visited_at", "2025-03-05T14:30"}};
    // Listed in the order in which their headings are expected in the document, from the
    // complaints to the next visit.
    const char* fields[] = {"complaints", "anamnesis",     "examination", "diagnosis",
                            "icd10",      "prescriptions", "plan",        "next_visit"};
    for (const char* f : fields) full.insert(f, QStringLiteral("- ") + f);
    visit_export(full, std::nullopt, Record{}, path);
    QStringList headings;
    for (const QString& line : read_written(path).outline)
        if (line.startsWith("Heading2|")) headings << line.mid(9);
    EXPECT_EQ(headings, (QStringList{"Жалобы", "Анамнез", "Объективный осмотр", "Диагноз", "Код МКБ-10", "Назначения",
                                     "План", "Следующий визит"}));

    visit_export(Record{}, std::nullopt, Record{}, path);
    // Without a time the date line is still written, with nothing after the colon.
    EXPECT_EQ(read_written(path).outline.value(1), "|Дата приёма: ");
}

TEST_F(DocxExports, ControlCharactersInNamesNeverReachAnyDocument) {
    const Record patient{{"last_name", QStringLiteral("Ив\x01" "анов")}, {"first_name", QStringLiteral("Пётр\x0b")},
                         {"policy_no", QStringLiteral("12\x1f" "34")}};
    // Runs the same patient through all four exports, so a cleaning step missing from any one of
    // them would show. The control characters vanish without leaving a space: "12\x1f34" reads
    // 1234.
    const QList<QString> paths{
        medical_document("x", json::Json::object(), patient, Record{}, out("1.docx")),
        conversation_export("t", {}, patient, Record{}, out("2.docx")),
        analysis_export("t", "", std::nullopt, patient, Record{}, out("3.docx")),
        visit_export(Record{}, patient, Record{}, out("4.docx")),
    };
    for (const QString& p : paths) {
        const QString text = docx_text(p);
        EXPECT_TRUE(text.contains(QStringLiteral("Пациент: Иванов Пётр\nПолис: 1234"))) << p.toStdString();
    }
}

TEST_F(DocxExports, DocxTextReadsBack) {
    Document doc;
    doc.add_paragraph("абзац");
    Table& t = doc.add_table(0, 2);
    t.add_row() = QStringList{"левая", "правая"};
    // Paragraphs come first and table rows after them, one line each. The same function takes
    // either the bytes of a package or a path to it.
    EXPECT_EQ(docx_text(doc.to_bytes()), QStringLiteral("абзац\nлевая | правая"));
    EXPECT_EQ(docx_text(Document().to_bytes()), QString());

    const QString path = out("read.docx");
    _save(doc, path);
    EXPECT_EQ(docx_text(path), QStringLiteral("абзац\nлевая | правая"));
    // The two failures stay distinct: a file that can't be opened gives OSError, one that opens
    // but isn't a package gives ValueError. The bad file starts like a real archive, so looking at
    // the first bytes alone wouldn't be enough.
    EXPECT_THROW(docx_text(out("missing.docx")), OSError);
    kalivra::testing::write_all(out("bad.docx"), "PK\x03\x04 broken");
    EXPECT_THROW(docx_text(out("bad.docx")), ValueError);
}

// Where LibreOffice is installed, it must read every document we write.
TEST_F(DocxExports, LibreOfficeReadsTheDocuments) {
    const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
    if (soffice.isEmpty()) GTEST_SKIP() << "LibreOffice is not installed";
    struct Doc {
        QString path;
        QStringList expected;
    };
    // Expectations are fragments and not whole texts, because the layout of the plain text is up
    // to LibreOffice. The notice is looked for in all four documents.
    const QList<Doc> docs{
        {medical_document("conclusion", selftest_content(), PATIENT, PROFILE, out("lo1.docx")),
         {"Клиника «Здоровье»", "ЗАКЛЮЧЕНИЕ", "Диагноз", "Гемоглобин", "Требует уточнения", "дата", AI_NOTICE()}},
        {conversation_export("", {{{"role", "user"}, {"text", "1. шаг"}}}, PATIENT, PROFILE, out("lo2.docx")),
         {"Консультация", "Вопрос", "шаг", AI_NOTICE()}},
        {analysis_export("", "| a | b |\n|---|---|\n| c | d |", std::nullopt, PATIENT, PROFILE, out("lo3.docx")),
         {"Расшифровка", "Клиника «Здоровье»", "c", "d", AI_NOTICE()}},
        {visit_export({{"diagnosis", "- ОРВИ"}}, PATIENT, PROFILE, out("lo4.docx")),
         {"ПРОТОКОЛ ПРИЁМА", "Диагноз", "ОРВИ", "Подпись", AI_NOTICE()}},
    };
    for (const Doc& d : docs) {
        QProcess p;
        // A private profile in the temporary folder keeps the conversion apart from a LibreOffice
        // the user may have running. The filter asks for plain text in UTF-8, so the Cyrillic can
        // be compared.
        p.start(soffice, {"--headless", "-env:UserInstallation=file://" + env.path("lo-profile"), "--convert-to",
                          "txt:Text (encoded):UTF8", "--outdir", env.path("lo"), d.path});
        // Allows two minutes per document, since the first start also has to set up the new
        // profile.
        ASSERT_TRUE(p.waitForFinished(120000));
        // The converter names its output after the source, so lo1.docx is read back from
        // lo/lo1.txt.
        const QString txt = QString::fromUtf8(
            kalivra::testing::read_all(env.path("lo/") + QFileInfo(d.path).completeBaseName() + ".txt"));
        for (const QString& e : d.expected) EXPECT_TRUE(txt.contains(e)) << d.path.toStdString() << " " << e.toStdString();
    }
}
