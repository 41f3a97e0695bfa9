// Page images: frames of every image kind, EXIF orientation, colour modes,
// the Lanczos shrink to the recognition limits and HEIC through libheif.
#include "kalivra/files/apng.h"
#include "kalivra/files/images.h"
#include "kalivra/files/intake.h"

#include "support/files_fixtures.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QtEndian>

#include <zlib.h>

using namespace kalivra;
using namespace kalivra::files;
namespace kt = kalivra::testing;

namespace {

QImage decoded(const Page& p) {
    EXPECT_TRUE(p.image_png.has_value());
    // EXPECT_TRUE records a failure but does not stop the test, so a page without an image gives a
    // null QImage here instead of reading an empty optional.
    return p.image_png ? QImage::fromData(*p.image_png, "PNG") : QImage();
}

// PNG colour type from the IHDR: 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA.
int png_colour_type(const QByteArray& png) {
    // Offset 25 is the 8-byte signature, the 4-byte chunk length, the 4-byte type, width and
    // height at 4 bytes each, and 1 byte of bit depth. Data too short to hold it gives -1, which
    // matches no colour type.
    return png.size() > 25 ? static_cast<unsigned char>(png[25]) : -1;
}

QImage solid(int w, int h, QColor c, QImage::Format f = QImage::Format_RGB888) {
    QImage img(w, h, f);
    img.fill(c);
    return img;
}

QSize size_of_png(const QByteArray& png) {
    return QImage::fromData(png, "PNG").size();
}

}  // namespace

TEST(FilesImages, ThreePageTiffKeepsGreyAndTurnsBilevelToRgb) {
    // In a Mono image index 1 is white and 0 is black by default, so this is a white sheet with
    // one black line at row 10. Reading rows 10 and 11 later shows that black and white are not
    // swapped on the way to RGB.
    QImage fax(64, 40, QImage::Format_Mono);
    fax.fill(1);
    for (int x = 0; x < 64; ++x) fax.setPixel(x, 10, 0);
    QImage grey(50, 30, QImage::Format_Grayscale8);
    grey.fill(90);
    const QImage colour = solid(30, 20, QColor(200, 30, 40));
    const QByteArray tiff = kt::make_tiff({fax, grey, colour});

    // The MIME type follows the extension in lower case: the same bytes give image/tif here and
    // image/tiff under the other name at the end of the test.
    const Extracted e = extract(QStringLiteral("scan.TIF"), tiff);
    EXPECT_EQ(e.mime, QStringLiteral("image/tif"));
    // ASSERT and not EXPECT, because the lines below index the pages.
    ASSERT_EQ(e.pages.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(e.pages[i].n, i + 1);
        EXPECT_TRUE(e.pages[i].text.isEmpty());
        EXPECT_TRUE(e.pages[i].needs_ocr());
    }
    EXPECT_EQ(png_colour_type(*e.pages[0].image_png), 2);
    EXPECT_EQ(png_colour_type(*e.pages[1].image_png), 0);
    EXPECT_EQ(png_colour_type(*e.pages[2].image_png), 2);
    EXPECT_EQ(decoded(e.pages[0]).size(), QSize(64, 40));
    EXPECT_EQ(qGray(decoded(e.pages[0]).pixel(5, 10)), 0);
    EXPECT_EQ(qGray(decoded(e.pages[0]).pixel(5, 11)), 255);
    EXPECT_EQ(decoded(e.pages[1]).size(), QSize(50, 30));
    EXPECT_EQ(QColor(decoded(e.pages[2]).pixel(3, 3)), QColor(200, 30, 40));
    EXPECT_EQ(extract(QStringLiteral("scan.tiff"), tiff).mime, QStringLiteral("image/tiff"));
}

