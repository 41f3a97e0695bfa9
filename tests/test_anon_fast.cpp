// The shortcuts of de-identification against the straightforward algorithm:
// text folding by hand, numbers sought only in clusters of digits, lazy
// registration, and whole requests on random texts and card files.
#include "kalivra/anon/anon.h"

#include "support/practice.h"
#include "support/print.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <functional>

using namespace kalivra::anon;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

// `text` through a new anonymizer that `fill` registers, warmed up by an
// earlier call, in each mode (index and fast checks, fast checks alone, the
// plain algorithm): keyed as `keyed` in the first, the same in the others.
void expect_keyed_in_every_mode(const char* text, const char* keyed, const QStringList& allow,
                                const std::function<void(Anonymizer&)>& fill) {
    std::vector<AnonResult> results;
    for (int mode = 0; mode < 3; ++mode) {
        detail::set_index_paths(mode != 1);
        detail::set_fast_paths(mode != 2);
        Anonymizer a({}, {.allowlist = allow});
        fill(a);
        a.anonymize(U("вчера"));
        results.push_back(a.anonymize(U(text)));
    }
    detail::set_index_paths(true);
    detail::set_fast_paths(true);
    EXPECT_EQ(results[0].text, U(keyed)) << text;
    for (int mode = 1; mode < 3; ++mode) {
        EXPECT_EQ(results[size_t(mode)].text, results[0].text) << text << " " << mode;
        EXPECT_EQ(results[size_t(mode)].replacements, results[0].replacements) << text << " " << mode;
    }
}

QString plain_fold(const QString& s) {
    QString out = s.toLower();
    out.replace(U("ё"), U("е"));
    return out;
}

QString plain_canon(const QString& s) {
    QString out;
    for (qsizetype i = 0; i < s.size(); ++i) {
        char32_t c = s[i].unicode();
        if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(s[i], s[i + 1]);
            ++i;
        }
        char32_t f = QChar::toCaseFolded(QChar::toLower(c));
        if (f == U'ё') f = U'е';
        if (QChar::requiresSurrogates(f)) {
            out += QChar(QChar::highSurrogate(f));
            out += QChar(QChar::lowSurrogate(f));
        } else {
            out += QChar(char16_t(f));
        }
    }
    return out;
}

