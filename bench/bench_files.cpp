// Document intake: text extraction of a 60-page text PDF against pdftotext
// (poppler-utils) on the same file, and the rendering of a 10-page scan.
#include "kalivra/files/pdf.h"

// The PDF writer shared with the tests; benchmarks link kalivra_core only.
#include "support/files_fixtures.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

namespace kt = kalivra::testing;

namespace {

QByteArray text_pdf() {
    QList<kt::PdfPage> pages;
    for (int i = 0; i < 60; ++i) {
        kt::PdfPage p;
        for (int line = 0; line < 45; ++line) {
            p.lines.append(QStringLiteral("Page %1, line %2: hemoglobin 135 g/L, leukocytes 6.1, ESR 12 mm/h.")
                               .arg(i + 1)
                               .arg(line + 1));
        }
        pages.append(p);
    }
    return kt::make_pdf(pages);
}

// A4 pages scanned at 150 dpi: paper tone with lines of "text".
QByteArray scan_pdf() {
    QImage scan(1240, 1754, QImage::Format_RGB888);
    scan.fill(QColor(246, 244, 238));
    for (int row = 150; row < 1600; row += 36) {
        for (int y = row; y < row + 14; ++y) {
            for (int x = 120; x < 1120; ++x) {
                if ((x / 9 + row) % 7 != 0) scan.setPixelColor(x, y, QColor(40, 40, 50));
            }
        }
    }
    QList<kt::PdfPage> pages;
    for (int i = 0; i < 10; ++i) {
        kt::PdfPage p;
        p.width = 595;
        p.height = 842;
        p.image = scan;
        pages.append(p);
    }
    return kt::make_pdf(pages);
}

void BM_PdfText60Pages(benchmark::State& state) {
    const QByteArray pdf = text_pdf();
    for (auto _ : state) benchmark::DoNotOptimize(kalivra::files::_pdf_pages(pdf));
}
BENCHMARK(BM_PdfText60Pages)->Unit(benchmark::kMillisecond);

void BM_Pdftotext60Pages(benchmark::State& state) {
    if (!kt::have_tool(QStringLiteral("pdftotext"))) {
        state.SkipWithError("pdftotext (poppler-utils) is not installed");
        return;
    }
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("text.pdf"));
    const QString out = dir.filePath(QStringLiteral("text.txt"));
    QFile f(in);
    f.open(QIODevice::WriteOnly);
    f.write(text_pdf());
    f.close();
    for (auto _ : state) {
        if (kt::run_tool(QStringLiteral("pdftotext"), {QStringLiteral("-enc"), QStringLiteral("UTF-8"), in, out}) != 0) {
            state.SkipWithError("pdftotext failed");
            return;
        }
    }
}
BENCHMARK(BM_Pdftotext60Pages)->Unit(benchmark::kMillisecond);

void BM_ScanRender10Pages(benchmark::State& state) {
    const QByteArray pdf = scan_pdf();
    for (auto _ : state) benchmark::DoNotOptimize(kalivra::files::_pdf_pages(pdf));
}
BENCHMARK(BM_ScanRender10Pages)->Unit(benchmark::kMillisecond);

}  // namespace
