// The key map, key issuing, registration of persons and identifiers, restoring.
#include "kalivra/anon/anon.h"
#include "kalivra/errors.h"
#include "kalivra/rx.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

using namespace kalivra::anon;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

// Gives the whole matched text, or nullopt when there is no match, so one EXPECT_EQ against the
// expected text checks both that the pattern matched and where the match begins and ends.
std::optional<QString> first(const QRegularExpression& re, const QString& text) {
    const auto m = re.match(text);
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(0);
}

}  // namespace

TEST(AnonState, KeyNumbersAndCounters) {
    struct Case {
        const char* key;
        qint64 n;
    };
    // The number is read after an underscore and leading zeros are dropped, so "_007" gives 7. A
    // role label after the number does no harm, but an underscore inside the label does:
    // "(мать_отца)" turns the result into 0, the value that also stands for a key without a
    // number.
    for (const Case& c : std::initializer_list<Case>{{"[ПАЦИЕНТ_12]", 12},
                                                    {"[ДАТА_РОЖД_3]", 3},
                                                    {"[ПАЦИЕНТ_1 (ребёнок)]", 1},
                                                    {"[ПАЦИЕНТ_1 (мать_отца)]", 0},
                                                    {"[ТЕЛ_x]", 0},
                                                    {"[ТЕЛ]", 0},
                                                    {"[ТЕЛ_007]]", 7},
                                                    {"", 0}})
        EXPECT_EQ(key_number(U(c.key)), c.n) << c.key;

    // Loading must raise the counter of each kind to its highest number, with keys that carry a
    // role counted too: persons 3 and 5 lead to 6, phones 2 and 7 lead to 8, and the birth date 4
    // leads to 5. "[ТЕЛ_zz]" has no number and is stored as an email, so it moves neither the
    // phone nor the email counter.
    const Anonymizer a(KeyMap{{U("[ПАЦИЕНТ_3]"), {U("Иванов Иван"), U("person")}},
                              {U("[ПАЦИЕНТ_5 (сын)]"), {U("Иванов Пётр"), U("person")}},
                              {U("[ТЕЛ_2]"), {U("8 900"), U("phone")}},
                              {U("[ТЕЛ_7]"), {U("8 901"), U("phone")}},
                              {U("[ДАТА_РОЖД_4]"), {U("01.01.1990"), U("dob")}},
                              {U("[ТЕЛ_zz]"), {U("x"), U("email")}}});
    // The checks run on a copy, so map, value index and counters must all survive copying. If one
    // of them stayed behind, a new key could repeat a loaded one.
    Anonymizer b = a;
    EXPECT_EQ(b._token_for(U("Петров Пётр"), U("person")), U("[ПАЦИЕНТ_6]"));
    EXPECT_EQ(b._token_for(U("8 999"), U("phone")), U("[ТЕЛ_8]"));
    EXPECT_EQ(b._token_for(U("02.02.1990"), U("dob")), U("[ДАТА_РОЖД_5]"));
    // The counter belongs to the stored kind, not to the label in the key.
    EXPECT_EQ(b._token_for(U("a@b.ru"), U("email")), U("[EMAIL_1]"));
    // No address was loaded, so numbering for that kind starts at 1.
    EXPECT_EQ(b._token_for(U("Москва"), U("address")), U("[АДРЕС_1]"));
    // Loaded values are found again in any letter case.
    EXPECT_EQ(b._token_for(U("  ИВАНОВ ИВАН "), U("person")), U("[ПАЦИЕНТ_3]"));

    // Number 1 is present just in its role form, without a plain "[ПАЦИЕНТ_1]". It still counts as
    // taken, otherwise Ким Ир would share a number with Ли Ян.
    Anonymizer only_role(KeyMap{{U("[ПАЦИЕНТ_1 (ребёнок)]"), {U("Ли Ян"), U("person")}}});
    EXPECT_EQ(only_role._token_for(U("Ким Ир"), U("person")), U("[ПАЦИЕНТ_2]"));
}

