#pragma once
// Frames of an animated PNG (Qt reads only the first). Each frame is rebuilt
// as a plain PNG, decoded by Qt and composed on the canvas as the fcTL says.

#include <QByteArray>
#include <QImage>

#include <functional>

namespace kalivra::files::detail {

// True when the PNG has an acTL chunk before its image data.
bool is_apng(const QByteArray& data);

// Calls `frame` with each composed frame (ARGB32) in order until it returns
// false; returns the number of frames the file declares. Throws ImageError on
// a damaged file.
int apng_frames(const QByteArray& data, qint64 max_pixels, const std::function<bool(const QImage&)>& frame);

}  // namespace kalivra::files::detail
