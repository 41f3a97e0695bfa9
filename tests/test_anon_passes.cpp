// The passes of de-identification, a clinical note end to end, and the fast
// paths against the plain algorithm.
#include "kalivra/anon/anon.h"

#include "support/print.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

using namespace kalivra::anon;

namespace {

// Turns a UTF-8 literal into the UTF-16 QString the library works on. The literals in these tests
// are Cyrillic, so the bytes have to be decoded as UTF-8, and lengths and positions seen by the
// library count UTF-16 units, not bytes.
QString U(const char* s) { return QString::fromUtf8(s); }

// The result of one call in plain standard strings, which gtest prints readably when a comparison
// fails. Leaks are not carried over, so tests that care about them call anonymize directly.
struct Out {
    std::string text;
    std::vector<std::string> records;  // "token|real|kind"
};

// Anonymizes the text and flattens each replacement into one string, keeping the order in which
// the library reports them. The Anonymizer comes by reference because its map outlives the call: a
// second run on the same object reuses the keys already issued and continues their numbering.
Out run(Anonymizer& a, const char* text) {
    const AnonResult r = a.anonymize(U(text));
    Out o{r.text.toStdString(), {}};
    for (const Replacement& rep : r.replacements)
        o.records.push_back((rep.token + u'|' + rep.real + u'|' + rep.kind).toStdString());
    return o;
}

// A text, its keyed form and the answer restored from that.
struct Keyed {
    const char* in;
    const char* keyed;
    const char* restored;
};

// Checks both directions in one step: the keyed text, then the restoration of that same keyed text
// from the map. What comes back is the registered spelling, so `restored` often differs from `in`.
// `fast` only labels the failure message; the caller must have switched the mode before the call.
void expect_keyed(Anonymizer& a, const std::string& in, const std::string& keyed, const std::string& restored, bool fast) {
    // The cases run in loops, so without the trace a failure would not tell which text or which
    // mode it belongs to.
    SCOPED_TRACE(in + (fast ? " fast" : " plain"));
    const AnonResult r = a.anonymize(QString::fromStdString(in));
    EXPECT_EQ(r.text.toStdString(), keyed);
    EXPECT_EQ(a.restore(r.text).toStdString(), restored);
}

// Drops everything but digits, so numbers can be compared whatever spaces, dashes or brackets they
// were written with. isDigit accepts decimal digits of any script, not just ASCII ones.
QString digits(const QString& s) {
    QString d;
    for (QChar c : s)
        if (c.isDigit()) d += c;
    return d;
}

}  // namespace

TEST(AnonPasses, EmptyTextAndTextOfKeys) {
    Anonymizer a;
    // The birth date is registered on purpose: it lets the test tell apart the key issued by
    // registration and the key issued by a call of anonymize.
    a.add_person(U("Иванов"), U("Иван"), {}, {.birth_date = U("1980-05-07")});
    // An empty text is the exception to issuing birth-date keys: the map still holds one entry
    // after this call, and the date key appears after the next call, on a text that is not empty.
    const AnonResult empty = a.anonymize(QString());
    EXPECT_TRUE(empty.text.isEmpty() && empty.replacements.isEmpty() && empty.leaks.isEmpty());
    EXPECT_EQ(a.map.size(), 1);  // only the person key of the registration

    // Two of these keys contain eleven digits that would look like a phone or an insurance number
    // outside brackets. Keys already in the input must pass through whole, even those that this
    // object never issued and has no map entry for.
    const Out keys = run(a, "[ПАЦИЕНТ_1][ТЕЛ_89123456789] [СНИЛС_12345678901]");
    EXPECT_EQ(keys.text, "[ПАЦИЕНТ_1][ТЕЛ_89123456789] [СНИЛС_12345678901]");
    // Every call issues the keys of the registered birth dates, found or not.
    EXPECT_EQ(keys.records, std::vector<std::string>{});
    EXPECT_TRUE(a.map.contains(U("[ДАТА_РОЖД_1]")));
}

TEST(AnonPasses, GenericPasses) {
    // A text and its expected keyed form with nobody registered, so whatever is keyed here was
    // found by its shape or by the words around it.
    struct Case {
        const char* in;
        const char* out;
    };
    // A bare eleven-digit number is keyed as СНИЛС only when its control digits fit. For 112233445
    // the weights 9 down to 1 give 9+8+14+12+15+12+12+8+5 = 95, so the ending 95 is keyed and 96
    // is not, in full-width digits too. Written with the word and separators, the number is keyed
    // even with 96. A plain date needs a hint as well: a name key before it, a birth word, or
    // "г.р." after it; a phone key before it is no hint.
    for (const Case& c : std::initializer_list<Case>{
             {"Петров А.Б. пришёл", "[ФИО_1] пришёл"},
             {"Петров А.Б, врач", "[ФИО_1], врач"},
             {"Петров А.Б пришёл", "Петров А.Б пришёл"},
             {"Анализ В.К. сдан", "Анализ В.К. сдан"},
             {"Осмотрен Кузнецов Пётр Сергеевич сегодня", "Осмотрен [ФИО_1] сегодня"},
             {"Кузнецов Пётр Ильич", "Кузнецов Пётр Ильич"},
             {"[ПАЦИЕНТ_1], 07.05.1980 г.р.", "[ПАЦИЕНТ_1], [ДАТА_РОЖД_1] г.р."},
             {"[ТЕЛ_1], 07.05.1980", "[ТЕЛ_1], 07.05.1980"},
             {"тел. 89123456789", "тел. [ТЕЛ_1]"},
             {"номер 11223344595", "номер [СНИЛС_1]"},
             {"номер 11223344596", "номер 11223344596"},
             {"номер １１２２３３４４５９５", "номер [СНИЛС_1]"},
             {"номер ١١٢٢٣٣٤٤٥٩٥.", "номер [СНИЛС_1]."},
             {"номер １１２２３３４４５９６", "номер １１２２３３４４５９６"},
             {"СНИЛС 112-233-445 96", "СНИЛС [СНИЛС_1]"},
             {"паспорт 4506123456", "паспорт [ПАСПОРТ_1]"},
             {"тел +7 9123456789", "тел [ТЕЛ_1]"},
             {"полис 1234 5678 9012 3456", "полис [ПОЛИС_1]"},
             {"почта ivan@mail.ru.", "почта [EMAIL_1]"},
             {"дата рождения: 05.03.1980", "дата рождения: [ДАТА_РОЖД_1]"},
             {"родился 5 марта 1980 года", "родился [ДАТА_РОЖД_1] года"},
             {"05.03.1980 г.р.", "[ДАТА_РОЖД_1] г.р."},
             {"живёт: г. Москва, ул. Ленина, д. 5, кв. 3.", "живёт: [АДРЕС_1]."},
             {"пл. 12 и пл. 123", "пл. 12 и [АДРЕС_1]"},
         }) {
        SCOPED_TRACE(c.in);
        // A fresh object for each row restarts the numbering, which is why the expected keys all
        // end in 1.
        Anonymizer a;
        EXPECT_EQ(run(a, c.in).text, c.out);
    }
}

TEST(AnonPasses, RecordsOfGenericPasses) {
    Anonymizer a;
    // Each value appears in two spellings. The names differ in letter case alone and share a key;
    // the phones have the same digits but different punctuation, and the generic pass gives them
    // separate keys. Registered phones behave differently: there the spellings share one key.
    const Out o = run(a, "Петров А.Б. и ПЕТРОВ А.Б., тел 8 912 345-67-89 и 8(912)345-67-89");
    EXPECT_EQ(o.text, "[ФИО_1] и [ФИО_1], тел [ТЕЛ_1] и [ТЕЛ_2]");
    // A record is kept per spelling, not per key, so the shared name key has two records with the
    // text as it stood in each place.
    EXPECT_EQ(o.records, (std::vector<std::string>{"[ФИО_1]|Петров А.Б.|name", "[ФИО_1]|ПЕТРОВ А.Б.|name",
                                                   "[ТЕЛ_1]|8 912 345-67-89|phone", "[ТЕЛ_2]|8(912)345-67-89|phone"}));
    // One key can restore to one value only, and the spelling met first is the one kept.
    EXPECT_EQ(a.restore(U("[ФИО_1]")), U("Петров А.Б."));
}

