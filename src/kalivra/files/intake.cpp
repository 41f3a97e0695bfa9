/*
 * Turns one document into an Extracted record: extract checks the suffix, obtains the bytes,
 * bounds their size, hashes them and hands them to the one reader its suffix selects. Text, DOCX,
 * RTF and ODT become a single page numbered 1, while PDF and image readers supply their own page
 * lists. Plain text and RTF pass through _decode, which tries strict decoders first and keeps a
 * lossy one for last. Refusals and read failures leave as exceptions, so a caller never receives a
 * half-filled record.
 */
#include "kalivra/files/intake.h"

#include "kalivra/files/codepages.h"
#include "kalivra/files/docx_text.h"
#include "kalivra/files/images.h"
#include "kalivra/files/odt_text.h"
#include "kalivra/files/pdf.h"
#include "kalivra/files/rtf_text.h"
#include "kalivra/text.h"

#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalivra::files {

namespace {

const QString TOO_LARGE = QStringLiteral("Файл больше 60 МБ.");


// Length of the valid UTF-8 sequence at p (0 when invalid) and, when invalid,
// in `bad` the length of its longest valid start (at least 1): that many bytes
// make one U+FFFD, as Python's decoder does.
int utf8_seq(const unsigned char* p, qsizetype left, char32_t& cp, int& bad) {
    const unsigned char b = p[0];
    bad = 1;
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    int need;
    // These bounds apply to the second byte only. The narrowed ranges below reject overlong forms,
    // surrogates and values above U+10FFFF: E0 80 fails because 80 is below A0, and bad stays 1.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (int k = 1; k <= need; ++k) {
        // Input that ends inside a sequence is invalid, and bad already covers the accepted bytes:
        // a final E2 82 gives bad = 2, hence a single U+FFFD.
        if (k >= left) return 0;
        const unsigned char c = p[k];
        if (c < lo || c > hi) return 0;
        lo = 0x80;
        hi = 0xBF;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
        bad = k + 1;
    }
    return need + 1;
}

// UTF-8 of `data` from `start`: strict returns no value on the first fault.
std::optional<QString> decode_utf8(const QByteArray& data, qsizetype start, bool strict) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData());
    const qsizetype n = data.size();
    QString out;
    // Bytes are an upper bound for UTF-16 units: a four-byte sequence yields two units, and a
    // shorter one or a fault yields one.
    out.reserve(n - start);
    for (qsizetype i = start; i < n;) {
        char32_t cp = 0;
        int bad = 1;
        const int len = utf8_seq(p + i, n - i, cp, bad);
        if (len == 0) {
            if (strict) return std::nullopt;
            out.append(QChar(0xFFFD));
            // bad is at least 1, so the loop advances even on garbage.
            i += bad;
            continue;
        }
        if (cp < 0x10000) {
            out.append(QChar(char16_t(cp)));
        } else {
            out.append(QChar::highSurrogate(cp));
            out.append(QChar::lowSurrogate(cp));
        }
        i += len;
    }
    return out;
}

// The caller must have matched a two-byte mark first, or the length below would be wrong. An odd
// byte count or an unpaired surrogate gives no value; a mark alone gives an empty string, which
// counts as success.
std::optional<QString> decode_utf16(const QByteArray& data, bool little) {
    const qsizetype n = data.size() - 2;
    if (n % 2 != 0) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData()) + 2;
    QString out(n / 2, Qt::Uninitialized);
    char16_t* o = reinterpret_cast<char16_t*>(out.data());
    for (qsizetype i = 0; i < n / 2; ++i) {
        // Units are built from bytes by hand, so the host's byte order does not matter:
        // little-endian 41 04 becomes 0x0441.
        o[i] = little ? char16_t(p[2 * i] | (p[2 * i + 1] << 8)) : char16_t((p[2 * i] << 8) | p[2 * i + 1]);
    }
    for (qsizetype i = 0; i < out.size(); ++i) {
        const char16_t c = o[i];
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= out.size() || !QChar::isLowSurrogate(o[i + 1])) return std::nullopt;
            // Steps over the low half just verified, which would otherwise be taken for a stray
            // one.
            ++i;
        } else if (QChar::isLowSurrogate(c)) {
            return std::nullopt;
        }
    }
    return out;
}


// Reads a whole file, refusing it by its size before reading anything.
QByteArray read_file(const QString& path) {
    const QByteArray local = QFile::encodeName(path);
    const int fd = ::open(local.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OSError::from_errno(errno, path);
    // Closes the descriptor on every way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) throw OSError::from_errno(errno, path);
    // Opening a directory read-only succeeds, so it has to be turned away here.
    if (S_ISDIR(st.st_mode)) throw OSError::from_errno(EISDIR, path);
    // st_size tells the length of regular files only; for a pipe or device the read loop is the
    // sole bound.
    if (S_ISREG(st.st_mode) && st.st_size > MAX_FILE_BYTES) throw UnsupportedFile(TOO_LARGE);
    // The file may grow while it is read: never take more than the limit + 1.
    QByteArray out;
    out.reserve(S_ISREG(st.st_mode) ? qsizetype(st.st_size) : 0);
    char buf[65536];
    // The loop ends once the size passes the limit, so the result can exceed it by up to one
    // buffer. extract checks the size again and refuses such a result.
    while (out.size() <= MAX_FILE_BYTES) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            // A signal arrived before any byte was read; nothing is lost by trying again.
            if (errno == EINTR) continue;
            throw OSError::from_errno(errno, path);
        }
        if (got == 0) break;
        out.append(buf, got);
    }
    return out;
}

