// Detection patterns, leak detectors, the SNILS check number and the
// substitution between keys.
#include "kalivra/anon/anon.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <thread>

using namespace kalivra::anon;

namespace {

// Literals here are UTF-8, and QString holds UTF-16, so positions compared further down count
// UTF-16 units, not bytes: a Cyrillic letter is one unit, an emoji two.
QString U(const char* s) { return QString::fromUtf8(s); }

// The first match of `re` in `text`, or no value.
std::optional<QString> first(const QRegularExpression& re, const char* text) {
    const auto m = re.match(U(text));
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(0);
}

// One row of a pattern table; `match` is compared with the text of the whole match, so a row whose
// `match` is shorter than `text` pins where the match begins and ends.
struct Case {
    const char* text;
    const char* match;  // nullptr: no match at all
};

// Searches are not anchored: a nullptr row demands that the pattern fits nowhere in the text, not
// just that it fails at the start. A failed ASSERT returns from this helper only, so the rest of
// that table is skipped while the calling test goes on to its next table.
void check(const QRegularExpression& re, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto m = first(re, c.text);
        if (!c.match) {
            // The found text is printed on failure, which shows what the pattern took by mistake.
            EXPECT_FALSE(m.has_value()) << m.value_or(QString()).toStdString();
        } else {
            // Has to be an ASSERT, because the next line dereferences the optional.
            ASSERT_TRUE(m.has_value());
            EXPECT_EQ(m->toStdString(), std::string(c.match));
        }
    }
}

}  // namespace

// A key needs an upper-case name, an underscore and a number. A note in parentheses may follow,
// but a ")" or "]" inside the note spoils the key. With doubled brackets only the inner pair
// belongs to the match.
TEST(AnonPatterns, TokenKeys) {
    check(TOKEN_RE(), {
                          {"[ПАЦИЕНТ_1 (ребёнок)]", "[ПАЦИЕНТ_1 (ребёнок)]"},
                          {"[ДАТА_РОЖД_12]", "[ДАТА_РОЖД_12]"},
                          {"[EMAIL_3]", "[EMAIL_3]"},
                          {"[ПАЦИЕНТ_]", nullptr},
                          {"[пациент_1]", nullptr},
                          {"[ПАЦИЕНТ_1 (a)b)]", nullptr},
                          {"[ПАЦИЕНТ_1 (a]b)]", nullptr},
                          {"x [[ТЕЛ_1]] y", "[ТЕЛ_1]"},
                      });
}

// Separators decide the doubtful cases: "7 912 345 67 89" is a phone, but the solid run
// 79123456789 is not, while a solid run starting with 8 or +7 is. 189123456789 holds 89123456789
// from its second digit on, and the refusal shows that a digit just before blocks a match.
TEST(AnonPatterns, Phone) {
    check(PHONE_RE(), {
                          {"+7 (912) 345-67-89", "+7 (912) 345-67-89"},
                          {"8 912 345 67 89", "8 912 345 67 89"},
                          {"89123456789", "89123456789"},
                          {"+79123456789", "+79123456789"},
                          {"7 912 345 67 89", "7 912 345 67 89"},
                          {"(3412) 12-34-56", "(3412) 12-34-56"},
                          {"912 345-67-89", "912 345-67-89"},
                          {"79123456789", nullptr},
                          {"9123456789", nullptr},
                          {"189123456789", nullptr},
                          {"(000) 00-00-00", "(000) 00-00-00"},
                          {"999 000 00 00", "999 000 00 00"},
                      });
}

TEST(AnonPatterns, PhoneWithTwoBlanksAfterCountryCode) {
    // After "+7" any run of blanks is the separator run of the first branch.
    EXPECT_EQ(first(PHONE_RE(), "+7  999 000-00-00").value_or(QString()), U("+7  999 000-00-00"));
    // The match has to start at the plus sign. "7 999 000-00-00" would be a phone by itself, so a
    // pattern that refused the blank after "+" would still match and leave the "+" behind;
    // comparing the whole text catches that.
    EXPECT_EQ(first(PHONE_RE(), "+ 7 999 000-00-00").value_or(QString()), U("+ 7 999 000-00-00"));
}