TEST(FilesImages, AnimatedGifCutAtSixtyFrames) {
    QList<QImage> frames;
    // The colour carries the frame number, so a lost or reordered frame shows up: frame 59 is 59 *
    // 3 = 177 red and 255 - 177 = 78 blue. At 75 frames the values still stay within 0 to 255.
    for (int i = 0; i < 75; ++i) frames.append(solid(24, 16, QColor(i * 3, 100, 255 - i * 3)));
    const QList<Page> pages = _image_pages(kt::make_gif(frames));
    // Sixty frames plus one closing page that holds the notice as text. That page needs no
    // recognition, and its number continues the sequence.
    ASSERT_EQ(pages.size(), 61);
    EXPECT_EQ(QColor(decoded(pages[0]).pixel(1, 1)), QColor(0, 100, 255));
    EXPECT_EQ(QColor(decoded(pages[59]).pixel(1, 1)), QColor(177, 100, 78));
    EXPECT_EQ(pages[60].n, 61);
    EXPECT_FALSE(pages[60].needs_ocr());
    EXPECT_EQ(pages[60].text, QStringLiteral("[Страницы 61–75 не обработаны: ограничение 60 страниц на документ.]"));

    // Exactly sixty frames are within the limit, so no notice page is added.
    frames.resize(60);
    EXPECT_EQ(_image_pages(kt::make_gif(frames)).size(), 60);
}

TEST(FilesImages, ApngFramesAreComposedByOurDecoder) {
    QImage dot = solid(4, 4, QColor(0, 0, 255), QImage::Format_ARGB32);
    // Columns 0 to 3 become green and 4 to 7 stay transparent. Placed at x = 8, the green lands on
    // canvas columns 8 to 11, and the transparent part on 12 to 15 must let the yellow through.
    QImage half = solid(8, 8, QColor(255, 0, 0, 0), QImage::Format_ARGB32);  // transparent
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 4; ++x) half.setPixelColor(x, y, QColor(0, 200, 0));
    // After the image come the x and y offset, the dispose operation and the blend operation. The
    // dot at (2, 2) covers points 2 to 5 both ways, so (3, 3) is blue on page two while (0, 0)
    // keeps the first frame's yellow.
    const QByteArray apng = kt::make_apng(
        16, 8,
        {kt::ApngFrame{solid(16, 8, QColor(255, 255, 0), QImage::Format_ARGB32), 0, 0, 0, 0},
         kt::ApngFrame{dot, 2, 2, 2, 0},    // source, then back to what was there
         kt::ApngFrame{half, 8, 0, 0, 1}});  // drawn over, its transparent half shows the canvas
    // Qt by itself sees a single image.
    {
        // A control: if Qt ever reported several frames here, the three pages below would no
        // longer prove that the project's own decoder made them.
        QBuffer buf;
        buf.setData(apng);
        buf.open(QIODevice::ReadOnly);
        EXPECT_LE(QImageReader(&buf).imageCount(), 1);
    }

    const QList<Page> pages = _image_pages(apng);
    ASSERT_EQ(pages.size(), 3);
    const QImage f1 = decoded(pages[0]), f2 = decoded(pages[1]), f3 = decoded(pages[2]);
    EXPECT_EQ(f1.size(), QSize(16, 8));
    EXPECT_EQ(QColor(f1.pixel(3, 3)), QColor(255, 255, 0));
    EXPECT_EQ(QColor(f2.pixel(3, 3)), QColor(0, 0, 255));
    EXPECT_EQ(QColor(f2.pixel(0, 0)), QColor(255, 255, 0));
    EXPECT_EQ(QColor(f3.pixel(3, 3)), QColor(255, 255, 0));   // the dot was disposed to previous
    EXPECT_EQ(QColor(f3.pixel(9, 3)), QColor(0, 200, 0));
    EXPECT_EQ(QColor(f3.pixel(14, 3)), QColor(255, 255, 0));  // blended over
    for (const Page& p : pages) EXPECT_EQ(png_colour_type(*p.image_png), 2);

    QByteArray broken = apng;
    // Half a file must end in an error, not in a shorter list with the frames read so far.
    broken.truncate(broken.size() / 2);
    EXPECT_THROW(_image_pages(broken), ImageError);
}

