#pragma once
// Files made at test time for the intake tests and benchmarks: PDFs with a
// text layer or scanned pages, multi-page TIFF, animated GIF, APNG and WebP,
// JPEG with an EXIF orientation, zip packages.

#include "support/print.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace kalivra::testing {

struct PdfPage {
    double width = 612;   // points
    double height = 792;
    QStringList lines;    // Helvetica 12 pt text, one Tj per line (Latin-1)
    QImage image;         // drawn over the whole page when not null
};

// A PDF written by hand: catalog, page tree, one content stream per page.
QByteArray make_pdf(const QList<PdfPage>& pages);
// `n` pages of one text line each.
QByteArray make_text_pdf(int n, const QString& line = QStringLiteral("This page has a proper text layer of its own."));

// A two-page PDF whose catalogue names a page tree that is not in the file.
QByteArray make_pdf_without_pages();
// The LibreOffice export of tests/data cut after its first `bytes` bytes:
// its page tree lies at the end, so nothing of it is left.
QByteArray make_cut_pdf(qsizetype bytes = 5000);

// Baseline TIFF, one uncompressed page per image: Format_Mono (bilevel),
// Format_Grayscale8 or RGB.
QByteArray make_tiff(const QList<QImage>& pages);
// Animated GIF, one frame per image (at most 256 colours each).
QByteArray make_gif(const QList<QImage>& frames);

struct ApngFrame {
    QImage image;
    int x = 0, y = 0;
    int dispose = 0;  // 0 none, 1 background, 2 previous
    int blend = 0;    // 0 source, 1 over
};
// Animated PNG from frames encoded by Qt; the first frame is the default image.
QByteArray make_apng(int width, int height, const std::vector<ApngFrame>& frames);
// Animated WebP (VP8X + ANIM + ANMF) from frames encoded by Qt.
QByteArray make_animated_webp(const QList<QImage>& frames);
// JPEG written by Qt with an EXIF block holding the orientation tag.
QByteArray make_jpeg_with_orientation(const QImage& img, int orientation);
// RGB noise of the given size (fixed seed).
QImage make_noise(int width, int height, unsigned seed = 7);

QByteArray encode(const QImage& img, const char* format, int quality = -1);

// A zip package of the given parts (stored by deflate, in this order).
QByteArray make_zip(const std::vector<std::pair<QString, QByteArray>>& parts);

// Runs a program; returns its exit code (-1 when it could not start).
int run_tool(const QString& program, const QStringList& args);
bool have_tool(const QString& program);

}  // namespace kalivra::testing