bool plain_word(char32_t c) {
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase: case QChar::Letter_Lowercase: case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier: case QChar::Letter_Other:
    case QChar::Number_DecimalDigit: case QChar::Number_Letter: case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

TEST(AnonFast, FoldAndCanonByHandEqualTheLibrary) {
    // Every BMP character alone, and mixed into Cyrillic text (a character
    // outside the hand-made ranges sends the whole text to the library).
    for (char32_t c = 1; c < 0x10000; ++c) {
        if (QChar::isSurrogate(c)) continue;
        ASSERT_EQ(detail::is_word_cp(c), plain_word(c)) << unsigned(c);
        const QString one{QChar(char16_t(c))};
        ASSERT_EQ(_fold(one), plain_fold(one)) << unsigned(c);
        ASSERT_EQ(detail::canon(one), plain_canon(one)) << unsigned(c);
        const QString mixed = U("Ёлкин ") + one + U(" ИВАНОВ ёж");
        ASSERT_EQ(_fold(mixed), plain_fold(mixed)) << unsigned(c);
        ASSERT_EQ(detail::canon(mixed), plain_canon(mixed)) << unsigned(c);
    }
    for (const QString& s : {U("İstanbul Ёж"), U("𝐀𝐁 Щука 😀"), QString(QChar(0xD800)) + U("Ёж"), U("ẞ ß Σς")}) {
        EXPECT_EQ(_fold(s), plain_fold(s));
        EXPECT_EQ(detail::canon(s), plain_canon(s));
    }
}

// Digits, separators and other characters in random order: numbers of every
// pattern, some split by a letter, non-ASCII digits and a lone surrogate.
QString number_soup(QRandomGenerator& rng, int n) {
    const QStringList pool = {U("1"), U("2"), U("7"), U("8"), U("9"), U("0"), U("5"), U(" "), U("-"), U("("), U(")"),
                              U("."), U("+"), U("№"), U("\u00a0"), U("\n"), U("а"), U("x"), U("/"), U("["), U("]"),
                              U("[ТЕЛ_1]"), U("١"), U("𝟗"), U("12345678901"), U("+7 (912) 345-67-89"),
                              U("4506 123456"), U("1234 5678 9012 3456"), U("112-233-445 95"), U("(3412) 12-34-56")};
    QString t;
    for (int i = 0; i < n; ++i) t += pool[rng.bounded(pool.size())];
    if (rng.bounded(8) == 0) t.insert(rng.bounded(t.size() + 1), QChar(0xDC00));
    return t;
}

TEST(AnonFast, NumbersAreFoundInTheirClustersOnly) {
    QRandomGenerator rng(11);
    const QList<const QRegularExpression*> res = {&PHONE_RE(), &SNILS_RE(), &SNILS_BARE_RE(), &PASSPORT_RE(),
                                                   &POLICY_RE()};
    for (int round = 0; round < 400; ++round) {
        const QString t = number_soup(rng, 40);
        for (const QRegularExpression* re : res) {
            std::vector<std::pair<qsizetype, qsizetype>> plain, fast;
            auto it = re->globalMatch(t);
            while (it.hasNext()) {
                const auto m = it.next();
                plain.emplace_back(m.capturedStart(), m.capturedEnd());
            }
            detail::each_number_match(*re, t, [&](const QRegularExpressionMatch& m, qsizetype off) {
                fast.emplace_back(off + m.capturedStart(), off + m.capturedEnd());
            });
            ASSERT_EQ(fast, plain) << re->pattern().toStdString() << "\n" << t.toStdString();
        }
        QStringList leaks;
        for (const auto& [name, re] : LEAK_RES())
            if (re.match(t).hasMatch()) leaks << name;
        ASSERT_EQ(detect_leaks(t), leaks) << t.toStdString();
    }
}

TEST(AnonFast, LazyRegistrationBuildsThePlainPatterns) {
    Anonymizer a;
    a.add_known(U(" +7 (912) 345-67-89 "), U("phone"));
    a.add_known(U("Ivan.Petrov+1@Mail.ru"), U("email"));
    a.add_known(U("г. Москва, ул. Ленина, д. 5"), U("address"));
    a.add_known(U("Санкт-Петербург,  Невский проспект 28"), U("address"));
    a.add_known(U("ГОРОД  Ёлкино"), U("address"));
    ASSERT_EQ(a._known.size(), 5u);
    const QString ws = U(R"([\s,]*)");
    const QStringList patterns = {
        U(R"((?<![\d+])(?:(?:\+\s?7|8|7)[\s(.-]*)?9[\s().№-]*1[\s().№-]*2[\s().№-]*3[\s().№-]*4[\s().№-]*5[\s().№-]*6[\s().№-]*7[\s().№-]*8[\s().№-]*9(?!\d))"),
        U(R"((?<![\w.+-])Ivan\.Petrov\+1@Mail\.ru(?![\w-]))"),
        detail::WB + U("(?:г\\.") + ws + U(")?Москва") + ws + U("ул\\.") + ws + U("Л[еёЕЁ]нина") + ws + U("д\\.") + ws +
            U("5(?![^\\W_])"),
        detail::WB + U("Санкт\\-П[еёЕЁ]т[еёЕЁ]рбург") + ws + U("Н[еёЕЁ]вский") + ws + U("просп[еёЕЁ]кт") + ws +
            U("28(?![^\\W_])"),
        detail::WB + U("(?:ГОРОД") + ws + U(")?[еёЕЁ]лкино(?![^\\W_])"),
    };
    const QStringList keys = {U("9123456789"), U("ivan.petrov+1@mail.ru"), U("москва"), U("санкт-петербург"),
                              U("елкино")};
    for (size_t i = 0; i < a._known.size(); ++i) {
        EXPECT_EQ(a._known[i].pattern.pattern(), patterns[qsizetype(i)]) << i;
        EXPECT_EQ(a._known[i].search_key, keys[qsizetype(i)]) << i;
    }
    // Registered twice (after trimming) or under another kind.
    a.add_known(U("+7 (912) 345-67-89"), U("phone"));
    a.add_known(U("+7 (912) 345-67-89"), U("snils"));
    EXPECT_EQ(a._known.size(), 6u);

    // The patterns of a person follow the allow-list at registration.
    Anonymizer b({}, {.allowlist = {U("Ивана")}});
    b.add_person(U("Петров"), U("Иван"));
    b.allowlist.clear();
    b.add_person(U("Сидоров"), U("Иван"));
    EXPECT_FALSE(b._person_rx[0].forms()->re().match(U("у Ивана")).hasMatch());
    EXPECT_TRUE(b._person_rx[1].forms()->re().match(U("у Ивана")).hasMatch());
}

struct Request {
    KeyMap loaded;
    QStringList allow;
    std::vector<QStringList> persons;
    QStringList dates;
    std::vector<std::pair<QString, QString>> known;
    QString text;
};

Request random_request(QRandomGenerator& rng) {
    const QStringList surnames = {U("Иванов"), U("Иванова"), U("Семёнов"), U("Ли"), U("Ким-Ли"), U("Щукин"),
                                  U("Юрьев"), U("О'Нил"), U("Подъячев"), U("Ivanov"), U("Ёлкина"), U("Ан"),
                                  U("Кравец"), U("Орёл"), U("Иванова-Петрова"), U("Фон-Визин"), U("Римский-Корсаков"),
                                  U("Жуковский"), U("Ульянов")};
    const QStringList firsts = {U("Иван"), U("Юрий"), U("Анна"), U("Ян"), U("Игорь"), U("Дарья"), U("Юлия"),
                                U("Лев"), U("Павел"), U("Евгений"), U("Анна-Мария"), U("Валентин"), U("Зоя"), U("Ева")};
    const QStringList middles = {U("Иванович"), U("Петровна"), QString(), U("Ильинична")};
    const QStringList pool = {
        U("Иванов"), U("Иванову"), U("ИВАНОВА"), U("Ивановой"), U("Иван"), U("Ивана"), U("Семенов"), U("Семёновым"),
        U("Ли"), U("Ким-Ли"), U("Щукину"), U("Юрьева"), U("Юрий"), U("О'Нил"), U("Анна"), U("Анне"), U("Ян"),
        U("Игорю"), U("Дарьи"), U("Юлией"), U("Ёлкиной"), U("Ан"), U("И."), U("А."), U("Ю.И."), U("Ivanov"),
        U("IVANOVA"), U("Yurii"), U("Iurii"), U("Shchukin"), U("Semyonov"), U("AnnaIvanova"), U("xIvanov"),
        U("Ivanovich"), U("Darya"), U("Yuliya"), U("Metformin"), U("[ПАЦИЕНТ_1]"), U("[ТЕЛ_2]"),
        U("[ПАЦИЕНТ_3 (сын)]"), U("[ФИО_1"), U("_"), U("07.05.1980"), U("7.5.80"), U("7 мая 1980"),
        U("1980-05-07"), U("17.05.1980"), U("г.р."), U("дата рождения:"), U("8 912 345-67-89"), U("9123456789"),
        U("+7 (912) 345 67 89"), U("112-233-445 95"), U("11223344595"), U("4506 123456"), U("1234567890123456"),
        U("ivan@mail.ru"), U("г. Москва"), U("ул. Ленина"), U("д. 5"), U("Невский проспект, д. 28"), U("лечение"),
        U("Анализ"), U(","), U("."), U("\n"), U("  "), U("-"), U("😀"), U("١٢"), U("ИвановSidorov"),
        U("Льва"), U("ЛЬВОМ"), U("Павлу"), U("Павлов"), U("Кравца"), U("Кравцом"), U("Орла"), U("Евгению"),
        U("Евгения"), U("Ивановой-Петровой"), U("Петровой"), U("Фон"), U("Визину"), U("Фону-Визину"),
        U("Римского-Корсакова"), U("Корсакову"), U("Анны-Марии"), U("Марией"), U("Л."), U("П."),
        U("ivanova.ivan@mail.ru"), U("Semyonov_9123456789@x.ru"), U("ivan@"), U("@mail.ru"), U("Ивановой@почта.рф"),
        U("Валентином"), U("Зое"), U("Еву"), U("Зоей"), U("7 МАЯ 1980"), U("мая"), U("Ю.И. Иванову"), U("А. Ивановой"),
        U("IVANOVA"), U("IVANOV-IVAN"), U("UL'IANOV"), U("IvanIvanov"), U("IVANOVA_O"), U("d'Ivanov"),
        U("Zhukovskii")};
    Request r;
    if (rng.bounded(3) == 0) {
        // A loaded map whose person key for a name is a role form.
        r.loaded.put(U("[ПАЦИЕНТ_7 (сын)]"), {U("Иванов Иван"), U("person")});
        r.loaded.put(U("[ТЕЛ_4]"), {U("+7 912 345 67 89"), U("phone")});
    }
    if (rng.bounded(2)) r.allow = {U("Ивана"), U("москва"), U("льва")};
    const int n = 1 + int(rng.bounded(10));
    for (int i = 0; i < n; ++i)
        r.persons.push_back({surnames[rng.bounded(surnames.size())], firsts[rng.bounded(firsts.size())],
                             middles[rng.bounded(middles.size())]});
    for (const char* d : {"1980-05-07", "2080-05-07", "1990-13-01", "1975-11-30"})
        if (rng.bounded(2)) r.dates << U(d);
    const std::vector<std::pair<const char*, const char*>> ids = {
        {"+7 912 345 67 89", "phone"}, {"112-233-445 95", "snils"}, {"4506 123456", "passport"},
        {"1234567890123456", "policy"}, {"ivan@mail.ru", "email"}, {"г. Москва, ул. Ленина, д. 5", "address"},
        {"Невский проспект, д. 28", "address"}};
    for (const auto& [v, k] : ids)
        if (rng.bounded(3)) r.known.emplace_back(U(v), U(k));
    const int words = 20 + int(rng.bounded(60));
    for (int i = 0; i < words; ++i) {
        r.text += pool[rng.bounded(pool.size())];
        if (rng.bounded(3)) r.text += u' ';
    }
    if (rng.bounded(10) == 0) r.text.insert(rng.bounded(r.text.size() + 1), QChar(0xD801));
    return r;
}

TEST(AnonFast, RequestsGiveThePlainResult) {
    QRandomGenerator rng(2024);
    for (int round = 0; round < 150; ++round) {
        const Request r = random_request(rng);
        Anonymizer fast_a(r.loaded, {.allowlist = r.allow}), plain_a(r.loaded, {.allowlist = r.allow});
        for (Anonymizer* a : {&fast_a, &plain_a}) {
            for (size_t i = 0; i < r.persons.size(); ++i)
                a->add_person(r.persons[i][0], r.persons[i][1], r.persons[i][2],
                              {.birth_date = r.dates.value(qsizetype(i))});
            for (const auto& [v, k] : r.known) a->add_known(v, k);
        }
        // Two calls on one anonymizer: the second sees the keys of the first.
        for (const QString& text : {r.text, r.text + U(" ") + r.text.left(r.text.size() / 2)}) {
            detail::set_fast_paths(true);
            const AnonResult fr = fast_a.anonymize(text);
            detail::set_fast_paths(false);
            const AnonResult pr = plain_a.anonymize(text);
            detail::set_fast_paths(true);
            ASSERT_EQ(fr.text, pr.text) << round << "\n" << text.toStdString();
            ASSERT_EQ(fr.replacements, pr.replacements) << round;
            ASSERT_EQ(fr.leaks, pr.leaks) << round;
            ASSERT_EQ(fast_a.map, plain_a.map) << round;
        }
    }
}

// A person is tried when what its patterns need comes into the text only
// through an earlier person's key: the pieces of a word cut by a Latin
// spelling (a Latin spelling that begins at the new edge of a run included),
// here and in a second call of the same anonymizer. A name left in an e-mail
// address by the persons pass is keyed once the e-mail pass has left the
// address too.
TEST(AnonFast, WordsLeftByAnEarlierKeyAreSoughtForLaterPersons) {
    struct Case {
        const char* text;
        const char* keyed;
        QStringList allow = {};
    };
    for (const Case& c : std::initializer_list<Case>{
             {"ИвановSidorov пришёл", "[ПАЦИЕНТ_2][ПАЦИЕНТ_1] пришёл"},
             {"у ИвановаSidorova и Ивана", "у [ПАЦИЕНТ_2][ПАЦИЕНТ_1] и [ПАЦИЕНТ_2]"},
             {"SidorovИванов; PetrovaАнна", "[ПАЦИЕНТ_1][ПАЦИЕНТ_2]; [ПАЦИЕНТ_3]"},
             {"IVANOVPETROVA, IVANOVPETR", "[ПАЦИЕНТ_2][ПАЦИЕНТ_3], [ПАЦИЕНТ_2]PETR"},
             {"ivanov@mail.ru", "[ПАЦИЕНТ_2]@mail.ru", {U("ivanov@mail.ru")}},
             {"petrova@mail.ru, Ivanov", "[ПАЦИЕНТ_3]@mail.ru, [ПАЦИЕНТ_2]", {U("petrova@mail.ru")}},
         }) {
        expect_keyed_in_every_mode(c.text, c.keyed, c.allow, [](Anonymizer& a) {
            a.add_person(U("Сидоров"), U("Пётр"));
            a.add_person(U("Иванов"), U("Иван"));
            a.add_person(U("Петрова"), U("Анна"));
        });
    }
}

// Hyphenated surnames are found through the images of their words and of
// the hyphenated words of the text, also where a key cuts one, as the plain
// scan finds them; and they are looked up, not scanned.
TEST(AnonFast, HyphenatedSurnamesAreFoundByTheirWords) {
    struct Case {
        const char* text;
        const char* keyed;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"Соколову-Микитову и Микитову", "[ПАЦИЕНТ_1] и [ПАЦИЕНТ_1]"},
             {"x-Соколову-Микитову-y", "x-[ПАЦИЕНТ_1]-y"},
             {"Соколову-Микитову В.С.", "[ПАЦИЕНТ_1]"},
             {"Марию Соколову-Микитову-Старшую", "[ПАЦИЕНТ_2] [ПАЦИЕНТ_1]-Старшую"},
             {"[ПАЦИЕНТ_7]-Микитову Марию, Донскому-Соколову", "[ПАЦИЕНТ_7]-[ПАЦИЕНТ_2], [ПАЦИЕНТ_4]-[ПАЦИЕНТ_1]"},
             {"Сергей Донской-Микитов; Донского-Микитова", "Сергей [ПАЦИЕНТ_4]-[ПАЦИЕНТ_1]; [ПАЦИЕНТ_4]-[ПАЦИЕНТ_1]"},
             {"SOKOLOVA-MIKITOVA MARIIA и Sokolov-Mikitov", "[ПАЦИЕНТ_2] и [ПАЦИЕНТ_1]"},
         }) {
        expect_keyed_in_every_mode(c.text, c.keyed, {}, [](Anonymizer& a) {
            a.add_person(U("Соколов-Микитов"), U("Владимир"), U("Семёнович"));
            a.add_person(U("Соколова-Микитова"), U("Мария"), U("Михайловна"));
            a.add_person(U("Микитов"), U("Иван"));
            a.add_person(U("Донской"), U("Олег"));
        });
    }
    // A text whose words are no form of theirs compiles none of their patterns.
    Anonymizer b;
    for (char16_t i = 0; i < 40; ++i)
        b.add_person(U("Иванов-Дефисов") + QChar(char16_t(u'а' + i % 32)) + QChar(char16_t(u'а' + i / 32)), U("Пётр"));
    b.anonymize(U("вчера"));
    const qint64 before = detail::compiles();
    EXPECT_EQ(b.anonymize(U("Иванович пришёл")).text, U("Иванович пришёл"));
    EXPECT_EQ(detail::compiles() - before, 0);
}