TEST(AnonPasses, AllowList) {
    // The entries cover three ways of matching: a city inside a longer address, a phone in one
    // exact spelling, and a surname in lower case that must also cover the capitalised word in the
    // text.
    Anonymizer a({}, {.allowlist = {U("Москва"), U("8 912 345-67-89"), U("иванов")}});
    // This phone is registered, not allow-listed, and its key is [ТЕЛ_1] although it stands last
    // in the text. The phones found by shape therefore start at 2.
    a.add_known(U("8 900 111-22-33"), U("phone"));
    const AnonResult r =
        a.anonymize(U("г. Москва, ул. Мира 5; тел 8 912 345-67-89 и 8 912 345-67-80 и +7 912 345-67-89; "
                      "Иванов Иван Иванович; карта 8 900 111-22-33"));
    // The street stays readable together with the allow-listed city, and the whole full name stays
    // with its surname. The phone is exempt only as spelt in the list: the same number beginning
    // with +7 becomes [ТЕЛ_3].
    EXPECT_EQ(r.text, U("г. Москва, ул. Мира 5; тел 8 912 345-67-89 и [ТЕЛ_2] и [ТЕЛ_3]; Иванов Иван Иванович; "
                        "карта [ТЕЛ_1]"));
    // The one phone left in the text is the allow-listed one. The leak check still reports it, so
    // the allow-list does not silence that check, and the entry names the kind of data without
    // quoting the value.
    EXPECT_EQ(r.leaks, QStringList{U("телефон")});
    EXPECT_TRUE(r.has_leaks());
}

TEST(AnonPasses, RegisteredPersons) {
    Anonymizer a;
    const QString t = a.add_person(U("Сидоров"), U("Олег"), U("Ильич"));
    // Three spellings of one full name: as registered, in lower case with a double space, and in
    // capitals. All take the same key and together leave a single record.
    Out o = run(a, "Сидоров Олег Ильич. сидоров  олег ильич! СИДОРОВ ОЛЕГ ИЛЬИЧ");
    EXPECT_EQ(o.text, "[ПАЦИЕНТ_1]. [ПАЦИЕНТ_1]! [ПАЦИЕНТ_1]");
    EXPECT_EQ(o.records, std::vector<std::string>{"[ПАЦИЕНТ_1]|Сидоров Олег Ильич|person"});

    // Inflected forms are keyed too, and initials after the surname are swallowed with their dots,
    // so no stray "О.И." remains beside the key.
    o = run(a, "Сидорову О.И. звонил, Сидоровым займёмся; Олегу сказано");
    EXPECT_EQ(o.text, "[ПАЦИЕНТ_1] звонил, [ПАЦИЕНТ_1] займёмся; [ПАЦИЕНТ_1] сказано");
    // The record holds the surname as registered, not the inflected word from the text, and one
    // record stands for all three mentions, including the one by first name.
    EXPECT_EQ(o.records, std::vector<std::string>{"[ПАЦИЕНТ_1]|Сидоров|person"});

    // A Latin spelling leads to the same person, and the record still shows the Cyrillic surname.
    o = run(a, "письмо от Sidorov");
    EXPECT_EQ(o.text, "письмо от [ПАЦИЕНТ_1]");
    EXPECT_EQ(o.records, std::vector<std::string>{"[ПАЦИЕНТ_1]|Сидоров|person"});
    // Restoring reads the map, which holds the full registered name, and not the records, where
    // the last call stored the surname alone.
    EXPECT_EQ(a.restore(U("[ПАЦИЕНТ_1] здоров")), U("Сидоров Олег Ильич здоров"));
    (void)t;
}

TEST(AnonPasses, KnownIdentifiersInOtherSpellings) {
    // The same phone is both allow-listed and registered below. Registration wins: even the
    // spelling that is in the allow-list gets keyed.
    Anonymizer a({}, {.allowlist = {U("+7 (912) 345-67-89")}});
    a.add_known(U("+7 (912) 345-67-89"), U("phone"));
    a.add_known(U("г. Москва, ул. Ленина, д. 5"), U("address"));
    // The registered phone is recognised with 8 in place of +7 and with no prefix at all, that is
    // by its last ten digits, and the address in any letter case. All spellings of a value share
    // its key.
    const Out o = run(a, "звонить 8-912-345-67-89 или 9123456789 или +7 (912) 345-67-89; адрес: МОСКВА, УЛ. ЛЕНИНА, Д. 5");
    EXPECT_EQ(o.text, "звонить [ТЕЛ_1] или [ТЕЛ_1] или [ТЕЛ_1]; адрес: [АДРЕС_1]");
    // Whatever spelling stood in the text, the answer gets the registered one, because a shared
    // key has a single value.
    EXPECT_EQ(a.restore(U("[ТЕЛ_1], [АДРЕС_1]")), U("+7 (912) 345-67-89, г. Москва, ул. Ленина, д. 5"));
}

TEST(AnonPasses, RegisteredBirthDates) {
    Anonymizer a;
    a.add_person(U("Иванов"), U("Иван"), {}, {.birth_date = U("1980-05-07")});
    // Month 13 is refused: this date gets no key and uses up no number, so the next person's date
    // becomes [ДАТА_РОЖД_2].
    a.add_person({}, {}, {}, {.birth_date = U("1990-13-01")});
    // 31 February is accepted: the parts are in range, and the calendar is not consulted. It is
    // looked for exactly as it was registered.
    a.add_person({}, {}, {}, {.birth_date = U("1991-02-31")});
    // The first seven dates are one day in different notations. The last two contain a registered
    // date with an extra digit before or after it, and must stay: "17.05.1980" has "7.05.1980"
    // inside, and "07.05.19801" begins with the full date.
    Out o = run(a, "даты 07.05.1980, 7.5.80, 7 мая 1980, 7/5/80, 07-05-1980, 1980-05-07, 7 МАЯ 1980; не 17.05.1980, 07.05.19801");
    EXPECT_EQ(o.text,
              "даты [ДАТА_РОЖД_1], [ДАТА_РОЖД_1], [ДАТА_РОЖД_1], [ДАТА_РОЖД_1], [ДАТА_РОЖД_1], [ДАТА_РОЖД_1], "
              "[ДАТА_РОЖД_1]; не 17.05.1980, 07.05.19801");
    // The record and the map store the date as dd.mm.yyyy, whatever notation was found, and the
    // seven hits make one record.
    EXPECT_EQ(o.records, std::vector<std::string>{"[ДАТА_РОЖД_1]|07.05.1980|dob"});
    // This date is not in the text, yet it has its key and value already, since keys for
    // registered dates are issued in registration order before any search result matters.
    EXPECT_EQ(a.map.find(U("[ДАТА_РОЖД_2]"))->real, U("31.02.1991"));
    EXPECT_FALSE(a.map.contains(U("[ДАТА_РОЖД_3]")));
    EXPECT_EQ(run(a, "31.2.1991").text, "[ДАТА_РОЖД_2]");

    // After a name key: the date as written, sharing the registered key when written alike.
    o = run(a, "[ПАЦИЕНТ_1], род. 07.05.1980; [ПАЦИЕНТ_1] (род. 7.5.1980)");
    // Directly after a name key, "7.5.1980" gets a key of its own, although the registered-date
    // search would recognise that notation. The pass that looks behind name keys therefore has to
    // come first. The new number is 3 because 2 belongs to the registered 31 February.
    EXPECT_EQ(o.text, "[ПАЦИЕНТ_1], род. [ДАТА_РОЖД_1]; [ПАЦИЕНТ_1] (род. [ДАТА_РОЖД_3])");
    EXPECT_EQ(a.restore(U("[ДАТА_РОЖД_3]")), U("7.5.1980"));
}

