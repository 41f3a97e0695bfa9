// Document intake: names and limits, the text decoding chain, and the DOCX,
// OpenDocument and RTF readers.
#include "kalivra/files/docx_text.h"
#include "kalivra/files/intake.h"
#include "kalivra/files/odt_text.h"
#include "kalivra/files/rtf_text.h"
#include "kalivra/files/zip_part.h"

#include "support/files_fixtures.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>

#include <sys/resource.h>
#include <unistd.h>

using namespace kalivra;
using namespace kalivra::files;
using kalivra::testing::make_zip;
namespace kt = kalivra::testing;

namespace {

// Takes ints so that values above 0x7F and embedded zero bytes can be listed as they are: 0xCF
// would be a narrowing error in a braced list of signed char, and a plain string literal would
// stop at the first zero.
QByteArray bytes(std::initializer_list<int> b) {
    QByteArray out;
    for (int x : b) out += char(x);
    return out;
}

// Only UnsupportedFile is caught, so an exception of another type escapes and fails the test. When
// nothing is thrown the marker text comes back, which equals none of the expected messages, so a
// missing refusal also shows up as a failed comparison.
QString message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const UnsupportedFile& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

}  // namespace

TEST(FilesIntake, ConstantsAndFilter) {
    // The count and the 17 distinct names below work as a pair: together they leave no room for an
    // extra entry, so a new extension has to be added in both places.
    EXPECT_EQ(SUPPORTED_EXT.size(), 17);
    for (const char* s : {".txt", ".md", ".csv", ".docx", ".rtf", ".odt", ".pdf", ".jpg", ".jpeg", ".png", ".webp",
                          ".bmp", ".gif", ".tif", ".tiff", ".heic", ".heif"}) {
        EXPECT_TRUE(SUPPORTED_EXT.contains(QString::fromLatin1(s))) << s;
    }
    // The dialog filter is narrower than the supported set: .md, .csv, .gif and .heif are accepted
    // but not offered here, and a user reaches them through the second, catch-all entry.
    EXPECT_EQ(FILE_FILTER,
              QStringLiteral("Документы и изображения (*.pdf *.docx *.txt *.rtf *.odt *.jpg *.jpeg *.png *.webp *.bmp "
                             "*.tif *.tiff *.heic);;Все файлы (*)"));
    // 60 * 1024 * 1024, the same 60 that the refusal message in SizeLimit names.
    EXPECT_EQ(MAX_FILE_BYTES, 62914560);
}

TEST(FilesIntake, SuffixRulesAndFormatMessages) {
    // Only the part after the last dot counts, so "архив.tar.gz" is refused as .gz, and it is
    // lower-cased before it enters the message. A name that merely starts or ends with a dot has
    // no suffix at all.
    const struct {
        const char* name;
        const char* message;
    } refused[] = {
        {"notes", "Формат без расширения не поддерживается."},
        {".txt", "Формат без расширения не поддерживается."},
        {"scan.", "Формат без расширения не поддерживается."},
        {"run.EXE", "Формат .exe не поддерживается."},
        {"архив.tar.gz", "Формат .gz не поддерживается."},
    };
    for (const auto& c : refused) {
        // Nothing is read: the path need not exist.
        EXPECT_EQ(message_of([&] { extract(QString::fromUtf8("/nonexistent/") + QString::fromUtf8(c.name)); }),
                  QString::fromUtf8(c.message))
            << c.name;
    }
    EXPECT_EQ(_suffix_of(QStringLiteral("Скан.PDF")), QStringLiteral(".pdf"));
    EXPECT_EQ(_suffix_of(QStringLiteral(".pdf")), QString());
}

