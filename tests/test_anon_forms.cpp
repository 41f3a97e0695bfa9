// Case forms of name parts, е/ё folding and Latin spellings.
#include "kalivra/anon/anon.h"

#include <gtest/gtest.h>

using namespace kalivra::anon;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

// Repeated items collapse in the set, so an expected list cannot check how often a form is
// produced, only that it is there.
QSet<QString> set_of(std::initializer_list<const char*> items) {
    QSet<QString> out;
    for (const char* i : items) out.insert(U(i));
    return out;
}

// QSet iterates in no fixed order, so the items are sorted before joining. Equal sets then give
// equal text, and a failed comparison prints both lists in readable form.
std::string dump(const QSet<QString>& s) {
    QStringList l(s.begin(), s.end());
    std::sort(l.begin(), l.end());
    return l.join(u' ').toStdString();
}

}  // namespace

// Each row gives the complete set for its word, so a surplus form fails the test just as a missing
// one does. A new ending in _stems therefore means editing every row that it touches.
TEST(AnonForms, StemsByEnding) {
    struct Case {
        const char* word;
        std::initializer_list<const char*> forms;
    };
    // Endings are attached by rule, not looked up, so the sets also hold forms that Russian does
    // not use, such as "Толстие" and "Нини". The ending is recognised in either case but added
    // back in lower case: "ИВАНОВ" is cut to "ИВАН", which then yields "ИВАНов", "ИВАНова" and so
    // on beside the word as given. In the same way "Королёв" keeps its own spelling and gains
    // "Королев". Outer spaces are trimmed, as with "  Олег  ".
    for (const Case& c : std::initializer_list<Case>{
             {"Иванов", {"Иванов", "Иванова", "Иванову", "Ивановым", "Иванове", "Ивановы", "Ивановых"}},
             {"Иванова", {"Иванова", "Ивановой", "Иванову", "Ивановы"}},
             {"Петрович", {"Петрович", "Петровича", "Петровичу", "Петровичем", "Петровиче"}},
             {"Ивановна", {"Ивановна", "Ивановны", "Ивановне", "Ивановну", "Ивановной"}},
             {"Сергей", {"Сергей", "Сергея", "Сергею", "Сергеем", "Сергее", "Сергеи", "Сергеев", "Сергеям"}},
             {"Игорь", {"Игорь", "Игоря", "Игорю", "Игорем", "Игоре", "Игори", "Игорью", "Игорей"}},
             {"Мария", {"Мария", "Марии", "Марию", "Марией", "Мариею"}},
             {"Дарья", {"Дарья", "Дарьи", "Дарье", "Дарью", "Дарьей", "Дарьею"}},
             {"Толстая", {"Толстая", "Толстой", "Толстую", "Толстие", "Толстих"}},
             {"Белый", {"Белый", "Белого", "Белому", "Белым", "Белом", "Белые", "Белых", "Белыми"}},
             {"Нина", {"Нина", "Нины", "Нини", "Нине", "Нину", "Ниной", "Ниною"}},
             {"Пова", {"Пова", "Повы", "Пови", "Пове", "Пову", "Повой", "Повою"}},
             {"Иван", {"Иван", "Ивана", "Ивану", "Иваном", "Иване", "Иваны", "Ивани", "Иванов", "Иванам", "Иванами", "Иванах"}},
             {"Лев", {"Лев", "Лева", "Леву", "Левом", "Леве", "Левы", "Леви", "Левов", "Левам", "Левами", "Левах"}},
             {"Королёв", {"Королёв", "Королев", "Королева", "Королеву", "Королевым", "Королеве", "Королевы", "Королевых"}},
             {"Ира", {"Ира"}},
             {"Шоу", {"Шоу"}},
             {"Ли", {"Ли"}},
             {"Петренко", {"Петренко"}},
             {"  Олег  ", {"Олег", "Олега", "Олегу", "Олегом", "Олеге", "Олеги", "Олегов", "Олегам", "Олегами", "Олегах", "Олегы"}},
             {"ИВАНОВ", {"ИВАНОВ", "ИВАНов", "ИВАНова", "ИВАНову", "ИВАНовым", "ИВАНове", "ИВАНовы", "ИВАНовых"}},
             {"Smith", {"Smith", "Smithа", "Smithу", "Smithом", "Smithе", "Smithы", "Smithи", "Smithов", "Smithам", "Smithами", "Smithах"}},
             {"   ", {""}},
         }) {
        // All rows share one expectation, so the trace is what tells which word failed.
        SCOPED_TRACE(c.word);
        EXPECT_EQ(dump(_stems(U(c.word))), dump(set_of(c.forms)));
    }
}