TEST(AnonPasses, StopList) {
    // The second entry is surrounded by spaces and does not occur in the texts below.
    Anonymizer a({}, {.stoplist = {U("Ромашка"), U(" нигде ")}});
    // Stop words match in any letter case and inside longer words, so only the tail of the
    // compound is replaced. The bracketed key with number 7 is input and stays untouched.
    Out o = run(a, "клиника «РОМАШКА», суперромашка, [СКРЫТО_7]");
    EXPECT_EQ(o.text, "клиника «[СКРЫТО_1]», супер[СКРЫТО_1], [СКРЫТО_7]");
    // The record shows the word as it is in the list, not in the capitals of the text.
    EXPECT_EQ(o.records, std::vector<std::string>{"[СКРЫТО_1]|Ромашка|word"});
    o = run(a, "снова Ромашка");
    EXPECT_EQ(o.text, "снова [СКРЫТО_1]");
    // A stop word that is never found gets no key, unlike a registered birth date.
    EXPECT_FALSE(a.map.contains(U("[СКРЫТО_2]")));
}

TEST(AnonPasses, ClinicalNoteRoundTrip) {
    Anonymizer a;
    // add_person returns the person's key, which is used below to check how the keyed note begins.
    // The relatives share a surname stem with the patient, so the inflected forms in the note have
    // to be attributed among several candidates.
    const QString patient = a.add_person(U("Семёнова"), U("Анна"), U("Ильинична"), {.birth_date = U("1980-05-07")});
    a.add_person(U("Семёнов"), U("Игорь"), U("Петрович"), {.label = U("муж"), .birth_date = U("1978-11-23")});
    a.add_person(U("Семёнов"), U("Пётр"), U("Игоревич"), {.label = U("сын"), .birth_date = U("2008-02-14")});
    a.add_person(U("Кузнецова"), U("Мария"), U("Олеговна"), {.birth_date = U("1955-09-01")});
    // The order of these values matters: the loop below takes the kind of each from the entry of
    // CARD_IDENTIFIERS at the same index. A value moved or inserted here would be registered under
    // the wrong kind.
    const QStringList card = {U("+7 (912) 345-67-89"), U("semenova.anna@mail.ru"), U("112-233-445 95"),
                              U("1234 5678 9012 3456"), U("4506 123456"), U("г. Москва, ул. Ленина, д. 5, кв. 3")};
    for (qsizetype i = 0; i < card.size(); ++i) a.add_known(card[i], CARD_IDENTIFIERS()[i].second);

    // The note repeats the card's data in spellings that differ from the registered ones: the
    // phone with 8 and without a prefix, the policy number without spaces, the passport number
    // split by a sign, the birth date in four notations, names in several cases and in Latin.
    const QString note = U(
        "Пациентка Семёнова Анна Ильинична, 07.05.1980 г.р., обратилась 12.03.2024.\n"
        "Жалобы Семёновой на головную боль; Семёнову осмотрел терапевт. Семеновой назначено МРТ, "
        "с Семёновой беседа проведена, о Семёновой сообщено мужу. Записано: Семёнова А.И., также А.И. Семёнова.\n"
        "Муж — Семёнов Игорь Петрович (тел. 8-912-345-67-89), сын Семёнов П.И., 14.02.2008 г.р., учится. "
        "Сына зовут Пётр, с Петром беседовали.\n"
        "Выписка на английском: SEMYONOVA Anna, born 1980-05-07; логин AnnaSemenova, почта semenova.anna@mail.ru.\n"
        "Телефоны: +7 (912) 345-67-89, 9123456789. Родилась 7 мая 1980 года (7.5.80).\n"
        "Адрес: г. Москва, ул. Ленина, д. 5, кв. 3. СНИЛС 112-233-445 95, полис 1234567890123456, "
        "паспорт 45 06 № 123456.\n"
        "Соседка Кузнецова М.О. приносила лекарства.");
    const AnonResult r = a.anonymize(note);
    SCOPED_TRACE(r.text.toStdString());

    // Both sides of each comparison are folded, so a remnant is found even if it differs from the
    // listed spelling in ways that folding evens out.
    const QString folded = _fold(r.text);
    // The search is for substrings, so a stem such as "Семёнов" also catches its longer case
    // forms, and "Петр" the inflected first name.
    for (const char* part : {"Семёнов", "Семенов", "Анна", "Ильинична", "Игорь", "Петрович", "Пётр", "Петр",
                             "Кузнецов", "Мария", "Semyonov", "Semenov", "Anna"})
        EXPECT_FALSE(folded.contains(_fold(U(part)))) << part;
    for (const QString& v : card) {
        // Values with at least six digits are compared by digits, the others as text. The address
        // has just two digits, 5 and 3, which could turn up anywhere, and the e-mail address has
        // none.
        if (digits(v).size() >= 6) {
            // Taking the last ten digits drops the leading 7 of the phone, so a remnant beginning
            // with 8 or with no prefix would be caught as well. The digits of the whole text are
            // joined first, so a number split by punctuation cannot slip past.
            EXPECT_FALSE(digits(r.text).contains(digits(v).right(10))) << v.toStdString();
        } else {
            EXPECT_FALSE(folded.contains(_fold(v))) << v.toStdString();
        }
    }
    // The years stand for the birth dates in whatever notation. 1978 occurs in no line of the
    // note, just in a registration, so its check guards against registered data getting into the
    // output.
    for (const char* d : {"1980", "2008", "1978"}) EXPECT_FALSE(r.text.contains(U(d))) << d;
    // The date of the visit is not a birth date and must stay readable.
    EXPECT_TRUE(r.text.contains(U("12.03.2024")));
    EXPECT_TRUE(r.leaks.isEmpty()) << r.leaks.join(u',').toStdString();

    // Every bracketed key is well formed and known.
    const auto keys = TOKEN_RE().globalMatch(r.text);
    // A working copy, because stepping through the matches changes the iterator and `keys` is
    // const.
    auto it = keys;
    int n = 0;
    while (it.hasNext()) {
        const QString k = it.next().captured(0);
        EXPECT_TRUE(a.map.contains(k)) << k.toStdString();
        ++n;
    }
    // The note itself has no square brackets, so each "[" in the result must open a well-formed
    // key. A key damaged or nested by a later pass would make the two counts differ.
    EXPECT_EQ(n, r.text.count(u'['));
    EXPECT_TRUE(r.text.startsWith(U("Пациентка ") + patient + U(", [ДАТА_РОЖД_1] г.р.")));

    // The card's address is keyed whole, so it comes back as written.
    EXPECT_TRUE(r.text.contains(U("почта [EMAIL_1].")));
    // The text comes back with registered values, not with the original wording: the phone regains
    // its +7 spelling, the policy number its spaces, and a surname with initials becomes the full
    // name.
    const QString back = a.restore(r.text);
    for (const char* s : {"Семёнова Анна Ильинична, 07.05.1980 г.р.", "Семёнов Игорь Петрович (тел. +7 (912) 345-67-89)",
                          "Адрес: г. Москва, ул. Ленина, д. 5, кв. 3.", "СНИЛС 112-233-445 95, полис 1234 5678 9012 3456",
                          "паспорт 4506 123456", "Кузнецова Мария Олеговна приносила",
                          "почта semenova.anna@mail.ru."})
        EXPECT_TRUE(back.contains(U(s))) << s << "\n" << back.toStdString();
}