TEST(AnonState, IndexKeepsFirstKeyAndMapKeepsPlace) {
    // The two values differ in letter case alone, so they compete for one place in the value
    // index. The key loaded first wins, and the second stays in the map for restoring.
    Anonymizer a(KeyMap{{U("[ФИО_1]"), {U("ИВАНОВ И.И."), U("name")}}, {U("[ФИО_2]"), {U("Иванов И.И."), U("name")}}});
    EXPECT_EQ(a._token_for(U("иванов и.и."), U("name")), U("[ФИО_1]"));
    // Putting an existing key replaces its value in place: the size stays 2 and the entry keeps
    // position 0. The index entry made for the old value stays as well, which is why "Иванов И.И."
    // still leads to "[ФИО_1]" below.
    a._put(U("[ФИО_1]"), U("Другой"), U("name"));
    ASSERT_EQ(a.map.size(), 2);
    EXPECT_EQ(a.map.entries()[0].key, U("[ФИО_1]"));
    EXPECT_EQ(a.map.find(U("[ФИО_1]"))->real, U("Другой"));
    EXPECT_EQ(a._token_for(U("Иванов И.И."), U("name")), U("[ФИО_1]"));
    // ё and е are different values.
    EXPECT_EQ(a._token_for(U("Семёнов"), U("name")), U("[ФИО_3]"));
    EXPECT_EQ(a._token_for(U("Семенов"), U("name")), U("[ФИО_4]"));
    EXPECT_THROW(a._token_for(U("x"), U("unknown")), kalivra::KeyError);
    // The default of -1 comes back just when the counter is absent, so this shows that the refused
    // kind left no entry behind.
    EXPECT_EQ(a.counters.value(U("unknown"), -1), -1);
}

TEST(AnonState, ConstructorLists) {
    const Anonymizer empty;
    EXPECT_TRUE(empty.map.empty());
    EXPECT_TRUE(empty._index.isEmpty());
    EXPECT_TRUE(empty.counters.isEmpty());
    EXPECT_TRUE(empty.persons.empty() && empty._person_rx.empty() && empty.birth_dates.isEmpty() && empty._known.empty());
    // Blank entries are dropped from both lists, but the rest is kept differently: the stop list
    // holds the text as given, spaces included, while the allow list holds it trimmed and in lower
    // case.
    const Anonymizer a({}, {.stoplist = {U(" Петров "), U(""), U("  ")}, .allowlist = {U(" Петров "), U(""), U("  ")}});
    EXPECT_EQ(a.stoplist, QStringList{U(" Петров ")});
    EXPECT_EQ(a.allowlist, QSet<QString>{U("петров")});
}

TEST(AnonState, AddPerson) {
    Anonymizer a;
    // Blank name parts give an empty result and register no person, yet the birth date is still
    // taken. That is why 1990-01-02 heads the list below.
    EXPECT_EQ(a.add_person(U(""), U("  "), {}, {.birth_date = U("1990-01-02")}), QString());
    a.add_person(U("Иванов"), U("Иван"), {}, {.birth_date = U("1980-03-05T10:00")});
    a.add_person(U("Петров"), U("Пётр"), {}, {.birth_date = U("05.03.1980")});
    a.add_person(U("Иванов"), U("Иван"), {}, {.birth_date = U("1980-03-05")});
    // Three spellings of one day fold into a single entry: the time after T is cut off, and
    // 05.03.1980 is read day first, as 5 March.
    EXPECT_EQ(a.birth_dates, (QStringList{U("1990-01-02"), U("1980-03-05")}));
    EXPECT_EQ(a.persons.size(), 2u);

    // The returned key is the plain one even when a label is given. The labelled key goes into the
    // map as a further entry with the same value, so a text that uses either form can be restored.
    const QString t = a.add_person(U(" Сидоров "), U("Олег"), U("Ильич"), {.label = U("сын")});
    EXPECT_EQ(t, U("[ПАЦИЕНТ_3]"));
    const KeyValue* role = a.map.find(U("[ПАЦИЕНТ_3 (сын)]"));
    ASSERT_TRUE(role);
    EXPECT_EQ(*role, (KeyValue{U("Сидоров Олег Ильич"), U("person")}));
    const auto size = a.map.size();
    // Registering the same person again, now without the stray spaces, must return the old key and
    // add neither a map entry nor a person.
    EXPECT_EQ(a.add_person(U("Сидоров"), U("Олег"), U("Ильич"), {.label = U("сын")}), t);
    EXPECT_EQ(a.map.size(), size);
    EXPECT_EQ(a.persons.size(), 3u);
    // Same key, other spelling: a second entry with its own patterns.
    EXPECT_EQ(a.add_person(U("иванов"), U("ИВАН")), U("[ПАЦИЕНТ_1]"));
    EXPECT_EQ(a.persons.size(), 4u);
    // Persons and their pattern sets grow in step, one set for one entry.
    EXPECT_EQ(a._person_rx.size(), 4u);
    // The patronymic is part of the value behind the key, so a fuller name counts as another
    // person and takes the next number, 4.
    EXPECT_EQ(a.add_person(U("Иванов"), U("Иван"), U("Петрович")), U("[ПАЦИЕНТ_4]"));
    EXPECT_EQ(a.persons.size(), 5u);
}

