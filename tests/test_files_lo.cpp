// Document intake on files written by LibreOffice (tests/data/files/lo,
// remade by its make.sh from source.fodt): DOCX, ODT and RTF with a page
// header and footer, a footnote, a list and a table with merged cells, RTF in
// code page 1251, and plain text in UTF-16 and Windows-1251.
#include "kalivra/files/intake.h"

#include "support/files_fixtures.h"

#include <gtest/gtest.h>

#include <QFile>

using namespace kalivra::files;

namespace {

QString fixture(const char* name) {
    return QStringLiteral(KALIVRA_TEST_DATA_DIR "/files/lo/") + QString::fromLatin1(name);
}

QByteArray read_fixture(const char* name) {
    QFile f(fixture(name));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// What a code page 1251 file holds in place of the two characters it lacks.
QString outside_cp1251(QString s) {
    return s.replace(QStringLiteral("≤"), QStringLiteral("?")).replace(QStringLiteral("😀"), QStringLiteral("?"));
}

// One text page, read from the file on disk.
QString text_of(const char* name) {
    const Extracted e = extract(fixture(name));
    EXPECT_EQ(e.size, read_fixture(name).size()) << name;
    EXPECT_EQ(e.pages.size(), 1) << name;
    if (e.pages.isEmpty()) return QStringLiteral("<no page>");
    EXPECT_FALSE(e.pages[0].needs_ocr()) << name;
    EXPECT_EQ(e.pages[0].n, 1) << name;
    return e.pages[0].text;
}

}  // namespace

// Body paragraphs (the heading among them, blank ones left out, footnote
// marks without text), then the table: the column-spanning cell once per grid
// column, the cell merged down repeated in the row below, an empty cell kept
// between its separators, the all-empty row left out. Header, footer and the
// footnote's own text are not read.
TEST(FilesLo, DocxParagraphsThenMergedTable) {
    const QString expected = QStringLiteral(
        "Выписка из истории болезни\n"
        "Пациент: Иванов Иван Иванович, 1980 г. р.\n"
        "Жалобы:  кашель\tT 37,2 °C\n"
        "Смайл 😀 и ссылка {}\\\n"
        "Назначено:\n"
        "Общий анализ крови\n"
        "Глюкоза ≤ 5,5 ммоль/л\n"
        "Заключение: здоров.\nВрач: Петрова А. С.\n"
        "Показатель | Показатель | Норма\n120–160\n"
        "Hb | 132 г/л | Норма\n120–160\n"
        "Лейкоциты |  | 4–9");
    EXPECT_EQ(text_of("lo.docx"), expected);
    const Extracted e = extract(fixture("lo.docx"));
    EXPECT_EQ(e.title, QStringLiteral("lo"));
    EXPECT_EQ(e.mime, QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"));
}

// Every text:p of the content in document order (not the heading; the empty
// paragraph and empty cells as empty lines; the footnote body inside its
// paragraph and again on its own; covered cells hold nothing), then the page
// header and footer from the styles.
TEST(FilesLo, OdtParagraphsEverywhereThenHeaderAndFooter) {
    const QString expected = QStringLiteral(
        "Пациент: Иванов Иван Иванович, 1980 г. р.\n"
        "Жалобы:  кашель\tT 37,2 °C\n"
        "Смайл 😀 и ссылка {}\\\n"
        "\n"
        "Назначено1По схеме врача:\n"
        "По схеме врача\n"
        "Общий анализ крови\n"
        "Глюкоза ≤ 5,5 ммоль/л\n"
        "Показатель\n"
        "Норма\n"
        "120–160\n"
        "Hb\n"
        "132 г/л\n"
        "Лейкоциты\n"
        "\n"
        "4–9\n"
        "\n\n\n"
        "Заключение: здоров.\nВрач: Петрова А. С.\n"
        "Клиника «Здоровье»\n"
        "Страница 1");
    EXPECT_EQ(text_of("lo.odt"), expected);
    EXPECT_EQ(extract(fixture("lo.odt")).mime, QStringLiteral("application/vnd.oasis.opendocument.text"));
}

// LibreOffice writes every non-ASCII character as \uN followed by one \'hh
// fallback (\'3f on a UTF-8 system, the code page 1251 byte on a Russian one).
// Paragraph and line marks are line ends; cells are separated by " | " and a
// row ends its line; a field shows its result (the link's text); headers,
// footers, footnotes and list numbers are not body text. The byte-only file is LibreOffice's cp1251 file without its \uN
// words: there the \'hh bytes carry the text through \fcharset204, and ≤ and
// 😀, which code page 1251 lacks, are the '?' LibreOffice put in their place.
TEST(FilesLo, RtfUnicodeAndCodePage1251) {
    const QString body = QStringLiteral(
        "Выписка из истории болезни\n"
        "Пациент: Иванов Иван Иванович, 1980 г. р.\n"
        "Жалобы:  кашель\tT 37,2 °C\n"
        "Смайл 😀 и ссылка {}\\\n"
        "\n"
        "Назначено:\n"
        "Общий анализ крови\n"
        "Глюкоза ≤ 5,5 ммоль/л\n"
        "Показатель | Норма\n120–160\n"
        "Hb | 132 г/л | \n"
        "Лейкоциты |  | 4–9\n"
        " |  | \n"
        "Заключение: здоров.\nВрач: Петрова А. С.\n");

    // The fixtures must still exercise what they are here for.
    const QByteArray utf8_system = read_fixture("lo.rtf");
    const QByteArray cp1251 = read_fixture("lo-cp1251.rtf");
    const QByteArray bytes_only = read_fixture("lo-cp1251-bytes.rtf");
    ASSERT_TRUE(utf8_system.contains("\\u1042\\'3f")) << "В";
    ASSERT_TRUE(utf8_system.contains("\\uc0 \\u55357\\uc1 \\u56832\\'3f")) << "😀 as a surrogate pair";
    ASSERT_FALSE(utf8_system.contains("\\fcharset204"));
    ASSERT_TRUE(cp1251.contains("\\fcharset204"));
    ASSERT_TRUE(cp1251.contains("\\u1042\\'c2")) << "В";
    ASSERT_TRUE(cp1251.contains("\\u171\\'ab")) << "«";
    ASSERT_TRUE(bytes_only.contains("\\fcharset204"));
    ASSERT_TRUE(bytes_only.contains("{\\loch\n\\'c2\\'fb\\'ef\\'e8\\'f1\\'ea\\'e0 ")) << "Выписка";
    ASSERT_FALSE(bytes_only.contains("\\u1"));

    const struct {
        const char* name;
        QString text;
    } cases[] = {
        {"lo.rtf", body},
        {"lo-cp1251.rtf", body},
        {"lo-cp1251-bytes.rtf", outside_cp1251(body)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(c.name), c.text) << c.name;
        EXPECT_EQ(extract(fixture(c.name)).mime, QStringLiteral("application/rtf")) << c.name;
    }
}

// LibreOffice's plain-text export: UTF-16LE with its mark as Notepad saves
// "Unicode", the same text big-endian with its mark (iconv), and Windows-1251.
// The mark goes; CRLF paragraph ends and the bare LF of a line break stay.
TEST(FilesLo, PlainTextInUtf16AndCp1251) {
    const QString text = QStringLiteral(
        "Выписка из истории болезни\r\n"
        "Пациент: Иванов Иван Иванович, 1980 г. р.\r\n"
        "Жалобы:  кашель\tT 37,2 °C\r\n"
        "Смайл 😀 и ссылка {}\\\r\n"
        "\r\n"
        "Назначено1:\r\n"
        "    • Общий анализ крови\r\n"
        "    • Глюкоза ≤ 5,5 ммоль/л\r\n"
        "Показатель\r\nНорма\r\n120–160\r\nHb\r\n132 г/л\r\n\r\nЛейкоциты\r\n\r\n4–9\r\n\r\n\r\n\r\n"
        "Заключение: здоров.\nВрач: Петрова А. С.\r\n");
    ASSERT_TRUE(read_fixture("text-utf16le.txt").startsWith("\xFF\xFE"));
    ASSERT_TRUE(read_fixture("text-utf16be.txt").startsWith("\xFE\xFF"));
    const struct {
        const char* name;
        QString text;
    } cases[] = {
        {"text-utf16le.txt", text},
        {"text-utf16be.txt", text},
        {"text-cp1251.txt", outside_cp1251(text)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(c.name), c.text) << c.name;
        EXPECT_EQ(extract(fixture(c.name)).mime, QStringLiteral("text/plain")) << c.name;
    }
    // A UTF-16 file cut by one byte is no longer valid in its mark's encoding.
    const QByteArray cut = read_fixture("text-utf16le.txt").chopped(1);
    EXPECT_THROW(extract(QStringLiteral("cut.txt"), cut), UnicodeDecodeError);
}