TEST(AnonPasses, FastPathsGiveThePlainResult) {
    // Many persons with shared name parts, Latin and joined spellings, keys and
    // identifiers, initials on either side and dates in words in random
    // texts: the fast paths must change nothing.
    const char* surnames[] = {"Иванов",   "Иванова",   "Петров",          "Семёнов",         "Ли",     "Ким-Ли",
                              "Кузнецова", "Смирнов", "Соколов-Микитов", "Иванова-Петрова", "Луговой", "Жуковский",
                              "Мартин",    "Ульянов"};
    const char* firsts[] = {"Иван", "Анна", "Пётр", "Ян", "Олег", "Мария", "Константин", "Зоя", "Мая", "Лия"};
    const char* middles[] = {"Иванович", "Петровна", "", "Олегович", "Ильич"};
    // Fragments that are glued together at random: case forms, Latin spellings, initials, ready
    // keys, punctuation, and words that resemble names or months. Many matter through their
    // neighbours, such as a hyphen or a digit that touches a name.
    const QStringList pool = {
        U("Иванов"), U("Иванову"), U("ИВАНОВА"), U("Ивановой"), U("Иван"), U("Ивана"), U("Петров"), U("Петрову"),
        U("Семенов"), U("Семёновым"), U("Ли"), U("Ким-Ли"), U("Кузнецовой"), U("Смирнов"), U("Анна"), U("Анне"),
        U("Пётр"), U("Петра"), U("Олегу"), U("Мария"), U("Марии"), U("Ян"), U("И."), U("П."), U("А."), U("О.И."),
        U("Ivanov"), U("IVANOVA"), U("Petrov"), U("Semyonov"), U("AnnaIvanova"), U("ivanov"), U("Kim-Li"), U("Sidorov"),
        U("[ПАЦИЕНТ_1]"), U("[ТЕЛ_2]"), U("[ФИО_1 (сын)]"), U("_"), U("1"), U("07.05.1980"), U("7 мая 1980"),
        U("8 912 345-67-89"), U("9123456789"), U("г. Москва"), U("ул. Ленина"), U("д. 5"), U("лечение"), U("Анализ"),
        U(","), U("."), U("\n"), U("  "), U("-"), U("@mail.ru"), U("ИвановSidorov"), U("Иванов1"), U("Ёлкин"),
        U("\t"), U("'Ivanov"), U("-Petrova"), U("Анна Ивановна"), U("Ивановой Анне"), U("Соколову-Микитову"),
        U("Соколов-Микитов"), U("Микитову"), U("Ивановой-Петровой"), U("Ким-Ли-Ким"), U("IVANOVA-PETROVA"),
        U("Лугового"), U("Луговой"), U("-Смирнов-"), U("Константином"), U("Мартином"), U("Зое"), U("Зоей"),
        U("Лии"), U("мая"), U("Мая"), U("5 мая 1980"), U("в мае"), U("7 Мая 2023"), U("А.П."), U("И. О."),
        U("К."), U("IVANOVA"), U("IVAN"), U("O.V."), U("IVANOVA1990"), U("IvanIvanov"), U("IVANOV-A"),
        U("UL'IANOV"), U("Ivanova-Petrova-2024"), U("ZHUKOVSKII"), U("Ilich"), U("Ильичом")};
    // A fixed seed makes the rounds the same on every run, so a failure can be reproduced.
    QRandomGenerator rng(7);
    for (int round = 0; round < 40; ++round) {
        // The two objects must be built alike and filled in the same order, since keys are
        // numbered by registration; otherwise the comparison would fail for reasons unrelated to
        // the search.
        Anonymizer fast_a({}, {.allowlist = {U("Ивана")}}), plain_a({}, {.allowlist = {U("Ивана")}});
        for (int i = 0; i < 12; ++i) {
            const QString l = U(surnames[rng.bounded(int(std::size(surnames)))]),
                          f = U(firsts[rng.bounded(int(std::size(firsts)))]),
                          m = U(middles[rng.bounded(int(std::size(middles)))]);
            // Gives years 1950 to 1989 and months and days from 1 to 9, so a single zero before
            // each is enough: draws of 7, 2 and 4 make 1957-03-05.
            const QString bd = QStringLiteral("19%1-0%2-0%3").arg(50 + rng.bounded(40)).arg(1 + rng.bounded(9)).arg(1 + rng.bounded(9));
            fast_a.add_person(l, f, m, {.birth_date = bd});
            plain_a.add_person(l, f, m, {.birth_date = bd});
        }
        for (Anonymizer* x : {&fast_a, &plain_a}) {
            x->add_known(U("+7 912 345 67 89"), U("phone"));
            x->add_known(U("г. Москва, ул. Ленина, д. 5"), U("address"));
            // This birth date is the one that the pool contains in digits and in words, so the
            // date passes have something to find in many rounds.
            x->add_person(U("Ёлкин"), U("Ян"), {}, {.birth_date = U("1980-05-07")});
        }
        QString text;
        for (int i = 0; i < 60; ++i) {
            text += pool[rng.bounded(pool.size())];
            // Two times out of three a space follows; otherwise the next fragment touches this
            // one, which produces joined words, broken keys and names next to digits.
            if (rng.bounded(3)) text += u' ';
        }
        detail::set_fast_paths(true);
        const AnonResult fr = fast_a.anonymize(text);
        detail::set_fast_paths(false);
        const AnonResult pr = plain_a.anonymize(text);
        // Switched back before the assertions: a failing ASSERT leaves the test at once, and the
        // plain mode would stay on for the tests that follow.
        detail::set_fast_paths(true);
        ASSERT_EQ(fr.text, pr.text) << text.toStdString();
        ASSERT_EQ(fr.replacements, pr.replacements);
        ASSERT_EQ(fr.leaks, pr.leaks);
        // The map is compared as well as the text, because it also holds keys that were issued
        // without appearing in the result.
        ASSERT_EQ(fast_a.map, plain_a.map);
    }
}

TEST(AnonPasses, EverydayNameForms) {
    Anonymizer a;
    // The registration order fixes the numbers 1 to 7 used in the table. Several of these names
    // lose or change a vowel when inflected (Лев, Льва; Павел, Павла; Орёл, Орла), and three
    // surnames are hyphenated, so that either half may also stand alone.
    a.add_person(U("Соколов"), U("Евгений"), U("Павлович"));
    a.add_person(U("Толстой"), U("Лев"), U("Николаевич"));
    a.add_person(U("Кравец"), U("Павел"));
    a.add_person(U("Орёл"), U("Анна"));
    a.add_person(U("Иванова-Петрова"), U("Мария"), U("Ильинична"));
    a.add_person(U("Римский-Корсаков"), U("Николай"));
    a.add_person(U("Фон-Визин"), U("Денис"));
    struct Case {
        const char* in;
        const char* keyed;
        const char* restored;
    };
    // All rows share one object. That works because the expected keys belong to registered
    // persons, whose numbers no text can shift.
    for (const Case& c : std::initializer_list<Case>{
             {"Евгению звонили", "[ПАЦИЕНТ_1] звонили", "Соколов Евгений Павлович звонили"},
             {"с Евгением, об Евгении", "с [ПАЦИЕНТ_1], об [ПАЦИЕНТ_1]",
              "с Соколов Евгений Павлович, об Соколов Евгений Павлович"},
             // The forms of a registered Евгений also take the name Евгения.
             {"Евгения Петровна пришла", "[ПАЦИЕНТ_1] Петровна пришла", "Соколов Евгений Павлович Петровна пришла"},
             {"у Льва Николаевича", "у [ПАЦИЕНТ_2]", "у Толстой Лев Николаевич"},
             {"ЛЬВОМ\tтоже", "[ПАЦИЕНТ_2]\tтоже", "Толстой Лев Николаевич\tтоже"},
             {"с Павлом Кравцом", "с [ПАЦИЕНТ_3]", "с Кравец Павел"},
             {"Кравцу П., звонили", "[ПАЦИЕНТ_3], звонили", "Кравец Павел, звонили"},
             {"у Орла", "у [ПАЦИЕНТ_4]", "у Орёл Анна"},
             {"Ивановой-Петровой М.И. назначено", "[ПАЦИЕНТ_5] назначено", "Иванова-Петрова Мария Ильинична назначено"},
             {"(Петровой)", "([ПАЦИЕНТ_5])", "(Иванова-Петрова Мария Ильинична)"},
             {"«Римского-Корсакова»", "«[ПАЦИЕНТ_6]»", "«Римский-Корсаков Николай»"},
             {"на фоне: Фон-Визину", "на фоне: [ПАЦИЕНТ_7]", "на фоне: Фон-Визин Денис"},
             // Not made: plural forms of the stems, and a half of three letters alone.
             {"Павлов, Львов, Орлов, Фон", "Павлов, Львов, Орлов, Фон", "Павлов, Львов, Орлов, Фон"},
         }) {
        SCOPED_TRACE(c.in);
        const AnonResult r = a.anonymize(U(c.in));
        EXPECT_EQ(r.text, U(c.keyed));
        EXPECT_EQ(a.restore(r.text), U(c.restored));
    }
    // The stored value stays the part as registered.
    EXPECT_EQ(a.map.find(U("[ПАЦИЕНТ_5]"))->real, U("Иванова-Петрова Мария Ильинична"));
    // The presence keys of the new forms: Льва and Орла begin otherwise.
    EXPECT_EQ(a._person_rx[1].keys(), (QStringList{U("лев"), U("льв"), U("ник"), U("тол")}));
    // `_person_rx` is indexed from zero in registration order, so index 3 is the person keyed as
    // 4. The presence keys are the first three letters of the forms in lower case; without "орл" a
    // text with just the inflected form would be skipped by the quick check.
    EXPECT_TRUE(a._person_rx[3].keys().contains(U("орл")));
    // The key comes from the second half of the hyphenated surname, which may appear without the
    // first.
    EXPECT_TRUE(a._person_rx[4].keys().contains(U("пет")));
    // None of them is spelt in Latin.
    EXPECT_EQ(a._person_rx[1].latin_keys(), (QStringList{U("ni"), U("ny"), U("to")}));
    // Of the Latin words only the surname is taken. "Lva" and "Lev" both begin with letters that
    // are missing from the Latin keys above.
    EXPECT_EQ(a.anonymize(U("Lva, Lev Tolstoy")).text, U("Lva, Lev [ПАЦИЕНТ_2]"));
}

