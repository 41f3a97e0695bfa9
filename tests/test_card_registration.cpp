// Reading the card file for request set-up: rows of the database layer, the
// narrow card read of the repository, and the registration of every card by
// _anon, checked against two full reads of the card file.
#include "kalivra/prompts.h"
#include "kalivra/repo.h"
#include "kalivra/tasks.h"

#include "support/card_fixture.h"
#include "support/db_fixture.h"
#include "support/practice.h"

#include <gtest/gtest.h>

// gtest finds PrintTo by argument-dependent lookup, and QString lives in the global namespace, so
// the overload must stay outside kalivra and the unnamed namespace. Otherwise a failure would not
// show the text as a quoted string.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using namespace kalivra;
using kalivra::testing::CardFile;
using kalivra::testing::TestDb;
using storage::Record;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

// ---- rows ---------------------------------------------------------------------

TEST(Rows, RecordsAndValueListsCarryTheSameValues) {
    TestDb t;
    storage::Database& db = t.db();
    db.execute(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, zeta TEXT, alpha REAL, mid BLOB, nothing TEXT)"));
    // The byte array is given its length of 2 because it starts with a zero byte: measured as a C
    // string it would come out empty. The last column is NULL here and 'x' in the next row, so
    // both states are compared.
    db.execute(QStringLiteral("INSERT INTO t (zeta, alpha, mid, nothing) VALUES (?, ?, ?, NULL)"),
               {U("ёлка"), 2.5, QByteArray("\x00\x01", 2)});
    db.execute(QStringLiteral("INSERT INTO t (zeta, alpha, mid, nothing) VALUES ('', 7, x'', 'x')"));

    const storage::Records recs = db.query(QStringLiteral("SELECT zeta, id, nothing, alpha, mid FROM t ORDER BY id"));
    ASSERT_EQ(recs.size(), 2);
    EXPECT_EQ(recs[0].keys(), (QStringList{"alpha", "id", "mid", "nothing", "zeta"}));
    EXPECT_EQ(recs[0].value("zeta"), QVariant(U("ёлка")));
    EXPECT_EQ(recs[0].value("id"), QVariant(qint64(1)));
    EXPECT_EQ(recs[0].value("alpha").typeId(), QMetaType::Double);
    EXPECT_EQ(recs[0].value("mid"), QVariant(QByteArray("\x00\x01", 2)));
    // A NULL gives an invalid variant, and so does value() for a name the record lacks. The
    // contains() check after it tells the two apart.
    EXPECT_FALSE(recs[0].value("nothing").isValid());
    EXPECT_TRUE(recs[0].contains("nothing"));

    const QList<QVariantList> lists =
        db.query_values(QStringLiteral("SELECT zeta, id, nothing, alpha, mid FROM t ORDER BY id"));
    ASSERT_EQ(lists.size(), 2);
    for (qsizetype r = 0; r < 2; ++r) {
        ASSERT_EQ(lists[r].size(), 5);
        // The names follow the SELECT list, since a value list carries no names and the position
        // is the one link between the two forms.
        const QStringList order = {"zeta", "id", "nothing", "alpha", "mid"};
        for (qsizetype c = 0; c < order.size(); ++c) {
            const QVariant& v = lists[r][c];
            const QVariant w = recs[r].value(order[c]);
            // Validity and type are compared before the value because QVariant's == can convert
            // between numeric types, so an integer 7 and a real 7.0 would pass as equal.
            EXPECT_EQ(v.isValid(), w.isValid()) << r << ' ' << c;
            EXPECT_EQ(v.typeId(), w.typeId()) << r << ' ' << c;
            EXPECT_EQ(v, w) << r << ' ' << c;
        }
    }
    // REAL affinity turns 7 into 7.0; an empty text stays a (non-null) text.
    EXPECT_EQ(lists[1][3].typeId(), QMetaType::Double);
    EXPECT_EQ(lists[1][0].typeId(), QMetaType::QString);
    EXPECT_TRUE(db.query_values(QStringLiteral("SELECT * FROM t WHERE id = 99")).isEmpty());
}