// _fold changes the text itself, lowering case and turning ё into е. _rx leaves case alone and
// puts the tolerance into the pattern, where each е or ё becomes a class of four characters and
// other special characters are escaped.
TEST(AnonForms, FoldAndEscape) {
    EXPECT_EQ(_fold(U("СЕМЁНОВА Ёлка")), U("семенова елка"));
    EXPECT_EQ(_rx(U("Семёнов")), U("С[еёЕЁ]м[еёЕЁ]нов"));
    EXPECT_EQ(_rx(U("ЕЛЕНА")), U("[еёЕЁ]Л[еёЕЁ]НА"));
    EXPECT_EQ(_rx(U("Ким-Ли (мл.)")), U("Ким\\-Ли\\ \\(мл\\.\\)"));
    // Two mechanisms work together here: the option covers the case of the other letters, and the
    // class covers ё against е, which no case rule would equate.
    const auto re = detail::make(_rx(U("Семёнов")), QRegularExpression::CaseInsensitiveOption);
    for (const char* t : {"Семенов", "СЕМЁНОВ", "семёнов", "сЕмЕнОв"}) EXPECT_TRUE(re.match(U(t)).hasMatch()) << t;
    EXPECT_FALSE(re.match(U("Симонов")).hasMatch());
}

TEST(AnonForms, CanonMatchesCaseInsensitivePatterns) {
    // The fast paths rest on this: what a case-insensitive _rx pattern matches has the same image.
    for (const char* pair : {"Ёлкин|елкин", "KELVIN|kelvin", "ſuſ|SUS", "Σοφία|σοφια", "İlkin|ilkin"}) {
        const QStringList ab = U(pair).split(u'|');
        SCOPED_TRACE(pair);
        // The anchors make the pattern cover the whole second word, so a match on a mere piece of
        // it cannot demand equal images.
        const auto re = detail::make(u'^' + _rx(ab[0]) + u'$', QRegularExpression::CaseInsensitiveOption);
        // The rule runs one way only: a match requires equal images, while a pair that does not
        // match may have any images.
        if (re.match(ab[1]).hasMatch()) {
            EXPECT_EQ(detail::canon(ab[0]), detail::canon(ab[1]));
        }
        // Keeping the length means that a position found in the canonical text is also valid in
        // the original.
        EXPECT_EQ(detail::canon(ab[0]).size(), ab[0].size());
    }
}

// Each Cyrillic letter turns into a group of its Latin spellings. A hard sign may also vanish,
// hence the empty last alternative in "Подъячев". A word already in Latin letters is only lowered,
// a hyphen is kept, and a space, an empty word or a mix of alphabets gives no pattern.
TEST(AnonLatin, PatternsOfWords) {
    struct Case {
        const char* word;
        const char* rx;  // nullptr: none
    };
    for (const Case& c : std::initializer_list<Case>{
             {"Иванов", "(?i:(?:i|y)(?:v)(?:a)(?:n)(?:o)(?:v))"},
             {"Юлия", "(?i:(?:iu|yu|ju|u)(?:l)(?:i|y)(?:ia|ya|ja|a))"},
             {"Щукин", "(?i:(?:shch|sch|shh)(?:u)(?:k)(?:i|y)(?:n))"},
             {"Подъячев", "(?i:(?:p)(?:o)(?:d)(?:ie|'|)(?:ia|ya|ja|a)(?:ch)(?:ye|ie|e)(?:v))"},
             {"Анна-Мария", "(?i:(?:a)(?:n)(?:n)(?:a)\\-(?:m)(?:a)(?:r)(?:i|y)(?:ia|ya|ja|a))"},
             {"Ivanov", "(?i:ivanov)"},
             {"O'Нил", nullptr},
             {"Иван Петрович", nullptr},
             {"", nullptr},
         }) {
        SCOPED_TRACE(c.word);
        const auto rx = _translit_rx(U(c.word));
        // spelled must give the same answer as _translit_rx on whether a word has a pattern, so
        // the two have to be changed together.
        EXPECT_EQ(detail::spelled(U(c.word)), rx.has_value());
        if (!c.rx) {
            EXPECT_FALSE(rx.has_value());
            continue;
        }
        // An assertion that stops the test is needed, because the next line dereferences the
        // optional.
        ASSERT_TRUE(rx.has_value());
        EXPECT_EQ(*rx, U(c.rx));
    }
    EXPECT_EQ(*_translit_rx(U("Йога")), U("(?i:(?:i|y|j|)(?:o)(?:g)(?:a))"));
    // No option is passed: case is ignored through the (?i:) inside the pattern itself.
    const auto re = detail::make(*_translit_rx(U("Семёнова")));
    for (const char* t : {"Semenova", "SEMYONOVA", "Semionova", "semjonova"}) EXPECT_TRUE(re.match(U(t)).hasMatch()) << t;
}