// A canvas size written into the IHDR of an APNG, its CRC made good again.
QByteArray with_canvas(QByteArray apng, quint32 w, quint32 h) {
    // Width is at offset 16 and height at 20, both big-endian. The CRC at 29 covers the chunk type
    // and its 13 data bytes, 17 in total from offset 12. It is renewed so that a refusal cannot
    // come from a checksum mismatch. The array is taken by value, so the caller's copy stays as it
    // was.
    qToBigEndian<quint32>(w, reinterpret_cast<uchar*>(apng.data()) + 16);
    qToBigEndian<quint32>(h, reinterpret_cast<uchar*>(apng.data()) + 20);
    const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(apng.constData()) + 12, 17));
    qToBigEndian<quint32>(crc, reinterpret_cast<uchar*>(apng.data()) + 29);
    return apng;
}

TEST(FilesImages, ApngCanvasSizeIsCheckedWithoutOverflow) {
    const QByteArray apng = kt::make_apng(4, 4, {kt::ApngFrame{solid(4, 4, QColor(9, 9, 9), QImage::Format_ARGB32)}});
    const auto count = [](const QByteArray& data, qint64 max_pixels) {
        return detail::apng_frames(data, max_pixels, [](const QImage&) { return true; });
    };
    // The limit is inclusive: a 4 x 4 canvas has 16 points, so it passes at 16 and fails at 15.
    EXPECT_EQ(count(apng, 16), 1);
    EXPECT_THROW(count(apng, 15), ImageError);
    // Sizes whose product goes wrong in narrow arithmetic: 0x10000 x 0x10000 is 2^32, which wraps
    // to 0 in 32 bits, and 0xFFFFFFFF squared does not fit a signed 64-bit number. A zero side has
    // no points at all and must be refused too.
    const struct {
        quint32 w, h;
    } sizes[] = {{0xFFFFFFFFu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 1}, {1, 0xFFFFFFFFu}, {0x10000, 0x10000}, {0, 4}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.w) + " x " + std::to_string(s.h));
        const QByteArray crafted = with_canvas(apng, s.w, s.h);
        // The changed header must still be recognised as an APNG, or the size check of this
        // decoder would not be the one under test.
        ASSERT_TRUE(detail::is_apng(crafted));
        // Written as try and catch because the message shown to the user is checked too, which
        // EXPECT_THROW alone would not do.
        try {
            _image_pages(crafted);
            ADD_FAILURE() << "the canvas was accepted";
        } catch (const ImageError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Изображение слишком велико или повреждено."));
        }
    }
}

TEST(FilesImages, AnimatedWebp) {
    const QByteArray webp = kt::make_animated_webp(
        {solid(20, 10, QColor(255, 0, 0)), solid(20, 10, QColor(0, 255, 0)), solid(20, 10, QColor(0, 0, 255))});
    const QList<Page> pages = _image_pages(webp);
    ASSERT_EQ(pages.size(), 3);
    // The frames are pure green and pure blue, so a repeated or swapped frame cannot pass.
    EXPECT_EQ(QColor(decoded(pages[1]).pixel(5, 5)), QColor(0, 255, 0));
    EXPECT_EQ(QColor(decoded(pages[2]).pixel(5, 5)), QColor(0, 0, 255));
    EXPECT_EQ(extract(QStringLiteral("a.webp"), webp).mime, QStringLiteral("image/webp"));
}

TEST(FilesImages, ExifOrientationSixComesOutUpright) {
    // Stored landscape with a red left edge; shown turned clockwise, that
    // edge becomes the top.
    QImage stored = solid(2400, 1800, QColor(255, 255, 255));
    for (int y = 0; y < 1800; ++y)
        for (int x = 0; x < 200; ++x) stored.setPixelColor(x, y, QColor(255, 0, 0));
    const Extracted e = extract(QStringLiteral("photo.JPG"), kt::make_jpeg_with_orientation(stored, 6));
    EXPECT_EQ(e.mime, QStringLiteral("image/jpeg"));
    ASSERT_EQ(e.pages.size(), 1);
    const QImage page = decoded(e.pages[0]);
    EXPECT_EQ(page.size(), QSize(1500, 2000));
    const QColor top = page.pixelColor(750, 40), bottom = page.pixelColor(750, 1960);
    // Loose bounds, because JPEG compression shifts the colours slightly.
    EXPECT_GT(top.red(), 200);
    EXPECT_LT(top.green(), 60);
    EXPECT_GT(bottom.green(), 200);
}

