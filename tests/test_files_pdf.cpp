// PDF pages through MuPDF: text layers, renders of scanned and blank pages,
// the cut at the page limit, passwords, damaged files and files that open with
// no page, a LibreOffice export.
#include "kalivra/files/intake.h"
#include "kalivra/files/pdf.h"

#include "support/files_fixtures.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>

using namespace kalivra;
using namespace kalivra::files;
namespace kt = kalivra::testing;

namespace {

QImage png_image(const Page& p) {
    EXPECT_TRUE(p.image_png.has_value());
    return p.image_png ? QImage::fromData(*p.image_png, "PNG") : QImage();
}

kt::PdfPage text_page(QStringList lines) {
    kt::PdfPage p;
    p.lines = std::move(lines);
    return p;
}

}  // namespace

TEST(FilesPdf, TextLayerOrRenderPerPage) {
    QImage scan(400, 550, QImage::Format_RGB888);
    scan.fill(QColor(240, 240, 230));
    for (int y = 100; y < 110; ++y)
        for (int x = 50; x < 350; ++x) scan.setPixelColor(x, y, Qt::black);
    kt::PdfPage scanned;
    scanned.width = 576;  // 8 x 11 in: 1200 x 1650 pixels at 150 dpi
    scanned.height = 792;
    scanned.image = scan;
    kt::PdfPage blank;
    blank.width = 720;
    blank.height = 360;

    const QByteArray pdf = kt::make_pdf({
        text_page({QStringLiteral("Hemoglobin 135 g/L, leukocytes 6.1"), QStringLiteral("Conclusion: within normal range")}),
        text_page({QString(39, u'A')}),  // 39 characters: recognised from an image
        text_page({QString(20, u'B'), QString(20, u'C')}),  // 40 across two lines: kept as text
        scanned,
        blank,
    });
    const Extracted e = extract(QStringLiteral("Анализ.PDF"), pdf);
    EXPECT_EQ(e.mime, QStringLiteral("application/pdf"));
    EXPECT_EQ(e.title, QStringLiteral("Анализ"));
    ASSERT_EQ(e.pages.size(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(e.pages[i].n, i + 1);

    // Inner line breaks stay, the ends are stripped.
    EXPECT_EQ(e.pages[0].text, QStringLiteral("Hemoglobin 135 g/L, leukocytes 6.1\nConclusion: within normal range"));
    EXPECT_FALSE(e.pages[0].needs_ocr());
    EXPECT_TRUE(e.pages[1].needs_ocr());
    EXPECT_EQ(e.pages[1].text, QString());
    EXPECT_FALSE(e.pages[2].needs_ocr());
    EXPECT_EQ(e.pages[2].text, QString(20, u'B') + u'\n' + QString(20, u'C'));

    const QImage page2 = png_image(e.pages[1]);  // US Letter at 150 dpi
    EXPECT_EQ(page2.size(), QSize(1275, 1650));
    const QImage render = png_image(e.pages[3]);
    EXPECT_EQ(render.size(), QSize(1200, 1650));
    EXPECT_FALSE(render.hasAlphaChannel());
    // The scan's black bar lands where it was drawn: row 100 of 550 -> 300 of 1650.
    EXPECT_LT(qGray(render.pixel(600, 305)), 60);
    EXPECT_GT(qGray(render.pixel(600, 900)), 200);
    const QImage blank_render = png_image(e.pages[4]);
    EXPECT_EQ(blank_render.size(), QSize(1500, 750));
    EXPECT_EQ(QColor(blank_render.pixel(10, 10)), QColor(Qt::white));

    EXPECT_EQ(e.ocr_pages().size(), 3);
    EXPECT_TRUE(e.text().startsWith(QStringLiteral("Hemoglobin")));
}

TEST(FilesPdf, CutAtTheLimitWithANote) {
    const QList<Page> sixty = _pdf_pages(kt::make_text_pdf(60));
    ASSERT_EQ(sixty.size(), 60);
    EXPECT_FALSE(sixty.back().text.startsWith(u'['));

    const QList<Page> cut = _pdf_pages(kt::make_text_pdf(61));
    ASSERT_EQ(cut.size(), 61);
    EXPECT_EQ(cut[59].n, 60);
    EXPECT_TRUE(cut[59].text.startsWith(QStringLiteral("Page 60")));
    EXPECT_EQ(cut[60].n, 61);
    EXPECT_EQ(cut[60].text, QStringLiteral("[Страницы 61–61 не обработаны: ограничение 60 страниц на документ.]"));
    EXPECT_FALSE(cut[60].needs_ocr());

    const QList<Page> long_doc = _pdf_pages(kt::make_text_pdf(250));
    ASSERT_EQ(long_doc.size(), 61);
    EXPECT_EQ(long_doc[60].text, QStringLiteral("[Страницы 61–250 не обработаны: ограничение 60 страниц на документ.]"));
}

TEST(FilesPdf, PasswordProtectedFromQpdf) {
    if (!kt::have_tool(QStringLiteral("qpdf"))) GTEST_SKIP() << "qpdf is not installed";
    kt::TempEnv env;
    const QString plain = env.path(QStringLiteral("plain.pdf"));
    const QString locked = env.path(QStringLiteral("locked.pdf"));
    const QString owner_only = env.path(QStringLiteral("owner.pdf"));
    kt::write_all(plain, kt::make_text_pdf(2));
    ASSERT_EQ(kt::run_tool(QStringLiteral("qpdf"), {QStringLiteral("--encrypt"), QStringLiteral("user"),
                                                     QStringLiteral("owner"), QStringLiteral("256"), QStringLiteral("--"),
                                                     plain, locked}),
              0);
    try {
        extract(locked);
        ADD_FAILURE() << "a locked PDF was read";
    } catch (const UnsupportedFile& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("PDF защищён паролем: снимите пароль (например, «Печать в PDF») и загрузите снова."));
    }
    // Encrypted with an empty user password: it opens without one.
    ASSERT_EQ(kt::run_tool(QStringLiteral("qpdf"), {QStringLiteral("--encrypt"), QString(), QStringLiteral("owner"),
                                                     QStringLiteral("256"), QStringLiteral("--"), plain, owner_only}),
              0);
    EXPECT_EQ(extract(owner_only).pages.size(), 2);
}

TEST(FilesPdf, DamagedFilesGiveMuPdfErrors) {
    EXPECT_THROW(_pdf_pages("this is not a PDF at all"), PdfError);
    EXPECT_THROW(_pdf_pages(QByteArray()), PdfError);
    // A truncated file that MuPDF can neither read nor repair.
    const QByteArray pdf = kt::make_text_pdf(3);
    EXPECT_THROW(_pdf_pages(pdf.left(40)), PdfError);
}

TEST(FilesPdf, APdfThatOpensWithNoPageIsRefused) {
    const QString reason = QStringLiteral("Не удалось прочитать PDF: в файле нет ни одной страницы.");
    const std::pair<const char*, QByteArray> cases[] = {
        {"pages named but missing", kt::make_pdf_without_pages()},
        {"cut after 5000 bytes", kt::make_cut_pdf()},
    };
    for (const auto& [name, pdf] : cases) {
        try {
            _pdf_pages(pdf);
            ADD_FAILURE() << name << ": read as a document";
        } catch (const PdfError& e) {
            EXPECT_EQ(e.message(), reason) << name;
        }
        // Through the intake too, as the files page reads a file.
        EXPECT_THROW(extract(QStringLiteral("scan.pdf"), pdf), PdfError) << name;
    }
}

TEST(FilesPdf, HugePageRenderedWithinThePixelBound) {
    kt::PdfPage banner;
    banner.width = 14400;  // 200 x 50 inches: 30000 x 7500 pixels at 150 dpi
    banner.height = 3600;
    const QList<Page> pages = _pdf_pages(kt::make_pdf({banner}));
    ASSERT_EQ(pages.size(), 1);
    const QImage img = png_image(pages[0]);
    EXPECT_EQ(img.size(), QSize(2000, 500));
}

// A discharge summary as LibreOffice Writer exports it (subset fonts with
// ToUnicode maps, tables, headers and footers): every page is text, in
// Russian. Justified lines keep their widened blanks as runs of spaces.
TEST(FilesPdf, LibreOfficeExportIsReadAsText) {
    QFile f(QStringLiteral(KALIVRA_TEST_DATA_DIR "/files/pdf/discharge-summary.pdf"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<Page> pages = _pdf_pages(f.readAll());
    ASSERT_EQ(pages.size(), 22);
    QStringList texts;
    for (const Page& p : pages) {
        EXPECT_FALSE(p.needs_ocr()) << p.n;
        texts.append(p.text.simplified());
        EXPECT_TRUE(texts.last().contains(QStringLiteral("Страница ") + QString::number(p.n))) << p.n;
    }
    EXPECT_TRUE(pages[0].text.contains(QStringLiteral("Пациентка:  Соколова  Марина  Викторовна,")));
    EXPECT_TRUE(texts[0].contains(QStringLiteral("Выписной эпикриз из медицинской карты")));
    const QString all = texts.join(u' ');
    for (const char* s : {"Гемоглобин г/л (120–140)", "Сакубитрил/валсартан 49/51 мг", "SpO₂", "CHA₂DS₂-VASc"})
        EXPECT_TRUE(all.contains(QString::fromUtf8(s))) << s;
    EXPECT_TRUE(texts.last().contains(QStringLiteral("Дата выписки: 26.04.2024")));
}
