#pragma once
// Page images: every frame of an image file (multi-page TIFF, animated GIF,
// PNG and WebP, HEIC/HEIF through libheif) turned upright, converted to RGB
// or 8-bit grey and shrunk to the recognition limits.

#include "kalivra/errors.h"
#include "kalivra/files/intake.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>

namespace kalivra::files {

// The image cannot be opened or decoded, or a frame cannot be processed.
KALIVRA_DECLARE_ERROR(ImageError, RuntimeError);

// Decoded images larger than this are refused before they are decoded.
inline constexpr qint64 MAX_IMAGE_PIXELS = 50000000;
// Qt's allocation limit for one decoded image; its 128 MB default refuses a
// 600-dpi colour A4 scan.
inline constexpr int IMAGE_ALLOCATION_LIMIT_MB = 256;

QList<Page> _image_pages(const QByteArray& data);
QByteArray _image_to_png(const QByteArray& data);
QByteArray _shrink_png(const QByteArray& png);
// `img` must be RGB or 8-bit grey.
QByteArray _shrink(const QImage& img);

// The note that stands for the pages left out beyond MAX_PAGES.
Page _cut_note(int first, int total);

// Lanczos-3 resampling of an RGB888 or Grayscale8 image to `size`.
QImage lanczos_resize(const QImage& img, QSize size);
// PNG at the highest zlib compression level.
QByteArray encode_png(const QImage& img);
// The frame as RGB888 (transparency laid on white) unless it is 8-bit grey.
QImage to_rgb_or_grey(const QImage& frame);

}  // namespace kalivra::files