// Two families as a request registers them: the selected patient (the son
// of the first), then the card file by surname and first name.
Anonymizer family_file() {
    Anonymizer a;
    // The patient is registered first and again from the card file below. The repeated
    // registration gets the same key and uses up no number: the father becomes 2, and the next new
    // card after the repeated one becomes 3.
    a.add_person(U("Кузнецов"), U("Павел"), U("Андреевич"));
    for (const char* name : {"Кузнецов Андрей Ильич", "Кузнецов Павел Андреевич", "Кузнецова Нина Петровна",
                             "Кузнецова Ольга Андреевна", "Соколов Аркадий Львович", "Соколов Артём Аркадьевич",
                             "Соколова Вера Ивановна", "Соколова Дарья Аркадьевна"}) {
        // Each card here has exactly three words, and the code relies on it by indexing all three.
        const QStringList parts = U(name).split(u' ');
        a.add_person(parts[0], parts[1], parts[2]);
    }
    a.add_known(U("+7 (912) 345-67-89"), U("phone"));
    return a;
}

// Every mention of a member of a family becomes that member's one key, and
// the answer names each member once, as registered; a surname alone and
// joined spellings of two names keep going to the first person they fit.
TEST(AnonPasses, FamilyMembersAreKeyedAsThemselves) {
    for (bool fast : {true, false}) {
        // The switch is global, so it is set before the file is built, and registration and search
        // run in the same mode.
        detail::set_fast_paths(fast);
        Anonymizer a = family_file();
        // A surname alone can fit two members: "Кузнецова" is the mother's surname and also the
        // genitive of the son's, and goes to the son, who was registered first. With a first name,
        // patronymic or initials beside it, the words are matched together and lead to the right
        // member.
        for (const Keyed& c : std::initializer_list<Keyed>{
                 {"Сын Кузнецов Павел Андреевич.", "Сын [ПАЦИЕНТ_1].", "Сын Кузнецов Павел Андреевич."},
                 {"Жена — Кузнецова Нина Петровна, тел. +7 (912) 345-67-89.", "Жена — [ПАЦИЕНТ_3], тел. [ТЕЛ_1].",
                  "Жена — Кузнецова Нина Петровна, тел. +7 (912) 345-67-89."},
                 {"у Кузнецова Андрея Ильича", "у [ПАЦИЕНТ_2]", "у Кузнецов Андрей Ильич"},
                 {"Кузнецовой Ольге Андреевне выдана справка", "[ПАЦИЕНТ_4] выдана справка",
                  "Кузнецова Ольга Андреевна выдана справка"},
                 {"Нина Петровна жалуется.", "[ПАЦИЕНТ_3] жалуется.", "Кузнецова Нина Петровна жалуется."},
                 {"Кузнецову Павлу Андреевичу, Павлу Андреевичу", "[ПАЦИЕНТ_1], [ПАЦИЕНТ_1]",
                  "Кузнецов Павел Андреевич, Кузнецов Павел Андреевич"},
                 {"Павел Кузнецов пришёл.", "[ПАЦИЕНТ_1] пришёл.", "Кузнецов Павел Андреевич пришёл."},
                 {"Кузнецова Ольга, Ольга Кузнецова", "[ПАЦИЕНТ_4], [ПАЦИЕНТ_4]",
                  "Кузнецова Ольга Андреевна, Кузнецова Ольга Андреевна"},
                 {"Соколова Вера и Дарья Аркадьевна", "[ПАЦИЕНТ_7] и [ПАЦИЕНТ_8]",
                  "Соколова Вера Ивановна и Соколова Дарья Аркадьевна"},
                 {"Кузнецов А.И. и Кузнецова О.А.", "[ПАЦИЕНТ_2] и [ПАЦИЕНТ_4]",
                  "Кузнецов Андрей Ильич и Кузнецова Ольга Андреевна"},
                 // The son's initials are the longer match where the father's begin too.
                 {"Соколов А.А. и Соколов А.Л.", "[ПАЦИЕНТ_6] и [ПАЦИЕНТ_5]",
                  "Соколов Артём Аркадьевич и Соколов Аркадий Львович"},
                 {"KUZNETSOVA NINA", "[ПАЦИЕНТ_3]", "Кузнецова Нина Петровна"},
                 {"Kuznetsov Pavel, Sokolova Daria", "[ПАЦИЕНТ_1], [ПАЦИЕНТ_8]",
                  "Кузнецов Павел Андреевич, Соколова Дарья Аркадьевна"},
                 {"Нина\tNina", "[ПАЦИЕНТ_3]", "Кузнецова Нина Петровна"},
                 {"NinaНина", "[ПАЦИЕНТ_3]", "Кузнецова Нина Петровна"},
                 // Not taken across a line break or a comma.
                 {"Нина\nПетровна, Нина", "[ПАЦИЕНТ_3]\n[ПАЦИЕНТ_3], [ПАЦИЕНТ_3]",
                  "Кузнецова Нина Петровна\nКузнецова Нина Петровна, Кузнецова Нина Петровна"},
                 // A key of the input stays beside the new one.
                 {"[ПАЦИЕНТ_1] Павел", "[ПАЦИЕНТ_1] [ПАЦИЕНТ_1]",
                  "Кузнецов Павел Андреевич Кузнецов Павел Андреевич"},
                 // Limits: a surname alone, and joined spellings of two names.
                 {"Жена Кузнецова пришла", "Жена [ПАЦИЕНТ_1] пришла", "Жена Кузнецов Павел Андреевич пришла"},
                 {"NinaKuznetsova", "[ПАЦИЕНТ_3][ПАЦИЕНТ_1]", "Кузнецова Нина ПетровнаКузнецов Павел Андреевич"},
                 {"nina_kuznetsova", "[ПАЦИЕНТ_3]_[ПАЦИЕНТ_1]", "Кузнецова Нина Петровна_Кузнецов Павел Андреевич"},
             })
            expect_keyed(a, c.in, c.keyed, c.restored, fast);
    }
    // Back to the default for whatever runs next in this process.
    detail::set_fast_paths(true);
    // Of two full names at one place the longer wins, whichever came first.
    Anonymizer b;
    // The short name is registered first on purpose. Were registration order to decide, the first
    // mention would become [ПАЦИЕНТ_1] with the patronymic left over in the text.
    b.add_person(U("Иванов"), U("Иван"));
    b.add_person(U("Иванов"), U("Иван"), U("Петрович"));
    EXPECT_EQ(b.anonymize(U("Иванов Иван Петрович и Иванов Иван")).text, U("[ПАЦИЕНТ_2] и [ПАЦИЕНТ_1]"));
}

// One record per step and person, in the order of the steps: full names,
// then runs, then each person's own word forms; a person whose words all
// went to others has none.
TEST(AnonPasses, FamilyRecordsFollowTheSteps) {
    Anonymizer a = family_file();
    const Out o = run(a, "Кузнецов Павел Андреевич, Нина Петровна и Павел; снова Нина Петровна");
    EXPECT_EQ(o.text, "[ПАЦИЕНТ_1], [ПАЦИЕНТ_3] и [ПАЦИЕНТ_1]; снова [ПАЦИЕНТ_3]");
    // The patient has two records, one from the step for full names and one from the step for
    // single words. The two identical runs make one record, which shows the registered surname
    // although the text has just the first name and patronymic.
    EXPECT_EQ(o.records, (std::vector<std::string>{"[ПАЦИЕНТ_1]|Кузнецов Павел Андреевич|person",
                                                    "[ПАЦИЕНТ_3]|Кузнецова|person", "[ПАЦИЕНТ_1]|Кузнецов|person"}));
}

