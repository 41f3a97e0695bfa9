/*
 * Decodes picture files through libheif, the APNG reader or Qt, and encodes each frame again as a
 * PNG reduced with a Lanczos-3 filter. _image_pages handles files of several frames and
 * _image_to_png takes the first one; both end in _shrink, which flattens to RGB or grey, limits
 * the longer side and then works on the encoded size. Dimensions are checked against the pixel
 * limit before decoding where the header gives them. Resizing runs as two passes, along rows and
 * along columns, with weights from make_kernel, and expects 8-bit grey or RGB.
 */
#include "kalivra/files/images.h"

#include "kalivra/files/apng.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

namespace kalivra::files {

namespace {

// --- Lanczos-3 -------------------------------------------------------------

double sinc(double x) {
    // The limit at 0, where the division below would give NaN.
    if (x == 0.0) return 1.0;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

double lanczos3(double x) {
    // The wider sinc fades the other one to zero at -3 and 3, which bounds the window.
    return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// Weights of every output sample over its window of input samples; the
// window widens with the reduction so that every input sample counts.
struct Kernel {
    std::vector<int> first;      // first input sample of each output sample
    std::vector<int> count;      // number of input samples
    std::vector<float> weights;  // `taps` per output sample
    int taps = 0;
};

// Sample centres lie at half positions. Halving 4000 samples gives scale 2, support 6 and 13 taps;
// output 0 has its centre at 1.0, and its window, cut at the edge, covers inputs 0 to 6.
Kernel make_kernel(int in, int out) {
    const double scale = double(in) / double(out);
    // At least 1, so enlarging keeps a radius of three input samples instead of narrowing the
    // filter.
    const double filterscale = std::max(scale, 1.0);
    const double support = 3.0 * filterscale;
    Kernel k;
    k.taps = int(std::ceil(support)) * 2 + 1;
    k.first.resize(size_t(out));
    k.count.resize(size_t(out));
    k.weights.assign(size_t(out) * size_t(k.taps), 0.0f);
    std::vector<double> w(static_cast<size_t>(k.taps));
    for (int o = 0; o < out; ++o) {
        const double center = (o + 0.5) * scale;
        const int lo = std::max(int(center - support + 0.5), 0);
        const int hi = std::min(int(center + support + 0.5), in);
        // Held to taps, the room each output sample has in the weights array.
        const int n = std::min(hi - lo, k.taps);
        double sum = 0.0;
        for (int j = 0; j < n; ++j) {
            w[size_t(j)] = lanczos3((j + lo - center + 0.5) / filterscale);
            sum += w[size_t(j)];
        }
        // Dividing by the sum makes the weights add up to 1, which keeps the brightness, also at
        // the edges where part of the window is cut off.
        for (int j = 0; j < n; ++j) k.weights[size_t(o) * size_t(k.taps) + size_t(j)] = float(sum != 0.0 ? w[size_t(j)] / sum : 0.0);
        k.first[size_t(o)] = lo;
        k.count[size_t(o)] = n;
    }
    return k;
}

inline uchar clamp8(float v) {
    // The filter has negative weights, so sums next to sharp edges can leave the range: 254.6
    // rounds to 255, while 262.3 becomes 262 and is cut to 255.
    const int i = int(v + 0.5f);
    return uchar(i < 0 ? 0 : (i > 255 ? 255 : i));
}

// Inner loops use raw pointers only: they run per channel of every sample.
QImage resample_rows(const QImage& src, int out_w, int ch) {
    // ch is the number of bytes per pixel, 3 or 1, and must fit the format of src, or the pointers
    // would run out of step with the pixels.
    const Kernel k = make_kernel(src.width(), out_w);
    QImage dst(out_w, src.height(), src.format());
    if (dst.isNull()) throw ImageError(QStringLiteral("Не хватает памяти, чтобы уменьшить изображение."));
    const float* weights = k.weights.data();
    const int* firsts = k.first.data();
    const int* counts = k.count.data();
    for (int y = 0; y < src.height(); ++y) {
        const uchar* in = src.constScanLine(y);
        uchar* o = dst.scanLine(y);
        for (int x = 0; x < out_w; ++x) {
            const float* w = weights + qsizetype(x) * k.taps;
            // The first sample is counted in pixels, so ch turns it into a byte offset.
            const uchar* s = in + qsizetype(firsts[x]) * ch;
            const int n = counts[x];
            if (ch == 3) {
                float r = 0.0f, g = 0.0f, b = 0.0f;
                for (int j = 0; j < n; ++j, s += 3) {
                    r += w[j] * s[0];
                    g += w[j] * s[1];
                    b += w[j] * s[2];
                }
                o[3 * x] = clamp8(r);
                o[3 * x + 1] = clamp8(g);
                o[3 * x + 2] = clamp8(b);
            } else {
                float v = 0.0f;
                for (int j = 0; j < n; ++j) v += w[j] * s[j];
                o[x] = clamp8(v);
            }
        }
    }
    return dst;
}

// Adds up whole source rows instead of going down each column, which reads memory in order.
// Channels need no separate treatment, since bytes at the same offset of two rows belong to the
// same channel.
QImage resample_cols(const QImage& src, int out_h, int ch) {
    const Kernel k = make_kernel(src.height(), out_h);
    QImage dst(src.width(), out_h, src.format());
    if (dst.isNull()) throw ImageError(QStringLiteral("Не хватает памяти, чтобы уменьшить изображение."));
    const int row = src.width() * ch;
    std::vector<float> buffer(static_cast<size_t>(row));
    float* acc = buffer.data();
    for (int y = 0; y < out_h; ++y) {
        const float* w = k.weights.data() + qsizetype(y) * k.taps;
        const int first = k.first[size_t(y)];
        const int n = k.count[size_t(y)];
        // The buffer is reused for the next output row and has to start from zero.
        std::memset(acc, 0, sizeof(float) * size_t(row));
        for (int j = 0; j < n; ++j) {
            const uchar* in = src.constScanLine(first + j);
            const float wj = w[j];
            for (int i = 0; i < row; ++i) acc[i] += wj * in[i];
        }
        uchar* o = dst.scanLine(y);
        for (int i = 0; i < row; ++i) o[i] = clamp8(acc[i]);
    }
    return dst;
}

// --- frames -----------------------------------------------------------------

void check_pixels(qint64 w, qint64 h) {
    if (w <= 0 || h <= 0) throw ImageError(QStringLiteral("Изображение повреждено: у него нет размера."));
    // The product is taken in 64 bits, where two int sizes cannot overflow.
    if (w * h > MAX_IMAGE_PIXELS) {
        throw ImageError(QStringLiteral("Изображение слишком велико: больше 50 миллионов точек."));
    }
}

QString reader_error(const QImageReader& reader) {
    return QStringLiteral("Не удалось прочитать изображение: ") + reader.errorString();
}

// Every top-level image of a HEIC/HEIF file, turned upright by libheif.
struct HeifCtx {
    // This wrapper and the next two free libheif's objects on every way out, including exceptions
    // thrown halfway through a frame.
    heif_context* ctx = heif_context_alloc();
    ~HeifCtx() { heif_context_free(ctx); }
};
struct HeifHandle {
    heif_image_handle* h = nullptr;
    ~HeifHandle() { heif_image_handle_release(h); }
};
struct HeifImage {
    heif_image* img = nullptr;
    ~HeifImage() { heif_image_release(img); }
};

[[noreturn]] void heif_fail(const heif_error& err) {
    throw ImageError(QStringLiteral("Не удалось прочитать изображение HEIC/HEIF: ") +
                     QString::fromUtf8(err.message ? err.message : ""));
}

bool is_heif(const QByteArray& data) {
    // A short prefix is enough, as the file type stands at the start of the file.
    const int len = int(std::min<qsizetype>(data.size(), 64));
    const heif_filetype_result r = heif_check_filetype(reinterpret_cast<const uint8_t*>(data.constData()), len);
    // An unsupported brand still counts as HEIF, so such a file goes to libheif and is not tried
    // with Qt.
    return r == heif_filetype_yes_supported || r == heif_filetype_yes_unsupported;
}

QImage heif_frame(heif_context* ctx, heif_item_id id) {
    HeifHandle handle;
    heif_error err = heif_context_get_image_handle(ctx, id, &handle.h);
    if (err.code != heif_error_Ok) heif_fail(err);
    // Checked on the handle before memory is spent on decoding, and again below on the decoded
    // size, which governs the copy.
    check_pixels(heif_image_handle_get_width(handle.h), heif_image_handle_get_height(handle.h));
    HeifImage image;
    err = heif_decode_image(handle.h, &image.img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
    if (err.code != heif_error_Ok) heif_fail(err);
    const int w = heif_image_get_width(image.img, heif_channel_interleaved);
    const int h = heif_image_get_height(image.img, heif_channel_interleaved);
    check_pixels(w, h);
    int stride = 0;
    const uint8_t* src = heif_image_get_plane_readonly(image.img, heif_channel_interleaved, &stride);
    if (!src) throw ImageError(QStringLiteral("Не удалось прочитать изображение HEIC/HEIF."));
    QImage out(w, h, QImage::Format_RGB888);
    if (out.isNull()) throw ImageError(QStringLiteral("Не хватает памяти для изображения."));
    // Copied row by row because the two buffers may pad their rows differently: a QImage row of 5
    // RGB pixels takes 16 bytes, not 15.
    for (int y = 0; y < h; ++y) std::memcpy(out.scanLine(y), src + qsizetype(y) * stride, size_t(w) * 3);
    return out;
}

// Calls `frame(image)` for at most `max` frames; returns the frame count.
template <typename F>
int heif_frames(const QByteArray& data, int max, F&& frame) {
    HeifCtx hc;
    if (!hc.ctx) throw ImageError(QStringLiteral("Не хватает памяти для изображения."));
    // The bytes outlive the context.
    heif_error err = heif_context_read_from_memory_without_copy(hc.ctx, data.constData(), size_t(data.size()), nullptr);
    if (err.code != heif_error_Ok) heif_fail(err);
    const int n = heif_context_get_number_of_top_level_images(hc.ctx);
    if (n <= 0) throw ImageError(QStringLiteral("Не удалось прочитать изображение HEIC/HEIF: в файле нет изображений."));
    std::vector<heif_item_id> ids(static_cast<size_t>(n));
    heif_context_get_list_of_top_level_image_IDs(hc.ctx, ids.data(), n);
    // Frames beyond max are not decoded, but the returned n still counts them, so the caller can
    // report the cut.
    for (int i = 0; i < std::min(n, max); ++i) frame(heif_frame(hc.ctx, ids[size_t(i)]));
    return n;
}

// The size in the header, read by a reader of its own: asking a TIFF reader
// for its size first spoils its page walk.
void check_header_size(const QByteArray& data) {
    QBuffer buf;
    buf.setData(data);
    buf.open(QIODevice::ReadOnly);
    const QSize size = QImageReader(&buf).size();
    // A top-down BMP states its height as a negative number.
    const qint64 w = qAbs(qint64(size.width()));
    const qint64 h = qAbs(qint64(size.height()));
    // QSize() is -1 by -1 and means an unknown size; after qAbs it would be taken for 1 by 1. An
    // unknown size is let through, and the allocation limit then bounds the decoder.
    if (size != QSize() && w > 0 && h > 0) check_pixels(w, h);
}

QImage read_whole(const QByteArray& data) {
    // A process-wide setting of Qt, made here so that it holds before a reader allocates memory.
    QImageReader::setAllocationLimit(IMAGE_ALLOCATION_LIMIT_MB);
    if (is_heif(data)) {
        QImage first;
        heif_frames(data, 1, [&](QImage img) { first = std::move(img); });
        return first;
    }
    check_header_size(data);
    QBuffer buf;
    buf.setData(data);
    buf.open(QIODevice::ReadOnly);
    QImageReader reader(&buf);
    // Applies the orientation stored in the file, so that photos come out upright.
    reader.setAutoTransform(true);
    QImage img;
    if (!reader.read(&img)) throw ImageError(reader_error(reader));
    return img;
}

}  // namespace

QImage lanczos_resize(const QImage& img, QSize size) {
    const int ch = img.format() == QImage::Format_Grayscale8 ? 1 : 3;
    if (img.format() != QImage::Format_Grayscale8 && img.format() != QImage::Format_RGB888) {
        // to_rgb_or_grey returns one of the two accepted formats, so this recurses once at most.
        return lanczos_resize(to_rgb_or_grey(img), size);
    }
    // QImage shares its data, so nothing is copied here, and an image already of the wanted size
    // is returned as it is.
    QImage out = img;
    // The pass that shrinks more goes first: less work for the second.
    const bool rows_first = double(size.width()) / img.width() <= double(size.height()) / img.height();
    // From 4000x1000 to 1000x500 the ratios are 0.25 and 0.5, so the width goes first and the
    // second pass reads a quarter of the data.
    if (rows_first) {
        if (size.width() != out.width()) out = resample_rows(out, size.width(), ch);
        if (size.height() != out.height()) out = resample_cols(out, size.height(), ch);
    } else {
        if (size.height() != out.height()) out = resample_cols(out, size.height(), ch);
        if (size.width() != out.width()) out = resample_rows(out, size.width(), ch);
    }
    return out;
}

QByteArray encode_png(const QImage& img) {
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    QImageWriter writer(&buf, "png");
    writer.setQuality(0);  // zlib level 9
    if (!writer.write(img)) {
        throw ImageError(QStringLiteral("Не удалось сохранить изображение в PNG: ") + writer.errorString());
    }
    return out;
}

QImage to_rgb_or_grey(const QImage& frame) {
    // Both are formats the resizer takes; grey stays grey and keeps its one byte per pixel.
    if (frame.format() == QImage::Format_Grayscale8 || frame.format() == QImage::Format_RGB888) return frame;
    if (!frame.hasAlphaChannel()) {
        QImage out = frame.convertToFormat(QImage::Format_RGB888);
        if (out.isNull()) throw ImageError(QStringLiteral("Не удалось преобразовать изображение в RGB."));
        return out;
    }
    // Transparency is laid on white, as on paper.
    const QImage argb = frame.convertToFormat(QImage::Format_ARGB32);
    QImage out(argb.size(), QImage::Format_RGB888);
    if (argb.isNull() || out.isNull()) throw ImageError(QStringLiteral("Не удалось преобразовать изображение в RGB."));
    for (int y = 0; y < argb.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        uchar* o = out.scanLine(y);
        for (int x = 0; x < argb.width(); ++x) {
            const int a = qAlpha(in[x]);
            // The formula needs straight, not premultiplied, colours, hence ARGB32. Adding 127
            // rounds to the nearest: black at alpha 128 gives (0 + 32385 + 127) / 255 = 127, and
            // alpha 0 gives 255.
            const auto mix = [a](int c) { return uchar((c * a + 255 * (255 - a) + 127) / 255); };
            o[3 * x] = mix(qRed(in[x]));
            o[3 * x + 1] = mix(qGreen(in[x]));
            o[3 * x + 2] = mix(qBlue(in[x]));
        }
    }
    return out;
}

QByteArray _shrink(const QImage& input) {
    QImage img = to_rgb_or_grey(input);
    const int w = img.width();
    const int h = img.height();
    // Capped at 1, so small images are not enlarged.
    const double scale = std::min(1.0, double(OCR_MAX_SIDE) / double(std::max(w, h)));
    if (scale < 1.0) {
        // int() cuts the fraction off, so a thin strip could end at 0; max keeps at least one
        // pixel.
        img = lanczos_resize(img, QSize(std::max(1, int(w * scale)), std::max(1, int(h * scale))));
    }
    QByteArray png = encode_png(img);
    // The PNG size cannot be foretold from the dimensions, so the image is encoded again after
    // each step of 0.8. A longer side of 1200 goes to 960 and 768, where the loop ends even if the
    // data is still above the limit.
    while (png.size() > OCR_MAX_BYTES && std::max(img.width(), img.height()) > 800) {
        img = lanczos_resize(img, QSize(std::max(1, int(img.width() * 0.8)), std::max(1, int(img.height() * 0.8))));
        png = encode_png(img);
    }
    return png;
}

QByteArray _shrink_png(const QByteArray& png) {
    return _shrink(read_whole(png));
}

QByteArray _image_to_png(const QByteArray& data) {
    return _shrink(to_rgb_or_grey(read_whole(data)));
}

// The note is itself a page: it takes the number of the first one left out and has text but no
// picture. With first 11 and total 15 it names pages 11 to 15.
Page _cut_note(int first, int total) {
    return Page{first,
                QStringLiteral("[Страницы ") + QString::number(first) + QChar(0x2013) + QString::number(total) +
                    QStringLiteral(" не обработаны: ограничение ") + QString::number(MAX_PAGES) +
                    QStringLiteral(" страниц на документ.]"),
                std::nullopt};
}

QList<Page> _image_pages(const QByteArray& data) {
    QImageReader::setAllocationLimit(IMAGE_ALLOCATION_LIMIT_MB);
    QList<Page> pages;
    // Numbers come from the length of the list, so pages count from 1 without gaps in each of the
    // three branches.
    const auto add = [&](const QImage& frame) {
        pages.append(Page{int(pages.size()) + 1, QString(), _shrink(to_rgb_or_grey(frame))});
    };

    if (is_heif(data)) {
        // At most MAX_PAGES frames reach add, while total is the count in the file, so comparing
        // the two shows whether a note is needed.
        const int total = heif_frames(data, MAX_PAGES, add);
        if (total > MAX_PAGES) pages.append(_cut_note(MAX_PAGES + 1, total));
    } else if (detail::is_apng(data)) {
        const int total = detail::apng_frames(data, MAX_IMAGE_PIXELS, [&](const QImage& frame) {
            // Refusing the frame ends the walk before the costly shrinking and encoding.
            if (pages.size() >= MAX_PAGES) return false;
            add(frame);
            return true;
        });
        if (total > MAX_PAGES) pages.append(_cut_note(MAX_PAGES + 1, total));
    } else {
        check_header_size(data);
        QBuffer buf;
        buf.setData(data);
        buf.open(QIODevice::ReadOnly);
        QImageReader reader(&buf);
        reader.setAutoTransform(true);
        // Zero when the format cannot tell its number of images; the loop then goes on for as long
        // as canRead() reports more.
        const int count = reader.imageCount();
        for (int i = 0;; ++i) {
            if (count > 0 && i >= count) break;
            // The first image is tried whatever canRead() says, so an unreadable file ends in an
            // error and not in an empty list.
            if (i > 0 && count <= 0 && !reader.canRead()) break;
            if (i >= MAX_PAGES) {
                // With an unknown count the note can name just the next page, so i + 1 serves as
                // both ends of the range.
                pages.append(_cut_note(i + 1, count > 0 ? count : i + 1));
                break;
            }
            QImage frame;
            if (!reader.read(&frame)) {
                // A failed read is an error for the first image or for one the count promised;
                // without a count it is taken as the end of the file.
                if (i == 0 || count > i) throw ImageError(reader_error(reader));
                break;
            }
            add(frame);
            // In animated formats read() moves on by itself; others, such as a multi-page TIFF,
            // stay on the same image until told to move.
            if (count > 1 && !reader.supportsAnimation()) reader.jumpToNextImage();
        }
    }
    if (pages.isEmpty()) pages.append(Page{1, QString(), _image_to_png(data)});
    return pages;
}

}  // namespace kalivra::files