TEST(AnonState, PersonPatterns) {
    Anonymizer a;
    a.add_person(U("Сидоров"), U("Олег"));
    // This is a reference into the container, and adding a person can move its elements. The
    // checks on p and on the patterns taken from it therefore come before the next add_person.
    const detail::PersonRx& p = a._person_rx.back();
    // Search keys are the lower-case beginnings of the name parts: three letters in Cyrillic, two
    // in Latin. Сидоров gives both "si" and "sy", because its first vowel can be transliterated
    // either way.
    EXPECT_EQ(p.keys(), (QStringList{U("оле"), U("сид")}));
    EXPECT_EQ(p.latin_keys(), (QStringList{U("ol"), U("si"), U("sy")}));
    struct Case {
        const detail::LazyRx* re;
        const char* text;
        const char* match;
    };
    const detail::LazyRx& full = p.full();
    const detail::LazyRx& ini = *p.initials();
    const detail::LazyRx& forms = *p.forms();
    const detail::LazyRx& lat = *p.latin();
    // Borders differ by script. For Cyrillic forms an underscore ends a word but a digit does not.
    // For Latin forms the letter case decides: a small letter after the name blocks it
    // (Sidorovsky), while a capital lets it through (SIDOROVSKY, OlegSidorov); in front, a small
    // letter is accepted (xSidorov) and a capital is not (ASidorov). With no patronymic
    // registered, "О.И." is matched up to "О." alone.
    for (const Case& c : std::initializer_list<Case>{
             {&full, "Сидоров   Олег", "Сидоров   Олег"},
             {&full, "сидоров олег", "сидоров олег"},
             {&ini, "Сидоров О.", "Сидоров О."},
             {&ini, "Сидорову О.И.", "Сидорову О."},
             {&ini, "Сидоров Олег", nullptr},
             {&forms, "с Сидоровым", "Сидоровым"},
             {&forms, "к Олегу", "Олегу"},
             {&forms, "Сидоров_Олег", "Сидоров"},
             {&forms, "Сидоров1", nullptr},
             {&lat, "Sidorova", "Sidorova"},
             {&lat, "SIDOROV Oleg", "SIDOROV"},
             {&lat, "OlegSidorov", "Oleg"},
             {&lat, "olegsidorov", nullptr},
             {&lat, "SIDOROVSKY", "SIDOROV"},
             {&lat, "xSidorov", "Sidorov"},
             {&lat, "Sidorov1", "Sidorov"},
             {&lat, "Sidorovsky", nullptr},
             {&lat, "ASidorov", nullptr},
         }) {
        SCOPED_TRACE(c.text);
        const auto m = first(c.re->re(), U(c.text));
        // A null expected text means that the pattern must not match at all.
        if (!c.match) {
            EXPECT_FALSE(m.has_value()) << m.value_or(QString()).toStdString();
        } else {
            EXPECT_EQ(m.value_or(U("<none>")), U(c.match));
        }
    }
    EXPECT_EQ(lat.re().match(U("OlegSidorov")).captured(0), U("Oleg"));
    // A scan goes on where the last match ended. Starting at offset 4 still leaves the "g" before
    // it visible to the pattern, and a capital after a small letter counts as a border.
    EXPECT_EQ(lat.re().match(U("OlegSidorov"), 4).captured(0), U("Sidorov"));

    a.add_person(U("Семёнова"), U("Анна"), U("Ильинична"));
    const detail::PersonRx& s = a._person_rx.back();
    // With a patronymic registered, one or two initials are accepted. Patterns treat ё and е
    // alike, unlike the value index, where they make two different values.
    for (const char* t : {"Семеновой А. И.", "СЕМЁНОВОЙ А."}) EXPECT_EQ(first(s.initials()->re(), U(t)), U(t)) << t;
    // The letter ё may be written e, yo or io in Latin, and case endings are covered too, as in
    // "Semionovoi".
    for (const char* t : {"Semenova", "Semyonova", "Semionovoi"}) EXPECT_EQ(first(s.latin()->re(), U(t)), U(t)) << t;
    // Longest first: the whole IVANOVA, not IVANOV.
    a.add_person(U("Иванова"), U("Анна"));
    // A capital after the match is no barrier, so with the shorter form tried first the match
    // would end at IVANOV and leave the last letter in the text.
    EXPECT_EQ(first(a._person_rx.back().latin()->re(), U("IVANOVA")), U("IVANOVA"));

    // A lone two-letter surname is too short for search keys. The pointers to forms, Latin and
    // initials are then null and must be tested before use, while full() is a reference and still
    // works.
    a.add_person(U("Ли"), {});
    const detail::PersonRx& li = a._person_rx.back();
    EXPECT_TRUE(li.keys().isEmpty());
    EXPECT_FALSE(li.forms() || li.latin() || li.initials());
    EXPECT_TRUE(li.full().re().match(U("Ли")).hasMatch());
}