// The cards of a row, in registration order, each "surname first [middle]".
Anonymizer card_file(std::initializer_list<const char*> cards) {
    Anonymizer a;
    for (const char* card : cards) {
        // The surname and first name must be present; a missing third word gives an empty
        // patronymic through value(2) instead of an index out of range.
        const QStringList parts = U(card).split(u' ');
        a.add_person(parts[0], parts[1], parts.value(2));
    }
    return a;
}

// A hyphenated surname is one token of a run, and alone one key of the first
// person whose form it is whole, Cyrillic or Latin; a hyphenated word that is
// nobody's form is taken half by half.
TEST(AnonPasses, HyphenatedSurnamesAreKeyedAsTheirPersons) {
    struct Case {
        std::initializer_list<const char*> cards;
        Keyed text;
    };
    // Each of these is an std::initializer_list. Copying it into a row does not copy the strings'
    // array, so the named lists must outlive the table, as they do here. Both surnames share the
    // form "Соколова-Микитова", which alone goes to the first card as its genitive.
    const auto sokolovs = {"Соколов-Микитов Владимир Семёнович", "Соколова-Микитова Мария Михайловна"};
    // Here the nominative of the second surname is no form of the first, since the masculine
    // genitive would end in "-Смоленского". Standing alone, it can therefore be given to the
    // second person.
    const auto ivanovs = {"Иванов-Смоленский Иван Михайлович", "Иванова-Смоленская Ольга Львовна"};
    // The first card's first name is spelt IVAN in Latin, which also begins the second card's
    // surname. Looking for whole spellings first keeps the earlier person from taking that part.
    const auto zhukovsky = {"Жуковский Иван Олегович", "Иванова-Смоленская Ольга Владимировна"};
    for (bool fast : {true, false}) {
        detail::set_fast_paths(fast);
        for (const Case& c : std::initializer_list<Case>{
                 {sokolovs, {"Направляем Марию Соколову-Микитову на обследование.", "Направляем [ПАЦИЕНТ_2] на обследование.",
                  "Направляем Соколова-Микитова Мария Михайловна на обследование."}},
                 {ivanovs, {"Пациент Ольга Иванова-Смоленская осмотрен повторно.", "Пациент [ПАЦИЕНТ_2] осмотрен повторно.",
                  "Пациент Иванова-Смоленская Ольга Львовна осмотрен повторно."}},
                 {{"Долгих Анна Николаевна", "Петров-Водкин Игорь Юрьевич", "Петрова-Водкина Анна Игоревна"},
                  {"Петрова-Водкина Анна принимает", "[ПАЦИЕНТ_3] принимает", "Петрова-Водкина Анна Игоревна принимает"}},
                 {zhukovsky, {"IVANOVA-SMOLENSKAIA OLGA VLADIMIROVNA указан", "[ПАЦИЕНТ_2] указан",
                  "Иванова-Смоленская Ольга Владимировна указан"}},
                 {sokolovs, {"у Соколовой-Микитовой Марии Михайловны", "у [ПАЦИЕНТ_2]",
                  "у Соколова-Микитова Мария Михайловна"}},
                 {sokolovs, {"Соколову-Микитову В.С. и Соколова-Микитова", "[ПАЦИЕНТ_1] и [ПАЦИЕНТ_1]",
                  "Соколов-Микитов Владимир Семёнович и Соколов-Микитов Владимир Семёнович"}},
                 // Alone: the first person whose form it is whole, before anyone takes a half.
                 {ivanovs, {"Иванова-Смоленская осмотрена", "[ПАЦИЕНТ_2] осмотрена",
                  "Иванова-Смоленская Ольга Львовна осмотрена"}},
                 {ivanovs, {"Смоленскому, (Иванова-Смоленская).", "[ПАЦИЕНТ_1], ([ПАЦИЕНТ_2]).",
                  "Иванов-Смоленский Иван Михайлович, (Иванова-Смоленская Ольга Львовна)."}},
                 {zhukovsky, {"IVANOVA-SMOLENSKAIA указан", "[ПАЦИЕНТ_2] указан",
                  "Иванова-Смоленская Ольга Владимировна указан"}},
                 {zhukovsky, {"Ivanova-Smolenskaia, ИВАНОВОЙ-СМОЛЕНСКОЙ", "[ПАЦИЕНТ_2], [ПАЦИЕНТ_2]",
                  "Иванова-Смоленская Ольга Владимировна, Иванова-Смоленская Ольга Владимировна"}},
                 // Nobody's form as a whole: its halves as before.
                 {{"Петров Андрей", "Петрова Анна"}, {"Анна Петрова-старшая", "[ПАЦИЕНТ_2]-старшая",
                  "Петрова Анна-старшая"}},
                 {ivanovs, {"Иванова-Смоленского-Младшего", "[ПАЦИЕНТ_1]-Младшего",
                  "Иванов-Смоленский Иван Михайлович-Младшего"}},
             }) {
            // Each row has its own cards, so the object is built anew and its numbers follow that
            // row's list.
            Anonymizer a = card_file(c.cards);
            expect_keyed(a, c.text.in, c.text.keyed, c.text.restored, fast);
        }
    }
    detail::set_fast_paths(true);
}

// Masculine surnames in -ой in every case: alone, with the first name and
// patronymic, and with initials, each keyed as its person.
TEST(AnonPasses, SurnamesInOiAreKeyedInEveryCase) {
    // The arrays list the cases in the order nominative, genitive, dative, accusative,
    // instrumental, prepositional. One index picks the same case from all three, and the
    // accusative repeats the genitive, as usual for masculine names of persons.
    struct Person {
        const char* card;
        const char* surname[6];
        const char* first[6];
        const char* middle[6];
        const char* initials;
    };
    const Person people[] = {
        {"Луговой Игорь Семёнович",
         {"Луговой", "Лугового", "Луговому", "Лугового", "Луговым", "Луговом"},
         {"Игорь", "Игоря", "Игорю", "Игоря", "Игорем", "Игоре"},
         {"Семёнович", "Семёновича", "Семёновичу", "Семёновича", "Семёновичем", "Семёновиче"}, "И.С."},
        {"Толстой Павел Андреевич",
         {"Толстой", "Толстого", "Толстому", "Толстого", "Толстым", "Толстом"},
         {"Павел", "Павла", "Павлу", "Павла", "Павлом", "Павле"},
         {"Андреевич", "Андреевича", "Андреевичу", "Андреевича", "Андреевичем", "Андреевиче"}, "П.А."},
        {"Донской Олег Игоревич",
         {"Донской", "Донского", "Донскому", "Донского", "Донским", "Донском"},
         {"Олег", "Олега", "Олегу", "Олега", "Олегом", "Олеге"},
         {"Игоревич", "Игоревича", "Игоревичу", "Игоревича", "Игоревичем", "Игоревиче"}, "О.И."},
    };
    for (bool fast : {true, false}) {
        detail::set_fast_paths(fast);
        // All three persons are in one object, so each mention must also avoid the other two.
        // Index n in `people` corresponds to key n + 1.
        Anonymizer a = card_file({people[0].card, people[1].card, people[2].card});
        for (size_t n = 0; n < 3; ++n) {
            const Person& p = people[n];
            const std::string key = "[ПАЦИЕНТ_" + std::to_string(n + 1) + "]";
            for (int c = 0; c < 6; ++c) {
                const std::string surname = p.surname[c];
                // Three kinds of mention per case: the surname alone, the full name with all parts
                // inflected, and the surname with initials, which do not change. Whatever the
                // case, the answer restores the card's nominative.
                for (const std::string& mention :
                     {surname, surname + " " + p.first[c] + " " + p.middle[c], surname + " " + p.initials}) {
                    expect_keyed(a, "Записано: " + mention + ".", "Записано: " + key + ".",
                                 std::string("Записано: ") + p.card + ".", fast);
                }
            }
        }
        // The first card has no patronymic, so one that follows the name in the text stays there.
        // "Луговой" is the nominative of the first surname and an inflected form of the second: a
        // first name next to it decides, otherwise the earlier card wins.
        Anonymizer b = card_file({"Луговой Игорь", "Луговая Анна", "Толстой Павел Андреевич"});
        for (const Keyed& c : std::initializer_list<Keyed>{
                 {"Сведения о Луговом Игоре Семёновиче", "Сведения о [ПАЦИЕНТ_1] Семёновиче",
                  "Сведения о Луговой Игорь Семёновиче"},
                 {"Направление выдано Луговому", "Направление выдано [ПАЦИЕНТ_1]", "Направление выдано Луговой Игорь"},
                 {"Направление выдано Анне Луговой", "Направление выдано [ПАЦИЕНТ_2]", "Направление выдано Луговая Анна"},
                 // A surname alone goes to the first person whose form it is.
                 {"у Луговой", "у [ПАЦИЕНТ_1]", "у Луговой Игорь"},
                 {"Направление выдано Толстому П.А.", "Направление выдано [ПАЦИЕНТ_3]",
                  "Направление выдано Толстой Павел Андреевич"},
                 // A word that is a case of the surname is keyed too.
                 {"рак толстого кишечника", "рак [ПАЦИЕНТ_3] кишечника", "рак Толстой Павел Андреевич кишечника"},
             })
            expect_keyed(b, c.in, c.keyed, c.restored, fast);
    }
    detail::set_fast_paths(true);
}