TEST(AnonLatin, PackedBeginningsGiveBackTheirUnits) {
    // The registration index files a part under the first unit and the length of each packed beginning.
    for (const char* h : {"a", "iv", "shc", "shch", "j'v", "o-an", "IVAN"}) {
        SCOPED_TRACE(h);
        // Packing lowers case, so the size, first unit and unpacked text are compared with the
        // lowered word; "IVAN" comes back as "ivan".
        const QString folded = U(h).toLower();
        const quint64 g = detail::pack_latin(U(h));
        EXPECT_EQ(detail::packed_size(g), folded.size());
        EXPECT_EQ(detail::packed_first(g), folded[0].unicode());
        EXPECT_EQ(detail::unpack_latin(g), folded);
    }
    // U+212A is the Kelvin sign, whose lower case is the plain Latin k, so it must pack like an
    // ordinary letter.
    EXPECT_EQ(detail::unpack_latin(detail::pack_latin(QString(QChar(0x212A)) + U("im"))), U("kim"));
}

// Keys are the possible Latin beginnings, built by combining the spellings of the first letters.
// For "Ёжиков", four spellings of ё (e, yo, io, jo) times two of ж (zh, j) make eight keys. A lone
// soft sign gives none.
TEST(AnonLatin, KeysOfWords) {
    struct Case {
        const char* word;
        std::initializer_list<const char*> keys;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"Иванов", {"iv", "yv"}},
             {"Юлия", {"iul", "yul", "jul", "ul"}},
             {"Щукин", {"shchu", "schu", "shhu"}},
             {"Ёжиков", {"ezh", "ej", "yozh", "yoj", "iozh", "ioj", "jozh", "joj"}},
             {"Йога", {"io", "yo", "jo"}},
             {"Ivanov", {"iv"}},
             {"Ь", {}},
         }) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(dump(_translit_keys(U(c.word))), dump(set_of(c.keys)));
    }
}