TEST(AnonState, AllowListLeavesFormsOut) {
    // The entry is compared in lower case and removes exactly one case form: "Ивана" is no longer
    // found, "Ивану" still is.
    Anonymizer a({}, {.allowlist = {U("ИВАНА")}});
    a.add_person(U("Петров"), U("Иван"));
    const auto& forms = a._person_rx.back().forms()->re();
    EXPECT_FALSE(forms.match(U("у Ивана")).hasMatch());
    EXPECT_TRUE(forms.match(U("Ивану")).hasMatch());
    // Another allow-list makes other patterns for the same parts.
    Anonymizer b;
    // Same name, no allow list. Were patterns shared by name parts alone, this object would get
    // those built above and miss "Ивана".
    b.add_person(U("Петров"), U("Иван"));
    EXPECT_TRUE(b._person_rx.back().forms()->re().match(U("у Ивана")).hasMatch());
}

TEST(AnonState, KnownIdentifiers) {
    Anonymizer a;
    a.add_known(U("+7 (912) 345-67-89"), U("phone"));
    ASSERT_EQ(a._known.size(), 1u);
    // The search key holds the last ten digits without the country code, so numbers written with
    // 8, +7, 7 or no prefix lead to the same entry.
    EXPECT_EQ(a._known[0].search_key, U("9123456789"));
    const auto& phone = a._known[0].pattern.re();
    for (const char* t : {"89123456789", "8 (912) 345 67 89", "+7 912 345-67-89", "9123456789", "912.345.67.89",
                          "79123456789"})
        EXPECT_EQ(first(phone, U(t)), U(t)) << t;
    // One more digit in front makes it a longer number, which must not be cut into.
    EXPECT_FALSE(phone.match(U("179123456789")).hasMatch());

    // Short values are ignored, since they would match too much ordinary text: five digits of a
    // policy and "ул. Мир" are dropped, while "ул. Мира", one letter longer, is accepted.
    a.add_known(U("12345"), U("policy"));
    a.add_known(U("ул. Мир"), U("address"));
    EXPECT_EQ(a._known.size(), 1u);
    a.add_known(U("ул. Мира"), U("address"));
    EXPECT_EQ(a._known.size(), 2u);

    a.add_known(U("г. Москва, ул. Ленина, д. 5"), U("address"));
    const detail::Known& addr = a._known.back();
    // The search key of an address is a single lower-case word, and the short "г." before it is
    // passed over.
    EXPECT_EQ(addr.search_key, U("москва"));
    for (const char* t : {"Москва, ул. Ленина, д. 5", "г.Москва ул.Ленина д.5", "МОСКВА, УЛ. ЛЕНИНА, Д. 5"})
        EXPECT_EQ(first(addr.pattern.re(), U(t)), U(t)) << t;
    // The leading "г." is optional in the pattern, so with "город" in its place the match starts
    // at the name of the town. The town itself is required, and the house number must end where
    // the stored one does: 5 is not found in 55.
    EXPECT_EQ(first(addr.pattern.re(), U("город Москва, ул. Ленина, д. 5")), U("Москва, ул. Ленина, д. 5"));
    EXPECT_FALSE(addr.pattern.re().match(U("ул. Ленина, д. 5")).hasMatch());
    EXPECT_FALSE(addr.pattern.re().match(U("г. Москва, ул. Ленина, д. 55")).hasMatch());

    a.add_known(U(" Ivan.Petrov@Mail.ru "), U("email"));
    EXPECT_EQ(a._known.back().search_key, U("ivan.petrov@mail.ru"));
    // The full stop that ends the sentence stays outside the match.
    EXPECT_EQ(first(a._known.back().pattern.re(), U("пишите: IVAN.PETROV@MAIL.RU.")), U("IVAN.PETROV@MAIL.RU"));
    EXPECT_FALSE(a._known.back().pattern.re().match(U("xivan.petrov@mail.ru")).hasMatch());

    const auto n = a._known.size();
    a.add_known(U("+7 (912) 345-67-89"), U("phone"));
    a.add_known(U(""), U("phone"));
    // An unknown kind is skipped silently here, whereas _token_for throws KeyError for it.
    a.add_known(U("+7 (912) 345-67-89"), U("unknown"));
    EXPECT_EQ(a._known.size(), n);
    // Duplicates are judged together with their kind, so the same digits given as a passport make
    // a new entry.
    a.add_known(U("+7 (912) 345-67-89"), U("passport"));
    EXPECT_EQ(a._known.size(), n + 1);
}