// The patterns divide digit runs between them by length and separators. SNILS_RE wants separators,
// so 12345678901 is refused here and left to SNILS_BARE_RE.
TEST(AnonPatterns, SnilsPolicyPassport) {
    check(SNILS_RE(), {
                          {"123-456-789 01", "123-456-789 01"},
                          {"123 456 789 01", "123 456 789 01"},
                          {"123-456-78901", "123-456-78901"},
                          {"123-456-789-01", "123-456-789-01"},
                          {"12345678901", nullptr},
                      });
    // Eleven digits must stand alone: with twelve, neither the first eleven nor the last eleven
    // may match.
    check(SNILS_BARE_RE(), {{"x 12345678901 y", "12345678901"}, {"123456789012", nullptr}});
    // Sixteen digits, solid or in fours parted by blanks. Dashes are refused, and so is a run of
    // seventeen.
    check(POLICY_RE(), {
                           {"1234567890123456", "1234567890123456"},
                           {"1234 5678 9012 3456", "1234 5678 9012 3456"},
                           {"1234-5678-9012-3456", nullptr},
                           {"12345678901234567", nullptr},
                       });
    // Four digits and six, with an optional blank inside the four and an optional № between the
    // groups. An eleventh digit in a solid run refuses the match.
    check(PASSPORT_RE(), {
                             {"4506 123456", "4506 123456"},
                             {"45 06 123456", "45 06 123456"},
                             {"45 06 № 123456", "45 06 № 123456"},
                             {"4506№123456", "4506№123456"},
                             {"4506123456", "4506123456"},
                             {"45061234567", nullptr},
                         });
}

// Two patterns look for a date next to a cue word. DOB_RE has the cue in front and inside the
// match, so the date must be read from group 1; DOB_AFTER_RE has it behind and leaves it out of
// the match.
TEST(AnonPatterns, BirthDatesByCueWords) {
    // `whole` is group 0, cue included, and `date` is group 1. For "дата рождения: 05.03.1980" the
    // match starts at "рождения", so "дата" stays outside; in "12.12.2012г" the final letter does
    // too.
    struct DCase {
        const char* text;
        const char* whole;
        const char* date;
    };
    for (const DCase& c : std::initializer_list<DCase>{
             {"дата рождения: 05.03.1980", "рождения: 05.03.1980", "05.03.1980"},
             {"Д.Р. 5 марта 1980", "Д.Р. 5 марта 1980", "5 марта 1980"},
             {"родился 1980-03-05", "родился 1980-03-05", "1980-03-05"},
             {"DOB 5.3.80", "DOB 5.3.80", "5.3.80"},
             {"д. р. 31.12.1999", "д. р. 31.12.1999", "31.12.1999"},
             {"рожд. 12.12.2012г", "рожд. 12.12.2012", "12.12.2012"},
         }) {
        SCOPED_TRACE(c.text);
        const auto m = DOB_RE().match(U(c.text));
        ASSERT_TRUE(m.hasMatch());
        EXPECT_EQ(m.captured(0), U(c.whole));
        EXPECT_EQ(m.captured(1), U(c.date));
    }
    // Day 32 is out of range, and the pattern may not save the match by skipping the 3 and reading
    // 2.03.1980.
    EXPECT_FALSE(DOB_RE().match(U("родился 32.03.1980")).hasMatch());

    // Group 0 is the date alone, so replacing the match keeps the words after it. The last row has
    // two blanks between the cue's words.
    for (const char* t : {"05.03.1980 г.р.", "05.03.1980 г. р.", "05.03.1980 год рождения", "05.03.1980 года  рождения"}) {
        SCOPED_TRACE(t);
        const auto m = DOB_AFTER_RE().match(U(t));
        ASSERT_TRUE(m.hasMatch());
        EXPECT_EQ(m.captured(0), U("05.03.1980"));
    }
    EXPECT_EQ(DOB_AFTER_RE().match(U("5 марта 1980 года рождения")).captured(1), U("5 марта 1980"));
    // Without a cue word a date is no birth date, so other dates in a text are left as they are.
    EXPECT_FALSE(DOB_AFTER_RE().match(U("05.03.1980")).hasMatch());
}