// A Latin spelling shorter than four letters (Юрий as "Uri", Юлий as "uli")
// is sought in the runs that hold it: whole, inside a run, in the pieces an
// earlier key leaves, and after an earlier person looked for another one.
TEST(AnonFast, ShortLatinSpellingsAreSoughtWhereverARunHoldsThem) {
    const QStringList texts = {U("Uri Sidorov"), U("xUri и Uri"), U("IvanovUri"), U("UriIvanov"), U("URI-IVANOV"),
                               U("uri2 2uri"), U("Yur Iury Yurii"), U("Sidorov-Uri"), U("IvanovichUri"),
                               U("Ivan'Uri"), U("ИвановUri"), U("UriUri"), U("Urii"), U("xuri"),
                               U("xuli IvanovUri"), U("xuli Ivanov-uri"), U("xuliIvanovUli")};
    const std::vector<std::vector<QStringList>> orders = {
        {{U("Сидоров"), U("Юрий")}, {U("Иванов"), U("Иван"), U("Иванович")}},
        {{U("Иванов"), U("Иван"), U("Иванович")}, {U("Сидоров"), U("Юрий")}},
        {{U("Петров"), U("Юлий")}, {U("Иванов"), U("Иван"), U("Иванович")}, {U("Сидоров"), U("Юрий")}}};
    std::vector<std::vector<AnonResult>> results;
    for (int mode = 0; mode < 3; ++mode) {
        detail::set_index_paths(mode != 1);
        detail::set_fast_paths(mode != 2);
        std::vector<AnonResult> rs;
        for (const auto& persons : orders) {
            Anonymizer a;
            for (const QStringList& p : persons) a.add_person(p[0], p[1], p.value(2));
            for (const QString& t : texts) rs.push_back(a.anonymize(t));
            // All at once, then again with the keys of the first call.
            rs.push_back(a.anonymize(texts.join(u' ')));
            rs.push_back(a.anonymize(texts.join(u' ')));
        }
        results.push_back(rs);
    }
    detail::set_index_paths(true);
    detail::set_fast_paths(true);
    EXPECT_FALSE(results[2][0].text.contains(U("Uri"))) << results[2][0].text.toStdString();
    for (int mode = 0; mode < 2; ++mode)
        for (size_t i = 0; i < results[2].size(); ++i) {
            EXPECT_EQ(results[size_t(mode)][i].text, results[2][i].text) << i << " " << mode;
            EXPECT_EQ(results[size_t(mode)][i].replacements, results[2][i].replacements) << i << " " << mode;
        }
}