// Each mode in turn: the index and fast checks, the fast checks alone, the
// plain algorithm; `f` is told whether the fast checks are on.
template <class F>
void in_every_mode(F&& f) {
    for (int mode = 0; mode < 3; ++mode) {
        // The index is off in mode 1 alone. In mode 2 its switch stays on, and the plain algorithm
        // is chosen by the other switch, as in the tests that use just that one.
        detail::set_index_paths(mode != 1);
        detail::set_fast_paths(mode != 2);
        f(mode != 2);
    }
    // Both switches are global and have to be put back together, or later tests would run in the
    // last mode.
    detail::set_index_paths(true);
    detail::set_fast_paths(true);
}

// First names in -ин and of three letters in their cases, a Latin word that
// is the whole spelling of a later card, and initials before the surname are
// keyed as their persons; a Latin word that nobody spells whole is cut as
// before. The cards of a row are in registration order.
TEST(AnonPasses, ShortNamesLatinWordsAndInitialsFirstAreKeyedAsTheirPersons) {
    struct Case {
        std::initializer_list<const char*> cards;
        Keyed text;
    };
    const auto konstantin = {"Константинов Константин Петрович"};
    // "Мартин" is a surname here, and its instrumental in "-ом" must be found just as for first
    // names in -ин.
    const auto valentin = {"Смирнов Валентин Ильич", "Мартин Константин Петрович"};
    const auto zoya = {"Кузьмина Зоя Петровна"};
    const auto short_names = {"Кузьмина Яна Петровна", "Орлова Ева Ивановна", "Кузьмина Лия Петровна"};
    // "Петрова-Водкина" is a form of both surnames, so the initials decide: А.П. fits the second
    // card and П.К. the first, whose genitive it is.
    const auto vodkins = {"Петров-Водкин Павел Кузьмич", "Петрова-Водкина Анна Павловна"};
    // As Latin text, the first card's IVAN is the beginning of the second card's surname. The
    // earlier card may take IVAN only where the word is nobody's whole spelling.
    const auto ivanova = {"Жуковский Иван Олегович", "Иванова Ольга Владимировна"};
    const auto ivanov = {"Жуковский Иван Олегович", "Иванов Пётр Сергеевич"};
    // With a single card, IVANOVICH is nobody's spelling, so its beginning is keyed and CH stays.
    // Once a card with that patronymic exists, the whole word goes to it, even though an earlier
    // card's surname fits the beginning. The apostrophe in UL'IANOV counts as part of the word, so
    // the card whose surname matches the tail does not get it, in either order.
    for (const Case& c : std::initializer_list<Case>{
             {konstantin, {"Беседа с Константином Петровичем проведена.", "Беседа с [ПАЦИЕНТ_1] проведена.",
                           "Беседа с Константинов Константин Петрович проведена."}},
             {konstantin, {"Беседа с Константином.", "Беседа с [ПАЦИЕНТ_1].", "Беседа с Константинов Константин Петрович."}},
             {valentin, {"Валентином Ильичом", "[ПАЦИЕНТ_1]", "Смирнов Валентин Ильич"}},
             {valentin, {"с Мартином", "с [ПАЦИЕНТ_2]", "с Мартин Константин Петрович"}},
             {zoya, {"Справка выдана Зое Петровне Кузьминой.", "Справка выдана [ПАЦИЕНТ_1].",
                     "Справка выдана Кузьмина Зоя Петровна."}},
             {zoya, {"Зое.", "[ПАЦИЕНТ_1].", "Кузьмина Зоя Петровна."}},
             {zoya, {"Зою", "[ПАЦИЕНТ_1]", "Кузьмина Зоя Петровна"}},
             {zoya, {"Зоей", "[ПАЦИЕНТ_1]", "Кузьмина Зоя Петровна"}},
             {zoya, {"Зои", "[ПАЦИЕНТ_1]", "Кузьмина Зоя Петровна"}},
             {short_names, {"Яне Петровне", "[ПАЦИЕНТ_1]", "Кузьмина Яна Петровна"}},
             {short_names, {"Еву", "[ПАЦИЕНТ_2]", "Орлова Ева Ивановна"}},
             {short_names, {"Евой", "[ПАЦИЕНТ_2]", "Орлова Ева Ивановна"}},
             {short_names, {"Лии Петровне", "[ПАЦИЕНТ_3]", "Кузьмина Лия Петровна"}},
             {short_names, {"Лию", "[ПАЦИЕНТ_3]", "Кузьмина Лия Петровна"}},
             {{"Лебедев Лев Ильич"}, {"Льву, Львом", "[ПАЦИЕНТ_1], [ПАЦИЕНТ_1]", "Лебедев Лев Ильич, Лебедев Лев Ильич"}},
             // Initials before the surname: the person whose initials and surname form match.
             {vodkins, {"А.П. Петрова-Водкина на 20 неделе", "[ПАЦИЕНТ_2] на 20 неделе",
                        "Петрова-Водкина Анна Павловна на 20 неделе"}},
             {vodkins, {"А. П. Петровой-Водкиной", "[ПАЦИЕНТ_2]", "Петрова-Водкина Анна Павловна"}},
             {vodkins, {"П.К. Петрова-Водкина", "[ПАЦИЕНТ_1]", "Петров-Водкин Павел Кузьмич"}},
             // Nobody's initials: the generic pass takes them with the word before.
             {vodkins, {"Рекомендовано Е.К. Петрова-Водкина", "[ФИО_1] [ПАЦИЕНТ_1]",
                        "Рекомендовано Е.К. Петров-Водкин Павел Кузьмич"}},
             // A Latin word that is a whole spelling comes first.
             {ivanova, {"Подпись: IVANOVA O.V.", "Подпись: [ПАЦИЕНТ_2] O.V.", "Подпись: Иванова Ольга Владимировна O.V."}},
             {ivanova, {"IVANOVA1990", "[ПАЦИЕНТ_2]1990", "Иванова Ольга Владимировна1990"}},
             {ivanova, {"IVANOVA_O", "[ПАЦИЕНТ_2]_O", "Иванова Ольга Владимировна_O"}},
             {ivanova, {"IVANOVA-PETROVA O.V.", "[ПАЦИЕНТ_2]-PETROVA O.V.", "Иванова Ольга Владимировна-PETROVA O.V."}},
             {ivanova, {"IvanovaOlga", "[ПАЦИЕНТ_2]", "Иванова Ольга Владимировна"}},
             {ivanov, {"IVAN IVANOV", "[ПАЦИЕНТ_1] [ПАЦИЕНТ_2]", "Жуковский Иван Олегович Иванов Пётр Сергеевич"}},
             {ivanov, {"IvanIvanov", "[ПАЦИЕНТ_1][ПАЦИЕНТ_2]", "Жуковский Иван ОлеговичИванов Пётр Сергеевич"}},
             {ivanov, {"IVANIVANOV", "[ПАЦИЕНТ_1][ПАЦИЕНТ_2]", "Жуковский Иван ОлеговичИванов Пётр Сергеевич"}},
             {ivanov, {"IVANOV-A", "[ПАЦИЕНТ_2]-A", "Иванов Пётр Сергеевич-A"}},
             {{"Жуковский Иван Олегович", "Владимиров Пётр Сергеевич", "Иванова Ольга Владимировна"},
              {"VLADIMIROVNA", "[ПАЦИЕНТ_3]", "Иванова Ольга Владимировна"}},
             {{"Иванов Пётр Сергеевич", "Петров Пётр Иванович"}, {"IVANOVICH", "[ПАЦИЕНТ_2]", "Петров Пётр Иванович"}},
             {{"Иванов Пётр Сергеевич"}, {"IVANOVICH", "[ПАЦИЕНТ_1]CH", "Иванов Пётр СергеевичCH"}},
             {{"Иванова-Смоленская Ольга Владимировна", "Иванова Анна Петровна"},
              {"Файл Ivanova-Smolenskaia-2024.pdf", "Файл [ПАЦИЕНТ_1]-2024.pdf",
               "Файл Иванова-Смоленская Ольга Владимировна-2024.pdf"}},
             {{"Ульянов Иван Петрович", "Янов Пётр Сергеевич"},
              {"UL'IANOV I.P.", "[ПАЦИЕНТ_1] I.P.", "Ульянов Иван Петрович I.P."}},
             {{"Янов Пётр Сергеевич", "Ульянов Иван Петрович"},
              {"UL'IANOV I.P.", "[ПАЦИЕНТ_2] I.P.", "Ульянов Иван Петрович I.P."}},
         }) {
        in_every_mode([&](bool fast) {
            // Built inside the callback, after the switches are set, so registration is exercised
            // in each mode too.
            Anonymizer a = card_file(c.cards);
            expect_keyed(a, c.text.in, c.text.keyed, c.text.restored, fast);
        });
    }
}

