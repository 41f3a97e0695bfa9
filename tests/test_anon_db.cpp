// Key maps saved per scope and loaded again.
#include "kalivra/anon/anon.h"
#include "kalivra/storage/db.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

using namespace kalivra;
using namespace kalivra::anon;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

class AnonDb : public ::testing::Test {
protected:
    // Declared before `db`: the folder must exist when the database is opened in it, and it is
    // removed only after the database member is destroyed.
    kalivra::testing::TempEnv env;
    storage::DatabasePtr db = storage::open_database(env.path(QStringLiteral("k.db")), QByteArray(32, '\x5a'));

    // The order by id is the order of insertion, which lets the tests compare row i with entry i
    // of a map.
    storage::Records rows(const QString& scope) {
        return db->query(QStringLiteral("SELECT id, token, real_value, kind FROM anon_map WHERE scope = ? ORDER BY id"),
                         {scope});
    }
};

}  // namespace

TEST_F(AnonDb, SaveLoadAndAnonymizeAgainGivesTheSameKeys) {
    const QString note = U("Иванов Иван, тел. 8 912 345-67-89, СНИЛС 112-233-445 95, родился 07.05.1980");
    Anonymizer a = load_anonymizer(*db, U("patient:1"));
    EXPECT_TRUE(a.map.empty() && a.counters.isEmpty());
    // The ISO birth date is the same day as the 07.05.1980 written in the note.
    a.add_person(U("Иванов"), U("Иван"), {}, {.label = U("сын"), .birth_date = U("1980-05-07")});
    const AnonResult first = a.anonymize(note);
    save_anonymizer(*db, U("patient:1"), a);
    save_anonymizer(*db, U("patient:1"), a);  // a second save stores the same rows
    const auto stored = rows(U("patient:1"));
    ASSERT_EQ(stored.size(), a.map.size());
    for (qsizetype i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].value("token").toString(), a.map.entries()[size_t(i)].key);
        EXPECT_EQ(stored[i].value("real_value").toString(), a.map.entries()[size_t(i)].value.real);
    }

    Anonymizer b = load_anonymizer(*db, U("patient:1"));
    EXPECT_EQ(b.map.size(), a.map.size());
    // The second anonymizer gets the same registration on top of the loaded keys. Equal maps
    // afterwards show that it reused those keys and added none.
    b.add_person(U("Иванов"), U("Иван"), {}, {.label = U("сын"), .birth_date = U("1980-05-07")});
    const AnonResult again = b.anonymize(note);
    EXPECT_EQ(again.text, first.text);
    EXPECT_EQ(b.map, a.map);
    // A role key stored beside the plain one does not take the person's place.
    EXPECT_EQ(b._token_for(U("иванов иван"), U("person")), U("[ПАЦИЕНТ_1]"));
    EXPECT_EQ(b.restore(again.text), a.restore(first.text));

    // New keys continue after the highest loaded number of their kind.
    EXPECT_EQ(b._token_for(U("8 999 000-00-00"), U("phone")), U("[ТЕЛ_2]"));
    EXPECT_EQ(b.add_person(U("Петров"), U("Пётр")), U("[ПАЦИЕНТ_2]"));
    save_anonymizer(*db, U("patient:1"), b);
    // Just the new phone and the new person add rows; the keys loaded earlier are saved again
    // without duplicates.
    EXPECT_EQ(rows(U("patient:1")).size(), stored.size() + 2);
    // Another scope is apart.
    EXPECT_TRUE(load_anonymizer(*db, U("global")).map.empty());
}

TEST_F(AnonDb, SaveUpdatesValuesKeepsKindAndRowsAndListsPassThrough) {
    db->execute(QStringLiteral("INSERT INTO anon_map (scope, token, real_value, kind) VALUES (?, ?, ?, ?)"),
                {U("global"), U("[ТЕЛ_7]"), U("старое"), U("phone")});
    db->execute(QStringLiteral("INSERT INTO anon_map (scope, token, real_value, kind) VALUES (?, ?, ?, ?)"),
                {U("global"), U("[ТЕЛ_2]"), U("другое"), U("phone")});
    // [ТЕЛ_7] was inserted first, so it is row 0 although its number is the higher one.
    const qint64 id7 = rows(U("global"))[0].value("id").toLongLong();

    // This map disagrees with the table on purpose: it has another value and kind for [ТЕЛ_7] and
    // does not hold [ТЕЛ_2]. Saving must change the value alone, keep the row's id and its kind
    // "phone", and leave the row of the absent key in place.
    Anonymizer a(KeyMap{{U("[ТЕЛ_7]"), {U("новое"), U("email")}}}, {.stoplist = {U("x")}, .allowlist = {U(" Y ")}});
    save_anonymizer(*db, U("global"), a);
    const auto after = rows(U("global"));
    ASSERT_EQ(after.size(), 2);
    EXPECT_EQ(after[0].value("id").toLongLong(), id7);
    EXPECT_EQ(after[0].value("real_value").toString(), U("новое"));
    EXPECT_EQ(after[0].value("kind").toString(), U("phone"));
    EXPECT_EQ(after[1].value("real_value").toString(), U("другое"));

    Anonymizer b = load_anonymizer(*db, U("global"), {.stoplist = {U("x")}, .allowlist = {U(" Y ")}});
    // The counter is the highest number loaded, neither the last one nor the number of rows. The
    // rows come as 7, then 2, so following the last would give [ТЕЛ_3] next; the right next key is
    // [ТЕЛ_8].
    EXPECT_EQ(b.counters.value(U("phone")), 7);
    EXPECT_EQ(b._token_for(U("+7 900"), U("phone")), U("[ТЕЛ_8]"));
    EXPECT_EQ(b.stoplist, QStringList{U("x")});
    // Allow-list entries are trimmed and lower-cased, so " Y " is held as "y".
    EXPECT_EQ(b.allowlist, QSet<QString>{U("y")});
}

TEST_F(AnonDb, FailedSaveStoresNothing) {
    Anonymizer a;
    // The three numbers take [ТЕЛ_1] to [ТЕЛ_3] in the order of these calls, and the trigger below
    // refuses the third.
    a._token_for(U("8 900"), U("phone"));
    a._token_for(U("8 901"), U("phone"));
    a._token_for(U("8 902"), U("phone"));
    // The last row fails: the whole save is rolled back.
    db->execute(U("CREATE TEMP TRIGGER fail_last BEFORE INSERT ON anon_map WHEN NEW.token = '[ТЕЛ_3]' "
                  "BEGIN SELECT RAISE(ABORT, 'нет'); END"));
    EXPECT_ANY_THROW(save_anonymizer(*db, U("global"), a));
    // An empty table, not one with two rows, shows that the inserts before the failing one were
    // undone as well.
    EXPECT_TRUE(rows(U("global")).isEmpty());
}
