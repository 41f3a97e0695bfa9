/*
 * Builds test documents and images in memory, largely byte by byte, so that tests get exact
 * structures, including multi-page, animated and damaged ones. The writers append to a QByteArray
 * through small byte-order helpers and take offsets from its current size, so the order of appends
 * is part of each format. For APNG, WebP and JPEG, encode() lets Qt compress a single image, and
 * the writer then wraps or extends that result. ZIP packages go through a temporary file, and two
 * helpers at the end find and run external programs.
 */
#include "files_fixtures.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <zip.h>
#include <zlib.h>

#include <random>
#include <stdexcept>

namespace kalivra::testing {

namespace {

QByteArray pdf_escape(const QString& s) {
    QByteArray out;
    // Brackets delimit a PDF string and the backslash escapes, so all three get a backslash:
    // "a(b)" becomes "a\(b\)". The text is converted to Latin-1, so it should stay within that
    // set.
    for (const char c : s.toLatin1()) {
        if (c == '(' || c == ')' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The low byte goes first: 0x1234 is written as 34 12. The wider little-endian helpers build on
// this one.
void le16(QByteArray& b, quint32 v) {
    b += char(v & 0xFF);
    b += char((v >> 8) & 0xFF);
}
void le24(QByteArray& b, quint32 v) {
    le16(b, v & 0xFFFF);
    b += char((v >> 16) & 0xFF);
}
void le32(QByteArray& b, quint32 v) {
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
}
void be32(QByteArray& b, quint32 v) {
    uchar x[4];
    qToBigEndian<quint32>(v, x);
    b.append(reinterpret_cast<const char*>(x), 4);
}

void png_chunk(QByteArray& png, const QByteArray& type, const QByteArray& data) {
    be32(png, quint32(data.size()));
    // The checksum covers the type and the data but not the length, so these two are joined first.
    const QByteArray body = type + data;
    png += body;
    be32(png, quint32(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()))));
}

struct PngChunks {
    QByteArray ihdr;
    QByteArray idat;
};

PngChunks png_chunks(const QByteArray& png) {
    PngChunks out;
    // Starts behind the 8-byte signature. Each chunk takes 12 bytes besides its data: length, type
    // and checksum.
    qsizetype at = 8;
    while (at + 12 <= png.size()) {
        const quint32 len = qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(png.constData()) + at);
        const QByteArray type = png.mid(at + 4, 4);
        const QByteArray data = png.mid(at + 8, len);
        if (type == "IHDR") out.ihdr = data;
        // An encoder may spread one compressed stream over several IDAT chunks, so their data is
        // joined.
        if (type == "IDAT") out.idat += data;
        at += 12 + len;
    }
    return out;
}

}  // namespace

QByteArray encode(const QImage& img, const char* format, int quality) {
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    QImageWriter w(&buf, format);
    // A negative quality leaves the writer's default in place.
    if (quality >= 0) w.setQuality(quality);
    if (!w.write(img)) throw std::runtime_error("cannot encode fixture image");
    return out;
}

QByteArray make_pdf(const QList<PdfPage>& pages) {
    QByteArray out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<qsizetype> offsets;
    const auto obj = [&](const QByteArray& body) {
        // The position is noted before the object is written, and the object's number is the count
        // so far. Objects must therefore be written in the order of their numbers.
        offsets.push_back(out.size());
        out += QByteArray::number(qsizetype(offsets.size())) + " 0 obj\n" + body + "\nendobj\n";
    };
    // Objects: 1 catalog, 2 pages, 3 font, then per page: page, content, image.
    QByteArray kids;
    // The page list is written before the pages, so their numbers are worked out ahead. A text
    // page, an image page and a third page get 4, 6 and 9; the step must match the one at the end
    // of the loop below.
    int next = 4;
    for (const PdfPage& p : pages) {
        kids += QByteArray::number(next) + " 0 R ";
        next += p.image.isNull() ? 2 : 3;
    }
    obj("<< /Type /Catalog /Pages 2 0 R >>");
    obj("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages.size()) + " >>");
    obj("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    int id = 4;
    for (const PdfPage& p : pages) {
        const bool img = !p.image.isNull();
        QByteArray content;
        if (img) {
            // An image fills a unit square, so the matrix stretches it to the full page, ignoring
            // its proportions. It is drawn first and the text lies over it.
            content += "q " + QByteArray::number(p.width) + " 0 0 " + QByteArray::number(p.height) +
                       " 0 0 cm /Im0 Do Q\n";
        }
        if (!p.lines.isEmpty()) {
            // Text starts 72 points from the left and the top: on a page 792 high the first
            // baseline is at 720, and T* moves down 14 for each line.
            content += "BT /F1 12 Tf 14 TL 72 " + QByteArray::number(p.height - 72) + " Td\n";
            for (const QString& line : p.lines) content += "(" + pdf_escape(line) + ") Tj T*\n";
            content += "ET\n";
        }
        QByteArray resources = "/Font << /F1 3 0 R >>";
        if (img) resources += " /XObject << /Im0 " + QByteArray::number(id + 2) + " 0 R >>";
        obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + QByteArray::number(p.width) + " " +
            QByteArray::number(p.height) + "] /Resources << " + resources + " >> /Contents " +
            QByteArray::number(id + 1) + " 0 R >>");
        obj("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "endstream");
        if (img) {
            const QImage rgb = p.image.convertToFormat(QImage::Format_RGB888);
            QByteArray raw;
            // QImage pads its rows to a multiple of four bytes, while PDF expects them packed, so
            // only width * 3 bytes of each row are taken.
            for (int y = 0; y < rgb.height(); ++y) {
                raw.append(reinterpret_cast<const char*>(rgb.constScanLine(y)), rgb.width() * 3);
            }
            const QByteArray z = qCompress(raw, 6).mid(4);  // a bare zlib stream
            obj("<< /Type /XObject /Subtype /Image /Width " + QByteArray::number(rgb.width()) + " /Height " +
                QByteArray::number(rgb.height()) +
                " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length " +
                QByteArray::number(z.size()) + " >>\nstream\n" + z + "\nendstream");
        }
        id += img ? 3 : 2;
    }
    const qsizetype xref = out.size();
    out += "xref\n0 " + QByteArray::number(qsizetype(offsets.size()) + 1) + "\n0000000000 65535 f \n";
    // Every entry must be exactly 20 bytes, hence the zero-padded offset and the space before the
    // line feed. The count and /Size include the free entry 0 written above.
    for (const qsizetype off : offsets) out += QByteArray::number(off).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(qsizetype(offsets.size()) + 1) +
           " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return out;
}

QByteArray make_text_pdf(int n, const QString& line) {
    QList<PdfPage> pages;
    for (int i = 0; i < n; ++i) {
        PdfPage p;
        p.lines = {QStringLiteral("Page %1").arg(i + 1), line};
        pages.append(p);
    }
    return make_pdf(pages);
}

QByteArray make_pdf_without_pages() {
    QByteArray pdf = make_text_pdf(2);
    // Object 9 does not exist; the length stays, so the cross-reference holds.
    pdf.replace("/Pages 2 0 R", "/Pages 9 0 R");
    return pdf;
}

QByteArray make_cut_pdf(qsizetype bytes) {
    QFile f(QStringLiteral(KALIVRA_TEST_DATA_DIR "/files/pdf/discharge-summary.pdf"));
    // A missing sample gives empty bytes instead of an error, and a limit beyond the file's size
    // gives the whole file.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.read(bytes);
}

QByteArray make_tiff(const QList<QImage>& pages) {
    QByteArray out = "II*";
    out += char(0);
    le32(out, 0);  // first IFD, patched below
    // Position of the link to the next directory, at first the one in the header. Each page fills
    // in the previous link and leaves a zero as its own, so the last zero ends the chain.
    qsizetype patch = 4;
    for (const QImage& page : pages) {
        const int w = page.width(), h = page.height();
        int photometric = 1, samples = 1, bits = 8;
        QByteArray strip;
        if (page.format() == QImage::Format_Mono || page.format() == QImage::Format_MonoLSB) {
            bits = 1;
            for (int y = 0; y < h; ++y) {
                // Rows are rounded up to whole bytes, with the leftmost pixel in the highest bit.
                // At width 10 a row has 2 bytes, and pixel 9 sets 0x40 in the second.
                QByteArray row((w + 7) / 8, 0);
                for (int x = 0; x < w; ++x) {
                    // Reading through pixel() makes the bit order and the colour table of the
                    // source irrelevant; light pixels become 1.
                    if (qGray(page.pixel(x, y)) >= 128) row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
                }
                strip += row;
            }
        } else if (page.format() == QImage::Format_Grayscale8) {
            for (int y = 0; y < h; ++y) strip.append(reinterpret_cast<const char*>(page.constScanLine(y)), w);
        } else {
            photometric = 2;
            samples = 3;
            const QImage rgb = page.convertToFormat(QImage::Format_RGB888);
            for (int y = 0; y < h; ++y) strip.append(reinterpret_cast<const char*>(rgb.constScanLine(y)), w * 3);
        }
        const quint32 strip_at = quint32(out.size());
        out += strip;
        // A directory must start at an even offset. The values written next take an even number of
        // bytes, so padding here is enough.
        if (out.size() % 2) out += char(0);
        const quint32 bps_at = quint32(out.size());
        for (int s = 0; s < samples; ++s) le16(out, quint32(bits));
        const quint32 ifd_at = quint32(out.size());
        // The pointer is fetched anew for every page, because appending may have moved the buffer.
        uchar* p = reinterpret_cast<uchar*>(out.data()) + patch;
        qToLittleEndian<quint32>(ifd_at, p);
        struct Tag {
            quint16 tag, type;
            quint32 count, value;
        };
        // Tags have to be in ascending order. Three sample depths do not fit the four-byte value
        // field, so colour pages store their offset there, while a single depth is stored
        // directly.
        const std::vector<Tag> tags = {
            {256, 4, 1, quint32(w)},
            {257, 4, 1, quint32(h)},
            {258, 3, quint32(samples), samples == 1 ? quint32(bits) : bps_at},
            {259, 3, 1, 1},
            {262, 3, 1, quint32(photometric)},
            {273, 4, 1, strip_at},
            {277, 3, 1, quint32(samples)},
            {278, 4, 1, quint32(h)},
            {279, 4, 1, quint32(strip.size())},
            {284, 3, 1, 1},
        };
        le16(out, quint32(tags.size()));
        for (const Tag& t : tags) {
            le16(out, t.tag);
            le16(out, t.type);
            le32(out, t.count);
            le32(out, t.value);  // SHORT values sit in the low half, little-endian
        }
        patch = out.size();
        le32(out, 0);
    }
    return out;
}

QByteArray make_gif(const QList<QImage>& frames) {
    // Needs at least one frame; the first one sets the canvas size.
    const int w = frames.front().width(), h = frames.front().height();
    QByteArray out = "GIF89a";
    le16(out, quint32(w));
    le16(out, quint32(h));
    out += char(0);  // no global colour table
    out += char(0);
    out += char(0);
    // The length is given because the literal contains zero bytes, which would otherwise end it
    // early.
    out += QByteArray("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (const QImage& f : frames) {
        const QImage ix = f.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
        out += QByteArray("\x21\xF9\x04\x04\x05\x00\x00\x00", 8);  // keep the frame, 50 ms
        out += char(0x2C);
        le16(out, 0);
        le16(out, 0);
        le16(out, quint32(ix.width()));
        le16(out, quint32(ix.height()));
        out += char(0x87);  // local colour table of 256 entries
        QList<QRgb> table = ix.colorTable();
        // The flag above promises 256 entries, so a shorter palette is filled up with zeros,
        // written as black.
        table.resize(256);
        for (const QRgb c : table) {
            out += char(qRed(c));
            out += char(qGreen(c));
            out += char(qBlue(c));
        }
        out += char(8);  // LZW minimum code size
        // Literal codes only, 9 bits wide, with a clear code before the
        // dictionary would widen them.
        QByteArray data;
        quint32 acc = 0;
        int nbits = 0;
        // Codes are packed from the lowest bit up. The first code, 256, gives the byte 0 and
        // leaves one set bit in acc, which the next code is placed above.
        const auto emit = [&](quint32 code) {
            acc |= code << nbits;
            nbits += 9;
            while (nbits >= 8) {
                data += char(acc & 0xFF);
                acc >>= 8;
                nbits -= 8;
            }
        };
        int run = 0;
        emit(256);
        for (int y = 0; y < ix.height(); ++y) {
            for (int x = 0; x < ix.width(); ++x) {
                // A decoder adds an entry for nearly every code, starting at 258, and widens its
                // codes near 512. After 250 codes it has reached about 506, so clearing here keeps
                // 9 bits valid.
                if (run == 250) {
                    emit(256);
                    run = 0;
                }
                emit(ix.pixelIndex(x, y));
                ++run;
            }
        }
        emit(257);
        // Writes the bits left over after the end code, padded with zeros.
        if (nbits > 0) data += char(acc & 0xFF);
        // The length of a block is a single byte, so 600 bytes go out as 255, 255 and 90; the zero
        // after the loop ends the list.
        for (qsizetype at = 0; at < data.size(); at += 255) {
            const QByteArray block = data.mid(at, 255);
            out += char(block.size());
            out += block;
        }
        out += char(0);
    }
    out += char(0x3B);
    return out;
}

QByteArray make_apng(int width, int height, const std::vector<ApngFrame>& frames) {
    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    // One header describes all frames, so each is converted to the same pixel format. It is
    // borrowed from the first encoded frame, and its size is then replaced by the canvas size.
    const PngChunks first = png_chunks(encode(frames.front().image.convertToFormat(QImage::Format_ARGB32), "png"));
    QByteArray ihdr = first.ihdr;
    qToBigEndian<quint32>(quint32(width), reinterpret_cast<uchar*>(ihdr.data()));
    qToBigEndian<quint32>(quint32(height), reinterpret_cast<uchar*>(ihdr.data()) + 4);
    png_chunk(out, "IHDR", ihdr);
    QByteArray actl;
    be32(actl, quint32(frames.size()));
    be32(actl, 0);
    png_chunk(out, "acTL", actl);
    // fcTL and fdAT share one sequence, and IDAT has no number: with two frames, the fcTL chunks
    // get 0 and 1 and the fdAT gets 2.
    quint32 seq = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const ApngFrame& f = frames[i];
        QByteArray fctl;
        be32(fctl, seq++);
        be32(fctl, quint32(f.image.width()));
        be32(fctl, quint32(f.image.height()));
        be32(fctl, quint32(f.x));
        be32(fctl, quint32(f.y));
        fctl += QByteArray("\x00\x01\x00\x0A", 4);  // 1/10 s
        fctl += char(f.dispose);
        fctl += char(f.blend);
        png_chunk(out, "fcTL", fctl);
        const PngChunks c = png_chunks(encode(f.image.convertToFormat(QImage::Format_ARGB32), "png"));
        // The first frame uses IDAT, which readers without animation support show too. Its image
        // should therefore match the canvas size in the header.
        if (i == 0) {
            png_chunk(out, "IDAT", c.idat);
        } else {
            QByteArray fdat;
            be32(fdat, seq++);
            png_chunk(out, "fdAT", fdat + c.idat);
        }
    }
    png_chunk(out, "IEND", {});
    return out;
}

QByteArray make_animated_webp(const QList<QImage>& frames) {
    const int w = frames.front().width(), h = frames.front().height();
    QByteArray body = "WEBP";
    const auto chunk = [](QByteArray& to, const QByteArray& type, const QByteArray& data) {
        to += type;
        le32(to, quint32(data.size()));
        to += data;
        // Chunks are padded to an even length, but the size field does not count the padding.
        if (data.size() % 2) to += char(0);
    };
    QByteArray vp8x;
    vp8x += char(0x02);  // animation
    vp8x += QByteArray(3, 0);
    // Sizes are stored less one, so a width of 100 is written as 99; the frames below follow the
    // same rule.
    le24(vp8x, quint32(w - 1));
    le24(vp8x, quint32(h - 1));
    chunk(body, "VP8X", vp8x);
    QByteArray anim;
    le32(anim, 0xFFFFFFFF);
    le16(anim, 0);
    chunk(body, "ANIM", anim);
    for (const QImage& f : frames) {
        const QByteArray single = encode(f.convertToFormat(QImage::Format_RGB32), "webp", 100);
        // RIFF, size, WEBP, then the one image chunk with its header.
        const QByteArray image_chunk = single.mid(12);
        QByteArray anmf;
        le24(anmf, 0);
        le24(anmf, 0);
        le24(anmf, quint32(f.width() - 1));
        le24(anmf, quint32(f.height() - 1));
        le24(anmf, 100);
        anmf += char(0x02);  // no blending
        anmf += image_chunk;
        chunk(body, "ANMF", anmf);
    }
    QByteArray out = "RIFF";
    // The size counts everything after this field, including the "WEBP" mark that body starts
    // with.
    le32(out, quint32(body.size()));
    return out + body;
}

QByteArray make_jpeg_with_orientation(const QImage& img, int orientation) {
    const QByteArray jpeg = encode(img.convertToFormat(QImage::Format_RGB32), "jpeg", 90);
    QByteArray tiff("MM\x00\x2A\x00\x00\x00\x08", 8);
    tiff += QByteArray("\x00\x01", 2);                     // one entry
    tiff += QByteArray("\x01\x12\x00\x03\x00\x00\x00\x01", 8);  // Orientation, SHORT, 1
    // The header chose big-endian order, so the two value bytes come first in their four-byte
    // field and the padding follows. The orientation must fit in one byte.
    tiff += char(0);
    tiff += char(orientation);
    tiff += QByteArray(2, 0);
    tiff += QByteArray(4, 0);  // no next IFD
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray app1("\xFF\xE1", 2);
    // The segment length includes its own two bytes: the payload is 32 bytes, so 34 is written.
    app1 += char(((payload.size() + 2) >> 8) & 0xFF);
    app1 += char((payload.size() + 2) & 0xFF);
    app1 += payload;
    // Inserted right after the two-byte start marker, ahead of the segments the encoder wrote.
    return jpeg.left(2) + app1 + jpeg.mid(2);
}

QImage make_noise(int width, int height, unsigned seed) {
    QImage img(width, height, QImage::Format_RGB888);
    // This generator's sequence is fixed by the C++ standard, so the same seed and size give the
    // same image.
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y) {
        uchar* row = img.scanLine(y);
        for (int x = 0; x < width * 3; x += 4) {
            const quint32 r = rng();
            // One number supplies four bytes. At width 5 a row has 15, so the fourth number gives
            // only three, and the bound keeps the padding untouched.
            for (int k = 0; k < 4 && x + k < width * 3; ++k) row[x + k] = uchar(r >> (8 * k));
        }
    }
    return img;
}

QByteArray make_zip(const std::vector<std::pair<QString, QByteArray>>& parts) {
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("package.zip")));
    int err = 0;
    zip_t* za = zip_open(path.constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("cannot create zip fixture");
    for (const auto& [name, data] : parts) {
        // The last argument 0 leaves the buffer with the caller. libzip reads it only in
        // zip_close(), so parts has to stay alive until then.
        zip_source_t* src = zip_source_buffer(za, data.constData(), zip_uint64_t(data.size()), 0);
        if (!src || zip_file_add(za, name.toUtf8().constData(), src, ZIP_FL_ENC_UTF_8) < 0) {
            // After a failed add the source still belongs to the caller and has to be freed here;
            // discarding then drops the archive without writing it.
            zip_source_free(src);
            zip_discard(za);
            throw std::runtime_error("cannot add zip fixture part");
        }
    }
    if (zip_close(za) != 0) throw std::runtime_error("cannot write zip fixture");
    QFile f(QString::fromLocal8Bit(path));
    f.open(QIODevice::ReadOnly);
    // Read in full before the temporary folder is removed on return.
    return f.readAll();
}

int run_tool(const QString& program, const QStringList& args) {
    QProcess p;
    // The tool's error output goes straight to that of the test run, so its messages show up
    // there.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    // A program that does not start and one that crashes both give -1; otherwise the result is its
    // own exit code.
    if (!p.waitForStarted(10000)) return -1;
    p.waitForFinished(120000);
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool have_tool(const QString& program) {
    return !QStandardPaths::findExecutable(program).isEmpty();
}

}  // namespace kalivra::testing