TEST(Rows, RepeatedColumnNameKeepsTheLastColumn) {
    TestDb t;
    // Five columns but three names: of a = 1 and a = 3 the later stays, likewise b = 5 over b = 2,
    // and c is there once.
    const auto rec = t.db().one(QStringLiteral("SELECT 1 AS a, 2 AS b, 3 AS a, 4 AS c, 5 AS b"));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->size(), 3);
    EXPECT_EQ(rec->value("a"), QVariant(qint64(3)));
    EXPECT_EQ(rec->value("b"), QVariant(qint64(5)));
    EXPECT_EQ(rec->value("c"), QVariant(qint64(4)));
    // Every row of one statement is built the same way.
    const storage::Records rows =
        t.db().query(QStringLiteral("SELECT v AS x, v * 10 AS x FROM (SELECT 1 AS v UNION ALL SELECT 2) ORDER BY v"));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].value("x"), QVariant(qint64(10)));
    EXPECT_EQ(rows[1].value("x"), QVariant(qint64(20)));
    // Value lists have no names to collide, so both columns survive. value(0) yields an empty list
    // if no row came back, which fails the comparison instead of reading out of range.
    EXPECT_EQ(t.db().query_values(QStringLiteral("SELECT 1 AS a, 3 AS a")).value(0), (QVariantList{qint64(1), qint64(3)}));
}

// ---- the card file --------------------------------------------------------------

