/*
 * Converts between JSON text, nlohmann values and Qt variants. Writing walks the tree recursively
 * in put_value, which sends strings and keys through put_string and finite doubles through
 * float_repr; separators, escapes and numbers come out as in Python's json.dumps. Bad text makes
 * parse() throw ValueError, while try_parse() returns no value. to_variant and from_variant
 * recurse through lists and maps in the same way.
 */
#include "kalivra/json.h"

#include "kalivra/errors.h"

#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <charconv>
#include <cmath>

namespace kalivra::json {
namespace {

// Writes only the low 16 bits of v, so larger code points must be split into surrogates by the
// caller.
void put_hex4(std::string& out, unsigned v) {
    static const char* hex = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
}

// Decodes one UTF-8 sequence; nlohmann has already validated the text.
char32_t next_cp(const std::string& s, size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length, and the mask below strips them. For D0 96 the
    // length is 2, and 0x10 shifted left by 6 plus 0x16 gives U+0416.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    // After a cut-off sequence i can lie past the end; the loop in put_string then stops, and
    // append() clamps the length it copies.
    i += len;
    return cp;
}

void put_string(std::string& out, const std::string& s, bool ensure_ascii) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                // JSON forbids raw control characters below 0x20 in strings. DEL is allowed, so it
                // is escaped only for ASCII output.
                if (c < 0x20 || (ensure_ascii && c == 0x7F)) put_hex4(out, c);
                else out += static_cast<char>(c);
            }
            continue;
        }
        const size_t start = i;
        const char32_t cp = next_cp(s, i);
        if (!ensure_ascii) {
            // Copies the original bytes, since the decoded value is needed only for escapes.
            out.append(s, start, i - start);
        } else if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            put_hex4(out, 0xD800 + (v >> 10));
            put_hex4(out, 0xDC00 + (v & 0x3FF));
        } else {
            put_hex4(out, cp);
        }
    }
    out += '"';
}

// level is the depth of v itself: items are indented one level deeper and the closing bracket
// returns to level. The recursion goes as deep as the value is nested.
void put_value(std::string& out, const Json& v, const DumpOptions& o, int level) {
    // An indent of 0 still breaks lines, only without leading spaces; a negative one puts
    // everything on a single line.
    const bool pretty = o.indent >= 0;
    auto newline = [&](int lvl) {
        out += '\n';
        // Called only when pretty holds, so the product is not negative: indent 2 at level 3 gives
        // six spaces.
        out.append(static_cast<size_t>(o.indent * lvl), ' ');
    };
    switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: {
        const double d = v.get<double>();
        // JSON has no notation for these values. The words written here are refused by strict
        // parsers, including parse() below.
        if (std::isnan(d)) out += "NaN";
        else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
        else out += float_repr(d).toStdString();
        break;
    }
    case Json::value_t::string: put_string(out, v.get_ref<const std::string&>(), o.ensure_ascii); break;
    case Json::value_t::array: {
        if (v.empty()) { out += "[]"; break; }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            // In pretty output a line break follows the comma, so a space there would be left
            // trailing.
            if (!first) out += pretty ? "," : ", ";
            first = false;
            if (pretty) newline(level + 1);
            put_value(out, item, o, level + 1);
        }
        if (pretty) newline(level);
        out += ']';
        break;
    }
    case Json::value_t::object: {
        if (v.empty()) { out += "{}"; break; }
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += pretty ? "," : ", ";
            first = false;
            if (pretty) newline(level + 1);
            put_string(out, it.key(), o.ensure_ascii);
            out += ": ";
            put_value(out, it.value(), o, level + 1);
        }
        if (pretty) newline(level);
        out += '}';
        break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
        // Binary values have no JSON text form, and a discarded value is what a failed parse
        // without exceptions leaves behind.
        throw ValueError(QStringLiteral("значение нельзя записать в JSON"));
    }
}

}  // namespace

Json parse(const QByteArray& utf8) {
    try {
        return Json::parse(utf8.constBegin(), utf8.constEnd());
    } catch (const Json::exception& e) {
        // Translates the library's exception, so that callers have only ValueError to handle.
        throw ValueError(QStringLiteral("некорректный JSON: ") + QString::fromUtf8(e.what()));
    }
}

Json parse(const QString& text) { return parse(text.toUtf8()); }

std::optional<Json> try_parse(const QByteArray& utf8) {
    // The null pointer means no parser callback, and false turns exceptions off: bad text then
    // yields a discarded value, which must be tested before use.
    Json out = Json::parse(utf8.constBegin(), utf8.constEnd(), nullptr, false);
    if (out.is_discarded()) return std::nullopt;
    return out;
}