TEST(FilesIntake, TitleMimeSizeAndDigest) {
    // With bytes given, the path only supplies the title and the suffix; /docs need not exist. The
    // upper-case .CSV is matched without regard to case, and the size is counted in bytes: two
    // lines of four.
    const Extracted e = extract(QStringLiteral("/docs/Анализ.CSV"), QByteArray("a;b\n1;2\n"));
    EXPECT_EQ(e.title, QStringLiteral("Анализ"));
    EXPECT_EQ(e.mime, QStringLiteral("text/plain"));
    EXPECT_EQ(e.size, 8);
    ASSERT_EQ(e.pages.size(), 1);
    EXPECT_EQ(e.pages[0].n, 1);
    EXPECT_EQ(e.pages[0].text, QStringLiteral("a;b\n1;2\n"));
    EXPECT_FALSE(e.pages[0].needs_ocr());

    // The title is cut at 120 characters, not bytes: each of these letters takes two bytes in
    // UTF-8. The default-constructed array still counts as given content, since no such file
    // exists and the call is expected to succeed.
    const QString long_name = QString(130, QChar(u'ж'));
    EXPECT_EQ(extract(long_name + QStringLiteral(".txt"), QByteArray()).title, QString(120, QChar(u'ж')));

    // An empty text file still yields one page, so callers may read pages[0] without a check. That
    // page has no text, yet it is not queued for recognition because it carries no image.
    const Extracted empty = extract(QStringLiteral("x.txt"), QByteArray(""));
    EXPECT_EQ(empty.size, 0);
    EXPECT_EQ(empty.sha256, QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    ASSERT_EQ(empty.pages.size(), 1);
    EXPECT_EQ(empty.pages[0].text, QString());
    EXPECT_EQ(empty.text(), QString());
    EXPECT_TRUE(empty.ocr_pages().isEmpty());
    EXPECT_EQ(sha256_of("abc"), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(FilesIntake, GivenBytesWinOverTheFile) {
    kt::TempEnv env;
    const QString path = env.path(QStringLiteral("note.txt"));
    kt::write_all(path, "on disk");
    // The two sources hold different text, so each result shows where it was read from: given
    // bytes take priority, and the disk is used only when none are passed.
    EXPECT_EQ(extract(path, QByteArray("given")).pages[0].text, QStringLiteral("given"));
    EXPECT_EQ(extract(path).pages[0].text, QStringLiteral("on disk"));
    // A try block rather than EXPECT_THROW, because the caught error has to be asked whether it
    // means "not found" and not some other input failure.
    try {
        extract(env.path(QStringLiteral("missing.txt")));
        ADD_FAILURE() << "no error for a missing file";
    } catch (const OSError& e) {
        EXPECT_TRUE(e.not_found());
    }
}

TEST(FilesIntake, SizeLimit) {
    const QString too_large = QStringLiteral("Файл больше 60 МБ.");
    {
        // The limit is inclusive: exactly MAX_FILE_BYTES passes and one byte more is refused. The
        // inner scope releases this 60 MB buffer before the next one is built.
        const QByteArray exact(MAX_FILE_BYTES, 'a');
        EXPECT_EQ(extract(QStringLiteral("x.txt"), exact).size, MAX_FILE_BYTES);
    }
    EXPECT_EQ(message_of([] { extract(QStringLiteral("x.txt"), QByteArray(MAX_FILE_BYTES + 1, 'a')); }), too_large);
    // An 8 GiB sparse file is refused by its size, without being read.
    kt::TempEnv env;
    const QString path = env.path(QStringLiteral("huge.pdf"));
    {
        // The inner scope closes the file before extract opens it. resize sets the length without
        // writing content, and the ASSERT stops the test if the file system will not hold such a
        // length.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(8LL * 1024 * 1024 * 1024));
    }
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(message_of([&] { extract(path); }), too_large);
    // The message alone would be the same if the file were loaded first and measured afterwards;
    // the time bound is what shows the size was checked up front.
    EXPECT_LT(t.elapsed(), 2000);
}

TEST(FilesIntake, ExtractedTextAndOcrPages) {
    Extracted e;
    // Pages 2 and 4 have empty text and leave no gap, while page 5, made of blanks, is kept. The
    // rest are joined by a blank line, and the outer whitespace is stripped from the joined whole,
    // not page by page: "  A" loses its blanks, "B \n" keeps its own.
    e.pages = {Page{1, QStringLiteral("  A"), std::nullopt}, Page{2, QString(), std::nullopt},
               Page{3, QStringLiteral("B \n"), std::nullopt}, Page{4, QString(), QByteArray()},
               Page{5, QStringLiteral("   "), std::nullopt}, Page{6, QStringLiteral("C"), std::nullopt}};
    EXPECT_EQ(e.text(), QStringLiteral("A\n\nB \n\n\n   \n\nC"));
    // An image decides, not missing text alone: page 2 is empty too but holds nullopt, so there is
    // nothing to recognise. Page 4 holds an optional with a value, even though the array inside it
    // is null.
    const QList<Page> ocr = e.ocr_pages();
    ASSERT_EQ(ocr.size(), 1);  // present but empty counts as present
    EXPECT_EQ(ocr[0].n, 4);
    Extracted images;
    images.pages = {Page{1, QString(), QByteArray("png")}};
    EXPECT_EQ(images.text(), QString());
}

TEST(FilesIntake, DecodingChain) {
    const QString privet = QStringLiteral("Привет, мир");
    const QByteArray cp1251 = bytes({0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2, 0x2C, 0x20, 0xEC, 0xE8, 0xF0});
    // The order matters: a byte order mark settles the encoding, then strict UTF-8 is tried, then
    // cp1251, and last UTF-8 with replacement marks. UTF-8 must come before cp1251, which would
    // accept nearly any bytes and turn valid UTF-8 into garbage.
    const struct {
        const char* label;
        QByteArray in;
        QString out;
    } cases[] = {
        {"utf-8", privet.toUtf8(), privet},
        {"utf-8 holding byte 0x98 (U+0458)", QByteArray("\xD1\x98"), QStringLiteral("ј")},
        {"cp1251", cp1251, privet},
        {"cp1251 with its upper half", bytes({0xA8, 0xB8, 0xB9, 0x88}), QStringLiteral("Ёё№€")},
        {"utf-8 mark dropped", QByteArray("\xEF\xBB\xBF") + privet.toUtf8(), privet},
        {"utf-16le mark", bytes({0xFF, 0xFE, 0x1F, 0x04, 0x40, 0x04, 0x0A, 0x00}), QStringLiteral("Пр\n")},
        {"utf-16be mark", bytes({0xFE, 0xFF, 0x04, 0x1F, 0x04, 0x40}), QStringLiteral("Пр")},
        {"utf-16 pair", bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), QStringLiteral("😀")},
        // 0x98 has no character in cp1251: replacement UTF-8, one U+FFFD per bad sequence.
        {"0x98 falls to replacement", bytes({0xCF, 0xF0, 0x98, 0x41}), QStringLiteral("\uFFFD\uFFFDA")},
        {"truncated sequence is one mark", bytes({0x41, 0xF0, 0x9F, 0x98, 0x41, 0x98}), QStringLiteral("A\uFFFDA\uFFFD")},
        {"encoded surrogate", bytes({0xED, 0xA0, 0x80, 0x98}), QStringLiteral("\uFFFD\uFFFD\uFFFD\uFFFD")},
        {"line ends stay", QByteArray("a\r\nb\r"), QStringLiteral("a\r\nb\r")},
    };
    // In the replacement cases, CF F0 98 41 gives two marks and "A": CF lacks its continuation
    // byte, and F0 98 is one cut-off sequence. ED A0 80 98 gives four, because A0 may not follow
    // ED and each byte then fails alone.
    for (const auto& c : cases) EXPECT_EQ(_decode(c.in), c.out) << c.label;

    // Once a mark is recognised there is no falling back. FF FE 41 would read as three cp1251
    // letters, but the mark promised UTF-16, so the input is an error rather than plausible
    // nonsense.
    const QByteArray broken[] = {
        bytes({0xFF, 0xFE, 0x41}),                    // odd length
        bytes({0xFF, 0xFE, 0x00, 0xD8, 0x41, 0x00}),  // unpaired high surrogate
        bytes({0xFE, 0xFF, 0xDC, 0x00}),              // lone low surrogate
        bytes({0xEF, 0xBB, 0xBF, 0xCF, 0xF0}),        // cp1251 after a UTF-8 mark
    };
    for (const QByteArray& b : broken) {
        EXPECT_THROW(_decode(b), UnicodeDecodeError) << b.toHex().constData();
        // The same failure reaches callers of extract as a ValueError; EXPECT_THROW also accepts
        // types derived from it.
        EXPECT_THROW(extract(QStringLiteral("a.txt"), b), ValueError);
    }
}

TEST(FilesIntake, Utf16FileFromDisk) {
    kt::TempEnv env;
    const QString path = env.path(QStringLiteral("Заметка.txt"));
    QByteArray data("\xFF\xFE", 2);
    const QString text = QStringLiteral("Жалобы: кашель\r\nT 37,2");
    // utf16() exposes the units in host byte order, which agrees with the FF FE mark on a
    // little-endian machine. size() counts 16-bit units, hence the doubling.
    data.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    kt::write_all(path, data);
    const Extracted e = extract(path);
    EXPECT_EQ(e.title, QStringLiteral("Заметка"));
    EXPECT_EQ(e.pages[0].text, text);
}

// --- DOCX --------------------------------------------------------------------

namespace {

// Leaves the root element open, so each user appends the closing tag. The header part renames the
// root to w:hdr, and the entity test cuts off the XML declaration in front of it.
const char* W_HEAD =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\">";

// The package always carries a page header with its own text. No expected result contains that
// text, so each comparison that uses this helper also checks that headers stay out of the output.
QByteArray docx(const QByteArray& body) {
    const QByteArray doc = QByteArray(W_HEAD) + "<w:body>" + body + "<w:sectPr/></w:body></w:document>";
    return make_zip({
        {QStringLiteral("[Content_Types].xml"),
         "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
        {QStringLiteral("word/document.xml"), doc},
        {QStringLiteral("word/header1.xml"),
         QByteArray(W_HEAD).replace("w:document", "w:hdr") + "<w:p><w:r><w:t>Колонтитул</w:t></w:r></w:p></w:hdr>"},
    });
}

// The paragraph properties hold a w:tab element that defines a tab stop. It has the same name as
// the tab character inside a run, so a reader that does not tell the two apart would put a tab at
// the start of every paragraph.
QByteArray p(const QByteArray& runs) { return "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/><w:tabs><w:tab w:val=\"left\" w:pos=\"709\"/></w:tabs></w:pPr>" + runs + "</w:p>"; }
QByteArray r(const QByteArray& text) { return "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; }
QByteArray tc(const QByteArray& props, const QByteArray& paras) { return "<w:tc><w:tcPr>" + props + "</w:tcPr>" + paras + "</w:tc>"; }

}  // namespace

TEST(FilesDocx, ParagraphsThenTableRowsWithMergedCells) {
    // Body paragraphs come out first and table rows after them, so the paragraph following the
    // table still precedes its rows. Empty and blank paragraphs vanish, as do deleted text, field
    // instructions, the page break and the text box; the line break, the hyperlink text and the
    // field result stay.
    const QByteArray body =
        p(r("Выписка") + "<w:r><w:tab/><w:t>№ 5</w:t></w:r>") +
        p("") + p(r("   ")) +
        p(r("Строка") + "<w:r><w:br/><w:t>вторая</w:t><w:br w:type=\"page\"/></w:r>" +
          "<w:hyperlink r:id=\"rId9\"><w:r><w:t> ссылка</w:t></w:r></w:hyperlink>" +
          "<w:del><w:r><w:delText>удалено</w:delText></w:r></w:del>" +
          "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>PAGE</w:instrText></w:r>"
          "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>1</w:t></w:r>"
          "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>") +
        "<w:tbl><w:tblPr/><w:tblGrid><w:gridCol/><w:gridCol/><w:gridCol/></w:tblGrid>"
        "<w:tr>" + tc("<w:gridSpan w:val=\"2\"/>", p(r(" Показатель "))) + tc("<w:vMerge w:val=\"restart\"/>", p(r("Норма")) + p(r("до 5"))) + "</w:tr>"
        "<w:tr>" + tc("", p(r("Hb"))) + tc("", p("")) + tc("<w:vMerge/>", p("")) + "</w:tr>"
        "<w:tr>" + tc("", p("")) + tc("", p(r(" "))) + tc("", p("")) + "</w:tr>"
        "<w:tr>" + tc("", p(r("Вложенная")) + "<w:tbl><w:tr>" + tc("", p(r("нет"))) + "</w:tr></w:tbl>") +
        tc("", p(r("b"))) + tc("", p(r("c"))) + "</w:tr>"
        "</w:tbl>" +
        p(r("После таблицы")) +
        p("<mc:AlternateContent><mc:Choice><w:r><w:drawing><w:txbxContent><w:p><w:r><w:t>рамка</w:t></w:r></w:p>"
          "</w:txbxContent></w:drawing></w:r></mc:Choice></mc:AlternateContent>");
    // A cell spanning two columns is repeated in both, and a vertically merged cell repeats the
    // text from the row above, both its paragraphs included. Cell text is trimmed, an empty cell
    // keeps its place between separators, a row of only blank cells is dropped, and the nested
    // table adds nothing.
    const QString expected = QStringLiteral(
        "Выписка\t№ 5\n"
        "Строка\nвторая ссылка1\n"
        "После таблицы\n"
        "Показатель | Показатель | Норма\nдо 5\n"
        "Hb |  | Норма\nдо 5\n"
        "Вложенная | b | c");
    EXPECT_EQ(_docx_text(docx(body)).toStdString(), expected.toStdString());
    const Extracted e = extract(QStringLiteral("Выписка.docx"), docx(body));
    EXPECT_EQ(e.mime, QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"));
    EXPECT_EQ(e.pages[0].text, expected);
}

TEST(FilesDocx, DamagedAndHostilePackages) {
    // Three separate stages fail here, the archive, the lookup of the main part and the XML parse,
    // and all of them surface as the same DocumentError.
    EXPECT_THROW(_docx_text("not a zip at all"), DocumentError);
    EXPECT_THROW(_docx_text(make_zip({{QStringLiteral("other.xml"), "<a/>"}})), DocumentError);
    EXPECT_THROW(_docx_text(make_zip({{QStringLiteral("word/document.xml"), "<w:document><w:body>"}})),
                 DocumentError);
    // A document type declaration with entities is refused, never expanded.
    const QByteArray laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">"
        "<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
        QByteArray(W_HEAD).mid(QByteArray(W_HEAD).indexOf("<w:document")) +
        "<w:body><w:p><w:r><w:t>&b;&x;</w:t></w:r></w:p></w:body></w:document>";
    // The XML declaration is cut off W_HEAD because one is already at the front; a second one in
    // the middle would be malformed XML and get the package refused for that reason, not for its
    // entities.
    EXPECT_THROW(_docx_text(make_zip({{QStringLiteral("word/document.xml"), laughs}})), DocumentError);
    // A part that inflates beyond the cap is refused while it is read.
    const QByteArray big(65 * 1024 * 1024, ' ');
    EXPECT_THROW(_docx_text(make_zip({{QStringLiteral("word/document.xml"), big}})), DocumentError);
    // A small cell spanned over a thousand columns, row after row, is capped too.
    const QByteArray row = "<w:tr>" + tc("<w:gridSpan w:val=\"1000\"/>", p(r(QByteArray(100000, 'x')))) + "</w:tr>";
    EXPECT_THROW(_docx_text(docx("<w:tbl>" + row + "</w:tbl>")), DocumentError);
}

// The columns a row leaves out are bounded as a sum, however often the
// element repeats: the merged cell below still finds the one above.
TEST(FilesDocx, GridBeforeIsBoundedAsASum) {
    const QByteArray gb = "<w:gridBefore w:val=\"1000\"/>";
    const QByteArray top = "<w:tr><w:trPr>" + gb + "</w:trPr>" + tc("<w:vMerge w:val=\"restart\"/>", p(r("A"))) + "</w:tr>";
    // 600 + 600 is held at 1,000, the column where the first row's cell stands, so the
    // continuation finds "A". Unbounded, the cell would land in column 1,200 with nothing above
    // it. The skipped columns print no separators.
    const QByteArray twice = "<w:tr><w:trPr><w:gridBefore w:val=\"600\"/><w:gridBefore w:val=\"600\"/></w:trPr>" +
                             tc("<w:vMerge/>", p("")) + "</w:tr>";
    EXPECT_EQ(_docx_text(docx("<w:tbl>" + top + twice + "</w:tbl>")), QStringLiteral("A\nA"));
    // 2.2 million of them would carry a plain column counter past 2^31.
    QByteArray many = "<w:tr><w:trPr>";
    // The 28-byte element repeated this often makes about 61.6 million bytes. There is little room
    // to raise the count, since a part of 65 MiB is already refused in the test above.
    many.reserve(2'200'000 * gb.size() + 200);
    for (int i = 0; i < 2'200'000; ++i) many += gb;
    many += "</w:trPr>" + tc("", p(r("x"))) + "</w:tr>";
    EXPECT_EQ(_docx_text(docx("<w:tbl>" + many + "</w:tbl>")), QStringLiteral("x"));
}

// --- ODT ----------------------------------------------------------------------

namespace {

const char* ODF_NS =
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\"";

// The body goes into content.xml and the master pages into styles.xml, two parts that the reader
// has to visit in that order for the expected text to come out.
QByteArray odt(const QByteArray& body, const QByteArray& master) {
    const QByteArray content = QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content ") + ODF_NS +
                               "><office:body><office:text>" + body + "</office:text></office:body></office:document-content>";
    const QByteArray styles = QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-styles ") + ODF_NS +
                              "><office:master-styles>" + master + "</office:master-styles></office:document-styles>";
    return make_zip({{QStringLiteral("mimetype"), "application/vnd.oasis.opendocument.text"},
                     {QStringLiteral("content.xml"), content},
                     {QStringLiteral("styles.xml"), styles}});
}

}  // namespace

TEST(FilesOdt, ParagraphsEverywhereThenStyles) {
    // Covers paragraphs at every level: top level, list item, table cell and a note inside another
    // paragraph. The heading is a text:h element and does not appear in the expected text; only
    // text:p is collected.
    const QByteArray body =
        "<text:h text:outline-level=\"1\">Заголовок</text:h>"
        "<text:p text:style-name=\"P1\">Жалобы:<text:s text:c=\"3\"/>кашель<text:tab/>T<text:s/>37<text:line-break/>"
        "<text:span text:style-name=\"T1\">вторая</text:span></text:p>"
        "<text:p/>"
        "<text:list><text:list-item><text:p>Пункт списка</text:p></text:list-item></text:list>"
        "<table:table><table:table-row><table:table-cell table:number-columns-spanned=\"2\"><text:p>Ячейка A</text:p>"
        "</table:table-cell><table:covered-table-cell/></table:table-row></table:table>"
        "<text:p>С примечанием<text:note><text:note-citation>1</text:note-citation><text:note-body>"
        "<text:p>Текст сноски</text:p></text:note-body></text:note>.</text:p>";
    const QByteArray master =
        "<style:master-page style:name=\"Standard\"><style:header><text:p>Клиника «Здоровье»</text:p></style:header>"
        "</style:master-page>";
    // An empty paragraph keeps its line, unlike in the DOCX reader. The note comes out twice:
    // inline in the paragraph that encloses it, citation number included, and again as a line of
    // its own. The page header from the styles part closes the text.
    const QString expected = QStringLiteral(
        "Жалобы:   кашель\tT 37\nвторая\n"
        "\n"
        "Пункт списка\n"
        "Ячейка A\n"
        "С примечанием1Текст сноски.\n"
        "Текст сноски\n"
        "Клиника «Здоровье»");
    EXPECT_EQ(_odt_text(odt(body, master)), expected);
    const Extracted e = extract(QStringLiteral("protocol.odt"), odt(body, master));
    EXPECT_EQ(e.mime, QStringLiteral("application/vnd.oasis.opendocument.text"));
    EXPECT_EQ(e.pages[0].text, expected);
    // Starts with the signature of a zip entry, so looking at the first bytes alone would let it
    // through; the archive structure behind it is missing.
    EXPECT_THROW(_odt_text("PK\x03\x04 broken"), DocumentError);
    // Repeated blanks that would expand a small file beyond all reason.
    QByteArray blanks = "<text:p>";
    // 7,000 * 10,000 is 70 million blanks from about 170 KB of markup. Each count is modest by
    // itself, so only a running total over the document can refuse them.
    for (int i = 0; i < 7000; ++i) blanks += "<text:s text:c=\"10000\"/>";
    EXPECT_THROW(_odt_text(odt(blanks + "</text:p>", {})), DocumentError);
}

// text:c is honoured as written up to what is left of the document's text;
// a count beyond it is refused before any blank is built.
TEST(FilesOdt, BlankCountsUpToWhatIsLeft) {
    const auto blanks = [](const QByteArray& attrs) {
        return _odt_text(odt("<text:p>a<text:s" + attrs + "/>b</text:p>", {}));
    };
    EXPECT_EQ(blanks(" text:c=\"20000\""), u'a' + QString(20000, u' ') + u'b');
    // A missing or unreadable count means one blank, while zero and negative counts mean none.
    EXPECT_EQ(blanks(""), QStringLiteral("a b"));
    EXPECT_EQ(blanks(" text:c=\"x\""), QStringLiteral("a b"));
    EXPECT_EQ(blanks(" text:c=\"0\""), QStringLiteral("ab"));
    EXPECT_EQ(blanks(" text:c=\"-3\""), QStringLiteral("ab"));
    // One more than the rest of the 64 M characters (all but the "a" before
    // it) is refused before any blank is built: the peak memory does not grow.
    for (const QByteArray& c : {QByteArray::number(detail::MAX_DOCUMENT_CHARS), QByteArray("2147483648"),
                                QByteArray("9223372036854775807"), QByteArray("99999999999999999999999")}) {
        SCOPED_TRACE(c.toStdString());
        // ru_maxrss is the highest resident size the process has ever had and never falls, so the
        // difference is growth beyond the earlier peak. Linux reports it in kilobytes, which makes
        // the bound 64 MiB.
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        try {
            blanks(" text:c=\"" + c + "\"");
            ADD_FAILURE() << "the blanks were built";
        } catch (const DocumentError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Файл ODT содержит слишком много текста."));
        }
        getrusage(RUSAGE_SELF, &after);
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes more at the peak";
    }
    // Exactly the rest fits, with the "b" after it.
    const QByteArray fits = QByteArray::number(detail::MAX_DOCUMENT_CHARS - 2);
    EXPECT_EQ(blanks(" text:c=\"" + fits + "\"").size(), detail::MAX_DOCUMENT_CHARS);
    EXPECT_THROW(blanks(" text:c=\"" + QByteArray::number(detail::MAX_DOCUMENT_CHARS - 1) + "\""), DocumentError);
    // Inside a nested paragraph the blanks count once per enclosing one.
    const QByteArray half = QByteArray::number(detail::MAX_DOCUMENT_CHARS / 2 + 1);
    EXPECT_THROW(_odt_text(odt("<text:p><text:note><text:note-body><text:p><text:s text:c=\"" + half +
                                   "\"/></text:p></text:note-body></text:note></text:p>",
                               {})),
                 DocumentError);
}

// --- RTF ----------------------------------------------------------------------

TEST(FilesRtf, CodePagesUnicodeAndDestinations) {
    const struct {
        const char* label;
        const char* rtf;
        QString text;
    } cases[] = {
        {"hex through \\ansicpg1251",
         "{\\rtf1\\ansi\\ansicpg1251\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\\f0 \\'c0\\'ed\\'e0\\'eb\\'e8\\'e7\\par}",
         QStringLiteral("Анализ\n")},
        {"font charset 204 over an ANSI document",
         "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\froman\\fcharset0 Times;}{\\f1\\fswiss\\fcharset204 Arial;}}"
         "\\f0 caf\\'e9 {\\f1 \\'c4\\'e0}\\'e9}",
         QStringLiteral("café Даé")},
        {"\\u with \\uc1 fallback and \\uc0",
         "{\\rtf1\\ansi\\uc1\\u1046?\\u1072\\'3f, {\\uc0\\u1041\\u-3913}\\u8212-x}",
         QStringLiteral("Жа, Б\uF0B7—x")},
        {"skipped destinations",
         "{\\rtf1{\\colortbl;\\red0\\green0\\blue0;}{\\stylesheet{\\s0 Normal;}}{\\info{\\author Иванов}}"
         "{\\*\\generator LibreOffice}{\\header \\pard Колонтитул\\par}{\\*\\unknown x}"
         "{\\field{\\*\\fldinst PAGE}{\\fldrslt 3}}Текст\\line A\\tab B\\~C\\{\\}\\\\}",
         QStringLiteral("3Текст\nA\tB\u00a0C{}\\")},
        {"table rows",
         "{\\rtf1\\trowd\\cellx1000\\cellx2000\\pard\\intbl a\\cell b\\cell\\row\\trowd\\pard\\intbl c\\cell\\cell\\row}",
         QStringLiteral("a | b\nc | \n")},
        {"default code page is 1252", "{\\rtf1 \\'93x\\'94\\'80}", QStringLiteral("“x”€")},
        {"short escape before a brace", "{\\rtf1 a{\\b \\'4}b}", QStringLiteral("a\x04" "b")},
        {"picture data skipped", "{\\rtf1 a{\\pict\\pngblip 89504e47}b{\\*\\shppict{\\pict ff}}c}", QStringLiteral("abc")},
    };
    // Cells are joined by " | " and the last separator is dropped at \row, so an empty final cell
    // still shows as "c | ". A field loses its instruction but keeps its result. A hex escape cut
    // short by a brace uses the one digit it has, and the brace still closes its group.
    for (const auto& c : cases) EXPECT_EQ(rtf_to_text(QString::fromUtf8(c.rtf)), c.text) << c.label;
}

// Groups nest 1,000 deep at most; braces past that still balance, and what
// stands deeper is read with the deepest kept group's state.
TEST(FilesRtf, GroupDepthIsCapped) {
    const auto deep = [](int n, const QString& inner) { return QString(n, u'{') + inner + QString(n, u'}'); };
    const QString head = QStringLiteral("{\\rtf1 a");
    const QString tail = QStringLiteral("b}");
    // head opens a group of its own, so deep(998) plus the \hidden group reaches exactly 1,000,
    // the last level with its own state. After deep(999) the \x group is number 1,001: its
    // skipping must still end at its own brace, or the "z" behind it would be lost.
    const struct {
        const char* label;
        QString rtf;
        QString text;
    } cases[] = {
        {"balanced far past the cap", head + deep(5000, QStringLiteral("x")) + tail, QStringLiteral("axb")},
        {"the deepest kept group skipped",
         head + deep(998, QStringLiteral("{\\*\\hidden ") + deep(3000, QStringLiteral("x")) + QStringLiteral("y}")) + tail,
         QStringLiteral("ab")},
        {"a skipped group past the cap ends at its brace", head + deep(1500, QStringLiteral("{\\*\\x y}z")) + tail,
         QStringLiteral("azb")},
        {"just past the cap", head + deep(999, QStringLiteral("{\\*\\x y}z")) + tail, QStringLiteral("azb")},
        {"more closing than opening", QStringLiteral("{\\rtf1 a}}}}b"), QStringLiteral("ab")},
    };
    for (const auto& c : cases) EXPECT_EQ(rtf_to_text(c.rtf), c.text) << c.label;

    // Ten million nested groups cost no memory of their own.
    const QString nested = head + deep(10'000'000, QStringLiteral("x")) + tail;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    EXPECT_EQ(rtf_to_text(nested), QStringLiteral("axb"));
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes more at the peak";
}

TEST(FilesRtf, CyrillicFileInCp1251) {
    // Raw Cyrillic bytes in the source, as older editors write them, and
    // escapes: the source decodes through cp1251 first.
    QByteArray src = "{\\rtf1\\ansi\\ansicpg1251{\\fonttbl{\\f0\\fcharset204 Times New Roman;}}\\f0 ";
    // C4 followed by E8 is not valid UTF-8, which is what sends the whole source on to cp1251.
    src += bytes({0xC4, 0xE8, 0xE0, 0xE3, 0xED, 0xEE, 0xE7});  // Диагноз
    // These escapes are plain ASCII in the source and survive that step unchanged; the RTF reader
    // turns them into letters later, through the declared code page and font charset. Both routes
    // must agree for the line to read as one text.
    src += ": \\'ce\\'d0\\'c2\\'c8\\par}";
    const Extracted e = extract(QStringLiteral("diag.rtf"), src);
    EXPECT_EQ(e.mime, QStringLiteral("application/rtf"));
    // The closing \par leaves a newline, and page text is handed on untrimmed.
    EXPECT_EQ(e.pages[0].text, QStringLiteral("Диагноз: ОРВИ\n"));
}