// The month of a date in words is never a person's form, so the birth-date
// passes see the date; elsewhere the same word is keyed.
TEST(AnonPasses, ADateInWordsStaysADate) {
    in_every_mode([](bool fast) {
        Anonymizer a;
        // Both first names coincide with an inflected month name, and the birth dates fall in
        // those same months, so a name match inside the date would spoil it for the date passes.
        a.add_person(U("Кузьмина"), U("Мая"), U("Петровна"), {.birth_date = U("1980-05-05")});
        a.add_person(U("Сидорова"), U("Марта"), U("Ивановна"), {.birth_date = U("1975-03-08")});
        // Day, month and year together protect the month. Take away the year, as in "5 мая,", or
        // the day, as in "в мае 2023", and the word is keyed as the person. A birth date found in
        // words is restored in digits, the form stored in the map.
        for (const Keyed& c : std::initializer_list<Keyed>{
                 {"Дата рождения: 5 мая 1980 г.; в мае 2023 г.", "Дата рождения: [ДАТА_РОЖД_1] г.; в [ПАЦИЕНТ_1] 2023 г.",
                  "Дата рождения: 05.05.1980 г.; в Кузьмина Мая Петровна 2023 г."},
                 {"8 МАРТА 1975 года рождения", "[ДАТА_РОЖД_2] года рождения", "08.03.1975 года рождения"},
                 // Not a birth date: the month stays a word all the same.
                 {"С 12 марта\t2020 г. Марта на учёте", "С 12 марта\t2020 г. [ПАЦИЕНТ_2] на учёте",
                  "С 12 марта\t2020 г. Сидорова Марта Ивановна на учёте"},
                 // No year, or a name between: not that shape.
                 {"5 мая, Мая Петровна", "5 [ПАЦИЕНТ_1], [ПАЦИЕНТ_1]",
                  "5 Кузьмина Мая Петровна, Кузьмина Мая Петровна"},
             })
            expect_keyed(a, c.in, c.keyed, c.restored, fast);
    });
}

TEST(AnonPasses, EverydayFormsFollowTheAllowListAndLength) {
    // The entry exempts the one form it spells: the genitive stays in the text while the dative of
    // the same surname is keyed.
    Anonymizer a({}, {.allowlist = {U("Льва")}});
    a.add_person(U("Лев"), U("Ян"));
    EXPECT_EQ(a.anonymize(U("у Льва, Льву")).text, U("у Льва, [ПАЦИЕНТ_1]"));
    // Two halves with the most forms make a pattern the engine compiles; the
    // halves of a longer part are found one by one.
    a.add_person(U("Кравец-Стрелец"), U("Ян"), U("Янович"));
    a.add_person(U("Сидоров-Иванов-Петров"), U("Ян"));
    // The two halves need not agree in case to be recognised as one surname, and the initials
    // after it are taken into the same key.
    EXPECT_EQ(a.anonymize(U("у Кравца-Стрелцу Я.Я. и Кравцом-Стрелцом")).text, U("у [ПАЦИЕНТ_2] и [ПАЦИЕНТ_2]"));
    // With three parts, each is keyed separately and the hyphens stay, so the same key appears
    // three times.
    EXPECT_EQ(a.anonymize(U("у Сидорова-Иванова-Петрова")).text, U("у [ПАЦИЕНТ_3]-[ПАЦИЕНТ_3]-[ПАЦИЕНТ_3]"));
}

TEST(AnonPasses, NamesInsideEmailAddresses) {
    struct Case {
        const char* in;
        std::initializer_list<const char*> allow;
        const char* keyed;
        const char* restored;
    };
    // The names are found in Latin inside addresses, yet a name keyed too early would break the
    // address apart. So the e-mail passes get their turn first. In the row with the phone, the
    // number is keyed first, what is left no longer matches as an address, and the name is then
    // keyed by itself.
    for (const Case& c : std::initializer_list<Case>{
             // The card's address: one key, back as written.
             {"пишите: m.ivanova@mail.example.", {}, "пишите: [EMAIL_1].", "пишите: m.ivanova@mail.example."},
             // An address not on the card: the generic e-mail pass.
             {"копия на ivanova.m@other.example", {}, "копия на [EMAIL_1]", "копия на ivanova.m@other.example"},
             // An allow-listed address: the person passes ignore the allow-list.
             {"ivanova.m@other.example", {"ivanova.m@other.example"}, "[ПАЦИЕНТ_1].m@other.example",
              "Иванова Мария Петровна.m@other.example"},
             // The card's phone inside an address: the name is keyed after all.
             {"ivanova.9161234567@x.example", {}, "[ПАЦИЕНТ_1].[ТЕЛ_1]@x.example",
              "Иванова Мария Петровна.+7 916 123-45-67@x.example"},
             // Outside an address the name is keyed at once.
             {"Ivanova, m.ivanova@mail.example", {}, "[ПАЦИЕНТ_1], [EMAIL_1]",
              "Иванова Мария Петровна, m.ivanova@mail.example"},
         }) {
        SCOPED_TRACE(c.in);
        QStringList allow;
        for (const char* a : c.allow) allow << U(a);
        Anonymizer a({}, {.allowlist = allow});
        // The same card for each row; the differences come from the text and the allow-list alone.
        a.add_person(U("Иванова"), U("Мария"), U("Петровна"));
        a.add_known(U("+7 916 123-45-67"), U("phone"));
        a.add_known(U("m.ivanova@mail.example"), U("email"));
        const AnonResult r = a.anonymize(U(c.in));
        EXPECT_EQ(r.text, U(c.keyed));
        EXPECT_EQ(a.restore(r.text), U(c.restored));
    }
    // Records: the person's come after those of the e-mail passes.
    Anonymizer a;
    a.add_person(U("Иванова"), U("Мария"));
    a.add_known(U("+7 916 123-45-67"), U("phone"));
    const Out o = run(a, "ivanova.9161234567@x.example");
    // The name stands before the phone in the text but after it in the records, which shows that
    // names inside addresses wait for the other passes.
    EXPECT_EQ(o.records, (std::vector<std::string>{"[ТЕЛ_1]|+7 916 123-45-67|phone", "[ПАЦИЕНТ_1]|Иванова|person"}));
}