// The places where the index looks for identifiers and birth dates: every
// spelling the patterns accept, and near misses, give the plain result with
// the index and without it.
TEST(AnonFast, IndexFindsEverySpellingOfIdentifiersAndBirthDates) {
    const std::vector<std::pair<const char*, const char*>> ids = {
        {"+7 (912) 345-67-89", "phone"}, {"ivan.petrov@mail.ru", "email"}, {"12-34-56", "phone"},
        {"112-233-445 95", "snils"}, {"1234 5678 9012 3456", "policy"}, {"4506 123456", "passport"},
        {"8 (495) 765-43-21", "phone"}, {"Ёлкина_Ян@Почта.рф", "email"}, {"нет данных", "email"},
        {"@clinic.ru", "email"}, {"a@b.ru", "email"}, {"г. Москва, ул. Ленина, д. 5", "address"},
        {"Невский проспект, д. 28", "address"}, {"город Ош", "address"}, {"ГОРОД  Ёлкино", "address"},
        {"ул. 𝐀лая, д. 7", "address"}, {"٩١٢٣٤٥٦٧٨٩", "passport"}, {"kas@clinic.ru", "email"}};
    const QStringList dates = {U("1980-05-07"), U("2012-12-03"), U("1990-01-10"), U("2000-02-29"), U("1975-11-30"),
                               U("1990-13-01"), U("1985-00-05"), U("1999-09-00"), U("2004-02-31")};
    // Each spelling alone, so that none is found only because another one let its registration through.
    const QStringList texts = {
        // E-mail addresses glued to punctuation, to each other and to numbers.
        U("ivan.petrov@mail.ru."), U("(ivan.petrov@mail.ru)"), U("<IVAN.PETROV@MAIL.RU>;"), U("a@b.ruivan.petrov@mail.ru"),
        U("ivan.petrov@mail.ru@x.ru"), U("x.ivan.petrov@mail.ru"), U("ivan.petrov@mail.rux"), U("a@b.ru@clinic.ru"),
        U("89123456789ivan.petrov@mail.ru"), U("ivan.petrov@mail.ru89123456789"), U("ЕЛКИНА_ЯН@ПОЧТА.РФ,"),
        U("ёлкина_ян@почта.рф"), U("нет данных"), U("НЕТ ДАННЫХ;"), U("info@clinic.ru"),
        // Letters beyond ASCII that match an ASCII letter with case ignored (Kelvin sign, long s).
        U("\u212Aas@clinic.ru"), U("kas@clinic.ru, ka\u017F@clinic.ru"), U("KA\u017F@CLINIC.RU kas@clinic.ru"),
        // Numbers with brackets, country codes and other separators.
        U("+7 (912) 345-67-89"), U("8(912)3456789"), U("+79123456789"), U("7 912 345 67 89"), U("(912) 345-67-89"),
        U("912.345.67.89"), U("179123456789"), U("9123456789"), U("№ 912-345-67-89"), U("+7 9123456789"),
        U("8-495-765-43-21"), U("(495)7654321"), U("12-34-56"), U("123456"), U("1234567"), U("12 34 56 78"),
        U("СНИЛС 11223344595"), U("112 233 445 95"), U("112-233-44595"), U("полис 1234567890123456"),
        U("1234 5678 9012 3456"), U("12345678901234567"), U("паспорт 45 06 № 123456"), U("4506123456"),
        U("паспорт ٩١٢٣٤٥٦٧٨٩"), U("𝟗123456789"), U("45𝟗6 123456"),
        // Addresses with and without the city word.
        U("Москва, ул. Ленина, д. 5"), U("город Москва ул.Ленина д.5"), U("г.Москва,ул. Ленина,д. 5"),
        U("МОСКВА, УЛ. ЛЁНИНА, Д. 5"), U("Москваул.Ленинад.5"), U("г. Москва, ул. Ленина, д. 55"),
        U("ул. Ленина, д. 5"), U("Невский проспект, д. 28"), U("Невский  проспект д.28"), U("город Ош"), U("Ош"),
        U("ГОРОД Ош"), U("Ёлкино"), U("город ёлкино"), U("ул. 𝐀лая, д. 7"), U("ул. 𝐚лая д. 7"),
        // Birth dates in every form, with two-digit years, month names and single digits.
        U("07.05.1980"), U("7.5.80"), U("7/5/1980"), U("07-05-80"), U("7.05-80"), U("1980-05-07"), U("7 мая 1980"),
        U("07 МАЯ 1980"), U("7   мая\t1980"), U("17.05.1980"), U("07.05.19801"), U("107.05.1980"), U("7.5.1981"),
        U("1980-5-7"), U("7 мая 80"), U("7 мая, 1980"), U("3.12.12"), U("03.12.2012"), U("3 декабря 2012"),
        U("2012-12-03"), U("03/12/12"), U("3.12.2012г."), U("осмотр 12.03.2024"), U("29.02.2000"),
        U("29 февраля 2000"), U("2000-02-29"), U("29.2.00"), U("29/02/00"), U("10.1.90"), U("10 января 1990"),
        U("10.01.1990"), U("АД 140/90, ЧСС 90"), U("1.10.90"), U("30.11.1975"), U("30 ноября 1975"),
        U("1975-11-30"), U("30.11.75"), U("0.9.1999"), U("00.09.99"), U("1999-09-00"), U("31.2.2004"),
        U("31 февраля 2004"), U("2004-02-31"), U("5.0.1985"), U("1.13.1990"), U("3 сЁнтября 2012"),
        U("3 ДЕКАБРЯ 2012"), U("3 декабря2012"), U("3декабря 2012"), U("[ДАТА_РОЖД_1]07.05.1980"),
        U("[ПАЦИЕНТ_1], 7.5.80"), U("дата рождения: ٠٧.٠٥.١٩٨٠"), U("[ПАЦИЕНТ_1] д.р. 7 мая 1980 [ТЕЛ_2] 07.05.1980 г.р."),
        U("рожд. [ТЕЛ_2] 07.05.1980")};
    struct Mode {
        bool fast, index;
    };
    const Mode modes[] = {{false, false}, {true, false}, {true, true}};
    std::vector<std::vector<AnonResult>> results;
    std::vector<KeyMap> maps;
    for (const Mode& mode : modes) {
        detail::set_fast_paths(mode.fast);
        detail::set_index_paths(mode.index);
        Anonymizer a;
        for (const QString& d : dates) a.add_person(U("Ёлкин"), U("Ян"), {}, {.birth_date = d});
        for (const auto& [v, k] : ids) a.add_known(U(v), U(k));
        std::vector<AnonResult> rs;
        for (const QString& t : texts) rs.push_back(a.anonymize(t));
        // Registered in the other order, all at once.
        Anonymizer b;
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) b.add_known(U(it->first), U(it->second));
        for (const QString& d : dates) b.add_person(U("Ли"), U("Ян"), {}, {.birth_date = d});
        rs.push_back(b.anonymize(texts.join(u'\n')));
        results.push_back(rs);
        maps.push_back(a.map);
    }
    detail::set_fast_paths(true);
    detail::set_index_paths(true);
    for (size_t m = 1; m < results.size(); ++m) {
        for (size_t i = 0; i < results[0].size(); ++i) {
            const QString text = i < size_t(texts.size()) ? texts[qsizetype(i)] : U("(all texts)");
            EXPECT_EQ(results[m][i].text, results[0][i].text) << m << ": " << text.toStdString();
            EXPECT_EQ(results[m][i].replacements, results[0][i].replacements) << m << ": " << text.toStdString();
            EXPECT_EQ(results[m][i].leaks, results[0][i].leaks) << m << ": " << text.toStdString();
        }
        EXPECT_EQ(maps[m], maps[0]) << m;
    }
    // The cases reach the patterns: some spelling of each is keyed.
    const QString in = texts.join(u'\n');
    for (const char* s : {"ivan.petrov@mail.ru", "@clinic.ru", "345-67-89", "12-34-56", "1234 5678 9012 3456", "Ленина", "Невский",
                          "7 мая 1980", "7.5.80", "1980-05-07", "29 февраля 2000", "29.2.00", "10.1.90", "31.2.2004"}) {
        qsizetype left = 0;
        for (const AnonResult& r : results[2]) left += r.text.count(U(s));
        EXPECT_LT(left, 2 * in.count(U(s))) << s;
    }
}

