// The card list over a practice-sized card file: the compact rows ordered in
// the program give exactly what the plain statement with ORDER BY gives (the
// same cards, the same order, ties included, the same values), for every step
// of a typed search and every archive view; and the compact rows of any
// statement read like its records.
#include "kalivra/errors.h"
#include "kalivra/repo.h"
#include "kalivra/text.h"

#include "support/db_fixture.h"
#include "support/practice.h"

#include <gtest/gtest.h>

#include <optional>

using namespace kalivra;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

// The statement the list is defined by, run as it reads.
storage::Records plain(storage::Database& db, const QString& columns, const QString& search,
                       std::optional<bool> archived) {
    QString sql = U("SELECT ") + columns + U(" FROM patient WHERE 1=1");
    storage::Params params;
    if (archived) {
        sql += U(" AND archived = ?");
        params << qint64(*archived ? 1 : 0);
    }
    if (!search.isEmpty()) {
        const QString pattern = u'%' + text::strip(search).toLower() + u'%';
        sql += U(" AND (lower_u(last_name || ' ' || first_name || ' ' || coalesce(middle_name,'')) LIKE ?"
                 " OR coalesce(phone,'') LIKE ?)");
        params << pattern << pattern;
    }
    return db.query(sql + U(" ORDER BY last_name, first_name"), params);
}

void expect_same(const repo::Rows& fast, const storage::Records& slow, const QString& what) {
    ASSERT_EQ(fast.size(), slow.size()) << what.toStdString();
    for (qsizetype i = 0; i < fast.size(); ++i) {
        ASSERT_EQ(fast[i].record(), slow[i]) << what.toStdString() << " row " << i;
        ASSERT_EQ(fast[i].keys(), slow[i].keys());
    }
}

}  // namespace

TEST(PatientList, FastListIsThePlainStatementOnAPracticeSizedFile) {
    kalivra::testing::TestDb t;
    storage::Database& db = t.db();
    kalivra::testing::fill_practice(db, kalivra::testing::practice_cards(6000));
    // Ties on surname and first name, in and out of rowid order, and the odd
    // values a TEXT column can hold.
    for (const char* middle : {"Петрович", "Алексеевич", "Борисович", "Петрович"})
        repo::save_patient(db, {{"last_name", U("Сидоров")}, {"first_name", U("Александр")}, {"middle_name", U(middle)}});
    repo::save_patient(db, {{"last_name", U("")}, {"first_name", U("Олег")}, {"phone", U("")}});
    repo::save_patient(db, {{"last_name", U("123")}, {"first_name", U("9")}});
    repo::save_patient(db, {{"last_name", U("Ёлкин")}, {"first_name", U("Ян")}, {"middle_name", QVariant()}});
    repo::save_patient(db, {{"last_name", U("Zimmer")}, {"first_name", U("Ölaf")}, {"height_cm", 180.5}});
    db.execute(U("INSERT INTO patient (last_name, first_name, archived) VALUES (x'C0FF00', x'', 0)"));

    const QString typed = U("сидоров а");
    QStringList searches = {U(""), U("   "), U("%"), U("_л"), U("+7 (9"), U("ИВАН"), U("ёлкин"), U("zimmer ö")};
    for (int n = 1; n <= typed.size(); ++n) searches << typed.left(n);
    for (const QString& search : searches) {
        // Every view for a few, the active one (the page's) for all.
        const bool every_view = search.isEmpty() || search == U("%") || search == typed.left(1) || search == typed;
        for (const std::optional<bool> archived : {std::optional<bool>(false), std::optional<bool>(true),
                                                   std::optional<bool>()}) {
            if (!every_view && archived != std::optional<bool>(false)) continue;
            const QString what = u'«' + search + U("» archived ") +
                                 (archived ? QString::number(int(*archived)) : U("any"));
            expect_same(repo::list_patients(db, search, archived), plain(db, U("*"), search, archived), what);
            expect_same(repo::list_patient_names(db, search, archived),
                        plain(db, U("id, last_name, first_name, middle_name, birth_date"), search, archived), what);
        }
    }
    EXPECT_GE(repo::list_patients(db, U("сидоров александр"), false).size(), 4);
}

// Rows read by name like records: duplicate names keep their last column,
// a name not selected is no value; ORDER BY's order across storage classes.
TEST(PatientList, RowsReadLikeRecordsAndOrderAsTheEngine) {
    kalivra::testing::TestDb t;
    storage::Database& db = t.db();
    db.execute(U("CREATE TABLE mixed (id INTEGER PRIMARY KEY, v, w)"));
    const storage::Params values = {QVariant(), qint64(3), 2.5, qint64(-1), 3.0, U("б"), U("a"), U(""), U("аб"),
                                    QByteArray("\x01", 1), QByteArray(), U("б"), qint64(9007199254740993),
                                    9007199254740992.0, QVariant()};
    for (qsizetype i = 0; i < values.size(); ++i)
        db.execute(U("INSERT INTO mixed (v, w) VALUES (?, ?)"), {values[i], qint64(i % 3)});

    const QString sql = U("SELECT id, v, w, w AS v2, v AS id FROM mixed");
    const repo::Rows rows = db.rows(sql, {}, {U("v"), U("w")});
    const storage::Records records = db.query(sql + U(" ORDER BY v, w"));
    expect_same(rows, records, U("mixed"));
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_EQ(rows[0].keys(), (QStringList{"id", "v", "v2", "w"}));
    EXPECT_TRUE(rows[0].contains(U("v2")));
    EXPECT_FALSE(rows[0].contains(U("x")));
    EXPECT_FALSE(rows[0].value(U("x")).isValid());
    const storage::Record as_record = rows[1];
    EXPECT_EQ(as_record, records[1]);
    EXPECT_FALSE(repo::Row().value(U("id")).isValid());
    EXPECT_TRUE(repo::Row().record().isEmpty());

    EXPECT_THROW(db.rows(sql, {}, {U("missing")}), ValueError);
    EXPECT_TRUE(db.rows(U("SELECT * FROM mixed WHERE id < 0"), {}, {U("v")}).isEmpty());
}