std::optional<Json> try_parse(const QString& text) { return try_parse(text.toUtf8()); }

QByteArray dumps_utf8(const Json& value, const DumpOptions& options) {
    std::string out;
    put_value(out, value, options, 0);
    return QByteArray::fromStdString(out);
}

QString dumps(const Json& value, const DumpOptions& options) {
    return QString::fromUtf8(dumps_utf8(value, options));
}

// Lays out the shortest digits that read back as the same double, in the manner of Python's repr:
// plain notation from 0.0001 up to but not including 1e16, an exponent outside that range.
QString float_repr(double v) {
    // These lower-case spellings are for direct callers; put_value deals with such values before
    // it gets here.
    if (std::isnan(v)) return QStringLiteral("nan");
    if (std::isinf(v)) return v > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    char buf[64];
    // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // The sign is set aside so that the steps below see digits only. It is read from the text, so
    // negative zero keeps it and gives -0.0.
    const bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    const auto epos = sci.find('e');
    std::string digits = sci.substr(0, epos);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exp10 = std::stoi(sci.substr(epos + 1));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // Place of the decimal point counted from the start of the digits: 1234.5 is 1.2345e+03, so
    // the digits are 12345, decpt is 4 and the last branch writes 1234.5.
    const int decpt = exp10 + 1;  // value = 0.DIGITS * 10^decpt
    std::string out = neg ? "-" : "";
    if (v == 0.0) {
        out += "0.0";
    } else if (decpt <= -4 || decpt > 16) {
        // Exponent form with at least two exponent digits: for 0.00001 decpt is -4, which gives
        // 1e-05.
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        const int e = decpt - 1;
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", e < 0 ? '-' : '+', std::abs(e));
        out += ebuf;
    } else if (decpt <= 0) {
        // For 0.0001 decpt is -3, so three zeros go between the point and the digit 1.
        out += "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
        // Whole numbers are padded with zeros: 1500 has the digits 15 and decpt 4, giving 1500.0.
        // The ending .0 lets a reader still see a floating-point number.
        out += digits + std::string(static_cast<size_t>(decpt) - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<size_t>(decpt)) + "." + digits.substr(static_cast<size_t>(decpt));
    }
    return QString::fromStdString(out);
}

QVariant to_variant(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return {};
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return QVariant::fromValue<qint64>(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
        // The parser stores non-negative integers as unsigned. Those that fit become qint64, so
        // ordinary numbers have one type whatever their sign; quint64 is left for values above
        // 9223372036854775807.
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return QVariant::fromValue<qint64>(static_cast<qint64>(u));
        return QVariant::fromValue<quint64>(u);
    }
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: return str(v);
    case Json::value_t::array: {
        QVariantList out;
        for (const auto& item : v) out.push_back(to_variant(item));
        return out;
    }
    case Json::value_t::object: {
        QVariantMap out;
        // QVariantMap sorts by key, so the result does not follow any other order the object had.
        for (auto it = v.begin(); it != v.end(); ++it) out.insert(QString::fromStdString(it.key()), to_variant(it.value()));
        return out;
    }
    // Binary and discarded values become an invalid QVariant here, whereas put_value throws on
    // them.
    default: return {};
    }
}

// An invalid or null variant becomes JSON null. Integers are widened to 64 bits with their
// signedness kept.
Json from_variant(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return nullptr;
    switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::Int: case QMetaType::LongLong: case QMetaType::Long: case QMetaType::Short:
        return static_cast<std::int64_t>(v.toLongLong());
    case QMetaType::UInt: case QMetaType::ULongLong:
        return static_cast<std::uint64_t>(v.toULongLong());
    case QMetaType::Double: case QMetaType::Float: return v.toDouble();
    case QMetaType::QString: return from(v.toString());
    case QMetaType::QStringList: {
        Json out = Json::array();
        for (const QString& s : v.toStringList()) out.push_back(from(s));
        return out;
    }
    case QMetaType::QVariantList: {
        Json out = Json::array();
        for (const QVariant& item : v.toList()) out.push_back(from_variant(item));
        return out;
    }
    case QMetaType::QVariantMap: {
        Json out = Json::object();
        const QVariantMap m = v.toMap();
        for (auto it = m.cbegin(); it != m.cend(); ++it) out[it.key().toStdString()] = from_variant(it.value());
        return out;
    }
    default:
        // Since containers convert by recursion, one unsupported value at any depth aborts the
        // whole conversion.
        throw ValueError(QStringLiteral("значение типа %1 нельзя записать в JSON")
                             .arg(QString::fromLatin1(v.typeName())));
    }
}

}  // namespace kalivra::json