TEST(AnonState, RestoreExamples) {
    Anonymizer a(KeyMap{{U("[ТЕЛ_1]"), {U("8 900 1"), U("phone")}},
                        {U("[ТЕЛ_12]"), {U("8 900 12"), U("phone")}},
                        {U("[ПАЦИЕНТ_1]"), {U("Иванов Иван"), U("person")}},
                        {U("[ПАЦИЕНТ_2 (сын)]"), {U("Иванов Пётр"), U("person")}},
                        {U("[СКРЫТО_1]"), {U("\\1 $0 [ТЕЛ_1]"), U("word")}}});
    struct Case {
        const char* in;
        const char* out;
    };
    // Replacement is a single pass over the input. An inserted value is not scanned again, so
    // "[ТЕЛ_1]" inside it stays, and "\\1 $0" is plain text rather than a group reference. A key
    // must match exactly, role label included, and a stray opening bracket does not hide the key
    // after it.
    for (const Case& c : std::initializer_list<Case>{
             {"[ТЕЛ_1] и [ТЕЛ_12]", "8 900 1 и 8 900 12"},
             {"[ТЕЛ_3] [тел_1] [ ТЕЛ_1]", "[ТЕЛ_3] [тел_1] [ ТЕЛ_1]"},
             {"[ПАЦИЕНТ_1 (сын)] [ПАЦИЕНТ_2 (сын)]", "[ПАЦИЕНТ_1 (сын)] Иванов Пётр"},
             {"[СКРЫТО_1]", "\\1 $0 [ТЕЛ_1]"},
             {"[[ТЕЛ_1]]", "[8 900 1]"},
             {"[x [ТЕЛ_1]", "[x 8 900 1"},
             {"без ключей", "без ключей"},
         })
        EXPECT_EQ(a.restore(U(c.in)), U(c.out)) << c.in;
    // A null string must come back null, not merely empty.
    EXPECT_TRUE(a.restore(QString()).isNull());
    EXPECT_EQ(Anonymizer().restore(U("[ТЕЛ_1]")), U("[ТЕЛ_1]"));

    // mapping() hands out an independent copy: neither the changed value nor the added key reaches
    // the object that restores.
    KeyMap copy = a.mapping();
    copy.put(U("[ТЕЛ_1]"), {U("другое"), U("phone")});
    copy.put(U("[ТЕЛ_99]"), {U("ещё"), U("phone")});
    EXPECT_EQ(a.restore(U("[ТЕЛ_1][ТЕЛ_99]")), U("8 900 1[ТЕЛ_99]"));
}