TEST(FilesImages, ColourModes) {
    QImage palette(10, 10, QImage::Format_Indexed8);
    palette.setColorTable({qRgb(10, 20, 30), qRgb(200, 100, 0)});
    palette.fill(1);
    // The transparent points are black underneath with one opaque black point at the corner.
    // Merely dropping the alpha channel would turn the whole page black, so white at (5, 5) proves
    // that the image was composed on a background.
    QImage alpha = solid(10, 10, QColor(0, 0, 0, 0), QImage::Format_ARGB32);
    alpha.setPixelColor(0, 0, QColor(0, 0, 0, 255));
    const QImage grey = solid(10, 10, QColor(77, 77, 77), QImage::Format_Grayscale8);
    QImage grey16(10, 10, QImage::Format_Grayscale16);
    grey16.fill(QColor(128, 128, 128));

    // Of these inputs the 8-bit grey ones keep a grey PNG; palette, transparent, 16-bit grey and
    // colour images come out as RGB without alpha.
    const struct {
        const char* label;
        QByteArray file;
        int colour_type;
    } cases[] = {
        {"palette png", kt::encode(palette, "png"), 2},
        {"png with transparency", kt::encode(alpha, "png"), 2},
        {"grey png", kt::encode(grey, "png"), 0},
        {"16-bit grey png", kt::encode(grey16, "png"), 2},
        {"grey jpeg", kt::encode(grey, "jpeg"), 0},
        {"bmp", kt::encode(solid(10, 10, QColor(1, 2, 3)), "bmp"), 2},
    };
    for (const auto& c : cases) {
        const QList<Page> pages = _image_pages(c.file);
        ASSERT_EQ(pages.size(), 1) << c.label;
        EXPECT_EQ(png_colour_type(*pages[0].image_png), c.colour_type) << c.label;
    }
    // Transparency is laid on white.
    const QImage flat = decoded(_image_pages(kt::encode(alpha, "png"))[0]);
    EXPECT_EQ(QColor(flat.pixel(5, 5)), QColor(Qt::white));
    EXPECT_EQ(QColor(flat.pixel(0, 0)), QColor(Qt::black));
}

TEST(FilesImages, FirstResizeToTheLongestSide) {
    // Sizes are cut down, not rounded: 1500 * 2000 / 2001 is 1499.25 and gives 1499, and 2000 *
    // 2000 / 3001 is 1332.9 and gives 1332. The same cut explains 1999 where 2000 might be
    // expected. A side never drops to 0: 1 * 2000 / 5000 is 0.4 but stays 1. A longest side of
    // exactly 2000 is left alone.
    const struct {
        QSize in, out;
    } cases[] = {
        {{2000, 1500}, {2000, 1500}},
        {{2001, 1500}, {2000, 1499}},
        {{3001, 2000}, {1999, 1332}},
        {{5000, 1}, {2000, 1}},
        {{1, 2600}, {1, 2000}},
    };
    for (const auto& c : cases) {
        const QImage img = solid(c.in.width(), c.in.height(), QColor(40, 90, 160));
        EXPECT_EQ(size_of_png(_shrink(img)), c.out) << c.in.width() << "x" << c.in.height();
    }
}