// A path ending in a slash gives an empty name, which extract then refuses for having no suffix.
QString file_name_of(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

}  // namespace

// Pages without text are skipped so that they leave no extra blank lines between their neighbours.
QString Extracted::text() const {
    QStringList parts;
    for (const Page& p : pages) {
        if (!p.text.isEmpty()) parts.append(p.text);
    }
    return text::strip(parts.join(QStringLiteral("\n\n")));
}

// Copies keep their page number n, so a recognised text can be matched to its place in the
// document.
QList<Page> Extracted::ocr_pages() const {
    QList<Page> out;
    for (const Page& p : pages) {
        if (p.needs_ocr()) out.append(p);
    }
    return out;
}

QString sha256_of(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// The order matters: a single-byte code page accepts almost any bytes, so trying cp1251 before
// UTF-8 would turn valid UTF-8 Cyrillic into wrong letters.
QString _decode(const QByteArray& data) {
    const auto starts = [&](const char* mark, int len) { return data.size() >= len && data.startsWith(QByteArray(mark, len)); };
    if (starts("\xFF\xFE", 2) || starts("\xFE\xFF", 2)) {
        const bool little = static_cast<unsigned char>(data[0]) == 0xFF;
        if (auto s = decode_utf16(data, little)) return *s;
        // A mark declares the encoding, so damaged content is reported instead of being tried in
        // another one.
        throw UnicodeDecodeError(QStringLiteral("Текст с меткой UTF-16 повреждён: его нельзя прочитать."));
    }
    if (starts("\xEF\xBB\xBF", 3)) {
        if (auto s = decode_utf8(data, 3, true)) return *s;
        throw UnicodeDecodeError(QStringLiteral("Текст с меткой UTF-8 повреждён: его нельзя прочитать."));
    }
    if (auto s = decode_utf8(data, 0, true)) return *s;
    if (auto s = detail::decode_cp1251(data)) return *s;
    // The non-strict mode replaces faults and always returns a value, so the dereference holds.
    return *decode_utf8(data, 0, false);
}

// "Scan.v2.PDF" gives ".pdf", while ".txt" and "name." give an empty string.
QString _suffix_of(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0 || dot == name.size() - 1) return {};
    return name.mid(dot).toLower();
}

Extracted extract(const QString& path, const std::optional<QByteArray>& data) {
    const QString name = file_name_of(path);
    const QString suffix = _suffix_of(name);
    // Checked before any reading, so an unsupported name costs no file access.
    if (suffix.isEmpty() || !SUPPORTED_EXT.contains(suffix)) {
        const QString shown = suffix.isEmpty() ? QStringLiteral("без расширения") : suffix;
        throw UnsupportedFile(QStringLiteral("Формат ") + shown + QStringLiteral(" не поддерживается."));
    }
    const QByteArray bytes = data ? *data : read_file(path);
    // Covers bytes passed in by the caller, which skip read_file, and a file that grew while being
    // read.
    if (bytes.size() > MAX_FILE_BYTES) throw UnsupportedFile(TOO_LARGE);

    Extracted out;
    out.size = bytes.size();
    out.sha256 = sha256_of(bytes);
    out.title = text::cp_left(QStringView(name).left(name.size() - suffix.size()), 120);
    if (out.title.isEmpty()) out.title = QStringLiteral("Документ");

    const auto one_page = [&](QString text) { out.pages.append(Page{1, std::move(text), std::nullopt}); };
    if (TEXT_EXT.contains(suffix)) {
        out.mime = QStringLiteral("text/plain");
        one_page(_decode(bytes));
    } else if (DOCX_EXT.contains(suffix)) {
        out.mime = QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document");
        one_page(_docx_text(bytes));
    } else if (RTF_EXT.contains(suffix)) {
        out.mime = QStringLiteral("application/rtf");
        one_page(rtf_to_text(_decode(bytes)));
    } else if (ODT_EXT.contains(suffix)) {
        out.mime = QStringLiteral("application/vnd.oasis.opendocument.text");
        one_page(_odt_text(bytes));
    } else if (PDF_EXT.contains(suffix)) {
        out.mime = QStringLiteral("application/pdf");
        out.pages = _pdf_pages(bytes);
    } else {
        // Only image suffixes get here, because SUPPORTED_EXT is the union of the sets tested
        // above plus IMAGE_EXT. Both JPEG spellings share one type; the others drop the dot, as in
        // ".png" to "image/png".
        out.mime = (suffix == QLatin1String(".jpg") || suffix == QLatin1String(".jpeg"))
                       ? QStringLiteral("image/jpeg")
                       : QStringLiteral("image/") + suffix.mid(1);
        out.pages = _image_pages(bytes);
    }
    return out;
}

}  // namespace kalivra::files
