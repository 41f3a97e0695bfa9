/*
 * Splits an animated PNG into chunks, gathers image data under its fcTL frame headers, and turns
 * each frame into a PNG of its own for Qt to decode. The decoded parts are drawn on one canvas
 * that carries over from frame to frame, so they must be handled in file order. The callback gets
 * the canvas after the drawing and before the frame's disposal, and can end the walk by returning
 * false. is_apng is a cheap scan that tells whether this path applies.
 */
#include "kalivra/files/apng.h"

#include "kalivra/files/images.h"

#include <QPainter>
#include <QtEndian>

#include <zlib.h>

#include <vector>

namespace kalivra::files::detail {

namespace {

const QByteArray SIGNATURE("\x89PNG\r\n\x1a\n", 8);

struct Chunk {
    QByteArray type;
    QByteArray data;
};

struct Frame {
    quint32 w = 0, h = 0, x = 0, y = 0;
    quint8 dispose = 0, blend = 0;
    QByteArray image;  // the zlib stream of the frame, from IDAT or fdAT
};

[[noreturn]] void damaged() {
    throw ImageError(QStringLiteral("Не удалось прочитать изображение: анимированный PNG повреждён."));
}

quint32 be32(const QByteArray& d, int at) {
    return qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(d.constData()) + at);
}

std::vector<Chunk> chunks_of(const QByteArray& data) {
    if (!data.startsWith(SIGNATURE)) damaged();
    std::vector<Chunk> out;
    qsizetype at = SIGNATURE.size();
    // A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC, so 12 bytes is the least one
    // can take. The CRC is stepped over without being compared.
    while (at + 12 <= data.size()) {
        const quint32 len = be32(data, int(at));
        // Subtracting from the size avoids adding up a length taken from the file; the loop
        // condition keeps the right side from being negative.
        if (qsizetype(len) > data.size() - at - 12) damaged();
        out.push_back(Chunk{data.mid(at + 4, 4), data.mid(at + 8, len)});
        at += 12 + qsizetype(len);
        if (out.back().type == "IEND") break;
    }
    return out;
}

void put_chunk(QByteArray& png, const QByteArray& type, const QByteArray& data) {
    uchar len[4];
    qToBigEndian<quint32>(quint32(data.size()), len);
    png.append(reinterpret_cast<const char*>(len), 4);
    // The PNG checksum covers type and data but not the length, hence the joined body.
    const QByteArray body = type + data;
    png.append(body);
    uchar crc[4];
    qToBigEndian<quint32>(quint32(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()))), crc);
    png.append(reinterpret_cast<const char*>(crc), 4);
}

}  // namespace

bool is_apng(const QByteArray& data) {
    if (!data.startsWith(SIGNATURE)) return false;
    qsizetype at = SIGNATURE.size();
    while (at + 12 <= data.size()) {
        const quint32 len = be32(data, int(at));
        const QByteArray type = data.mid(at + 4, 4);
        if (type == "acTL") return true;
        if (type == "IDAT" || type == "IEND") return false;
        if (qsizetype(len) > data.size() - at - 12) return false;
        at += 12 + qsizetype(len);
    }
    return false;
}