// Thousands of keys, some entered again, some reserved ahead: every key is
// found with its last value, in the order of first entry, and absent ones
// (their prefixes and near misses among them) are not; a copy holds the same.
TEST(AnonState, KeyMapFindsEveryKeyOfALargeMap) {
    // A fixed seed gives the same keys on each run, so a failure can be repeated.
    QRandomGenerator rng(7);
    for (int round = 0; round < 3; ++round) {
        KeyMap m;
        // Up to 3000 different keys may come, more than the 2000 reserved, so this round is also
        // meant to grow past the reserved room.
        if (round == 1) m.reserve(2000);
        QStringList order;
        QHash<QString, QString> last;
        for (int i = 0; i < 6000; ++i) {
            const int n = int(rng.bounded(3000));
            // Multiples of 7 take a form without brackets, so lookup cannot lean on one shape of
            // key.
            const QString key = n % 7 ? QStringLiteral("[ТЕЛ_%1]").arg(n) : QStringLiteral("ключ %1").arg(n);
            const QString value = QString::number(i);
            if (!last.contains(key)) order << key;
            last[key] = value;
            m.put(key, {value, U("phone")});
        }
        // An empty key is a legal one and must be found like the others.
        m.put(QString(), {U("пусто"), U("word")});
        order << QString();
        last[QString()] = U("пусто");
        const KeyMap copy = m;
        for (const KeyMap* x : {static_cast<const KeyMap*>(&m), &copy}) {
            ASSERT_EQ(x->size(), order.size()) << round;
            for (qsizetype i = 0; i < order.size(); ++i) {
                ASSERT_EQ(x->entries()[size_t(i)].key, order[i]) << round;
                const KeyValue* v = x->find(order[i]);
                ASSERT_TRUE(v) << order[i].toStdString();
                EXPECT_EQ(v->real, last[order[i]]);
            }
            // Random numbers stop at 2999, so "[ТЕЛ_3000]" is never entered. The rest are cut or
            // padded forms of possible keys.
            for (const char* absent : {"[ТЕЛ_3000]", "[ТЕЛ_", "[ТЕЛ_1", "ключ", "[ТЕЛ_0001]", "ТЕЛ_1]"}) {
                if (!last.contains(U(absent))) {
                    EXPECT_FALSE(x->find(U(absent))) << absent;
                }
            }
        }
    }
}

TEST(AnonState, RestoreEqualsTheAlternationOfAllKeys) {
    // Keys that are prefixes of each other, keys without brackets and keys
    // inside keys: the scan must give what one alternation of every key gives.
    QRandomGenerator rng(42);
    const QStringList pool = {U("[ТЕЛ_1]"), U("[ТЕЛ_12]"), U("[ТЕЛ_1"), U("ТЕЛ_1]"), U("[[ТЕЛ_1]]"), U("[ПАЦИЕНТ_1 (сын)]"),
                              U("[ПАЦИЕНТ_1]"), U("ab"), U("abc"), U("b"), U("[x]"), U("]")};
    const QStringList noise = {U("["), U("]"), U("x"), U(" "), U("а"), U("_1"), U("("), U("сын)")};
    for (int round = 0; round < 300; ++round) {
        KeyMap m;
        QStringList keys;
        // Even rounds use bracketed keys alone, odd rounds mix in keys without brackets, so both
        // kinds of map are compared with the model.
        const bool bracketed_only = round % 2 == 0;
        for (const QString& k : pool) {
            if (bracketed_only && (!k.startsWith(u'[') || !k.endsWith(u']'))) continue;
            // About a third of the pool is left out, yet the text below draws on the whole pool,
            // so it also holds key-like pieces that must stay as they are.
            if (rng.bounded(3) == 0) continue;
            m.put(k, {QStringLiteral("<%1>").arg(keys.size()), U("word")});
            keys << k;
        }
        // Without keys the alternation would be an empty pattern that matches everywhere, and the
        // lookup of its match would give null.
        if (keys.isEmpty()) continue;
        QString text;
        for (int i = 0; i < 30; ++i) text += rng.bounded(2) ? pool[rng.bounded(pool.size())] : noise[rng.bounded(noise.size())];

        QStringList ordered = keys;
        // An alternation takes the first branch that fits, so longer keys go first: "[[ТЕЛ_1]]"
        // before "[ТЕЛ_1]", "abc" before "ab".
        std::stable_sort(ordered.begin(), ordered.end(), [](const QString& x, const QString& y) { return x.size() > y.size(); });
        QStringList escaped;
        for (const QString& k : ordered) escaped << kalivra::rx::re_escape(k);
        const auto alt = kalivra::rx::make(escaped.join(u'|'));
        const QString expected =
            kalivra::rx::sub(alt, text, [&](const QRegularExpressionMatch& mm) { return m.find(mm.captured(0))->real; });
        ASSERT_EQ(Anonymizer(m).restore(text), expected) << text.toStdString();
    }
}