// Cards sharing surname and first name, stored out of patronymic order, with
// long notes so that a full read of the card file sorts far more data than the
// narrow one; an archived card and one without patronymic and birth date.
void add_tied_cards(storage::Database& db) {
    // i % 3 picks the surname, (i / 3) % 2 the first name and i % 5 the patronymic. The 30
    // combinations repeat after 30 cards, so 300 cards give each full name ten times.
    const QStringList last = {U("Орлов"), U("Орлова"), U("Ёлкин")};
    const QStringList first = {U("Илья"), U("Анна")};
    const QStringList middle = {U("Юрьевич"), U("Борисович"), U("Ильич"), U(""), U("Алексеевич")};
    const QString notes(20000, u'з');
    db.tx([&](storage::Connection& c) {
        for (int i = 0; i < 300; ++i) {
            // tail runs from 1000 to 1299 and so has four digits, which the slicing below relies
            // on: 7700 plus tail, written twice, is exactly 16 characters.
            const QString tail = QString::number(1000 + i);
            // Card i = 8 traced through: Ёлкин Илья, patronymic NULL because middle[3] is empty,
            // born 1948-09-09, phone ending 555-10-08, a null string as e-mail because 8 % 4 is 0.
            // Counting from i = 0, every seventh card has no birth date and every ninth is
            // archived.
            c.execute(QStringLiteral("INSERT INTO patient (last_name, first_name, middle_name, birth_date, phone, "
                                     "email, snils, policy_no, passport, address, notes, archived) "
                                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                      {last[i % 3], first[(i / 3) % 2],
                       middle[i % 5].isEmpty() ? QVariant() : QVariant(middle[i % 5]),
                       i % 7 ? QVariant(QString::asprintf("19%02d-%02d-%02d", 40 + i % 50, 1 + i % 12, 1 + i % 28))
                             : QVariant(),
                       QStringLiteral("+7 (916) 555-%1-%2").arg(tail.left(2), tail.right(2)),
                       i % 4 ? QVariant(QStringLiteral("orlov%1@mail.ru").arg(i)) : QVariant(QString()),
                       QStringLiteral("123-456-%1 %2").arg(tail.right(3)).arg(i % 90 + 10),
                       QStringLiteral("7700%1").arg(tail).repeated(2).left(16),
                       QStringLiteral("45 0%1 %2").arg(i % 10).arg(100000 + i),
                       QStringLiteral("г. Тверь, ул. Советская, д. %1").arg(i + 1), notes, qint64(i % 9 == 0)});
        }
    });
}

TEST(PatientColumns, TheOrderAndValuesOfListPatients) {
    TestDb t;
    storage::Database& db = t.db();
    CardFile::make(db);
    add_tied_cards(db);
    const QStringList cols = {"id", "last_name", "middle_name", "birth_date", "height_cm", "archived", "snils"};
    const repo::Rows full = repo::list_patients(db, {}, std::nullopt);
    const QList<QVariantList> narrow = repo::patient_columns(db, cols);
    ASSERT_EQ(narrow.size(), full.size());
    // Four cards from CardFile plus the 300 added ones; the count is reached only if archived
    // cards are listed too.
    ASSERT_EQ(full.size(), 304);
    for (qsizetype i = 0; i < full.size(); ++i) {
        ASSERT_EQ(narrow[i].size(), cols.size());
        for (qsizetype c = 0; c < cols.size(); ++c) {
            const QVariant w = full[i].value(cols[c]);
            ASSERT_EQ(narrow[i][c].typeId(), w.typeId()) << i << ' ' << cols[c].toStdString();
            ASSERT_EQ(narrow[i][c], w) << i << ' ' << cols[c].toStdString();
        }
    }
}

TEST(PatientColumns, OnlyCardColumnsAreRead) {
    TestDb t;
    CardFile::make(t.db());
    // Refused are an empty list, an unknown name next to a known one, SQL text, a name that is no
    // card column, and ID in capitals. Names are matched by exact spelling, though SQL itself
    // would take ID for id.
    for (const QStringList& bad : {QStringList{}, QStringList{"id", "nope"}, QStringList{"id FROM patient; --"},
                                   QStringList{"patient_id"}, QStringList{"ID"}})
        EXPECT_THROW(repo::patient_columns(t.db(), bad), ValueError) << bad.join(u',').toStdString();
    EXPECT_EQ(repo::patient_columns(t.db(), {"last_name"}).size(), 4);
}

// ---- registration ---------------------------------------------------------------

// The set-up as the straightforward reading states it: two full reads of the
// card file, every value taken by column name.
anon::Anonymizer two_reads(storage::Database& db, const std::optional<Record>& patient, const anon::Lists& lists = {}) {
    const bool has = patient && !patient->isEmpty();
    // The scope names the stored key map to start from: patient:7 for a card with id 7, global
    // without a patient. An empty record counts as no patient, the same as an unset one.
    const QString scope = has ? U("patient:") + QString::number(patient->value("id").toLongLong()) : U("global");
    anon::Anonymizer a = anon::load_anonymizer(db, scope, lists);
    auto f = [](const Record& r, const char* k) { return prompts::value_text(r.value(QString::fromLatin1(k))); };
    auto person = [&](const Record& p) {
        a.add_person(f(p, "last_name"), f(p, "first_name"), f(p, "middle_name"), {.birth_date = f(p, "birth_date")});
    };
    auto identifiers = [&](const Record& p) {
        for (const auto& [column, kind] : anon::CARD_IDENTIFIERS()) a.add_known(prompts::value_text(p.value(column)), kind);
    };
    // The order matters because keys are issued as entries are registered. The chosen patient goes
    // first, with the values of the record passed in, and is then skipped in the list by id so
    // that the stored row does not register the person again.
    if (has) person(*patient);
    for (const auto& p : repo::list_patients(db, {}, std::nullopt))
        if (!has || p.value("id").toLongLong() != patient->value("id").toLongLong()) person(p);
    // Identifiers follow after all persons. The list is not filtered here, so the patient's stored
    // row is passed again after the given record.
    if (has) identifiers(*patient);
    for (const auto& p : repo::list_patients(db, {}, std::nullopt)) identifiers(p);
    return a;
}

// A text naming a spread of the cards by name, birth date and identifiers.
QString letter(storage::Database& db) {
    QStringList lines;
    const repo::Rows cards = repo::list_patients(db, {}, std::nullopt);
    for (qsizetype i = 0; i < cards.size(); i += 23) {
        const Record& p = cards[i];
        const QString born = prompts::value_text(p.value("birth_date"));
        // Birth dates are stored year first and written here day first: 1953-02-14 is cut into 14,
        // 02 and 1953 and reads 14.02.1953, a form that differs from the registered one.
        lines << prompts::value_text(p.value("last_name")) + u' ' + prompts::value_text(p.value("first_name")) + u' ' +
                     prompts::value_text(p.value("middle_name")) + U(", д.р. ") + born.mid(8, 2) + u'.' +
                     born.mid(5, 2) + u'.' + born.left(4) + U(", тел. ") + prompts::value_text(p.value("phone")) +
                     U(", почта ") + prompts::value_text(p.value("email")) + U(", СНИЛС ") +
                     prompts::value_text(p.value("snils")) + U(", полис ") + prompts::value_text(p.value("policy_no")) +
                     U(", паспорт ") + prompts::value_text(p.value("passport")) + U(", адрес: ") +
                     prompts::value_text(p.value("address")) + u'.';
    }
    lines << U("Звонила Орлова Анна, потом Илья Орлов; у Соколова А. В. давление.");
    return lines.join(u'\n');
}

TEST(Registration, SameAnonymizerAsTwoFullReads) {
    TestDb t;
    storage::Database& db = t.db();
    const CardFile card = CardFile::make(db);
    add_tied_cards(db);
    const tasks::Env env{t.ptr(), nullptr, {}};
    const QString text = letter(db);
    const qint64 tied = repo::list_patients(db, {}, std::nullopt).at(150).value("id").toLongLong();
    // Five cases: no patient, an empty record, an ordinary card, an archived one and one from the
    // middle of the sorted list.
    for (const std::optional<Record>& patient :
         {std::optional<Record>(), std::optional<Record>(Record{}), repo::get_patient(db, card.patient_id),
          repo::get_patient(db, card.archived_id), repo::get_patient(db, tied)}) {
        auto [a, scope] = tasks::_anon(env, patient);
        anon::Anonymizer b = two_reads(db, patient);
        EXPECT_EQ(a.map, b.map);
        const anon::AnonResult x = a.anonymize(text);
        const anon::AnonResult y = b.anonymize(text);
        EXPECT_EQ(x.text, y.text);
        EXPECT_NE(x.text, text);
        // anonymize works on a non-const object and can add entries, so the maps are compared
        // again. The size check rules out two equally empty maps.
        EXPECT_EQ(a.map, b.map);
        EXPECT_GT(a.map.size(), 300);
    }
}

// ---- the registration reused from one request to the next ------------------------

// Everything registration leaves in an anonymizer, in its order.
void expect_same_registration(const anon::Anonymizer& a, const anon::Anonymizer& b) {
    EXPECT_EQ(a.map, b.map);
    EXPECT_EQ(a._index, b._index);
    EXPECT_EQ(a.counters, b.counters);
    EXPECT_EQ(a.persons, b.persons);
    // An ASSERT in a helper leaves this helper and not the calling test. It keeps the loop from
    // indexing past the shorter vector.
    ASSERT_EQ(a._person_rx.size(), b._person_rx.size());
    for (size_t i = 0; i < a._person_rx.size(); ++i) {
        EXPECT_EQ(a._person_rx[i].token, b._person_rx[i].token) << i;
        EXPECT_EQ(a._person_rx[i].parts(), b._person_rx[i].parts()) << i;
        EXPECT_EQ(a._person_rx[i].extra_keys(), b._person_rx[i].extra_keys()) << i;
    }
    EXPECT_EQ(a.birth_dates, b.birth_dates);
    ASSERT_EQ(a._known.size(), b._known.size());
    for (size_t i = 0; i < a._known.size(); ++i) {
        EXPECT_EQ(a._known[i].real, b._known[i].real) << i;
        EXPECT_EQ(a._known[i].kind, b._known[i].kind) << i;
        EXPECT_EQ(a._known[i].search_key, b._known[i].search_key) << i;
        EXPECT_EQ(a._known[i].pattern.pattern(), b._known[i].pattern.pattern()) << i;
    }
}

// Both sides get the same texts in the same order, because keys issued for one text affect the
// next. Each side restores its own output with its own map, and maps and counters are compared
// once at the end.
void expect_same_results(anon::Anonymizer& a, anon::Anonymizer& b, const QStringList& texts) {
    for (const QString& text : texts) {
        const anon::AnonResult x = a.anonymize(text);
        const anon::AnonResult y = b.anonymize(text);
        EXPECT_EQ(x.text, y.text);
        EXPECT_EQ(x.replacements, y.replacements);
        EXPECT_EQ(x.leaks, y.leaks);
        EXPECT_EQ(a.restore(x.text), b.restore(y.text));
    }
    EXPECT_EQ(a.map, b.map);
    EXPECT_EQ(a.counters, b.counters);
}

// A few hundred cards of distinct names, the small card file, cards sharing
// one full name, and a name that differs from another only in letter case.
struct ReuseFile {
    TestDb t;
    CardFile card;
    std::vector<QVariantMap> practice = kalivra::testing::practice_cards(120, 77);
    ReuseFile() {
        card = CardFile::make(t.db());
        kalivra::testing::fill_practice(t.db(), practice);
        add_tied_cards(t.db());
        repo::save_patient(t.db(), {{"last_name", U("соколов")}, {"first_name", U("АНДРЕЙ")},
                                    {"middle_name", U("викторович")}, {"phone", U("+7 916 000-11-22")}});
    }
    // letter() reads the card file at each call, so a test that needs a fixed text has to keep one
    // result. The last text writes the phone saved above as +7 916 000-11-22 in another form, 8
    // (916) 000 11 22.
    QStringList texts() {
        return {letter(t.db()), kalivra::testing::practice_text(practice, 2500, 5),
                U("Соколов А.В. и его жена Соколова Елена; сын Максим Соколов, тел. 8 (916) 000 11 22.")};
    }
};

TEST(CardReuse, RequestsInARowGiveTheAnonymizerOfAFreshRegistration) {
    ReuseFile f;
    storage::Database& db = f.t.db();
    repo::Records order;
    for (const storage::Row& r : repo::list_patients(db, {}, std::nullopt)) order << r.record();
    auto at = [&](qsizetype i) { return std::optional<Record>(order.at(i)); };
    // The id of a stored card with another name and birth date: the values passed in must be
    // registered, not those of the stored row.
    Record stale = order.at(100);
    stale["last_name"] = U("Прежнева");
    stale["birth_date"] = U("1970-01-02");
    // An id outside the card file: no listed card is skipped, so this person comes once from the
    // record and once from the list.
    Record elsewhere = order.at(10);
    elsewhere["id"] = qint64(999999);
    // Finds the first Орлов with the patronymic Ильич. Ten cards share each full name, so in name
    // order the card three places further still lies in that run. Without a match the index falls
    // back to 0.
    const qsizetype tied = [&] {
        for (qsizetype i = 0; i < order.size(); ++i)
            if (order[i].value("last_name") == U("Орлов") && order[i].value("middle_name") == U("Ильич")) return i;
        return qsizetype(0);
    }();
    const std::vector<std::optional<Record>> patients = {
        std::nullopt, at(0), at(order.size() / 2), at(order.size() - 1), at(tied), at(tied + 3),
        repo::get_patient(db, f.card.patient_id), std::optional<Record>(stale), std::optional<Record>(elsewhere)};
    const QStringList texts = f.texts();
    // The second list has outer spaces and a lower-case word, so both sides have to prepare raw
    // entries in the same way.
    for (const QStringList& allow : {QStringList{}, QStringList{U(" Орлов "), U("тверь")}}) {
        tasks::Env env{f.t.ptr(), nullptr, {}};
        env.settings.allowlist = allow;
        // Each round saves the key maps, so the next one starts from keys already issued.
        for (int round = 0; round < (allow.isEmpty() ? 2 : 1); ++round) {
            for (const std::optional<Record>& patient : patients) {
                SCOPED_TRACE(::testing::Message() << "round " << round << ", allow-list " << allow.size() << ", patient "
                                                << (patient ? patient->value("id").toLongLong() : -1));
                auto [a, scope] = tasks::_anon(env, patient);
                // Both sides load the map stored for the scope, so b has to be built before
                // save_anonymizer at the end of the loop body. Afterwards it would start from keys
                // that a did not have.
                anon::Anonymizer b = two_reads(db, patient, {.allowlist = allow});
                expect_same_registration(a, b);
                // Copies taken before any text is run. They are used at the end to show that later
                // work on a and b did not reach them.
                anon::Anonymizer copy = a;
                anon::Anonymizer copy_b = b;
                expect_same_results(a, b, texts);
                // Registration goes on after set-up, as the patient block does.
                for (anon::Anonymizer* x : {&a, &b}) {
                    if (patient)
                        x->add_person(patient->value("last_name").toString(), patient->value("first_name").toString(),
                                      patient->value("middle_name").toString(),
                                      {.birth_date = patient->value("birth_date").toString()});
                    x->add_person(U("Орлова"), U("Анна"), U("Юрьевна"), {.birth_date = U("1955-03-04")});
                    x->add_person(U("Шубина"), U("Вера"), {}, {.birth_date = U("1961-07-08")});
                    x->add_known(order.at(5).value("phone").toString(), U("phone"));
                    x->add_known(U("+7 903 777-66-55"), U("phone"));
                }
                expect_same_registration(a, b);
                expect_same_results(a, b, {texts[0] + U(" Шубина Вера, 08.07.1961, +7 903 777-66-55.")});
                expect_same_results(copy, copy_b, {texts[1]});
                // Saving comes last, so the next round loads this scope's map and has to register
                // on top of it.
                anon::save_anonymizer(db, scope, a);
            }
        }
    }
}

TEST(CardReuse, ChangesOfTheCardFileAreRegisteredAtTheNextRequest) {
    ReuseFile f;
    storage::Database& db = f.t.db();
    const tasks::Env env{f.t.ptr(), nullptr, {}};
    // A repeated call with unchanged cards must give an equal result, and another allow-list a
    // different one.
    const auto first = tasks::card_registration(db, {});
    EXPECT_EQ(tasks::card_registration(db, {}), first);
    EXPECT_NE(tasks::card_registration(db, {U("Орлов")}), first);
    const auto patient = repo::get_patient(db, f.card.patient_id);
    // The text is fixed before the changes and already names the person inserted later, so the
    // same words are tested against each state of the card file.
    const QString text = U("Приходила Зарубина Ксения Львовна 03.04.1977, тел. +7 921 555-44-33; ") + f.texts()[0];
    auto check = [&](const char* what) {
        SCOPED_TRACE(what);
        for (const std::optional<Record>& p : {std::optional<Record>(), patient}) {
            auto [a, scope] = tasks::_anon(env, p);
            anon::Anonymizer b = two_reads(db, p);
            expect_same_registration(a, b);
            expect_same_results(a, b, {text});
        }
    };
    const quint64 v0 = db.patients_version();
    const qint64 id = repo::save_patient(db, {{"last_name", U("Зарубина")}, {"first_name", U("Ксения")},
                                              {"middle_name", U("Львовна")}, {"birth_date", U("1977-04-03")},
                                              {"phone", U("+7 921 555-44-33")}});
    EXPECT_GT(db.patients_version(), v0);
    check("insert");
    repo::save_patient(db, {{"last_name", U("Зарубина-Орлова")}, {"first_name", U("Ксения")}}, id);
    check("update");
    repo::delete_patient(db, f.card.son_id);
    check("delete");
    // A change taken back after the card file was read inside the transaction.
    EXPECT_THROW(db.tx([&](storage::Connection& c) {
        c.execute(QStringLiteral("INSERT INTO patient (last_name, first_name) VALUES (?, ?)"), {U("Фантомов"), U("Глеб")});
        // The cards are read while the uncommitted row is visible. The exception then undoes the
        // insert, and a registration kept from this call would still hold Фантомов, which the
        // rollback check would notice.
        tasks::card_registration(db, {});
        throw ValueError(U("назад"));
    }),
                 ValueError);
    check("rollback");
    const auto settled = tasks::card_registration(db, {});
    EXPECT_EQ(tasks::card_registration(db, {}), settled);
    // Other tables leave it as it is.
    repo::save_diagnosis(db, f.card.patient_id, {{"title", U("Бронхит")}});
    EXPECT_EQ(tasks::card_registration(db, {}), settled);
}

}  // namespace