int apng_frames(const QByteArray& data, qint64 max_pixels, const std::function<bool(const QImage&)>& frame) {
    const std::vector<Chunk> chunks = chunks_of(data);
    if (chunks.empty() || chunks.front().type != "IHDR" || chunks.front().data.size() != 13) damaged();
    const QByteArray ihdr = chunks.front().data;
    const quint32 cw = be32(ihdr, 0);
    const quint32 ch = be32(ihdr, 4);
    // Divided, not multiplied: two 32-bit sizes overflow a signed 64-bit product.
    if (cw == 0 || ch == 0 || max_pixels <= 0 || quint64(cw) > quint64(max_pixels) / ch) {
        throw ImageError(QStringLiteral("Изображение слишком велико или повреждено."));
    }

    QByteArray shared;  // PLTE, tRNS, colour chunks: needed by every frame
    std::vector<Frame> frames;
    quint32 declared = 0;
    bool seen_idat = false;
    bool pending = false;  // an fcTL waits for its data
    for (size_t k = 1; k < chunks.size(); ++k) {
        const Chunk& c = chunks[k];
        if (c.type == "acTL") {
            if (c.data.size() != 8) damaged();
            declared = be32(c.data, 0);
        } else if (c.type == "fcTL") {
            // Layout of the 26 bytes: sequence number at 0, width at 4, height at 8, offsets at 12
            // and 16, delay at 20 to 23, disposal at 24, blending at 25. Sequence number and delay
            // are not used.
            if (c.data.size() != 26) damaged();
            Frame f;
            f.w = be32(c.data, 4);
            f.h = be32(c.data, 8);
            f.x = be32(c.data, 12);
            f.y = be32(c.data, 16);
            f.dispose = quint8(c.data[24]);
            f.blend = quint8(c.data[25]);
            // Summed in 64 bits so that a huge offset cannot wrap round: x = 4294967295 with w = 2
            // would give 1 in 32 bits and pass.
            if (f.w == 0 || f.h == 0 || quint64(f.x) + f.w > cw || quint64(f.y) + f.h > ch) damaged();
            frames.push_back(f);
            pending = true;
        } else if (c.type == "IDAT") {
            // The default image is a frame only when an fcTL came before it.
            if (pending && !seen_idat) frames.back().image += c.data;
            else if (!frames.empty() && !seen_idat && !pending) frames.back().image += c.data;
            seen_idat = true;
        } else if (c.type == "fdAT") {
            if (c.data.size() < 4 || frames.empty()) damaged();
            // fdAT data starts with a 4-byte sequence number, which is not part of the zlib
            // stream.
            frames.back().image += c.data.mid(4);
            pending = false;
        } else if (c.type == "IEND") {
            break;
        } else if (!seen_idat && c.type != "IHDR") {
            // Rebuilt whole, with length and CRC, so that it can be copied unchanged into the PNG
            // of each frame.
            QByteArray one;
            put_chunk(one, c.type, c.data);
            shared += one;
        }
        if (c.type == "IDAT") pending = false;
    }
    // A frame header without data would give a PNG that cannot be decoded, so it is dropped before
    // composing.
    std::erase_if(frames, [](const Frame& f) { return f.image.isEmpty(); });
    if (frames.empty()) damaged();

    QImage canvas(int(cw), int(ch), QImage::Format_ARGB32_Premultiplied);
    if (canvas.isNull()) throw ImageError(QStringLiteral("Не хватает памяти для изображения."));
    canvas.fill(Qt::transparent);
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        QByteArray png = SIGNATURE;
        QByteArray head = ihdr;
        // Width and height are replaced; bit depth, colour type and interlacing stay, because the
        // frame's data is coded with them.
        qToBigEndian<quint32>(f.w, reinterpret_cast<uchar*>(head.data()));
        qToBigEndian<quint32>(f.h, reinterpret_cast<uchar*>(head.data()) + 4);
        put_chunk(png, "IHDR", head);
        png += shared;
        put_chunk(png, "IDAT", f.image);
        put_chunk(png, "IEND", {});
        const QImage part = QImage::fromData(png, "PNG");
        if (part.isNull()) damaged();

        const QRect rect(int(f.x), int(f.y), int(f.w), int(f.h));
        // Disposal 2 restores what was under the frame, so the area is copied before drawing.
        const QImage before = f.dispose == 2 ? canvas.copy(rect) : QImage();
        {
            QPainter p(&canvas);
            // Blend 1 lays the part over the canvas; otherwise Source replaces the area with its
            // alpha, so transparent pixels erase what was there.
            p.setCompositionMode(f.blend == 1 ? QPainter::CompositionMode_SourceOver : QPainter::CompositionMode_Source);
            p.drawImage(rect.topLeft(), part);
        }
        if (!frame(canvas.convertToFormat(QImage::Format_ARGB32))) break;
        QPainter p(&canvas);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        // Prepares the canvas for the next frame. With disposal 2 on the first frame there is
        // nothing earlier to restore, so the area is cleared.
        if (f.dispose == 1 || (f.dispose == 2 && i == 0)) p.fillRect(rect, Qt::transparent);
        else if (f.dispose == 2) p.drawImage(rect.topLeft(), before);
    }
    // The acTL count is returned even when the callback stopped early, which lets the caller tell
    // how many frames were left out. A zero or absent count falls back to the frames found.
    return int(declared > 0 ? declared : frames.size());
}

}  // namespace kalivra::files::detail