// The street word may stand before or after the name, and house and flat parts join the match when
// present. In "12 г. Москва" the number in front stops "г." from being read as a city. In "ул.
// Ленина 25%" the percent sign drops the whole number: the match must not end in "2" or "25".
TEST(AnonPatterns, Addresses) {
    check(ADDRESS_RE(), {
                            {"г. Москва, ул. Ленина, д. 5, кв. 3", "г. Москва, ул. Ленина, д. 5, кв. 3"},
                            {"город Казань", "город Казань"},
                            {"г Пермь", "г Пермь"},
                            {"улица 8-го Марта 12", "улица 8-го Марта 12"},
                            {"пр-т Мира, д. 10", "пр-т Мира, д. 10"},
                            {"Ленина улица, 5", "Ленина улица, 5"},
                            {"Невский проспект, д. 28", "Невский проспект, д. 28"},
                            {"Тверская ул. 7/2", "Тверская ул. 7/2"},
                            {"живёт в г. Москва", "г. Москва"},
                            {"12 г. Москва", nullptr},
                            {"ул. Ленина 25%", "ул. Ленина"},
                        });
}

// Goes from surnames with initials to full names and then to keys followed by a date. The
// two-letter surname "Ли" is refused while the four-letter "Рост" passes, and a second initial
// with another letter after it is no initial.
TEST(AnonPatterns, NamesWithInitialsAndFullNames) {
    check(NAME_INITIALS_RE(), {
                                  {"Иванов И.И.", "Иванов И.И."},
                                  {"Иванов И. И.", "Иванов И. И."},
                                  {"ИВАНОВ И.И.", "ИВАНОВ И.И."},
                                  {"Иванов И.Ив", nullptr},
                                  {"Ли И.И.", nullptr},
                                  {"Рост И.И.", "Рост И.И."},
                              });
    // The dot after the second initial is optional, and group 4 takes part only when that dot is
    // there. Code that uses the pattern can tell the two forms apart by hasCaptured(4), so the
    // group number must stay the same if groups are added.
    const auto m = NAME_INITIALS_RE().match(U("Иванов И.И"));
    ASSERT_TRUE(m.hasMatch());
    EXPECT_FALSE(m.hasCaptured(4));
    EXPECT_TRUE(NAME_INITIALS_RE().match(U("Иванов И.И.")).hasCaptured(4));

    // The third word decides: "Иванович" and "Ильинична" pass, a plain "Иван" does not, nor does
    // "Ивановичем" with letters after the ending. The underscores in the last row are word
    // characters, so a plain \b would find no edge beside them.
    check(FULLNAME_RE(), {
                             {"Иванов Иван Иванович", "Иванов Иван Иванович"},
                             {"Петрова Анна Сергеевна", "Петрова Анна Сергеевна"},
                             {"Кузьмина Анна Ильинична", "Кузьмина Анна Ильинична"},
                             {"ИВАНОВ ИВАН ИВАНОВИЧ", "ИВАНОВ ИВАН ИВАНОВИЧ"},
                             {"Иванов Иван Иван", nullptr},
                             {"Иванов Иван Ивановичем", nullptr},
                             {"_Иванов Иван Иванович_", "Иванов Иван Иванович"},
                         });
    // This pattern reads text in which names have already become keys. A person's key may lead to
    // the date, a phone key may not, and "12 лет" between key and date breaks the link.
    check(NAME_DOB_RE(), {
                             {"[ПАЦИЕНТ_1], 05.03.1980", "[ПАЦИЕНТ_1], 05.03.1980"},
                             {"[ПАЦИЕНТ_1 (сын)] род. 5/3/1980", "[ПАЦИЕНТ_1 (сын)] род. 5/3/1980"},
                             {"[ТЕЛ_1], 05.03.1980", nullptr},
                             {"[ФИО_1] 12 лет, 05.03.1980", nullptr},
                         });
}

