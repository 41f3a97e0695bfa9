/*
 * Makes invented patient cards with Russian names, stores them in a database, registers them with
 * an anonymizer and writes clinical notes about them, all repeatable from a seed. practice_cards
 * builds the cards, and the other steps take that same vector: fill_practice inserts it,
 * register_practice hands over the names and identifiers, and practice_text mentions the people in
 * full, declined, shortened to initials and in Latin letters. Position in the vector carries
 * meaning, since family_slot decides from the index alone where practice_cards places a family and
 * where practice_text looks for one. The helpers at the top hold the name lists and the grammar
 * rules that both the cards and the texts draw on.
 */
#include "support/practice.h"

#include <QHash>
#include <QRandomGenerator>
#include <QSet>
#include <QStringList>

#include <numeric>

namespace kalivra::testing {

namespace {

// The literals in this file are plain char strings in UTF-8, so Cyrillic text passes through here
// to become a QString.
QString U(const char* s) { return QString::fromUtf8(s); }

// Splits at spaces, so an entry can't contain one. In the tables below, each literal that another
// one follows ends in a space; without it the last word of one row and the first of the next would
// fuse into a single entry.
QStringList list(const char* words) { return U(words).split(u' ', Qt::SkipEmptyParts); }

// Surnames of two halves and adjectives in -ой: a family takes one of them now and then.
const QStringList& JOINED_SURNAMES() {
    static const QStringList t = list(
        "Соколов-Микитов Иванов-Смоленский Петров-Водкин Римский-Корсаков Мамин-Сибиряк Лебедев-Кумач "
        "Бонч-Бруевич Луговой Толстой Донской Береговой Боровой Полевой Шаховской Трубецкой");
    return t;
}

// The surnames a card takes, with the joined ones or without.
const QStringList& SURNAMES(bool joined = true) {
    // A surname may occur twice here (Корнилов does), which is why the list isn't handed out as it
    // stands.
    static const QStringList t = list(
        "Иванов Смирнов Кузнецов Попов Васильев Петров Соколов Михайлов Новиков Фёдоров Морозов Волков Алексеев "
        "Лебедев Семёнов Егоров Павлов Козлов Степанов Николаев Орлов Андреев Макаров Никитин Захаров Зайцев "
        "Соловьёв Борисов Яковлев Григорьев Романов Воробьёв Сергеев Кузьмин Фролов Александров Дмитриев Королёв "
        "Гусев Киселёв Ильин Максимов Поляков Сорокин Виноградов Ковалёв Белов Медведев Антонов Тарасов Жуков "
        "Баранов Филиппов Комаров Давыдов Беляев Герасимов Богданов Осипов Сидоров Матвеев Титов Марков Миронов "
        "Крылов Куликов Карпов Власов Мельников Денисов Гаврилов Тихонов Казаков Афанасьев Данилов Савельев "
        "Тимофеев Фомин Чернов Абрамов Мартынов Ефимов Федотов Щербаков Назаров Калинин Исаев Чернышёв Быков "
        "Маслов Родионов Коновалов Лазарев Воронин Климов Филатов Пономарёв Голубев Кудрявцев Прохоров Наумов "
        "Потапов Журавлёв Овчинников Трофимов Леонов Соболев Ермаков Колесников Гончаров Емельянов Никифоров "
        "Грачёв Котов Гришин Ефремов Архипов Громов Кириллов Малышев Панов Моисеев Румянцев Акимов Кондратьев "
        "Бирюков Горбунов Анисимов Ерёмин Тихомиров Галкин Лукьянов Михеев Скворцов Юдин Белоусов Нестеров "
        "Симонов Прокофьев Харитонов Князев Цветков Левин Митрофанов Воронов Аксёнов Софронов Мальцев Логинов "
        "Горшков Савин Краснов Майоров Демидов Елисеев Рыбаков Сафонов Плотников Дёмин Хохлов Фадеев Молчанов "
        "Игнатов Литвинов Ершов Ушаков Дементьев Рябов Мухин Калашников Леонтьев Лобанов Кузин Корнилов "
        "Евдокимов Бородин Платонов Некрасов Балашов Бобров Жданов Блинов Игнатьев Коротков Муравьёв Крюков "
        "Беляков Богомолов Дроздов Лавров Зуев Петухов Ларин Никулин Серов Терентьев Зотов Устинов Фокин "
        "Самойлов Константинов Сахаров Шишкин Самсонов Черкасов Чистяков Носов Спиридонов Карасёв Авдеев "
        "Воронцов Зверев Владимиров Селезнёв Нечаев Кудряшов Седов Фирсов Андрианов Панин Головин Терехов "
        "Ульянов Шестаков Агеев Никонов Селиванов Баженов Гордеев Кожевников Пахомов Зимин Костин Широков "
        "Филимонов Ларионов Овсянников Сазонов Суворов Нефёдов Корнилов Любимов Львов Горбачёв Копылов "
        "Лукин Токарев Кулешов Шилов Большаков Панкратов Родин Шаповалов Покровский Бочаров Никольский "
        "Маркин Горелов Агафонов Березин Ермолаев Зуйков Купцов Иванцов Ткаченко Шевченко Бондаренко "
        "Коваленко Кравченко Савченко Гордиенко Черных Седых Белых Долгих Саркисян Петросян Ким Цой");
    auto distinct = [](QStringList d) {
        d.removeDuplicates();
        return d;
    };
    // Both lists are built once and returned by reference. Duplicates go because practice_cards
    // multiplies the list size into its number of combinations, and a repeated surname would count
    // the same people twice. The joined surnames are appended at the end, so the plain ones keep
    // their indexes in both lists.
    static const QStringList plain = distinct(t), with_joined = distinct(t + JOINED_SURNAMES());
    return joined ? with_joined : plain;
}

// First names for men outside the families. Husbands and sons are drawn from FATHERS instead.
const QStringList& MEN() {
    static const QStringList t = list(
        "Александр Алексей Анатолий Андрей Антон Аркадий Артём Борис Вадим Валентин Валерий Василий Виктор "
        "Виталий Владимир Владислав Вячеслав Геннадий Георгий Глеб Григорий Даниил Денис Дмитрий Евгений "
        "Егор Иван Игорь Илья Кирилл Константин Лев Леонид Максим Матвей Михаил Никита Николай Олег Павел "
        "Пётр Роман Руслан Семён Сергей Станислав Степан Тимофей Фёдор Юрий Ярослав");
    return t;
}

const QStringList& WOMEN() {
    static const QStringList t = list(
        "Александра Алина Алла Анастасия Ангелина Анна Антонина Валентина Валерия Вера Вероника Виктория "
        "Галина Дарья Диана Евгения Екатерина Елена Елизавета Жанна Зинаида Зоя Инна Ирина Кира Клавдия "
        "Ксения Лариса Лидия Любовь Людмила Маргарита Марина Мария Надежда Наталья Нина Оксана Ольга Полина "
        "Раиса Светлана София Тамара Татьяна Ульяна Юлия Яна");
    return t;
}

// Names that a patronymic is formed from. Men in families take their first names from here as
// well, because a husband's name must in turn give the patronymic of his children.
const QStringList& FATHERS() {
    static const QStringList t = list(
        "Александр Алексей Анатолий Андрей Антон Борис Вадим Валентин Валерий Василий Виктор Виталий Владимир "
        "Вячеслав Геннадий Георгий Григорий Денис Дмитрий Евгений Иван Игорь Константин Леонид Максим Михаил "
        "Николай Олег Павел Пётр Роман Семён Сергей Степан Фёдор Юрий");
    return t;
}

// Feminine form of a surname: -ов/-ев/-ин take -а, -ский -ская, -ой -ая; others
// stay; each half of a hyphenated one on its own.
QString female_surname(const QString& s) {
    // Each half goes through the same rules by recursion, and a half that matches none stays as it
    // is: Римский-Корсаков gives Римская-Корсакова, Лебедев-Кумач gives Лебедева-Кумач.
    if (s.contains(u'-')) {
        QStringList halves = s.split(u'-');
        for (QString& h : halves) h = female_surname(h);
        return halves.join(u'-');
    }
    // The length test tells adjectives from short surnames that merely end in -ой: Толстой becomes
    // Толстая, but Цой has three letters and stays Цой.
    if (s.endsWith(U("ский")) || (s.size() >= 5 && s.endsWith(U("ой")))) return s.chopped(2) + U("ая");
    if (s.endsWith(U("ов")) || s.endsWith(U("ев")) || s.endsWith(U("ёв")) || s.endsWith(U("ин")) ||
        s.endsWith(U("ын")))
        return s + U("а");
    return s;
}

// Patronymic of a son or daughter from the father's first name. A final -й is dropped before the
// ending, so Андрей gives Андреевич and Андреевна; a name such as Иван takes the ending whole,
// Иванович and Ивановна.
QString patronymic(const QString& father, bool female) {
    if (father == U("Илья")) return female ? U("Ильинична") : U("Ильич");
    if (father.endsWith(U("й"))) return father.chopped(1) + (female ? U("евна") : U("евич"));
    return father + (female ? U("овна") : U("ович"));
}

// Genitive of a name part as the texts write it; each half of a hyphenated one.
QString genitive(const QString& w, bool female) {
    if (w.contains(u'-')) {
        QStringList halves = w.split(u'-');
        for (QString& h : halves) h = genitive(h, female);
        return halves.join(u'-');
    }
    if (female) {
        if (w.endsWith(U("ая"))) return w.chopped(2) + U("ой");
        if (w.endsWith(U("ова")) || w.endsWith(U("ева")) || w.endsWith(U("ёва")) || w.endsWith(U("ина")))
            return w.chopped(1) + U("ой");
        if (w.endsWith(U("на")) && w.contains(U("вн"))) return w.chopped(1) + U("ы");
        if (w.endsWith(U("ия"))) return w.chopped(1) + U("и");
        if (w.endsWith(U("я"))) return w.chopped(1) + U("и");
        // Russian spelling has no ы after these consonants, so Ольга gives Ольги. The test must
        // come before the general -а rule, which would write ы.
        if (w.endsWith(U("га")) || w.endsWith(U("ка")) || w.endsWith(U("ха")) || w.endsWith(U("жа")) ||
            w.endsWith(U("ша")) || w.endsWith(U("ча")) || w.endsWith(U("ща")))
            return w.chopped(1) + U("и");
        if (w.endsWith(U("а"))) return w.chopped(1) + U("ы");
        // A woman's surname without a feminine ending, such as Ткаченко or Ким, isn't declined.
        return w;
    }
    // As in female_surname, the length test keeps Цой out: it falls through to the -й rule and
    // gives Цоя, while Толстой gives Толстого.
    if (w.endsWith(U("ий")) || (w.size() >= 5 && w.endsWith(U("ой")))) return w.chopped(2) + U("ого");
    if (w.endsWith(U("й"))) return w.chopped(1) + U("я");
    if (w.endsWith(U("ь"))) return w.chopped(1) + U("я");
    if (w.endsWith(U("ко")) || w.endsWith(U("ых")) || w.endsWith(U("их")) || w.endsWith(U("ян"))) return w;
    // The stem vowel drops out here, which adding -а to the word can't express.
    if (w == U("Лев")) return U("Льва");
    return w + U("а");
}

// The dative and the instrumental of a first name as the texts write them.
std::pair<QString, QString> first_name_cases(const QString& w) {
    // Names that the ending rules below would get wrong because the stem changes or the ending is
    // irregular. The rule for -ь, for example, would turn Любовь into Любовю. The table is looked
    // up first for that reason; each pair is dative, then instrumental.
    static const QHash<QString, std::pair<QString, QString>> odd = {
        {U("Лев"), {U("Льву"), U("Львом")}},      {U("Павел"), {U("Павлу"), U("Павлом")}},
        {U("Пётр"), {U("Петру"), U("Петром")}},   {U("Илья"), {U("Илье"), U("Ильёй")}},
        {U("Любовь"), {U("Любови"), U("Любовью")}}};
    if (const auto it = odd.constFind(w); it != odd.constEnd()) return *it;
    // Must stand before the -я rule: Мария has the dative Марии, whereas Наталья has Наталье.
    if (w.endsWith(U("ия"))) return {w.chopped(1) + U("и"), w.chopped(1) + U("ей")};
    if (w.endsWith(U("я"))) return {w.chopped(1) + U("е"), w.chopped(1) + U("ей")};
    if (w.endsWith(U("а"))) return {w.chopped(1) + U("е"), w.chopped(1) + U("ой")};
    if (w.endsWith(U("й")) || w.endsWith(U("ь"))) return {w.chopped(1) + U("ю"), w.chopped(1) + U("ем")};
    return {w + U("у"), w + U("ом")};
}

// Writes Cyrillic in lower-case Latin letters; callers raise the case themselves. Characters
// outside the Russian alphabet, such as the hyphen of a joined surname, pass through unchanged.
QString latin(const QString& s) {
    // One entry per letter from а to я in code order, so the position is the index. The underscore
    // marks the hard and soft signs, which give no letter; an empty entry would be dropped by
    // list() and shift all that follow. Ильин becomes ilin.
    static const QStringList map = list(
        "a b v g d e zh z i i k l m n o p r s t u f kh ts ch sh shch _ y _ e iu ia");
    QString out;
    for (QChar c : s.toLower()) {
        const char16_t u = c.unicode();
        // ё lies outside the code range а to я, so the table can't hold it.
        if (u == u'ё') out += u'e';
        else if (u >= u'а' && u <= u'я') {
            const QString& m = map[u - u'а'];
            if (m != u"_") out += m;
        } else out += c;
    }
    return out;
}

const QStringList& STREETS() {
    static const QStringList t = list(
        "Ленина Мира Гагарина Советская Пушкина Садовая Лесная Школьная Молодёжная Центральная Новая Набережная "
        "Заречная Полевая Строителей Калинина Кирова Чехова Лермонтова Горького Комсомольская Октябрьская");
    return t;
}

const QStringList& CITIES() {
    static const QStringList t = list("Москва Тверь Калуга Рязань Тула Ярославль Владимир Смоленск Курск Орёл");
    return t;
}

// The members of a family named side by side: in full, declined, first name
// with patronymic, first name with surname, surname with initials, in Latin.
QString family_text(const QVariantMap* f) {
    // f points at the first of four consecutive cards in the order husband, wife, son, daughter; k
    // picks one of them, and the caller must make sure that all four exist.
    auto v = [&](int k, const char* col) { return f[k].value(U(col)).toString(); };
    return U("Семья: муж ") + v(0, "last_name") + u' ' + v(0, "first_name") + u' ' + v(0, "middle_name") + U(", жена — ") +
           v(1, "last_name") + u' ' + v(1, "first_name") + u' ' + v(1, "middle_name") + U(". Со слов ") +
           genitive(v(1, "last_name"), true) + u' ' + genitive(v(1, "first_name"), true) + u' ' +
           genitive(v(1, "middle_name"), true) + U(": сын ") + v(2, "first_name") + u' ' + v(2, "last_name") +
           U(" жалоб не предъявляет, ") + v(2, "first_name") + u' ' + v(2, "middle_name") + U(" осмотрен; дочь ") +
           v(3, "last_name") + u' ' + v(3, "first_name").left(1) + U(".") + v(3, "middle_name").left(1) +
           U(". направлена к ЛОР. ") + v(3, "first_name") + u' ' + v(3, "middle_name") + U(" жалуется на кашель. Отец — ") +
           latin(v(0, "last_name")).toUpper() + u' ' + latin(v(0, "first_name")).toUpper() + U(".\n");
}

}  // namespace

// Gives code outside this file the same declension that the texts use, so an expected form can be
// computed rather than typed.
QString name_genitive(const QString& word, bool female) { return genitive(word, female); }

// Place of card i within its family, or -1 when it has none. Cards go in blocks of four and every
// third block is a family: 0 to 3 give slots 0 to 3, 4 to 11 give -1, and 12 starts the next
// family.
int family_slot(int i) { return (i / 4) % 3 == 0 ? i % 4 : -1; }

// Makes n cards, no two with the same surname, first name and patronymic. With families on, the
// blocks chosen by family_slot hold related people and the remaining cards come from a walk over
// the name combinations. Without families the names don't depend on the seed at all, only the
// other fields do.
std::vector<QVariantMap> practice_cards(int n, quint32 seed, bool families) {
    const QStringList& sur = SURNAMES(families);
    const QStringList& fathers = FATHERS();
    // One length serves both sexes so that a single index formula fits either list; the walk
    // doesn't reach names past it in the longer list.
    const qint64 names = std::min(MEN().size(), WOMEN().size());
    // Combinations of surname, first name and father for one sex. In the walk, indexes below
    // per_sex are men and the rest women.
    const qint64 per_sex = qint64(sur.size()) * names * fathers.size();
    const qint64 total = 2 * per_sex;
    // A stride coprime with the number of combinations walks distinct ones.
    qint64 stride = 104729;
    while (std::gcd(stride, total) != 1) stride += 2;
    QRandomGenerator rng(seed);
    auto num = [&](int digits) {
        QString s;
        for (int k = 0; k < digits; ++k) s += QChar(u'0' + rng.bounded(10));
        return s;
    };
    const QStringList allergies = {U("пенициллин (сыпь, крапивница)"), U("нет известных"), U("пыльца берёзы, амброзия"),
                                   U("сульфаниламиды — отёк Квинке в 2015 г."), U("йодсодержащие контрасты")};
    const QStringList chronic = {
        U("гипертоническая болезнь II ст., риск 3; сахарный диабет 2 типа, целевой HbA1c < 7,5 %"),
        U("бронхиальная астма, частично контролируемая; аллергический ринит"),
        U("ИБС: стенокардия напряжения ФК II; постинфарктный кардиосклероз (2019)"),
        U("хронический гастрит, ГЭРБ; остеохондроз поясничного отдела"),
        U("гипотиреоз на заместительной терапии; ЖКБ вне обострения")};
    const QStringList meds = {U("лизиноприл 10 мг утром, метформин 1000 мг 2 раза в день, аторвастатин 20 мг"),
                              U("будесонид/формотерол 160/4,5 мкг 2 вдоха 2 раза, сальбутамол по потребности"),
                              U("бисопролол 5 мг, ацетилсалициловая кислота 100 мг, розувастатин 10 мг"),
                              U("омепразол 20 мг натощак курсами, мелоксикам 7,5 мг при болях"),
                              U("левотироксин 75 мкг натощак, урсодезоксихолевая кислота 500 мг на ночь")};
    const QStringList relations = {U("глава семьи"), U("супруга"), U("сын"), U("дочь"), U("мать"), U("отец")};
    const QStringList family_relations = {U("глава семьи"), U("супруга"), U("сын"), U("дочь")};
    std::vector<QVariantMap> out;
    out.reserve(size_t(n));
    QSet<QString> used;
    qint64 walk = 0;
    // The next combination of the walk that no card has yet.
    auto next_combination = [&] {
        for (;;) {
            // Takes the index apart like a number with mixed bases: sex first, then surname, first
            // name and father from the remainders. Index 0, where the walk begins, is Иванов
            // Александр Александрович.
            qint64 c = (walk++ * stride) % total;
            const bool female = c >= per_sex;
            c %= per_sex;
            const QString base = sur[int(c % sur.size())];
            c /= sur.size();
            const QString first_name = (female ? WOMEN() : MEN())[int(c % names)];
            c /= names;
            const QString middle = patronymic(fathers[int(c)], female);
            const QString last = female ? female_surname(base) : base;
            // The walk doesn't repeat an index until it has gone through all of them, but a family
            // may already have taken the name, and such a combination is skipped. The loop has no
            // other exit, so n must leave enough unused combinations.
            if (!used.contains(last + u' ' + first_name + u' ' + middle)) return std::tuple(female, last, first_name, middle);
        }
    };
    // A first name for a member of a family that no card has with this surname and patronymic.
    auto member = [&](const QString& last, const QString& middle, bool female) {
        const QStringList& pool = female ? WOMEN() : fathers;
        // Starts at a random name and goes round the list once, so a free name is found if there
        // is one. An empty result tells the caller that all are taken.
        for (qsizetype k = rng.bounded(int(pool.size())), tries = 0; tries < pool.size(); ++tries, k = (k + 1) % pool.size())
            if (!used.contains(last + u' ' + pool[k] + u' ' + middle)) return pool[k];
        return QString();
    };
    using Person = std::tuple<bool, QString, QString, QString>;
    Person family[4];
    for (int i = 0; i < n; ++i) {
        const int slot = families ? family_slot(i) : -1;
        // Runs only at the first card of a family and fills all four members at once; the next
        // three cards read them from the array. An attempt that can't complete the family starts
        // over with new draws.
        while (slot == 0) {
            // Husband, wife with the feminine surname, son and daughter with the husband's patronymic.
            const QStringList& from = rng.bounded(3) == 0 ? JOINED_SURNAMES() : sur;
            const QString base = from[rng.bounded(int(from.size()))];
            const QString wife_last = female_surname(base);
            const QString husband_middle = patronymic(fathers[rng.bounded(int(fathers.size()))], false);
            const QString wife_middle = patronymic(fathers[rng.bounded(int(fathers.size()))], true);
            const QString husband = member(base, husband_middle, false);
            if (husband.isEmpty()) continue;
            family[0] = {false, base, husband, husband_middle};
            // The husband is reserved before the others are chosen: if he is Иван Иванович, a son
            // would share his surname and patronymic and could otherwise be given the same first
            // name.
            used.insert(base + u' ' + husband + u' ' + husband_middle);
            const QString wife = member(wife_last, wife_middle, true);
            const QString son = member(base, patronymic(husband, false), false);
            const QString daughter = member(wife_last, patronymic(husband, true), true);
            // Wife and daughter are both still absent from the used set, so member() can't see a
            // clash between them. They share a surname, and the same patronymic with the same
            // first name would make two equal cards.
            if (wife.isEmpty() || son.isEmpty() || daughter.isEmpty() ||
                (wife_middle == patronymic(husband, true) && wife == daughter)) {
                // Releases the reserved name, as no card will carry it.
                used.remove(base + u' ' + husband + u' ' + husband_middle);
                continue;
            }
            family[1] = {true, wife_last, wife, wife_middle};
            family[2] = {false, base, son, patronymic(husband, false)};
            family[3] = {true, wife_last, daughter, patronymic(husband, true)};
            break;
        }
        const auto [female, last, first_name, middle] = slot >= 0 ? family[slot] : next_combination();
        // Wife, son and daughter are entered only here, as their cards are made. That is enough
        // because the cards of a family follow one another and no other name is drawn in between.
        used.insert(last + u' ' + first_name + u' ' + middle);
        // Years run from 1935 to 2019, and days stop at 28 so that the date exists in any month.
        const QString birth = QStringLiteral("%1-%2-%3")
                                  .arg(1935 + rng.bounded(85))
                                  .arg(1 + rng.bounded(12), 2, 10, QChar(u'0'))
                                  .arg(1 + rng.bounded(28), 2, 10, QChar(u'0'));
        // Ten digits drawn once and then cut into groups of 3, 3, 2 and 2 for the phone number.
        const QString p = num(10);
        const QString city = CITIES()[rng.bounded(CITIES().size())];
        QVariantMap r;
        r[U("last_name")] = last;
        r[U("first_name")] = first_name;
        r[U("middle_name")] = middle;
        r[U("birth_date")] = birth;
        r[U("sex")] = female ? U("f") : U("m");
        r[U("height_cm")] = double(150 + rng.bounded(45));
        r[U("weight_kg")] = double(45 + rng.bounded(70)) + 0.5;
        r[U("blood_group")] = QStringList{U("I(0) Rh+"), U("II(A) Rh+"), U("III(B) Rh-"), U("IV(AB) Rh+")}[rng.bounded(4)];
        r[U("phone")] = QStringLiteral("+7 (%1) %2-%3-%4").arg(p.left(3), p.mid(3, 3), p.mid(6, 2), p.mid(8, 2));
        // The card's index makes the address unique even for equal surnames and initials: card 4,
        // Иванов Иван Петрович, gets ivanov.ip4 before the @. An initial may take two Latin
        // letters, as Ю becomes iu.
        r[U("email")] = latin(last) + u'.' + latin(first_name.left(1)) + latin(middle.left(1)) + QString::number(i) +
                        QStringList{U("@mail.ru"), U("@yandex.ru"), U("@gmail.com")}[rng.bounded(3)];
        r[U("address")] = QStringLiteral("г. %1, ул. %2, д. %3, кв. %4")
                              .arg(city, STREETS()[rng.bounded(STREETS().size())])
                              .arg(1 + rng.bounded(120))
                              .arg(1 + rng.bounded(300));
        r[U("policy_no")] = num(16);
        r[U("snils")] = QStringLiteral("%1-%2-%3 %4").arg(num(3), num(3), num(3), num(2));
        r[U("passport")] = QStringLiteral("%1 %2").arg(num(4), num(6));
        // The family relations stand in slot order. Outside a family the relation is drawn without
        // regard to sex.
        r[U("relation")] = slot >= 0 ? family_relations[slot] : relations[rng.bounded(relations.size())];
        r[U("allergies")] = allergies[rng.bounded(allergies.size())];
        r[U("chronic")] = chronic[rng.bounded(chronic.size())];
        r[U("medications")] = meds[rng.bounded(meds.size())];
        r[U("anamnesis")] =
            U("Наблюдается с ") + QString::number(2005 + rng.bounded(18)) +
            U(" г. Перенесённые заболевания: ОРВИ 2–3 раза в год, пневмония в детстве, аппендэктомия. Наследственность "
              "отягощена по сердечно-сосудистым заболеваниям (отец — ИМ в 58 лет). Курение отрицает, алкоголь "
              "эпизодически. Профессиональных вредностей нет. Вакцинация по календарю, последняя — против гриппа "
              "осенью. Гемотрансфузий не было. Эпиданамнез без особенностей.");
        r[U("notes")] = U("Предпочитает звонок после 18:00; приходит с ") +
                        (female ? U("мужем") : U("женой")) + U(". Напомнить о контроле липидограммы и ЭКГ.");
        out.push_back(r);
    }
    return out;
}

// Inserts the cards in vector order, all within one db.tx call.
void fill_practice(storage::Database& db, const std::vector<QVariantMap>& cards) {
    db.tx([&](storage::Connection& c) {
        for (size_t i = 0; i < cards.size(); ++i) {
            const QVariantMap& r = cards[i];
            QStringList cols;
            QStringList marks;
            storage::Params params;
            // The map's keys become the column names, so a field added to practice_cards needs a
            // column of that name in the patient table. Columns and values are gathered in the
            // same pass and stay in step.
            for (auto it = r.cbegin(); it != r.cend(); ++it) {
                cols << it.key();
                marks << QStringLiteral("?");
                params << it.value();
            }
            cols << QStringLiteral("archived");
            marks << QStringLiteral("?");
            // The cards don't hold this column; it is set from the position, so cards 9, 19, 29
            // and so on are archived, one in ten.
            params << qint64(i % 10 == 9 ? 1 : 0);
            // Only the column names are joined into the statement; the values are passed as
            // parameters.
            c.execute(QStringLiteral("INSERT INTO patient (") + cols.join(u',') + QStringLiteral(") VALUES (") +
                          marks.join(u',') + u')',
                      params);
        }
    });
}

// Registers each person by name and birth date, then in a second pass the other identifiers. Which
// columns count is read from CARD_IDENTIFIERS, so a column added there is picked up here.
void register_practice(anon::Anonymizer& a, const std::vector<QVariantMap>& cards) {
    for (const QVariantMap& c : cards)
        a.add_person(c.value(U("last_name")).toString(), c.value(U("first_name")).toString(),
                     c.value(U("middle_name")).toString(), {.birth_date = c.value(U("birth_date")).toString()});
    for (const QVariantMap& c : cards)
        for (const auto& [column, kind] : anon::CARD_IDENTIFIERS()) a.add_known(c.value(column).toString(), kind);
}

// Returns size UTF-16 units of notes about cards drawn at random, so one card may come up several
// times. The cards must not be empty when size is above zero.
QString practice_text(const std::vector<QVariantMap>& cards, int size, quint32 seed) {
    QRandomGenerator rng(seed);
    // The cards whose surname in Latin begins with another card's first name
    // in Latin (IVANOV after Ivan), for signatures in capitals.
    QSet<QString> first_names;
    for (const QVariantMap& c : cards) first_names.insert(latin(c.value(U("first_name")).toString()));
    std::vector<size_t> signers;
    for (size_t i = 0; i < cards.size(); ++i) {
        const QString last = latin(cards[i].value(U("last_name")).toString());
        // Tries beginnings of three letters or more that are shorter than the whole surname. Three
        // is enough for the shortest case wanted: levin begins with lev when some card has the
        // first name Лев.
        for (qsizetype n = 3; n < last.size(); ++n)
            if (first_names.contains(last.left(n))) {
                signers.push_back(i);
                break;
            }
    }
    QString t;
    while (t.size() < size) {
        const int at = int(rng.bounded(int(cards.size())));
        const QVariantMap& c = cards[size_t(at)];
        // Adds the family paragraph when the drawn card belongs to a family whose four cards all
        // exist. With 14 cards, index 13 has slot 1 in the family starting at 12; its last member
        // would be 15, so the paragraph is left out.
        if (const int slot = family_slot(at); slot >= 0 && at - slot + 3 < int(cards.size())) t += family_text(&cards[size_t(at - slot)]);
        const bool female = c.value(U("sex")).toString() == U("f");
        const QString last = c.value(U("last_name")).toString(), first = c.value(U("first_name")).toString();
        const QString middle = c.value(U("middle_name")).toString(), birth = c.value(U("birth_date")).toString();
        // Turns the stored year-month-day into the form used in notes: 1987-03-09 becomes
        // 09.03.1987.
        const QString dob = birth.mid(8, 2) + u'.' + birth.mid(5, 2) + u'.' + birth.left(4);
        t += U("Осмотр от 12.03.2024. ") + (female ? U("Пациентка ") : U("Пациент ")) + last + u' ' + first + u' ' +
             middle + U(", ") + dob + U(" г.р., жалобы на головную боль и слабость. АД 140/90 мм рт. ст., ЧСС 78. ");
        t += U("Принимает Metformin 1000 mg и эналаприл 10 мг. HbA1c 7,2 %, ALT 35 Ед/л, креатинин 88 мкмоль/л. ");
        t += U("Со слов ") + genitive(first, female) + U(": ухудшение после ОРВИ. Телефон ") +
             c.value(U("phone")).toString() + U(", адрес: ") + c.value(U("address")).toString() +
             U(". Рекомендовано: контроль глюкозы, ЭКГ, консультация кардиолога. ");
        // Names the same person in forms that differ from the card: declined surname with
        // initials, declined patronymic, and Latin with the surname in capitals. The СНИЛС loses
        // its hyphens and space and appears as a run of eleven digits.
        t += U("Направление выдано на имя ") + genitive(last, female) + u' ' + first.left(1) + U(". ") +
             middle.left(1) + U(".; со слов ") + genitive(middle, female) + U(" не уточнено. Письмо: ") +
             c.value(U("email")).toString() + U(", латиницей ") + latin(last).toUpper() + u' ' +
             latin(first).left(1).toUpper() + latin(first).mid(1) + U(". СНИЛС ") + c.value(U("snils")).toString().remove(u'-').remove(u' ') + U(".\n");
        const auto [dative, instrumental] = first_name_cases(first);
        t += U("Справка выдана ") + dative + U(". Беседа с ") + instrumental + U(" проведена.");
        if (!signers.empty()) {
            const QVariantMap& s = cards[signers[rng.bounded(quint32(signers.size()))]];
            // One Latin letter even where the Cyrillic one takes two: Юрий gives I. here.
            auto initial = [&](const char* col) { return latin(s.value(U(col)).toString()).left(1).toUpper() + u'.'; };
            t += U(" Подпись: ") + latin(s.value(U("last_name")).toString()).toUpper() + u' ' + initial("first_name") +
                 initial("middle_name");
        }
        t += u'\n';
    }
    // The loop stops only after a whole round of text, so the surplus is cut off, possibly in the
    // middle of a word or name.
    return t.left(size);
}

}  // namespace kalivra::testing