// These are the forms that _stems does not make, so an empty list means nothing is added, not that
// the word has no forms.
TEST(AnonForms, ExtraFormsByEnding) {
    struct Case {
        const char* word;
        std::initializer_list<const char*> forms;
    };
    // Words with a fleeting vowel lose it before the ending: "Павел" becomes "Павл" plus а, у, ом,
    // е. In "Лев" a soft sign replaces the vowel and in "Китаец" an й does; the replacement
    // follows the case of the word, as in "ЛЬВа". For "Иванова-Петрова" the halves give four forms
    // each, and three changed first halves times four second halves give twelve more, twenty in
    // all. Those starting with the unchanged "Иванова-" are left out, since _stems makes them from
    // the ending of the whole.
    for (const Case& c : std::initializer_list<Case>{
             {"Евгений", {"Евгения", "Евгению", "Евгением", "Евгении"}},
             {"Анатолий", {"Анатолия", "Анатолию", "Анатолием", "Анатолии"}},
             {"Юрий", {}},  // four letters: the "й" row of _stems already has them
             {"Лев", {"Льва", "Льву", "Львом", "Льве"}},
             {"ЛЕВ", {"ЛЬВа", "ЛЬВу", "ЛЬВом", "ЛЬВе"}},
             {"Павел", {"Павла", "Павлу", "Павлом", "Павле"}},
             {"Кравец", {"Кравца", "Кравцу", "Кравцом", "Кравце"}},
             {"Китаец", {"Китайца", "Китайцу", "Китайцом", "Китайце"}},
             {"Орёл", {"Орла", "Орлу", "Орлом", "Орле"}},
             {"Чирок", {"Чирка", "Чирку", "Чирком", "Чирке"}},
             {"Марек", {"Марка", "Марку", "Марком", "Марке"}},
             {"Бок", {}},
             {"Сок", {}},
             {"Пётр", {}},
             {"Иванов", {}},
             // Masculine -ой: the adjective's singular cases, "им" after г к х ж ш щ ч.
             {"Луговой", {"Лугового", "Луговому", "Луговым", "Луговом"}},
             {"Толстой", {"Толстого", "Толстому", "Толстым", "Толстом"}},
             {"Донской", {"Донского", "Донскому", "Донским", "Донском"}},
             {"Сухой", {"Сухого", "Сухому", "Сухим", "Сухом"}},
             {"Большой", {"Большого", "Большому", "Большим", "Большом"}},
             {"ЛУГОВОЙ", {"ЛУГОВого", "ЛУГОВому", "ЛУГОВым", "ЛУГОВом"}},
             {"Цой", {}},
             {"Зной", {}},  // four letters
             // -ин from five letters takes "ином"; shorter ones have "ом" already.
             {"Константин", {"Константином"}},
             {"Пушкин", {"Пушкином"}},
             {"Шеин", {}},
             {"Ильич", {"Ильичом"}},
             {"Кузьмич", {"Кузьмичом"}},
             {"Петрович", {}},
             // Three letters in -а and -я; after "и" no "е".
             {"Зоя", {"Зои", "Зое", "Зою", "Зоей", "Зоею"}},
             {"Ева", {"Евы", "Еве", "Еву", "Евой", "Евою"}},
             {"Лия", {"Лии", "Лию", "Лией", "Лиею"}},
             {"ЯНА", {"ЯНы", "ЯНе", "ЯНу", "ЯНой", "ЯНою"}},
             {"Анна", {}},
             {"  Лев ", {"Льва", "Льву", "Львом", "Льве"}},
             {"Ли-Ян", {}},
             {"Иванова-", {}},
             {"Иванова-Петрова",
              {"Иванова", "Ивановой", "Иванову", "Ивановы", "Петрова", "Петровой", "Петрову", "Петровы",
               "Ивановой-Петрова", "Ивановой-Петровой", "Ивановой-Петрову", "Ивановой-Петровы", "Иванову-Петрова",
               "Иванову-Петровой", "Иванову-Петрову", "Иванову-Петровы", "Ивановы-Петрова", "Ивановы-Петровой",
               "Ивановы-Петрову", "Ивановы-Петровы"}},
         }) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(dump(_extra_forms(U(c.word))), dump(set_of(c.forms)));
    }
    // Plural endings are never made from the dropped vowel.
    for (const char* word : {"Павел", "Лев", "Орёл"})
        for (const QString& f : _extra_forms(U(word))) EXPECT_FALSE(f.endsWith(U("ов"))) << f.toStdString();

    // The full product of both halves is large, so only the pairs whose cases agree and two single
    // halves are looked up.
    const QSet<QString> rk = _extra_forms(U("Римский-Корсаков"));
    for (const char* f : {"Римского-Корсакова", "Римскому-Корсакову", "Римским-Корсаковым", "Римского", "Корсакова"})
        EXPECT_TRUE(rk.contains(U(f))) << f;
    // "Данченко" does not decline, yet the first half must still change in front of it.
    EXPECT_TRUE(_extra_forms(U("Немирович-Данченко")).contains(U("Немировича-Данченко")));
    const QSet<QString> tl = _extra_forms(U("Толстой-Луговой"));
    for (const char* f : {"Толстого-Лугового", "Толстому-Луговому", "Толстым-Луговым", "Лугового", "Толстом"})
        EXPECT_TRUE(tl.contains(U(f))) << f;
    // A half of three characters is found only inside the whole part.
    const QSet<QString> fv = _extra_forms(U("Фон-Визин"));
    EXPECT_TRUE(fv.contains(U("Визину")) && fv.contains(U("Фону-Визину")));
    EXPECT_FALSE(fv.contains(U("Фон")) || fv.contains(U("Фона")));
    // None of them is a form _stems makes.
    for (const char* word : {"Иванова-Петрова", "Римский-Корсаков", "Евгений", "Луговой", "Донской"})
        EXPECT_FALSE(_extra_forms(U(word)).intersects(_stems(U(word)))) << word;
}