// The first literal is split after \x1c because a \x escape takes all the hex digits that follow
// it; unsplit, the 06 would become part of the escape.
TEST(AnonPatterns, PythonWhiteSpaceMeaning) {
    // \x1c is white space for Python and not for PCRE2's \s; U+180E the other way round.
    EXPECT_EQ(first(PASSPORT_RE(), "45\x1c" "06 123456").value_or(QString()), U("45\x1c" "06 123456"));
    EXPECT_FALSE(first(PASSPORT_RE(), "45\u180e06 123456").has_value());
    // py() rewrites \s in the pattern's source. Outside a class it becomes a class of its own,
    // inside one only the members are put in, since brackets there would change the meaning. An
    // escaped backslash followed by "s" stays as it is, and a "]" right after "[" is a member and
    // does not close the class.
    EXPECT_EQ(detail::py(U(R"(a\sb[\s,]\\s[]\s])")),
              U(R"(a[\t\n\x0b\f\r\x1c-\x20\x85\xa0\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}]b)"
                R"([\t\n\x0b\f\r\x1c-\x20\x85\xa0\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000},]\\s)"
                R"([]\t\n\x0b\f\r\x1c-\x20\x85\xa0\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}])"));
}

// Keys count as clean text, and leaks come in a fixed order, not in text order: the row with the
// phone first still gives СНИЛС, then телефон. Eleven bare digits are not reported as a SNILS,
// though 82345678901 is a phone and ten bare digits are a passport.
TEST(AnonPatterns, DetectLeaks) {
    struct LCase {
        const char* text;
        QStringList leaks;
    };
    const QString snils = U("СНИЛС"), phone = U("телефон"), policy = U("полис"), passport = U("паспорт");
    for (const LCase& c : std::initializer_list<LCase>{
             {"", {}},
             {"[СНИЛС_1] [ТЕЛ_2] [ПАСПОРТ_3] [ПОЛИС_4]", {}},
             {"тел 8 999 000-00-00, снилс 000-000-000 00", {snils, phone}},
             {"000 000 000 00", {snils}},
             {"000-000-00000", {snils}},
             {"000-000-000-00", {snils}},
             {"12345678901", {}},
             {"82345678901", {phone}},
             {"72345678901", {}},
             {"9123456789", {passport}},
             {"(000) 00-00-00", {phone}},
             {"999 000 00 00", {phone}},
             {"+7 999 000-00-00", {phone}},
             {"+7  999 000-00-00", {phone}},
             {"1234567890123456", {policy}},
             {"0000 0000 0000 0000", {policy}},
             {"12345678901234567", {}},
             {"00 00 № 000000", {passport}},
             {"0000 000000", {passport}},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(detect_leaks(U(c.text)), c.leaks);
    }
    // A null QString is tested apart from the table's "", which U() turns into an empty but
    // non-null string.
    EXPECT_TRUE(detect_leaks(QString()).isEmpty());
    AnonResult r;
    EXPECT_FALSE(r.has_leaks());
    r.leaks = {phone};
    EXPECT_TRUE(r.has_leaks());
}

// The check number is the weighted sum modulo 101, with a remainder of 100 written as "00". The
// table sits on the edges of that rule, and the rows after it cover the form of the input.
TEST(AnonPatterns, SnilsCheckNumber) {
    // Nine digits whose weighted sum is `sum`: the sum is spelt with weight-1 ninth
    // digit and weight-9 first digits (9*a + ... + 1*i).
    auto with_sum = [](int sum) {
        QString d;
        const int w[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
        for (int k = 0; k < 9; ++k) {
            // Takes the largest digit that fits, weight by weight. For 135: 9 at weight 9 leaves
            // 54, 6 at weight 8 leaves 6, 1 at weight 6 leaves 0, so the digits are 960100000.
            const int x = std::min(9, sum / w[k]);
            d += QChar(u'0' + x);
            sum -= x * w[k];
        }
        // Nine nines give 9 * 45 = 405, the largest sum nine digits can have; a larger one would
        // leave a remainder here.
        EXPECT_EQ(sum, 0);
        return d;
    };
    struct SCase {
        int sum;
        const char* check;
    };
    // 201 is 101 + 100, so its remainder of 100 gives "00"; 202 is 2 * 101 and gives "00" by a
    // remainder of 0. 135 - 101 = 34, and 405 - 404 = 1.
    for (const SCase& c : std::initializer_list<SCase>{
             {0, "00"}, {1, "01"}, {99, "99"}, {100, "00"}, {101, "00"}, {102, "01"},
             {135, "34"}, {201, "00"}, {202, "00"}, {405, "01"}}) {
        SCOPED_TRACE(c.sum);
        const QString nine = with_sum(c.sum);
        EXPECT_TRUE(snils_checksum_ok(nine + U(c.check)));
        // The wrong number is 99, except in the row where 99 is right. Comparing with a
        // std::string compares the characters; two const char* would compare addresses.
        EXPECT_FALSE(snils_checksum_ok(nine + (c.check == std::string("99") ? U("98") : U("99"))));
    }
    EXPECT_TRUE(snils_checksum_ok(U("00000000000")));
    EXPECT_FALSE(snils_checksum_ok(U("00000000001")));
    EXPECT_TRUE(snils_checksum_ok(U("00000000101")));
    // 9 + 8 + 14 + 12 + 15 + 12 + 12 + 8 + 5 = 95, which is below 100 and so is the check number
    // itself.
    EXPECT_TRUE(snils_checksum_ok(U("11223344595")));
    // The rows with a blank or a dash are eleven characters long but hold only ten digits, so a
    // test of the length alone would let them through.
    for (const char* bad : {"0000000000", "000000000000", "000 0000000", "000-0000000", ""})
        EXPECT_FALSE(snils_checksum_ok(U(bad))) << bad;
    // Other decimal digits count by their value: full-width, Arabic-Indic,
    // mathematical (outside the BMP) and a mix; a wrong check number stays wrong.
    for (const char* good : {"１１２２３３４４５９５", "١١٢٢٣٣٤٤٥٩٥", "𝟏𝟏𝟐𝟐𝟑𝟑𝟒𝟒𝟓𝟗𝟓", "1１2٢3𝟑44595"})
        EXPECT_TRUE(snils_checksum_ok(U(good))) << good;
    // In turn: a wrong check number, ten digits, twelve digits, and a Roman numeral, which is no
    // decimal digit. The mathematical digits take two UTF-16 units each, so length has to be
    // counted in digits, not in units.
    for (const char* bad : {"１１２２３３４４５９６", "𝟏𝟏𝟐𝟐𝟑𝟑𝟒𝟒𝟓𝟗", "１１２２３３４４５９５１", "Ⅰ1223344595"})
        EXPECT_FALSE(snils_checksum_ok(U(bad))) << bad;
}

// A text is cut at its keys and the pattern is run on each stretch between them, so a match can
// neither touch a key nor reach across one.
TEST(AnonPatterns, SubstitutionOutsideKeys) {
    const auto word = detail::make(U(R"(\w+)"));
    // On the whole text \S+ would take the key in "Иванов [ТЕЛ_1]"; the expected count of 0 shows
    // that the stretch ends before it.
    const auto upto_next = detail::make(U(R"(Иванов\s+\S+)"));
    // Matches the words that keys are made of, so it would damage the keys if they were not kept
    // out.
    const auto stop = detail::make(U("ПАЦИЕНТ|EMAIL"), QRegularExpression::CaseInsensitiveOption);
    // Both branches depend on what stands before the letter, which shows how the start of a
    // stretch is seen: "x" right after a key counts as being at "^".
    const auto start = detail::make(U(R"(^x|(?<!\w)y)"));
    struct SCase {
        const QRegularExpression* re;
        const char* text;
        const char* out;
        qsizetype n;
    };
    for (const SCase& c : std::initializer_list<SCase>{
             {&word, "ab cd", "# #", 2},
             {&word, "[ТЕЛ_1]", "[ТЕЛ_1]", 0},
             {&word, "[ТЕЛ_1][ТЕЛ_2]", "[ТЕЛ_1][ТЕЛ_2]", 0},
             {&word, "a[ТЕЛ_1]b", "#[ТЕЛ_1]#", 2},
             {&stop, "пациент [ПАЦИЕНТ_1] [EMAIL_2] [ПАЦИЕНТ_1 (ребёнок)]", "# [ПАЦИЕНТ_1] [EMAIL_2] [ПАЦИЕНТ_1 (ребёнок)]", 1},
             {&upto_next, "Иванов [ТЕЛ_1]", "Иванов [ТЕЛ_1]", 0},
             {&upto_next, "Иванов Иван [ТЕЛ_1] Иванов Пётр", "# [ТЕЛ_1] #", 2},
             // Look-behind and anchors see a stretch's edges as the text's edges.
             {&start, "zz[ТЕЛ_1]x", "zz[ТЕЛ_1]#", 1},
             {&start, "ay[ТЕЛ_1]y", "ay[ТЕЛ_1]#", 1},
             // Texts that only resemble keys are ordinary text.
             {&word, "[тел_1] [ТЕЛ] [ТЕЛ_1 (а]", "[#] [#] [# (#]", 4},
         }) {
        SCOPED_TRACE(c.text);
        const auto [out, n] = sub_outside_tokens(*c.re, U("#"), U(c.text));
        EXPECT_EQ(out, U(c.out));
        EXPECT_EQ(n, c.n);
    }
    // A function gets every match in text order; an unchanged match still counts.
    QStringList seen;
    // The four matches are раз, два, 1 and 0; EMAIL_1 is not handed to the function. The "\1" and
    // "$0" in the text look like group references but must come out as they went in.
    const auto [out, n] = sub_outside_tokens(
        word,
        std::function<QString(const QRegularExpressionMatch&)>([&](const QRegularExpressionMatch& m) {
            seen << m.captured(0);
            return m.captured(0);
        }),
        U("раз [EMAIL_1] два\\1 $0"));
    EXPECT_EQ(out, U("раз [EMAIL_1] два\\1 $0"));
    EXPECT_EQ(n, 4);
    EXPECT_EQ(seen, (QStringList{U("раз"), U("два"), U("1"), U("0")}));
}

// The pool mixes whole keys with loose brackets, name parts, blanks and a non-ASCII digit, so that
// random joins give many near-keys as well as real ones.
TEST(AnonPatterns, KeysAreFoundAsTokenReFindsThem) {
    // The passes cut texts at keys with a scanner of their own; it must agree with TOKEN_RE.
    const QStringList pool = {U("["), U("]"), U("_"), U("1"), U("٣"), U("ТЕЛ"), U("ДАТА_РОЖД"), U("A"), U("x"), U(" "),
                              U(" ("), U(")"), U("сын"), U("[ТЕЛ_1]"), U("[ПАЦИЕНТ_2 (сын)]"), U("Ё"), U("__")};
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    QRandomGenerator rng(3);
    for (int round = 0; round < 3000; ++round) {
        QString t;
        for (int i = 0; i < 12; ++i) t += pool[rng.bounded(pool.size())];
        std::vector<std::pair<qsizetype, qsizetype>> expected;
        auto it = TOKEN_RE().globalMatch(t);
        while (it.hasNext()) {
            const auto m = it.next();
            expected.emplace_back(m.capturedStart(), m.capturedEnd());
        }
        // Compares start and end of the keys, in text order, and stops at the first text that
        // differs, printing it.
        ASSERT_EQ(detail::token_spans(t), expected) << t.toStdString();
    }
}

namespace {

using Found = std::pair<qsizetype, qsizetype>;

// With `anchored` the match must begin exactly at `offset`; otherwise the search may move on from
// there. The whole subject is passed rather than a cut piece, so look-behind still sees what
// stands before `offset`.
std::optional<Found> qt_match(const QRegularExpression& re, QStringView s, qsizetype offset, bool anchored) {
    const auto m = re.match(s, offset, QRegularExpression::NormalMatch,
                            anchored ? QRegularExpression::AnchorAtOffsetMatchOption : QRegularExpression::NoMatchOption);
    if (!m.hasMatch()) return std::nullopt;
    return Found{m.capturedStart(), m.capturedEnd()};
}

// Puts the result of LazyRx into the same form as qt_match, so that "no match" and positions
// compare with a plain equality.
std::optional<Found> own_match(const detail::LazyRx& rx, QStringView s, qsizetype offset, bool anchored) {
    const auto m = rx.match(s, offset, anchored);
    if (!m) return std::nullopt;
    return Found{m.start, m.end};
}

// The reference list for own_all. globalMatch also returns empty matches and steps past them by
// itself, and each_match has to do the same.
std::vector<Found> qt_all(const QRegularExpression& re, QStringView s) {
    std::vector<Found> out;
    auto it = re.globalMatch(s);
    while (it.hasNext()) {
        const auto m = it.next();
        out.emplace_back(m.capturedStart(), m.capturedEnd());
    }
    return out;
}

std::vector<Found> own_all(const detail::LazyRx& rx, QStringView s) {
    std::vector<Found> out;
    rx.each_match(s, [&](qsizetype a, qsizetype b) { out.emplace_back(a, b); });
    return out;
}

// Patterns of the kinds the passes match through LazyRx, and the corners of
// the engine: case folding of Cyrillic and Ё, Unicode classes and digits,
// look-behind at the subject's edge, empty matches next to surrogate pairs.
std::vector<detail::LazyRx> rx_table() {
    // The patterns are taken from a real Anonymizer, so a change in how it builds them reaches
    // this test too.
    Anonymizer a;
    a.add_person(U("Семёнов"), U("Пётр"), U("Ильич"));
    a.add_known(U("+7 (912) 345-67-89"), U("phone"));
    a.add_known(U("Ivan.Petrov@mail.ru"), U("email"));
    a.add_known(U("г. Москва, ул. Ленина, д. 5"), U("address"));
    const detail::PersonRx& p = a._person_rx.back();
    // The vector holds copies, which may outlive `a`; `p` refers into `a` and may not. Three of
    // the results are dereferenced without a test, so the person added above must be one that has
    // initials, other forms and a Latin spelling.
    std::vector<detail::LazyRx> out = {p.full(), *p.initials(), *p.forms(), *p.latin()};
    for (size_t i = 0; i < a._known.size(); ++i) out.push_back(a._known.ready(i).pattern);
    const auto CI = QRegularExpression::CaseInsensitiveOption;
    // Four of these can match empty text: x*, \b and both branches of (?=\s)|$, which also meet at
    // the end of the subject. Each goes in twice, with and without case folding.
    for (const char* t : {R"(\w+)", R"(\d+)", "x*", R"((?<![^\W_])ё\w*)", R"(\b)", ".", R"((?=\s)|$)", R"([^\d\s]{2,})"}) {
        out.emplace_back(U(t), QRegularExpression::PatternOptions{});
        out.emplace_back(U(t), CI);
    }
    return out;
}

}  // namespace

TEST(AnonPatterns, LazyRxFindsWhatQRegularExpressionFinds) {
    detail::set_fast_paths(true);
    // Holds spellings that differ in case, in ё or е, and in script. "ß" and "İ" are there because
    // their full case mappings change the length, and the emoji because an offset can fall between
    // its two units.
    const QStringList pool = {U("Семёнов"), U("СЕМЕНОВУ"), U("семенова"), U("Пётр"), U("П."), U("И."), U("Semyonov"),
                              U("SEMENOV"), U("petr"), U(" "), U("  "), U("\n"), U("\r\n"), U("٣٤"), U("12"),
                              U("x"), U("😀"), U("ё"), U("_"), U("-"), U("+7 (912) 345-67-89"), U("89123456789"),
                              U("ivan.petrov@MAIL.ru"), U("Москва, ул. Ленина, д. 5"), U("г. "), U("ß"), U("İ")};
    QRandomGenerator rng(15);
    // Three subjects are set by hand: a null string, a single unit and a lone surrogate pair. The
    // random ones after them join one to eight pieces, as bounded(1, 9) leaves out the 9.
    std::vector<QString> subjects = {QString(), U("x"), U("😀")};
    for (int i = 0; i < 60; ++i) {
        QString t;
        for (int k = 0, n = int(rng.bounded(1, 9)); k < n; ++k) t += pool[rng.bounded(pool.size())];
        subjects.push_back(t);
    }
    // A lone surrogate: the subject check refuses it, with and without the engine's machine code.
    subjects.push_back(U("Семёнов ") + QChar(0xD83D) + U(" Семёнов"));
    // The table is built anew for each of the two rounds, so the first round uses patterns on
    // which this test has not called jit().
    for (const bool jit : {false, true}) {
        for (const detail::LazyRx& rx : rx_table()) {
            if (jit) rx.jit();
            // The reference comes from the same LazyRx, so pattern and options are equal on both
            // sides and a difference can only come from the matching.
            const QRegularExpression& re = rx.re();
            for (const QString& s : subjects) {
                SCOPED_TRACE((rx.pattern() + U(" | ") + s + (jit ? U(" | jit") : QString())).toStdString());
                ASSERT_EQ(own_all(rx, s), qt_all(re, s));
                // Runs one step past both ends. What Qt does with -1 or size + 1 is the rule
                // LazyRx has to follow, as it is for offsets inside a surrogate pair.
                for (qsizetype off = -1; off <= s.size() + 1; ++off)
                    for (const bool anchored : {false, true})
                        ASSERT_EQ(own_match(rx, s, off, anchored), qt_match(re, s, off, anchored)) << off << anchored;
            }
        }
    }
}

TEST(AnonPatterns, LazyRxSharedByThreadsWhileItGetsMachineCode) {
    // Requests and the warm-up match the same patterns at once; the first
    // scans that make a pattern pay give it machine code under the others.
    detail::set_fast_paths(true);
    const QString text = [] {
        QString t;
        for (int i = 0; i < 400; ++i) t += U("Пациент Семёнову П. И. и SEMYONOV, ") + QString::number(i) + u' ';
        return t;
    }();
    // A new pattern is needed for each round, because the change to machine code under running
    // scans can only be met while a pattern does not have it yet.
    for (int round = 0; round < 4; ++round) {
        const detail::LazyRx rx(U(R"((?<![^\W_])(?:семёнову|semyonov)(?![^\W_]))"), QRegularExpression::CaseInsensitiveOption);
        const std::vector<Found> expected = qt_all(rx.re(), text);
        // 400 sentences with two names each; the check makes sure the threads have something to
        // find and do not just agree on an empty list.
        ASSERT_EQ(expected.size(), 800u);
        std::vector<std::vector<Found>> got(4);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < got.size(); ++t)
            threads.emplace_back([&, t] {
                // Each thread writes only its own slot, and `got` has its full size before the
                // first thread starts, so no lock is needed. `t` is captured by value because the
                // loop goes on changing it.
                for (int k = 0; k < 5; ++k) got[t] = own_all(rx, text);
            });
        // All threads must be joined before `got` is read, and before `rx` and `threads` go out of
        // scope at the end of the round.
        for (auto& th : threads) th.join();
        for (const auto& g : got) EXPECT_EQ(g, expected);
    }
}