TEST(FilesImages, LanczosKeepsFlatAndLinearContent) {
    QImage ramp(900, 30, QImage::Format_Grayscale8);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 900; ++x) ramp.scanLine(y)[x] = uchar(x * 255 / 899);
    const QImage small = lanczos_resize(ramp, QSize(300, 10));
    ASSERT_EQ(small.size(), QSize(300, 10));
    // The format matters for the loop below, which reads one byte per point straight from the scan
    // line.
    ASSERT_EQ(small.format(), QImage::Format_Grayscale8);
    // Away from the edges a ramp stays a ramp: each sample is the mean of its window.
    for (int x = 5; x < 295; ++x) {
        // At a factor of 3 output point x covers source points 3x to 3x + 2, whose mean position
        // is 3x + 1. For x = 100 that is 301 * 255 / 899, about 85.4. The tolerance of 1 takes in
        // the whole-number steps of the ramp, and the five columns at each side are left out
        // because the kernel window is clipped there.
        const double expect = (3 * x + 1) * 255.0 / 899.0;
        EXPECT_NEAR(small.constScanLine(5)[x], expect, 1.0) << x;
    }
    // A flat colour comes back unchanged only if the kernel weights add up to one at every
    // position, also for an uneven factor such as 333 to 100. ASSERT stops at the first wrong
    // point instead of reporting up to 2300.
    const QImage flat = lanczos_resize(solid(333, 77, QColor(12, 130, 250)), QSize(100, 23));
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 100; ++x) ASSERT_EQ(QColor(flat.pixel(x, y)), QColor(12, 130, 250));
    // Enlarging works as well (the kernel keeps its base width).
    EXPECT_EQ(lanczos_resize(solid(3, 3, QColor(9, 9, 9)), QSize(7, 5)).pixelColor(3, 2), QColor(9, 9, 9));
}

TEST(FilesImages, NoiseShrinksUntilThePngFits) {
    // A 2000 x 1500 noise photograph compresses to far more than 4.5 MB.
    const QImage noise = kt::make_noise(2000, 1500);
    const QByteArray png = _shrink(noise);
    EXPECT_LE(png.size(), OCR_MAX_BYTES);
    const QSize got = size_of_png(png);
    // Each step takes 0.8 of the previous size; the first that fits is kept.
    const QList<QSize> steps = {{1600, 1200}, {1280, 960}, {1024, 768}};
    EXPECT_TRUE(steps.contains(got)) << got.width() << "x" << got.height();
    // Goes one step back, rounded to whole points: 1280 x 960 leads to 1600 x 1200. That larger
    // size must be over the byte limit, which shows that the shrinking did not go further than
    // needed.
    const QSize before(int(got.width() / 0.8 + 0.5), int(got.height() / 0.8 + 0.5));
    const QImage bigger = lanczos_resize(noise, before);
    EXPECT_GT(encode_png(bigger).size(), OCR_MAX_BYTES);

}

TEST(FilesImages, LargeColourScanDecodes) {
    // A 600-dpi colour A4 scan needs more than Qt's default 128 MB.
    const QByteArray jpeg = kt::encode(solid(4961, 7016, QColor(250, 250, 245), QImage::Format_RGB32), "jpeg", 50);
    const QList<Page> pages = _image_pages(jpeg);
    ASSERT_EQ(pages.size(), 1);
    EXPECT_EQ(size_of_png(*pages[0].image_png), QSize(1414, 2000));
}