// A practice's card file: the index of persons, identifiers and birth dates
// lets through exactly what trying each registration by its fast check lets
// through (the plain algorithm at this size takes minutes under the
// sanitizers; the random requests above compare it with the index on).
TEST(AnonFast, LargeCardFileIndexGivesTheResultOfEveryCheck) {
    const auto cards = kalivra::testing::practice_cards(20000);
    Anonymizer indexed, each;
    for (Anonymizer* a : {&indexed, &each}) kalivra::testing::register_practice(*a, cards);
    // Registration between calls reaches the index too.
    const QStringList late = {U("Лев"), U("Щукин-Ли"), U("Ли"), U("Орёл")};
    for (quint32 seed = 1; seed <= 4; ++seed) {
        // A card's birth date, phone, e-mail and address in other spellings.
        const QVariantMap& card = cards[seed * 997];
        const QDate born = QDate::fromString(card.value("birth_date").toString(), Qt::ISODate);
        QString phone = card.value("phone").toString();
        phone.remove(QRegularExpression(U("\\D")));
        const QString other = QStringLiteral(" %1 %2 %3, %4.%5.%6, %7; 8%8 (%9)%10")
                                  .arg(born.day())
                                  .arg(detail::MONTHS_GEN[born.month() - 1])
                                  .arg(born.year())
                                  .arg(born.day())
                                  .arg(born.month())
                                  .arg(born.year() % 100, 2, 10, QChar(u'0'))
                                  .arg(card.value("birth_date").toString(), phone.mid(1),
                                       card.value("email").toString().toUpper(),
                                       card.value("address").toString().mid(3).remove(u','));
        const QString text = kalivra::testing::practice_text(cards, 6000, seed) +
                             U(" Льва Щукина-Ли, Ли Ян, Орла, Yan Li 1980-05-07 7.5.80 +7 999 000-11-2") +
                             QString::number(seed - 1) + other;
        const AnonResult ir = indexed.anonymize(text);
        detail::set_index_paths(false);
        const AnonResult er = each.anonymize(text);
        detail::set_index_paths(true);
        ASSERT_EQ(ir.text, er.text) << seed;
        ASSERT_EQ(ir.replacements, er.replacements) << seed;
        ASSERT_EQ(ir.leaks, er.leaks) << seed;
        ASSERT_EQ(indexed.map, each.map) << seed;
        EXPECT_GT(ir.replacements.size(), 50) << seed;
        for (Anonymizer* a : {&indexed, &each}) {
            a->add_person(late[qsizetype(seed - 1)], U("Ян"), {}, {.birth_date = U("1980-05-07")});
            a->add_known(U("+7 999 000-11-2") + QString::number(seed), U("phone"));
        }
    }
    // A copy starts without the index and gives the same.
    Anonymizer copy = indexed;
    const QString text = kalivra::testing::practice_text(cards, 3000, 9);
    EXPECT_EQ(copy.anonymize(text).text, indexed.anonymize(text).text);
}

}  // namespace
