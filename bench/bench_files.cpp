// Document intake: text extraction of a 22-page discharge summary exported
// by LibreOffice Writer (tests/data/files/pdf) and of a synthetic 60-page
// text PDF, each per file and per page, the first call of the process apart;
// pdftotext (poppler-utils) on the synthetic file; the rendering of a 10-page
// scan.
#include "kalivra/files/pdf.h"

// The PDF writer shared with the tests; benchmarks link kalivra_core only.
#include "support/files_fixtures.h"
#include "support/temp_env.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <vector>

namespace kt = kalivra::testing;

namespace {

constexpr int ROUNDS = 30;

QByteArray libreoffice_pdf() {
    return kt::read_all(QStringLiteral(KALIVRA_TEST_DATA_DIR "/files/pdf/discharge-summary.pdf"));
}

// Milliseconds of one extraction of `pdf`; `pages` gets the page count.
double extract_ms(const QByteArray& pdf, qsizetype* pages) {
    QElapsedTimer t;
    t.start();
    const QList<kalivra::files::Page> out = kalivra::files::_pdf_pages(pdf);
    const double ms = double(t.nsecsElapsed()) / 1e6;
    *pages = out.size();
    return ms;
}

// The first extraction of the process, then ROUNDS more: min, median and
// max per file and per page.
void time_extraction(benchmark::State& state, const QByteArray& pdf) {
    static bool first_done = false;
    qsizetype pages = 0;
    std::vector<double> ms;
    for (auto _ : state) {
        if (!first_done) {
            state.counters["first_file_ms"] = extract_ms(pdf, &pages);
            first_done = true;
        }
        for (int r = 0; r < ROUNDS; ++r) ms.push_back(extract_ms(pdf, &pages));
    }
    std::sort(ms.begin(), ms.end());
    const double median = (ms[(ms.size() - 1) / 2] + ms[ms.size() / 2]) / 2;
    state.counters["pages"] = double(pages);
    state.counters["file_min_ms"] = ms.front();
    state.counters["file_med_ms"] = median;
    state.counters["file_max_ms"] = ms.back();
    state.counters["page_min_ms"] = ms.front() / double(pages);
    state.counters["page_med_ms"] = median / double(pages);
    state.counters["page_max_ms"] = ms.back() / double(pages);
}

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

// Runs first, so that its first call is the process's first extraction.
void BM_PdfTextLibreOffice22Pages(benchmark::State& state) { time_extraction(state, libreoffice_pdf()); }
BENCHMARK(BM_PdfTextLibreOffice22Pages)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_PdfText60Pages(benchmark::State& state) { time_extraction(state, text_pdf()); }
BENCHMARK(BM_PdfText60Pages)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