TEST(FilesImages, HeicFromHeifEnc) {
    // The sample is made by an external program, so a machine without it skips the test instead of
    // failing.
    if (!kt::have_tool(QStringLiteral("heif-enc"))) GTEST_SKIP() << "heif-enc is not installed";
    kt::TempEnv env;
    QImage img = solid(320, 240, QColor(30, 160, 90));
    // The upper half is red and the lower half stays green, so a page turned upside down would be
    // noticed.
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 320; ++x) img.setPixelColor(x, y, QColor(220, 40, 40));
    const QString png = env.path(QStringLiteral("in.png"));
    const QString heic = env.path(QStringLiteral("Снимок.heic"));
    kt::write_all(png, kt::encode(img, "png"));
    ASSERT_EQ(kt::run_tool(QStringLiteral("heif-enc"), {QStringLiteral("-q"), QStringLiteral("90"), png,
                                                          QStringLiteral("-o"), heic}),
              0);
    // Unlike the calls that hand over bytes, this one reads the file from disk. The Cyrillic name
    // also checks the path handling and the title, which is the file name without its extension.
    const Extracted e = extract(heic);
    EXPECT_EQ(e.mime, QStringLiteral("image/heic"));
    EXPECT_EQ(e.title, QStringLiteral("Снимок"));
    ASSERT_EQ(e.pages.size(), 1);
    const QImage page = decoded(e.pages[0]);
    EXPECT_EQ(page.size(), QSize(320, 240));
    const QColor top = page.pixelColor(160, 40), bottom = page.pixelColor(160, 200);
    // HEIC at quality 90 is lossy, hence the margin of 25 around the painted colour.
    EXPECT_NEAR(top.red(), 220, 25);
    EXPECT_NEAR(bottom.green(), 160, 25);
}

TEST(FilesImages, DamagedAndOversizedImages) {
    EXPECT_THROW(_image_pages("GIF89a broken"), ImageError);
    EXPECT_THROW(_image_pages(QByteArray()), ImageError);
    QByteArray png = kt::encode(solid(10, 10, QColor(1, 2, 3)), "png");
    // The signature and the IHDR chunk end at byte 33, so the header is complete and the break
    // falls in the data after it. Such a file states a normal size and must fail while being
    // decoded.
    png.truncate(40);
    EXPECT_THROW(extract(QStringLiteral("x.png"), png), ImageError);
    // The header of a 30000 x 30000 PNG is refused before any decoding.
    QByteArray huge = kt::encode(solid(1, 1, QColor(1, 2, 3)), "png");
    // 0x7530 is 30000, written big-endian into the width and then the height, which makes 900
    // million points.
    huge[16] = 0; huge[17] = 0; huge[18] = char(0x75); huge[19] = char(0x30);
    huge[20] = 0; huge[21] = 0; huge[22] = char(0x75); huge[23] = char(0x30);
    // Covers the same 17 bytes as in with_canvas; without it the header would be damaged as well
    // as too large.
    const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(huge.constData()) + 12, 17));
    qToBigEndian<quint32>(crc, reinterpret_cast<uchar*>(huge.data()) + 29);
    try {
        _image_pages(huge);
        ADD_FAILURE() << "a 900-megapixel image was accepted";
    } catch (const ImageError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("слишком велико"))) << e.what();
    }
    // So is a top-down BMP, whose header gives the height as a negative
    // number: 2 x 30,000,000 points would fit Qt's own allocation limit.
    QByteArray bmp = "BM";
    // The shift works on the unsigned value, so a negative number is written in two's complement:
    // -30,000,000 is 0xFE363C80 and goes out as 80 3C 36 FE.
    const auto le32 = [&bmp](qint32 v) {
        for (int i = 0; i < 4; ++i) bmp += char((quint32(v) >> (8 * i)) & 0xFF);
    };
    const auto le16 = [&bmp](quint16 v) { bmp += char(v & 0xFF), bmp += char(v >> 8); };
    // The file header: a total size of 70 bytes, two reserved fields, and the offset of the
    // points, 54 = 14 + 40 for the two headers.
    le32(54 + 16), le16(0), le16(0), le32(54);
    // The info header: its own size of 40, width 2, the negative height, one plane, 24 bits a
    // point and no compression. A check that multiplied the signed values would get -60,000,000
    // and find it below any limit, so the height has to count by its magnitude.
    le32(40), le32(2), le32(-30'000'000), le16(1), le16(24), le32(0), le32(16), le32(2835), le32(2835), le32(0), le32(0);
    // The file carries 16 bytes of points, far fewer than the header promises, so the test stays
    // small while the stated size is huge.
    bmp += QByteArray(16, '\x7f');
    try {
        _image_pages(bmp);
        ADD_FAILURE() << "a 60-megapixel top-down BMP was accepted";
    } catch (const ImageError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("слишком велико"))) << e.what();
    }
}
