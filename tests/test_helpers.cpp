// Text, regex and JSON helpers: the Python behaviour every module relies on.
#include "kalivra/errors.h"
#include "kalivra/json.h"
#include "kalivra/rx.h"
#include "kalivra/text.h"

#include <gtest/gtest.h>

#include <QVariantList>

using namespace kalivra;
namespace J = kalivra::json;

TEST(Text, CodePointsNeverSplitSurrogatePairs) {
    const QString s = QStringLiteral("a😀б😀");
    // An emoji takes two UTF-16 units, so the string has 6 units but 4 code points, and the
    // helpers below count code points.
    EXPECT_EQ(s.size(), 6);
    EXPECT_EQ(text::cp_len(s), 4);
    EXPECT_EQ(text::cp_left(s, 2), QStringLiteral("a😀"));
    EXPECT_EQ(text::cp_right(s, 1), QStringLiteral("😀"));
    // Negative positions count from the end: -1 stands for 3 here, so code points 1 and 2 come
    // back. An end before the start gives an empty string.
    EXPECT_EQ(text::cp_slice(s, 1, -1), QStringLiteral("😀б"));
    EXPECT_EQ(text::cp_slice(s, -2), QStringLiteral("б😀"));
    EXPECT_EQ(text::cp_slice(s, 3, 1), QString());
}

TEST(Text, PythonWhiteSpace) {
    // NBSP, ideographic space and \x1c count as space in Python; zero-width space does not.
    EXPECT_EQ(text::strip(QStringLiteral("\u00a0\u3000 x y\x1c\t")), QStringLiteral("x y"));
    EXPECT_EQ(text::strip(QStringLiteral("\u200bx")), QStringLiteral("\u200bx"));
    EXPECT_EQ(text::split_ws(QStringLiteral("  a\u2003b\n\nc ")), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(text::splitlines(QStringLiteral("a\r\nb\rc\n\nd\u2028e")),
              (QStringList{"a", "b", "c", "", "d", "e"}));
    EXPECT_EQ(text::splitlines(QStringLiteral("a\r\nb\n"), true), (QStringList{"a\r\n", "b\n"}));
    EXPECT_EQ(text::splitlines(QString()), QStringList());
    EXPECT_EQ(text::rstrip_chars(QStringLiteral("https://x//"), u"/"), QStringLiteral("https://x"));
}

TEST(Text, HtmlEscapeAndTruthy) {
    EXPECT_EQ(text::html_escape(QStringLiteral("<a href=\"x\">'&'</a>")),
              QStringLiteral("&lt;a href=&quot;x&quot;&gt;&#x27;&amp;&#x27;&lt;/a&gt;"));
    EXPECT_FALSE(truthy(QVariant()));
    EXPECT_FALSE(truthy(QVariant(QString())));
    EXPECT_FALSE(truthy(0));
    EXPECT_FALSE(truthy(QVariantList{}));
    // As in Python, a string is true when it is not empty; QVariant::toBool would call "0" false.
    EXPECT_TRUE(truthy(QStringLiteral("0")));
    EXPECT_TRUE(truthy(-1));
}

// The fast lowering gives what the full Unicode lowering gives, for every
// code point alone and inside other text, and for broken UTF-8.
TEST(Text, LowerUtf8IsQStringLowerForEveryCodePoint) {
    auto plain = [](const QByteArray& s) { return QString::fromUtf8(s).toLower().toUtf8(); };
    int simple = 0;
    // Every letter with a lower case lies below U+20000; beyond it a sample.
    for (char32_t c = 0; c <= 0x10FFFF; c += c < 0x20000 ? 1 : 97) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const QByteArray one = QStringView(QChar::fromUcs4(c)).toUtf8();
        // Simple characters stand on both sides of the one under test, so a switch between the two
        // kinds within one string is covered too.
        const QByteArray inside = "Ab " + one + "\xD0\x96z";
        ASSERT_EQ(text::lower_utf8(one), plain(one)) << unsigned(c);
        ASSERT_EQ(text::lower_utf8(inside), plain(inside)) << unsigned(c);
        // The buffer is just as long as the input, so the byte path may write no more bytes than
        // it reads.
        QByteArray out(one.size(), '\0');
        simple += text::lower_utf8_simple(one, out.data()) ? 1 : 0;
    }
    EXPECT_EQ(simple, 128 + 0x60);  // ASCII and U+0400..U+045F take the byte path
    // Cut and stray bytes, overlong forms and an encoded surrogate must come out exactly as
    // QString decodes them. D1 A0 is valid: it is U+0460, the first letter past the byte path.
    for (const QByteArray& broken : {QByteArray("\xD0"), QByteArray("\xD0z"), QByteArray("\x80\x80"),
                                     QByteArray("\xC0\x80"), QByteArray("\xD1\xA0"), QByteArray("\xED\xA0\x80"),
                                     QByteArray("\xD0\x90\xD0", 3), QByteArray("\xEF\xBB\xBF\xD0\x90")})
        EXPECT_EQ(text::lower_utf8(broken), plain(broken)) << broken.toHex().toStdString();
    EXPECT_EQ(text::lower_utf8(QByteArray()), QByteArray());
}

