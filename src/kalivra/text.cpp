/*
 * Trims, slices, splits, escapes and lowercases text by code point, although QString stores UTF-16
 * units. The slices go through a table of code point offsets, the strip functions share one
 * template that takes a character test, and the word splitter and digit test step by the width
 * that cp_at reports. A lone surrogate counts as one code point wherever code points are counted.
 * Lowercasing works on UTF-8 bytes first and falls back to Qt when that quick pass gives up. No
 * state is kept between calls.
 */
#include "kalivra/text.h"

#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <limits>
#include <vector>

namespace kalivra::text {
namespace {

// Offsets (in UTF-16 units) of every code point start, plus the end.
std::vector<qsizetype> cp_offsets(QStringView s) {
    // For "a😀b" this holds 0, 1, 3, 4: one entry more than there are code points, so the end of
    // the last one can be looked up like any other. Empty text gives the single entry 0.
    std::vector<qsizetype> out;
    out.reserve(static_cast<size_t>(s.size()) + 1);
    for (qsizetype i = 0; i < s.size(); ++i) {
        out.push_back(i);
        if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) ++i;
    }
    out.push_back(s.size());
    return out;
}

// Needs i < s.size(). The width is set on both paths, so a loop that adds it moves forward by 1 or
// 2 units and lands on the next code point.
char32_t cp_at(QStringView s, qsizetype i, qsizetype* width) {
    if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
        *width = 2;
        return QChar::surrogateToUcs4(s[i], s[i + 1]);
    }
    *width = 1;
    return s[i].unicode();
}

// Needs end >= 1; the mirror of cp_at for walking backwards.
char32_t cp_before(QStringView s, qsizetype end, qsizetype* width) {
    if (end >= 2 && s[end - 1].isLowSurrogate() && s[end - 2].isHighSurrogate()) {
        *width = 2;
        return QChar::surrogateToUcs4(s[end - 2], s[end - 1]);
    }
    *width = 1;
    return s[end - 1].unicode();
}

bool in_set(char32_t c, QStringView chars) {
    for (qsizetype i = 0; i < chars.size();) {
        qsizetype w;
        if (cp_at(chars, i, &w) == c) return true;
        i += w;
    }
    return false;
}

template <class Pred>
QString strip_by(QStringView s, bool left, bool right, Pred pred) {
    qsizetype b = 0, e = s.size();
    if (left) {
        while (b < e) {
            qsizetype w;
            if (!pred(cp_at(s, b, &w))) break;
            b += w;
        }
    }
    if (right) {
        // The left pass has already fixed b, and stopping there keeps text made up wholly of
        // matching characters from being trimmed past its start; the result is then empty.
        while (e > b) {
            qsizetype w;
            if (!pred(cp_before(s, e, &w))) break;
            e -= w;
        }
    }
    return s.mid(b, e - b).toString();
}

// These breaks all fit in one UTF-16 unit, which is why splitlines can test unit by unit without
// joining surrogate pairs.
bool is_line_break(char32_t c) {
    switch (c) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
        return true;
    default:
        return false;
    }
}

}  // namespace

qsizetype cp_len(QStringView s) {
    qsizetype n = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) ++i;
        ++n;
    }
    return n;
}

QString cp_slice(QStringView s, qsizetype start, qsizetype end) {
    const auto off = cp_offsets(s);
    const qsizetype n = static_cast<qsizetype>(off.size()) - 1;
    auto norm = [n](qsizetype i) {
        // With n = 5, -2 becomes 3, while -9 becomes -4 and is clamped to 0. A position past the
        // end becomes n, which still has an entry in the offset table.
        if (i < 0) i += n;
        return std::clamp<qsizetype>(i, 0, n);
    };
    start = norm(start);
    end = norm(end);
    if (end <= start) return {};
    return s.mid(off[start], off[end] - off[start]).toString();
}

QString cp_slice(QStringView s, qsizetype start) {
    // Any end beyond the length is clamped to it, so a huge number stands for "to the end".
    return cp_slice(s, start, std::numeric_limits<qsizetype>::max() / 2);
}

// The test for n <= 0 is needed because cp_slice would take a negative end as counted from the
// back.
QString cp_left(QStringView s, qsizetype n) { return n <= 0 ? QString() : cp_slice(s, 0, n); }

QString cp_right(QStringView s, qsizetype n) {
    if (n <= 0) return {};
    const qsizetype len = cp_len(s);
    // Without the max, asking for 5 of 3 code points would give start -2, which cp_slice would
    // read as position 1 and so lose the first character.
    return cp_slice(s, std::max<qsizetype>(0, len - n), len);
}

bool is_space(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return true;
    switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
        return true;
    default:
        // The run of typographic spaces stops at U+200A, so the zero-width space U+200B is not
        // white space here.
        return c >= 0x2000 && c <= 0x200A;
    }
}

QString strip(QStringView s) { return strip_by(s, true, true, is_space); }
QString lstrip(QStringView s) { return strip_by(s, true, false, is_space); }
QString rstrip(QStringView s) { return strip_by(s, false, true, is_space); }

QString strip_chars(QStringView s, QStringView chars) {
    return strip_by(s, true, true, [chars](char32_t c) { return in_set(c, chars); });
}
QString lstrip_chars(QStringView s, QStringView chars) {
    return strip_by(s, true, false, [chars](char32_t c) { return in_set(c, chars); });
}
QString rstrip_chars(QStringView s, QStringView chars) {
    return strip_by(s, false, true, [chars](char32_t c) { return in_set(c, chars); });
}

