#pragma once
// Text helpers that count code points and follow Python's white-space rules.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QVariant>

namespace kalivra::text {

// Number of code points (a surrogate pair counts once).
qsizetype cp_len(QStringView s);
// Python slice s[start:end] over code points; negative indices count from the end.
QString cp_slice(QStringView s, qsizetype start, qsizetype end);
QString cp_slice(QStringView s, qsizetype start);
// First / last n code points; never splits a surrogate pair.
QString cp_left(QStringView s, qsizetype n);
QString cp_right(QStringView s, qsizetype n);

// The code point starting at s[i] / ending just before s[i] (a surrogate pair
// counts once; a lone surrogate is itself).
// Inline: the de-identification passes call these for every character.
inline char32_t cp_at(QStringView s, qsizetype i) {
    if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate())
        return QChar::surrogateToUcs4(s[i], s[i + 1]);
    return s[i].unicode();
}
inline char32_t cp_before(QStringView s, qsizetype i) {
    if (i >= 2 && s[i - 1].isLowSurrogate() && s[i - 2].isHighSurrogate())
        return QChar::surrogateToUcs4(s[i - 2], s[i - 1]);
    return s[i - 1].unicode();
}
// A decimal digit of any script (what \d matches).
inline bool is_digit_cp(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    if (c < 0x660) return false;  // the first decimal digits after ASCII are Arabic-Indic
    return QChar::category(c) == QChar::Number_DecimalDigit;
}

// Python str.isspace() for one code point.
bool is_space(char32_t c);
QString strip(QStringView s);
QString lstrip(QStringView s);
QString rstrip(QStringView s);
// Python str.strip(chars): removes any of `chars` at both ends.
QString strip_chars(QStringView s, QStringView chars);
QString rstrip_chars(QStringView s, QStringView chars);
QString lstrip_chars(QStringView s, QStringView chars);
// Python str.split() without arguments: runs of white space, no empty items.
QStringList split_ws(QStringView s);
// Python str.splitlines(keepends).
QStringList splitlines(QStringView s, bool keepends = false);
// Python html.escape(s, quote).
QString html_escape(QStringView s, bool quote = true);
// Python str.isdigit() for decimal digits of any script, at least one character.
bool is_decimal(QStringView s);

// Full Unicode lower case of UTF-8 text: QString::fromUtf8(utf8).toLower()
// in UTF-8. ASCII and the Russian letters are lowered byte by byte.
QByteArray lower_utf8(QByteArrayView utf8);
// That byte-by-byte step alone: writes utf8.size() bytes to `out` and returns
// true when the text holds only ASCII and U+0400..U+045F, otherwise false.
bool lower_utf8_simple(QByteArrayView utf8, char* out);

}  // namespace kalivra::text

namespace kalivra {

// Python truth of a value: no value, false, zero, empty text/list/map are false.
bool truthy(const QVariant& v);

}  // namespace kalivra