TEST(Rx, EscapeLeavesCyrillicAlone) {
    EXPECT_EQ(rx::re_escape(QStringLiteral("Иван.Ё (1+2)")), QStringLiteral("Иван\\.Ё\\ \\(1\\+2\\)"));
    const auto re = rx::make(rx::re_escape(QStringLiteral("a.b*[c]")));
    EXPECT_TRUE(rx::fullmatch(re, u"a.b*[c]"));
    EXPECT_FALSE(rx::found(re, u"axb*[c]"));
}

TEST(Rx, UnicodeClassesAndLiteralSub) {
    const auto word = rx::make(QStringLiteral("\\w+"));
    qsizetype n = 0;
    // The replacement is put in as it stands, so $1 and \0 are not read as groups. The 0 sets no
    // limit, and n receives the number of replacements.
    EXPECT_EQ(rx::sub(word, u"Иван и Пётр", QStringLiteral("$1\\0"), 0, &n), QStringLiteral("$1\\0 $1\\0 $1\\0"));
    EXPECT_EQ(n, 3);
    EXPECT_EQ(rx::sub(word, u"а б в", QStringLiteral("x"), 2), QStringLiteral("x x в"));
    // Empty matches follow Python 3.7+.
    EXPECT_EQ(rx::sub(rx::make(QStringLiteral("x*")), u"abxd", QStringLiteral("-")), QStringLiteral("-a-b--d-"));
    // A view is matched by itself: look-behind does not see outside it.
    const QString whole = QStringLiteral("9123");
    // The 9 stands just before the view. If the look-behind saw it, 123 would be refused, and the
    // remaining 23 is too short to match.
    const auto lb = rx::make(QStringLiteral("(?<!\\d)\\d{3}"));
    EXPECT_TRUE(rx::search(lb, QStringView(whole).mid(1)).hasMatch());
    const auto upper = rx::make_i(QStringLiteral("ёж"));
    EXPECT_TRUE(rx::found(upper, u"ЁЖ"));
    // A bad pattern fails when it is made, and not later as an expression that matches nothing.
    EXPECT_THROW(rx::make(QStringLiteral("(")), RuntimeError);
}

TEST(Json, FloatRepr) {
    // The digits are the fewest that read back to the same double. The exponent form starts at
    // 1e16 and below 0.0001, and whole numbers keep their .0. The odd 12345678901234567 lies above
    // 2^53, has no double of its own and prints as its neighbour ending in 568.
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"}, {0.5, "0.5"}, {-0.0, "-0.0"}, {1e16, "1e+16"}, {1e15, "1000000000000000.0"},
        {0.0001, "0.0001"}, {0.00001, "1e-05"}, {123.456, "123.456"}, {0.1 + 0.2, "0.30000000000000004"},
        {1.5e-7, "1.5e-07"}, {2.5e100, "2.5e+100"}, {12345678901234567.0, "1.2345678901234568e+16"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(J::float_repr(v), QString::fromLatin1(want)) << want;
}

TEST(Json, DumpsMatchesPython) {
    J::Json v = J::parse(QStringLiteral(R"({"b": [1, 2.0, "Жё\"\\\n"], "a": {}, "c": [], "d": null, "e": true})"));
    EXPECT_EQ(J::dumps(v, {.ensure_ascii = false}),
              QStringLiteral(R"({"b": [1, 2.0, "Жё\"\\\n"], "a": {}, "c": [], "d": null, "e": true})"));
    // By default all but printable ASCII is escaped, and the emoji becomes its two surrogates.
    // Without ensure_ascii even \x7f stays as it is.
    EXPECT_EQ(J::dumps(J::from(QStringLiteral("Ж😀\x7f\x01"))), QStringLiteral(R"("\u0416\ud83d\ude00\u007f\u0001")"));
    EXPECT_EQ(J::dumps(J::from(QStringLiteral("Ж\x7f")), {.ensure_ascii = false}), QStringLiteral("\"Ж\x7f\""));
    J::Json nested = J::parse(QStringLiteral(R"({"a": [1, {"b": 2}], "c": {}})"));
    EXPECT_EQ(J::dumps(nested, {.indent = 2}),
              QStringLiteral("{\n  \"a\": [\n    1,\n    {\n      \"b\": 2\n    }\n  ],\n  \"c\": {}\n}"));
    EXPECT_EQ(J::dumps(J::Json(std::nan(""))), QStringLiteral("NaN"));
}

TEST(Json, ParseKeepsOrderAndRejectsInvalid) {
    J::Json v = J::parse(QByteArray(R"({"z": 1, "a": 2, "z": 3})"));
    ASSERT_EQ(v.size(), 2u);
    // A repeated key keeps its first place and takes the last value, so z is still first and holds
    // 3.
    EXPECT_EQ(v.begin().key(), "z");
    EXPECT_EQ(v["z"].get<int>(), 3);
    EXPECT_TRUE(J::parse(QByteArray("42")).is_number());
    EXPECT_THROW(J::parse(QByteArray("{")), ValueError);
    EXPECT_FALSE(J::try_parse(QByteArray("[1,]")).has_value());
    // JSON null and an invalid QVariant stand for each other in both directions.
    EXPECT_FALSE(J::to_variant(J::parse(QByteArray("null"))).isValid());
    EXPECT_EQ(J::from_variant(QVariantList{QVariant(), 1, QStringLiteral("x")}).dump(), R"([null,1,"x"])");
}