QStringList split_ws(QStringView s) {
    QStringList out;
    qsizetype i = 0;
    while (i < s.size()) {
        qsizetype w;
        while (i < s.size() && is_space(cp_at(s, i, &w))) i += w;
        // Trailing white space ends here, before an empty item could be added.
        if (i >= s.size()) break;
        const qsizetype b = i;
        while (i < s.size() && !is_space(cp_at(s, i, &w))) i += w;
        out.push_back(s.mid(b, i - b).toString());
    }
    return out;
}

QStringList splitlines(QStringView s, bool keepends) {
    QStringList out;
    qsizetype b = 0, i = 0;
    while (i < s.size()) {
        const char16_t c = s[i].unicode();
        if (!is_line_break(c)) {
            ++i;
            continue;
        }
        qsizetype eol = i + 1;
        // CR followed by LF is one break, so "a\r\nb" gives two lines and not an empty one between
        // them.
        if (c == u'\r' && eol < s.size() && s[eol] == u'\n') ++eol;
        out.push_back(s.mid(b, (keepends ? eol : i) - b).toString());
        b = i = eol;
    }
    // Only text after the last break is added: "a\n" gives one line, and empty text gives none.
    if (b < s.size()) out.push_back(s.mid(b).toString());
    return out;
}

QString html_escape(QStringView s, bool quote) {
    QString out;
    out.reserve(s.size());
    // One pass over the source means that the ampersands of inserted entities are not escaped
    // again.
    for (QChar ch : s) {
        switch (ch.unicode()) {
        case u'&': out += QStringLiteral("&amp;"); break;
        case u'<': out += QStringLiteral("&lt;"); break;
        case u'>': out += QStringLiteral("&gt;"); break;
        case u'"':
            if (quote) out += QStringLiteral("&quot;"); else out += ch;
            break;
        case u'\'':
            if (quote) out += QStringLiteral("&#x27;"); else out += ch;
            break;
        default: out += ch;
        }
    }
    return out;
}

bool is_decimal(QStringView s) {
    if (s.isEmpty()) return false;
    for (qsizetype i = 0; i < s.size();) {
        qsizetype w;
        const char32_t c = cp_at(s, i, &w);
        if (QChar::category(c) != QChar::Number_DecimalDigit) return false;
        i += w;
    }
    return true;
}

// Both letters of a case pair take two bytes here, so the length stays the same and `out` needs
// room for exactly utf8.size() bytes. On false it may be partly written and must be discarded.
bool lower_utf8_simple(QByteArrayView utf8, char* out) {
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const qsizetype n = utf8.size();
    for (qsizetype i = 0; i < n; ++i) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            out[i] = char(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
            continue;
        }
        if (i + 1 == n || (c != 0xD0 && c != 0xD1)) return false;
        const unsigned char d = s[i + 1];
        // The second byte must be a continuation byte, and after D1 anything above 9F lies past
        // U+045F, which this table-free mapping does not cover.
        if (d < 0x80 || d > 0xBF || (c == 0xD1 && d > 0x9F)) return false;
        unsigned char lead = c, trail = d;
        // Lead D0 with a trail of B0 or more, and lead D1, already hold lower case and are copied
        // as they are.
        if (c == 0xD0) {
            if (d <= 0x8F) {  // U+0400..U+040F to U+0450..U+045F
                lead = 0xD1;
                // Ё, D0 81, becomes D1 91.
                trail = d + 0x10;
            } else if (d <= 0x9F) {  // U+0410..U+041F to U+0430..U+043F
                // А, D0 90, becomes D0 B0; the lead byte stays.
                trail = d + 0x20;
            } else if (d <= 0xAF) {  // U+0420..U+042F to U+0440..U+044F
                lead = 0xD1;
                // Р, D0 A0, becomes D1 80: the lower-case half crosses into the next lead byte.
                trail = d - 0x20;
            }
        }
        out[i] = char(lead);
        out[i + 1] = char(trail);
        ++i;
    }
    return true;
}

QByteArray lower_utf8(QByteArrayView utf8) {
    QByteArray out(utf8.size(), Qt::Uninitialized);
    if (lower_utf8_simple(utf8, out.data())) return out;
    // The partly filled buffer is dropped and the text is done again from the source, since full
    // lowercasing may change the byte count.
    return QString::fromUtf8(utf8).toLower().toUtf8();
}

}  // namespace kalivra::text

namespace kalivra {

bool truthy(const QVariant& v) {
    // Catches a null value of a known type too, before its type is looked at.
    if (!v.isValid() || v.isNull()) return false;
    switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::Int: case QMetaType::LongLong: case QMetaType::UInt:
    case QMetaType::ULongLong: case QMetaType::Long: case QMetaType::Short:
        return v.toLongLong() != 0;
    // NaN differs from zero and so counts as true, as in Python.
    case QMetaType::Double: case QMetaType::Float: return v.toDouble() != 0.0;
    case QMetaType::QString: return !v.toString().isEmpty();
    case QMetaType::QByteArray: return !v.toByteArray().isEmpty();
    case QMetaType::QVariantList: case QMetaType::QStringList: return !v.toList().isEmpty();
    case QMetaType::QVariantMap: return !v.toMap().isEmpty();
    // Types not listed, such as dates, are true once they are valid and not null.
    default: return true;
    }
}

}  // namespace kalivra
