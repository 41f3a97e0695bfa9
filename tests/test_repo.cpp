// The records repository on a real encrypted database: patients and their
// deletion with the key map, the save rule, visits, timeline, conversations,
// documents, profile and reference tables.
#include "kalivra/repo.h"

#include "support/common.h"
#include "support/db_fixture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace kalivra;
using namespace kalivra::repo;
using kalivra::testing::TestDb;
using kalivra::testing::utc;

namespace {

// Pulls one column out as strings in row order, so a test can check content and order with one
// list comparison. Numbers turn into text, and NULL and empty text both become an empty string, so
// checks that need that difference ask isValid() instead.
template <class List>
QStringList column(const List& rows, const QString& name) {
    QStringList out;
    for (const auto& r : rows) out << r.value(name).toString();
    return out;
}

// Row ids in result order. Ids within a table are unique, so comparing this list settles both
// which rows came back and how ties were broken.
QList<qint64> ids(const Records& rows) {
    QList<qint64> out;
    for (const Record& r : rows) out << r.value("id").toLongLong();
    return out;
}

// Shared base of the repository tests. A new fixture object is built for every test, so each has
// its own TestDb, and rows, triggers or moved clocks from one test cannot reach the next.
class Repo : public ::testing::Test {
protected:
    TestDb t;
    // Refers to the database held by t, so t has to stay declared above it: members are
    // initialised in declaration order.
    Database& db = t.db();

    // Saves a new card and returns its id. The names are inserted last, so they win over the same
    // keys in extra, which is taken by value and leaves the caller's record untouched.
    qint64 patient(const QString& last, const QString& first, Record extra = {}) {
        extra.insert("last_name", last);
        extra.insert("first_name", first);
        return save_patient(db, extra);
    }
    // The query has to name its result n and return a row, because the result of one() is
    // dereferenced unchecked. A plain count(*) meets this even on an empty table.
    qint64 count(const QString& sql, const storage::Params& params = {}) {
        return db.one(sql, params)->value("n").toLongLong();
    }
    // Writes a timestamp straight into the table, since the save functions ignore a given
    // created_at and set updated_at themselves. Table and column names cannot be bound as
    // parameters, so they go into the SQL text, while the stamp and id are bound.
    void set_stamp(const QString& table, const QString& col, qint64 id, const QString& stamp) {
        db.execute(QStringLiteral("UPDATE %1 SET %2 = ? WHERE id = ?").arg(table, col), {stamp, id});
    }
};

// The counterpart of column() for people: each row is reduced to its full name, and the template
// accepts both the full records and the lighter rows of the short list.
template <class List>
QStringList names(const List& rows) {
    QStringList out;
    for (const auto& r : rows) out << full_name(r);
    return out;
}

}  // namespace

// ---- patients ----------------------------------------------------------------

TEST_F(Repo, PatientSearchFoldsCyrillicCaseAndArchiveIsOnlyShownWhenAsked) {
    // The cards differ in what a search could miss: an upper-case surname, a match in the first
    // name only, a match in the middle name only, two ways of writing a phone number, and an
    // archived card.
    patient("ИВАНОВ", "Сергей");
    patient("Иванова", "Анна", {{"middle_name", "Петровна"}});
    patient("Петров", "Иван", {{"phone", "+7 999 123-45-67"}});
    patient("Сергеева", "Пётр", {{"phone", "89991234567"}});
    patient("Иванов", "Архип", {{"archived", 1}});

    // "иван" occurs in two surnames and in the first name of the third hit. The archived card
    // matches as well but is left out by default; true returns archived cards alone and nullopt
    // returns both sorts.
    EXPECT_EQ(names(list_patients(db, "иван")), (QStringList{"ИВАНОВ Сергей", "Иванова Анна Петровна", "Петров Иван"}));
    EXPECT_EQ(names(list_patients(db, "ИВАН", true)), (QStringList{"Иванов Архип"}));
    EXPECT_EQ(names(list_patients(db, "иван", std::nullopt)),
              (QStringList{"ИВАНОВ Сергей", "Иванов Архип", "Иванова Анна Петровна", "Петров Иван"}));
    // Five cards are stored, but the archived one is not counted.
    EXPECT_EQ(count_patients(db), 4);

    // Trimmed; е and ё are different letters; word order matters.
    EXPECT_EQ(names(list_patients(db, "  петр ")), (QStringList{"Иванова Анна Петровна", "Петров Иван"}));
    // The text runs across the end of the surname into the first name, so it can match only if the
    // name fields are searched as one string joined by spaces.
    EXPECT_EQ(names(list_patients(db, "сергеева пётр")), (QStringList{"Сергеева Пётр"}));
    EXPECT_EQ(names(list_patients(db, "иванова анна")), (QStringList{"Иванова Анна Петровна"}));
    EXPECT_EQ(names(list_patients(db, "анна иванова")), QStringList());
    // Phones as stored.
    EXPECT_EQ(names(list_patients(db, "+7 999")), (QStringList{"Петров Иван"}));
    // "99912" is a run of digits in 89991234567, while in +7 999 123-45-67 a space breaks it up.
    // Numbers are not normalised before the comparison.
    EXPECT_EQ(names(list_patients(db, "99912")), (QStringList{"Сергеева Пётр"}));
    // The search text is a pattern: "_" is any one character, white space matches all.
    EXPECT_EQ(names(list_patients(db, "ив_нова")), (QStringList{"Иванова Анна Петровна"}));
    // After trimming nothing is left to filter by, so the four active cards remain. With "%" and
    // no archive filter the result is all five.
    EXPECT_EQ(list_patients(db, "   ").size(), 4);
    EXPECT_EQ(list_patients(db, "%", std::nullopt).size(), 5);
    EXPECT_EQ(list_patients(db, "", true).size(), 1);

    // The short list: the same cards in the same order, with only what a list shows.
    for (const auto& [search, archived] : std::vector<std::pair<QString, std::optional<bool>>>{
             {"иван", false}, {"ИВАН", true}, {"иван", std::nullopt}, {"+7 999", false}, {"", false}}) {
        const Rows brief = list_patient_names(db, search, archived);
        EXPECT_EQ(names(brief), names(list_patients(db, search, archived))) << search.toStdString();
        // The exact key list is compared, so a column added to the short list fails here.
        // full_name() needs just the three name fields, which is why both lists can be compared by
        // name above.
        for (const Row& r : brief)
            EXPECT_EQ(r.keys(), (QStringList{"birth_date", "first_name", "id", "last_name", "middle_name"}));
    }
}

TEST_F(Repo, PatientCountOfEmptyTableIsZero) {
    // An empty table gives zero and an empty list, and an unknown id gives an empty optional
    // rather than an exception.
    EXPECT_EQ(count_patients(db), 0);
    EXPECT_TRUE(list_patients(db).isEmpty());
    EXPECT_FALSE(get_patient(db, 1).has_value());
}

TEST_F(Repo, PatientSaveStampsAndKeepsArchivedUnlessGiven) {
    // The frozen time has a fraction of .678 on purpose: the expected stamp ends in .000Z with the
    // second still 05, so stamps are cut to whole seconds, not rounded up to 06.
    ScopedClock clock(utc("2024-01-02T03:04:05.678"));
    const qint64 id = patient("Сидоров", "Олег");
    auto p = get_patient(db, id);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->value("archived").toLongLong(), 0);
    EXPECT_EQ(p->value("updated_at").toString(), "2024-01-02T03:04:05.000Z");
    // created_at does not follow the frozen clock, unlike updated_at, so tests that need a known
    // creation time have to use set_stamp().
    EXPECT_NE(p->value("created_at").toString(), "2024-01-02T03:04:05.000Z");

    // Archives the card with a record of one key. The next save leaves archived out, and the value
    // must stay 1 even though a new card starts at 0.
    ASSERT_EQ(save_patient(db, {{"archived", 1}}, id), id);
    clock.set(utc("2024-05-06T07:08:09"));
    ASSERT_EQ(save_patient(db, {{"notes", "x"}}, id), id);
    p = get_patient(db, id);
    EXPECT_EQ(p->value("archived").toLongLong(), 1);
    EXPECT_EQ(p->value("notes").toString(), "x");
    EXPECT_EQ(p->value("updated_at").toString(), "2024-05-06T07:08:09.000Z");
    EXPECT_EQ(p->value("last_name").toString(), "Сидоров");

    // archived given with no value is written as such, and the table refuses it.
    EXPECT_THROW(save_patient(db, {{"last_name", "А"}, {"first_name", "Б"}, {"archived", QVariant()}}),
                 storage::SqliteError);
    // Only the first card exists: the refused insert left no partial row behind.
    EXPECT_EQ(count("SELECT count(*) AS n FROM patient"), 1);
}

// The save rule, the same for every id-based save.
TEST_F(Repo, SaveRuleTable) {
    // Two patients are needed because rows are created under the first and later updated with the
    // second passed as the argument, which shows whether an update can move a row between cards.
    const qint64 owner = patient("Владелец", "Карты");
    const qint64 other = patient("Другой", "Пациент");
    const qint64 ds = save_dataset(db, {{"title", "Справочник"}, {"url", "https://example.org/a.csv"}});
    Q_UNUSED(ds);

    // One entry per table, so that the loop below can put every save function through the same
    // steps. A new id-based save is covered by adding an entry here.
    struct Case {
        const char* table;
        Record required;  // enough for an insert
        const char* field;  // a nullable column to clear and to leave alone
        const char* other_field;
        // Brings save functions with different parameters to one signature. Those that take no
        // patient argument leave the third parameter unused.
        std::function<qint64(const Record&, Id, qint64 patient)> save;
        // Decides whether patient_id is checked. It is false for a file although the row has an
        // owner, because there the owner arrives inside the record like any other field.
        bool owned;  // takes the patient id as an argument of its own
    };
    // field has to accept NULL, and both fields have to accept the short texts "1", "2" and "3"
    // that the loop writes. A column with a constraint on its values would make the insert fail
    // before the rule is tested.
    const Case cases[] = {
        {"patient", {{"last_name", "А"}, {"first_name", "Б"}}, "phone", "notes",
         [&](const Record& v, Id id, qint64) { return save_patient(db, v, id); }, false},
        {"diagnosis", {{"title", "Гастрит"}}, "icd10", "notes",
         [&](const Record& v, Id id, qint64 p) { return save_diagnosis(db, p, v, id); }, true},
        {"medication", {{"name", "Омепразол"}}, "dose", "notes",
         [&](const Record& v, Id id, qint64 p) { return save_medication(db, p, v, id); }, true},
        {"visit", {{"visited_at", "2024-05-01T10:00"}}, "complaints", "plan",
         [&](const Record& v, Id id, qint64 p) { return save_visit(db, p, v, id); }, true},
        {"file", {{"title", "Анализ"}, {"patient_id", owner}}, "mime", "pages",
         [&](const Record& v, Id id, qint64) { return save_file(db, v, id); }, false},
        {"reminder", {{"title", "Позвонить"}, {"due_at", "2024-05-01T10:00"}}, "notes", "notified_at",
         [&](const Record& v, Id id, qint64) { return save_reminder(db, v, id); }, false},
        {"dataset", {{"title", "Т"}, {"url", "https://example.org/b.csv"}}, "error", "synced_at",
         [&](const Record& v, Id id, qint64) { return save_dataset(db, v, id); }, false},
    };
    for (const Case& c : cases) {
        // Adds the table name to each failure message; without it a failed check in the loop would
        // not tell which entry it belongs to.
        SCOPED_TRACE(c.table);
        const QString table = QString::fromLatin1(c.table);
        const QString field = QString::fromLatin1(c.field);
        const QString other_field = QString::fromLatin1(c.other_field);

        // Insert: id, created_at and unknown keys are ignored; given fields written.
        Record values = c.required;
        // 777 is far from any id the small test database would hand out, so getting it back would
        // mean that the key in the record had been used.
        values.insert("id", 777);
        values.insert("created_at", "1999-01-01T00:00:00.000Z");
        values.insert("no_such_column", "x");
        values.insert(field, "1");
        values.insert(other_field, "2");
        // An absent id asks for an insert. The call also shows that an unknown key is skipped and
        // does not make the statement fail.
        const qint64 id = c.save(values, std::nullopt, owner);
        ASSERT_NE(id, 777);
        auto row = db.get(table, id);
        ASSERT_TRUE(row);
        EXPECT_NE(row->value("created_at").toString(), "1999-01-01T00:00:00.000Z");
        EXPECT_EQ(row->value(field).toString(), "1");
        if (c.owned) {
            EXPECT_EQ(row->value("patient_id").toLongLong(), owner);
        }

        // Update: a key with no value writes NULL, an absent key is left alone,
        // and the patient argument never moves the row.
        EXPECT_EQ(c.save({{field, QVariant()}, {"id", 999}}, id, other), id);
        // The row is read again because the update returns just the id. An invalid QVariant stands
        // for NULL here, so the cleared field reads back as invalid, while the field missing from
        // the update still holds "2".
        row = db.get(table, id);
        EXPECT_FALSE(row->value(field).isValid());
        EXPECT_EQ(row->value(other_field).toString(), "2");
        if (c.owned) {
            EXPECT_EQ(row->value("patient_id").toLongLong(), owner);
        }
        // The update carried an id of 999 in its record. The id argument decides which row is
        // written, and no row may appear under the other number.
        EXPECT_FALSE(db.get(table, 999).has_value());

        // No writable key, or an id that names no row: nothing changes, the id comes back.
        const qint64 before = count(QStringLiteral("SELECT count(*) AS n FROM %1").arg(table));
        EXPECT_EQ(c.save({{"unknown", 1}}, id, owner), id);
        // An update that matches no row does not turn into an insert, and the caller gets its own
        // id back. A returned id is therefore no proof that the row exists.
        EXPECT_EQ(c.save({{other_field, "3"}}, 123456, owner), 123456);
        EXPECT_EQ(count(QStringLiteral("SELECT count(*) AS n FROM %1").arg(table)), before);
        EXPECT_EQ(db.get(table, id)->value(other_field).toString(), "2");

        // Id 0 means a new row.
        EXPECT_NE(c.save(c.required, 0, owner), id);
        // before was counted after the first insert, so exactly one more row has to be there now.
        // A caller that holds 0 for "not saved yet" can pass it on unchanged.
        EXPECT_EQ(count(QStringLiteral("SELECT count(*) AS n FROM %1").arg(table)), before + 1);
    }
}

// list_visits() takes 0 as no filter, while the other listings take it as a patient id that no row
// has. A caller that wants everything from those has to leave the patient out.
TEST_F(Repo, IdZeroListsEveryVisitButFiltersTheOtherListings) {
    // One row per listing, all under the same patient, so a size of 1 means unfiltered and an
    // empty result means that the filter was applied.
    const qint64 a = patient("А", "А");
    save_visit(db, a, {{"visited_at", "2024-01-01T10:00"}});
    create_conversation(db, a, "Д");
    save_file(db, {{"title", "Ф"}, {"patient_id", a}});
    save_reminder(db, {{"title", "Н"}, {"due_at", "2024-01-01T10:00"}, {"patient_id", a}});
    save_generated(db, {{"kind", "k"}, {"title", "Г"}, {"patient_id", a}});

    EXPECT_EQ(list_visits(db, 0).size(), 1);
    EXPECT_EQ(list_visits(db).size(), 1);
    EXPECT_TRUE(list_conversations(db, 0).isEmpty());
    EXPECT_TRUE(list_files(db, 0).isEmpty());
    EXPECT_TRUE(list_reminders(db, false, 0).isEmpty());
    EXPECT_TRUE(list_generated(db, 0).isEmpty());
    EXPECT_EQ(list_conversations(db).size(), 1);
    EXPECT_EQ(list_files(db).size(), 1);
    EXPECT_EQ(list_reminders(db).size(), 1);
    EXPECT_EQ(list_generated(db).size(), 1);
    // An id of 0 names no card: its timeline is empty.
    EXPECT_TRUE(patient_timeline(db, 0).isEmpty());
}

// ---- deletion with the key map -------------------------------------------------

TEST_F(Repo, DeletePatientRemovesDependentRowsAndExactlyItsKeyMapValues) {
    // Surname and policy number are stored with stray spaces, while the key map holds them
    // trimmed, so deletion has to trim before comparing. The birth date also changes form:
    // 1985-07-09 on the card is looked up as 09.07.1985.
    const qint64 a = patient(" Сидоров ", "Олег",
                             {{"birth_date", "1985-07-09"},
                              {"phone", "+7 999 111-22-33"},
                              {"email", "oleg@example.ru"},
                              {"snils", "112-233-445 95"},
                              {"policy_no", " 7700000000000001 "},
                              {"passport", "4510 123456"},
                              {"address", "Москва, ул. Ленина, 1"}});
    // A near miss on purpose: the surname begins with the other card's surname, the phone is
    // shared and the birth date differs. A match that is too wide would take away this card's own
    // entries.
    const qint64 b = patient("Сидорова", "Мария", {{"phone", "+7 999 111-22-33"}, {"birth_date", "1987-01-02"}});
    // Key map entries of one card live under the scope "patient:" followed by its id; "global" is
    // a scope of its own.
    const QString sa = QStringLiteral("patient:%1").arg(a);
    const QString sb = QStringLiteral("patient:%1").arg(b);

    // Local to this test, where it hides the repository's row type of the same name. stays is the
    // expected outcome and is not written to the database.
    struct Row {
        QString scope, token, real, kind;
        bool stays;
    };
    // An entry goes if its scope is the card's own, or if both kind and value match the card in
    // whatever scope it lies. Names are compared whole and without regard to case, other values
    // exactly. Spaces are trimmed on the card's side only, so a stored value with a leading space
    // stays, as does the same phone number written differently.
    const QList<Row> map = {
        {sa, "[ОРГ_1]", "Клиника", "org", false},                      // own scope, any kind
        {sa, "[ПАЦИЕНТ_1]", "Сидоров Олег", "person", false},
        {"global", "[ПАЦИЕНТ_1]", "Сидоров Олег", "person", false},
        {sb, "[ПАЦИЕНТ_2]", "СИДОРОВ ОЛЕГ", "person", false},          // any letter case
        {sb, "[ПАЦИЕНТ_3 (брат)]", "сидоров олег", "person", false},
        {"global", "[ПАЦИЕНТ_2]", "Сидоров Олег Иванович", "person", true},
        {"global", "[ПАЦИЕНТ_3]", "Олег Сидоров", "person", true},
        {"global", "[ПАЦИЕНТ_4]", " Сидоров Олег", "person", true},
        {"global", "[ТЕЛЕФОН_9]", "Сидоров Олег", "phone", true},       // other kind
        {"global", "[ДАТА_РОЖД_1]", "09.07.1985", "dob", false},
        {sb, "[ДАТА_РОЖД_1]", "09.07.1985", "dob", false},
        {"global", "[ДАТА_РОЖД_2]", "9.7.1985", "dob", true},
        {"global", "[ДАТА_РОЖД_3]", "09.07.85", "dob", true},
        {"global", "[ДАТА_РОЖД_4]", "1985-07-09", "dob", true},
        {sb, "[ДАТА_РОЖД_2]", "02.01.1987", "dob", true},             // the other card's
        {sb, "[ТЕЛЕФОН_1]", "+7 999 111-22-33", "phone", false},        // shared phone
        {"global", "[ТЕЛЕФОН_2]", "89991112233", "phone", true},
        {"global", "[EMAIL_1]", "oleg@example.ru", "email", false},
        {"global", "[EMAIL_2]", "OLEG@EXAMPLE.RU", "email", true},      // exact case
        {"global", "[СНИЛС_1]", "112-233-445 95", "snils", false},
        {"global", "[ПОЛИС_1]", "7700000000000001", "policy", false},   // trimmed value
        {"global", "[ПОЛИС_2]", " 7700000000000001 ", "policy", true},
        {"global", "[ПАСПОРТ_1]", "4510 123456", "passport", false},
        {"global", "[АДРЕС_1]", "Москва, ул. Ленина, 1", "address", false},
        {"global", "[ТЕЛЕФОН_3]", "oleg@example.ru", "phone", true},
        {"patient:9999", "[ПАЦИЕНТ_1]", "Иванов Иван", "person", true},
    };
    for (const Row& r : map)
        db.insert("anon_map", {{"scope", r.scope}, {"token", r.token}, {"real_value", r.real}, {"kind", r.kind}});

    // Both cards get one row in each dependent table, so the checks below can expect exactly 0 for
    // the deleted card and exactly 1 for the other.
    for (const qint64 p : {a, b}) {
        save_diagnosis(db, p, {{"title", "Д"}});
        save_medication(db, p, {{"name", "М"}});
        // The visit id is kept for the generated document below, which then points at both the
        // card and the visit; deletion has to cope with both links.
        const qint64 v = save_visit(db, p, {{"visited_at", "2024-01-01T10:00"}});
        const qint64 c = create_conversation(db, p, "Д");
        add_message(db, c, "user", "текст");
        save_file(db, {{"title", "Ф"}, {"patient_id", p}});
        save_reminder(db, {{"title", "Н"}, {"due_at", "2024-01-01T10:00"}, {"patient_id", p}});
        save_generated(db, {{"kind", "k"}, {"title", "Г"}, {"patient_id", p}, {"visit_id", v}});
    }

    delete_patient(db, a);

    EXPECT_FALSE(get_patient(db, a).has_value());
    EXPECT_TRUE(get_patient(db, b).has_value());
    for (const char* table : {"diagnosis", "medication", "visit", "conversation", "file", "reminder", "generated_doc"}) {
        EXPECT_EQ(count(QStringLiteral("SELECT count(*) AS n FROM %1 WHERE patient_id = ?").arg(table), {a}), 0)
            << table;
        EXPECT_EQ(count(QStringLiteral("SELECT count(*) AS n FROM %1 WHERE patient_id = ?").arg(table), {b}), 1)
            << table;
    }
    // Messages are tied to a conversation and not to a patient, so they are counted as a whole:
    // two were added, and the one in the other card's conversation remains.
    EXPECT_EQ(count("SELECT count(*) AS n FROM message"), 1);

    // Scope and token are joined because a token alone is not unique: [ПАЦИЕНТ_1] stands in
    // several scopes.
    QStringList expected, left;
    for (const Row& r : map)
        if (r.stays) expected << r.scope + u'|' + r.token;
    // Entries were inserted in list order, so reading them by id allows a direct comparison with
    // the expected list, and a failure shows which entry was wrongly kept or dropped.
    for (const Record& r : db.query("SELECT scope, token FROM anon_map ORDER BY id"))
        left << r.value("scope").toString() + u'|' + r.value("token").toString();
    EXPECT_EQ(left, expected);
}

// With no card there is no name or phone to look for, so the global entry stays although its value
// equals the one removed. The call does not fail, which lets it clear a scope whose card is
// already gone.
TEST_F(Repo, DeletingAMissingCardClearsOnlyItsScope) {
    db.insert("anon_map", {{"scope", "patient:42"}, {"token", "[ПАЦИЕНТ_1]"}, {"real_value", "А Б"}, {"kind", "person"}});
    db.insert("anon_map", {{"scope", "global"}, {"token", "[ПАЦИЕНТ_1]"}, {"real_value", "А Б"}, {"kind", "person"}});
    delete_patient(db, 42);
    EXPECT_EQ(column(db.query("SELECT scope FROM anon_map"), "scope"), (QStringList{"global"}));
}

TEST_F(Repo, DeletePatientIsAllOrNothing) {
    const qint64 a = patient("Сидоров", "Олег");
    // One entry would be removed by its value and the other by its scope, so the rollback is
    // checked for both ways an entry can go.
    db.insert("anon_map", {{"scope", "global"}, {"token", "[ПАЦИЕНТ_1]"}, {"real_value", "Сидоров Олег"}, {"kind", "person"}});
    db.insert("anon_map", {{"scope", QStringLiteral("patient:%1").arg(a)}, {"token", "[ПАЦИЕНТ_1]"},
                           {"real_value", "Сидоров Олег"}, {"kind", "person"}});
    // Makes the delete of the card itself fail. Key map entries and card must share one
    // transaction, or the card would survive without its entries.
    db.execute("CREATE TRIGGER keep_card BEFORE DELETE ON patient BEGIN SELECT RAISE(ABORT, 'kept'); END");
    EXPECT_THROW(delete_patient(db, a), storage::SqliteError);
    EXPECT_EQ(count("SELECT count(*) AS n FROM anon_map"), 2);
    EXPECT_TRUE(get_patient(db, a).has_value());
}

// ---- diagnoses, medications, visits ----------------------------------------

TEST_F(Repo, DiagnosisAndMedicationOrder) {
    // Titles carry their expected group, and the rows are saved out of order so that insertion
    // order cannot pass for sorting.
    const qint64 p = patient("А", "Б");
    save_diagnosis(db, p, {{"title", "s"}, {"status", "suspected"}});
    save_diagnosis(db, p, {{"title", "a-old"}, {"diagnosed_at", "2023-05-01"}});
    save_diagnosis(db, p, {{"title", "r"}, {"status", "resolved"}});
    save_diagnosis(db, p, {{"title", "a-none"}});
    save_diagnosis(db, p, {{"title", "a-new"}, {"diagnosed_at", "2024-01-10"}});
    save_diagnosis(db, p, {{"title", "c"}, {"status", "chronic"}});
    save_diagnosis(db, p, {{"title", "a-empty"}, {"diagnosed_at", ""}});
    // Diagnoses saved without a status lead, followed by chronic, resolved and suspected. Within
    // the first group newer dates come first. An empty date precedes a missing one, because SQLite
    // sorts NULL below any text and the order is descending.
    EXPECT_EQ(column(list_diagnoses(db, p), "title"),
              (QStringList{"a-new", "a-old", "a-empty", "a-none", "c", "r", "s"}));

    save_medication(db, p, {{"name", "Яблоко"}});
    save_medication(db, p, {{"name", "Аспирин"}, {"active", 0}});
    save_medication(db, p, {{"name", "Борщевик"}});
    // By name alone Аспирин would be first; it comes last because it is inactive. Active entries
    // are listed first and each group is sorted by name. Passing true drops the inactive ones.
    EXPECT_EQ(column(list_medications(db, p), "name"), (QStringList{"Борщевик", "Яблоко", "Аспирин"}));
    EXPECT_EQ(column(list_medications(db, p, true), "name"), (QStringList{"Борщевик", "Яблоко"}));
    // The save functions do not check these values beforehand: an unknown status and an unknown
    // patient are both refused by the database, and the error reaches the caller.
    EXPECT_THROW(save_diagnosis(db, p, {{"title", "x"}, {"status", "maybe"}}), storage::SqliteError);
    EXPECT_THROW(save_diagnosis(db, 999, {{"title", "x"}}), storage::SqliteError);
}

TEST_F(Repo, VisitListingLimitAndNames) {
    const qint64 a = patient("Антонов", "Антон", {{"middle_name", "Антонович"}});
    const qint64 b = patient("Борисов", "Борис");
    // Odd days go to the first patient and even days to the second, so neighbouring rows in the
    // list belong to different people and a wrongly joined name would show.
    for (int d = 1; d <= 7; ++d)
        save_visit(db, d % 2 ? a : b, {{"visited_at", QString::asprintf("2024-01-%02dT10:00", d)}});
    // Two visits in one minute keep the order they were made in, newest first.
    const qint64 x = save_visit(db, a, {{"visited_at", "2024-01-07T10:00"}});
    // Made last, listed last.
    save_visit(db, b, {{"visited_at", "2023-12-31T09:00"}});

    const Rows all = list_visits(db);
    // Seven from the loop, one sharing a minute with the seventh, and one from the year before.
    ASSERT_EQ(all.size(), 9);
    EXPECT_EQ(all[0].value("id").toLongLong(), x);
    EXPECT_EQ(column(all, "visited_at").first(), "2024-01-07T10:00");
    EXPECT_EQ(column(all, "visited_at").last(), "2023-12-31T09:00");
    // The whole list and a limited one come in the same order.
    EXPECT_EQ(column(list_visits(db, std::nullopt, 100), "id"), column(all, "id"));
    EXPECT_EQ(all[0].value("middle_name").toString(), "Антонович");
    // Places 0 and 1 are the two visits of 7 January, so place 2 is 6 January, an even day and
    // therefore the second patient's.
    EXPECT_EQ(all[2].value("last_name").toString(), "Борисов");
    EXPECT_EQ(list_visits(db, std::nullopt, 5).size(), 5);
    // A limit of 0 means no limit here, whereas in patient_timeline() it gives an empty list.
    EXPECT_EQ(list_visits(db, std::nullopt, 0).size(), 9);
    EXPECT_EQ(column(list_visits(db, b), "visited_at"),
              (QStringList{"2024-01-06T10:00", "2024-01-04T10:00", "2024-01-02T10:00", "2023-12-31T09:00"}));
}

// Covers which values a visit gets by default, and that these defaults belong to the insert and
// are not applied again on an update.
TEST_F(Repo, SaveVisitDefaultsToTheLocalMinuteAndKeepsItsPatient) {
    t.env().set("TZ", QByteArray("Europe/Moscow"));
    ScopedClock clock(utc("2024-05-10T06:30:45"));
    const qint64 a = patient("А", "Б");
    const qint64 b = patient("В", "Г");
    const qint64 v = save_visit(db, a, {{"complaints", "Кашель"}});
    auto row = db.get("visit", v);
    // 06:30:45 UTC is 09:30:45 in Moscow. visited_at is kept as local time without seconds or
    // zone, unlike created_at and updated_at, which are in UTC.
    EXPECT_EQ(row->value("visited_at").toString(), "2024-05-10T09:30");
    EXPECT_EQ(row->value("status").toString(), "done");
    // Remembered before the clock moves, so that the later comparison would notice a rewritten
    // creation time.
    const QString created = row->value("created_at").toString();
    clock.set(utc("2024-05-11T00:00:00"));
    // The update passes the other patient and no visited_at. Neither may have an effect: the visit
    // keeps its card, and its time is not reset to the new "now".
    save_visit(db, b, {{"status", "canceled"}}, v);
    row = db.get("visit", v);
    EXPECT_EQ(row->value("patient_id").toLongLong(), a);
    EXPECT_EQ(row->value("created_at").toString(), created);
    EXPECT_EQ(row->value("updated_at").toString(), "2024-05-11T00:00:00.000Z");
    EXPECT_EQ(row->value("visited_at").toString(), "2024-05-10T09:30");
    // The default replaces an absent key only. A key given with no value is written as NULL, which
    // the table refuses.
    EXPECT_THROW(save_visit(db, a, {{"visited_at", QVariant()}}), storage::SqliteError);
}

TEST_F(Repo, UpcomingVisitsFromTheCurrentMinuteToTheEndOfTheLastDay) {
    t.env().set("TZ", QByteArray("Europe/Moscow"));
    // Ten seconds past the minute, so a visit at 09:30 has already begun. It still counts as
    // upcoming because the comparison works in whole minutes.
    ScopedClock clock(utc("2024-05-10T06:30:10"));  // 09:30 in Moscow
    const qint64 p = patient("А", "Б");
    // Two pairs lie one minute apart on each side of the window's edges, 09:29 with 09:30 and
    // 23:59 with 00:00. The done and canceled visits fall inside the window and can be dropped for
    // their status alone. The visit of 11 May comes last to test the sorting.
    const std::pair<const char*, const char*> visits[] = {
        {"2024-05-10T09:29", "planned"}, {"2024-05-10T09:30", "planned"}, {"2024-05-24T23:59", "planned"},
        {"2024-05-25T00:00", "planned"}, {"2024-05-12T10:00", "done"},    {"2024-05-13T10:00", "canceled"},
        {"2024-05-11T08:00", "planned"},
    };
    for (const auto& [at, status] : visits) save_visit(db, p, {{"visited_at", at}, {"status", status}});
    const Records up = upcoming_visits(db);
    // The default window reaches 14 days ahead, from 10 to 24 May, and takes in the whole last
    // day. Visits come soonest first, the reverse of list_visits().
    EXPECT_EQ(column(up, "visited_at"), (QStringList{"2024-05-10T09:30", "2024-05-11T08:00", "2024-05-24T23:59"}));
    EXPECT_EQ(up[0].value("last_name").toString(), "А");
    // Zero days ahead still covers the rest of today, so the 09:30 visit is found and the one on
    // the next morning is not.
    EXPECT_EQ(column(upcoming_visits(db, 0), "visited_at"), (QStringList{"2024-05-10T09:30"}));
}

// ---- timeline ----------------------------------------------------------------

TEST_F(Repo, TimelineMixesSourcesInLocalTime) {
    t.env().set("TZ", QByteArray("Europe/Moscow"));
    const qint64 p = patient("А", "Б");
    const qint64 other = patient("В", "Г");
    // The three visits cover the choice of title: the diagnosis if there is one, the complaints if
    // the diagnosis is empty, and a fixed word if neither is given.
    const qint64 v1 = save_visit(db, p, {{"visited_at", "2024-03-05T11:00"}, {"diagnosis", "ОРВИ"}, {"complaints", "Кашель"}});
    const qint64 v2 = save_visit(db, p, {{"visited_at", "2024-03-05T12:00"}, {"complaints", "Кашель"}, {"diagnosis", ""}});
    const qint64 v3 = save_visit(db, p, {{"visited_at", "2024-03-04T09:00"}, {"kind", "call"}, {"status", "planned"}});
    const qint64 c = create_conversation(db, p, "Разбор", "docs");
    set_stamp("conversation", "updated_at", c, "2024-03-05T09:00:00.000Z");  // 12:00 in Moscow
    // A file is placed by taken_at when it has one and otherwise by created_at. The first is a
    // bare date and is shown as such, with no time made up for it.
    const qint64 f1 = save_file(db, {{"title", "ОАК"}, {"kind", "lab"}, {"patient_id", p}, {"taken_at", "2024-03-05"}});
    const qint64 f2 = save_file(db, {{"title", "Выписка"}, {"kind", "discharge"}, {"patient_id", p}});
    set_stamp("file", "created_at", f2, "2024-03-05T06:41:00.123Z");  // 09:41
    const qint64 g = save_generated(db, {{"kind", "referral"}, {"title", "Направление"}, {"patient_id", p}});
    set_stamp("generated_doc", "created_at", g, "2024-03-04T21:30:00.000Z");  // 00:30 on the 5th
    // Later than everything on the first card, so it would head the list if the patient filter
    // failed.
    save_visit(db, other, {{"visited_at", "2024-03-06T10:00"}});

    const Records items = patient_timeline(db, p);
    QStringList got;
    for (const Record& r : items)
        got << r.value("when").toString() + u' ' + r.value("kind").toString() + u' ' + r.value("title").toString();
    // Entries are ordered by local time, newest first; at 12:00 the visit precedes the
    // conversation. The document stamped 21:30 UTC on the 4th belongs to the 5th at 00:30, so
    // conversion has to come before sorting. The bare date is a prefix of the timed values of that
    // day, sorts below them as text and so closes the day.
    EXPECT_EQ(got, (QStringList{
                       "2024-03-05T12:00 visit Кашель",
                       "2024-03-05T12:00 conversation Разбор",
                       "2024-03-05T11:00 visit ОРВИ",
                       "2024-03-05T09:41 file Выписка",
                       "2024-03-05T00:30 generated Направление",
                       "2024-03-05 file ОАК",
                       "2024-03-04T09:00 visit Приём",
                   }));
    // Ids are counted per table, so they are meaningful only together with the kinds checked
    // above.
    EXPECT_EQ(ids(items), (QList<qint64>{v2, c, v1, f2, g, f1, v3}));
    // Visits carry a status and the other entries carry sub, never both. Code that reads an entry
    // has to look at kind first.
    for (const Record& r : items) {
        const bool visit = r.value("kind") == "visit";
        EXPECT_EQ(r.contains("status"), visit);
        EXPECT_EQ(r.contains("sub"), !visit);
    }
    EXPECT_EQ(items[6].value("status").toString(), "planned");
    EXPECT_EQ(items[1].value("sub").toString(), "docs");
    EXPECT_EQ(items[3].value("sub").toString(), "discharge");
    EXPECT_EQ(items[4].value("sub").toString(), "referral");
    // Shown as the local times they are.
    EXPECT_EQ(fmt_dt(items[1].value("when")), "05.03.2024 12:00");

    // The limit applies to the merged list, so a limit of 1 returns the newest entry over all
    // sources and not one from each.
    EXPECT_EQ(patient_timeline(db, p, 1).size(), 1);
    EXPECT_EQ(patient_timeline(db, p, 1)[0].value("id").toLongLong(), v2);
    // Zero is taken literally here and returns nothing. An unknown patient gives an empty list
    // too, not an error.
    EXPECT_TRUE(patient_timeline(db, p, 0).isEmpty());
    EXPECT_TRUE(patient_timeline(db, 12345).isEmpty());
}

// The same stored stamp is read under four zones. Only the environment changes between the calls,
// so the zone must be looked up on each call and not kept from the first.
TEST_F(Repo, TimelineStampsFollowTheZone) {
    const qint64 p = patient("А", "Б");
    const qint64 c = create_conversation(db, p, "Д");
    set_stamp("conversation", "updated_at", c, "2024-03-05T09:00:00.000Z");
    // 09:00 UTC becomes 12:00 at +3, 01:00 at -8 and 14:30 at +5:30. The half-hour zone catches
    // arithmetic in whole hours.
    const std::pair<const char*, const char*> zones[] = {
        {"Europe/Moscow", "2024-03-05T12:00"}, {"America/Los_Angeles", "2024-03-05T01:00"},
        {"Asia/Kolkata", "2024-03-05T14:30"}, {"UTC", "2024-03-05T09:00"}};
    for (const auto& [zone, when] : zones) {
        t.env().set("TZ", QByteArray(zone));
        EXPECT_EQ(patient_timeline(db, p)[0].value("when").toString(), when) << zone;
    }
}

TEST_F(Repo, TimelineDefaultLimit) {
    const qint64 p = patient("А", "Б");
    // Direct inserts in one transaction avoid a separate commit for each of the 205 rows. The
    // visits are one minute apart, so their order has no ties.
    db.tx([&](storage::Connection& c) {
        for (int i = 0; i < 205; ++i)
            c.execute("INSERT INTO visit (patient_id, visited_at) VALUES (?, ?)",
                      {p, QString::asprintf("2024-01-01T%02d:%02d", i / 60, i % 60)});
    });
    const Records items = patient_timeline(db, p);
    // The last index, 204, gives 3 hours and 24 minutes, hence 03:24 as the newest visit. The
    // default limit of 200 drops the five oldest.
    ASSERT_EQ(items.size(), 200);
    EXPECT_EQ(items.first().value("when").toString(), "2024-01-01T03:24");
}

// ---- conversations and messages ----------------------------------------------

TEST_F(Repo, ConversationTitlesAreCutByCharacters) {
    // Each of these letters takes two bytes in UTF-8, so a cut by bytes would keep 60 of them
    // where 120 are expected.
    const QString cyr130 = QString(130, QChar(u'Ж'));
    // Each emoji takes two UTF-16 units, so this string has 121 characters but 123 units. A cut at
    // 120 units would split the first emoji; the expected result keeps it whole as the 120th
    // character.
    const QString emoji = QString(119, u'a') + QStringLiteral("😀😀");
    // An empty title is replaced by the default word, but one made of spaces is kept as it is:
    // titles are not trimmed.
    const std::pair<QString, QString> cases[] = {
        {"", "Диалог"},
        {"   ", "   "},
        {QString(121, u'x'), QString(120, u'x')},
        {QString(120, u'x'), QString(120, u'x')},
        {cyr130, QString(120, QChar(u'Ж'))},
        {emoji, QString(119, u'a') + QStringLiteral("😀")},
    };
    for (const auto& [title, stored] : cases) {
        const qint64 id = create_conversation(db, std::nullopt, title);
        const auto row = db.get("conversation", id);
        EXPECT_EQ(row->value("title").toString(), stored);
        // Neither a kind nor a patient was given, so the kind falls back to "chat" and the
        // conversation belongs to no card.
        EXPECT_EQ(row->value("kind").toString(), "chat");
        EXPECT_FALSE(row->value("patient_id").isValid());
    }
    // 120 letters of two bytes each, which confirms that the limit counts characters and not
    // bytes.
    EXPECT_EQ(db.get("conversation", create_conversation(db, std::nullopt, cyr130))->value("title").toString().toUtf8().size(),
              240);
}

TEST_F(Repo, MessagesCountsAndOrderOfConversations) {
    // Later than the stamps set by hand below, so the first added message has to lift its
    // conversation from last place to first.
    ScopedClock clock(utc("2030-01-01T00:00:00"));
    const qint64 p = patient("А", "Б");
    const qint64 c1 = create_conversation(db, p, "Первый", "second_opinion");
    const qint64 c2 = create_conversation(db, std::nullopt, "Второй");
    const qint64 c3 = create_conversation(db, p, "Третий", "drugs");
    set_stamp("conversation", "updated_at", c1, "2024-01-01T00:00:00.000Z");
    set_stamp("conversation", "updated_at", c2, "2024-01-02T00:00:00.000Z");
    // The same stamp as the second conversation, to show that a tie is broken by the higher id.
    set_stamp("conversation", "updated_at", c3, "2024-01-02T00:00:00.000Z");

    EXPECT_EQ(ids(list_conversations(db)), (QList<qint64>{c3, c2, c1}));
    EXPECT_EQ(ids(list_conversations(db, p)), (QList<qint64>{c3, c1}));
    EXPECT_EQ(ids(list_conversations(db, p, "drugs")), (QList<qint64>{c3}));
    // An empty kind means no filter, the same as leaving it out.
    EXPECT_EQ(ids(list_conversations(db, std::nullopt, "")), (QList<qint64>{c3, c2, c1}));
    // n is the number of messages. A conversation without any is still listed, with 0.
    EXPECT_EQ(list_conversations(db)[2].value("n").toLongLong(), 0);

    const qint64 m1 = add_message(db, c1, "user", "Вопрос");
    const qint64 m2 = add_message(db, c1, "assistant", "Ответ", QStringLiteral("engine-x"), QStringLiteral("deep"),
                                  QStringLiteral("chat"));
    const Records listed = list_conversations(db);
    // Adding a message refreshes updated_at of its conversation, and the listing sorts by that
    // stamp.
    EXPECT_EQ(ids(listed), (QList<qint64>{c1, c3, c2}));
    EXPECT_EQ(listed[0].value("n").toLongLong(), 2);
    EXPECT_EQ(listed[0].value("updated_at").toString(), "2030-01-01T00:00:00.000Z");

    // Puts the first message long after the second by time. The order must not change, since
    // messages are read in the order they were added and a corrected clock may not shuffle a
    // dialogue.
    set_stamp("message", "created_at", m1, "2099-01-01T00:00:00.000Z");
    const Records msgs = list_messages(db, c1);
    EXPECT_EQ(ids(msgs), (QList<qint64>{m1, m2}));
    // Arguments left out of add_message() are stored as NULL, not as empty text.
    EXPECT_FALSE(msgs[0].value("engine").isValid());
    EXPECT_FALSE(msgs[0].value("task_type").isValid());
    EXPECT_EQ(msgs[1].value("mode").toString(), "deep");

    // Renaming does not move the conversation; an empty title is stored empty.
    rename_conversation(db, c1, "");
    const auto row = db.get("conversation", c1);
    // create_conversation() would have put in the default title here; renaming does not. The value
    // is present but empty, so it differs from NULL.
    EXPECT_EQ(row->value("title").toString(), "");
    EXPECT_TRUE(row->value("title").isValid());
    EXPECT_EQ(row->value("updated_at").toString(), "2030-01-01T00:00:00.000Z");
    // The limit of 120 characters holds for renaming as well.
    rename_conversation(db, c1, QString(200, u'я'));
    EXPECT_EQ(db.get("conversation", c1)->value("title").toString(), QString(120, u'я'));

    // A refused message stores nothing and leaves the stamp alone.
    clock.set(utc("2031-01-01T00:00:00"));
    EXPECT_THROW(add_message(db, c2, "system", "x"), storage::SqliteError);
    EXPECT_THROW(add_message(db, 9999, "user", "x"), storage::SqliteError);
    // The count still shows the two earlier messages: neither the unknown role nor the unknown
    // conversation got a row in.
    EXPECT_EQ(count("SELECT count(*) AS n FROM message"), 2);
    EXPECT_EQ(db.get("conversation", c2)->value("updated_at").toString(), "2024-01-02T00:00:00.000Z");
}

// ---- files and generated documents ----------------------------------------

TEST_F(Repo, FilesListingFlagsAndDuplicates) {
    // Two files share one hash, one with a patient and one without, and the four files differ in
    // their analysis: none, empty, a single space and real text.
    const qint64 p = patient("Иванов", "Иван");
    const QString sha = QString(64, u'a');
    const qint64 f1 = save_file(db, {{"title", "Без анализа"}, {"patient_id", p}, {"sha256", sha}, {"analysis", QVariant()},
                                     {"text", "секрет"}});
    const qint64 f2 = save_file(db, {{"title", "Пустой"}, {"patient_id", p}, {"analysis", ""}});
    const qint64 f3 = save_file(db, {{"title", "Пробел"}, {"patient_id", p}, {"analysis", " "}});
    const qint64 f4 = save_file(db, {{"title", "Ничей"}, {"sha256", sha}, {"analysis", "# Итог"}});
    // Equal stamps leave the id as the tie-breaker, and moving the first file a month later proves
    // that the stamp counts before the id.
    for (const qint64 f : {f1, f2, f3, f4}) set_stamp("file", "created_at", f, "2024-01-01T00:00:00.000Z");
    set_stamp("file", "created_at", f1, "2024-02-01T00:00:00.000Z");

    const Records all = list_files(db);
    EXPECT_EQ(ids(all), (QList<qint64>{f1, f4, f3, f2}));
    // The flag is 0 for both a missing and an empty analysis. A single space already counts as
    // analysed, because the text is not trimmed.
    QMap<qint64, qint64> analyzed;
    for (const Record& r : all) analyzed[r.value("id").toLongLong()] = r.value("analyzed").toLongLong();
    EXPECT_EQ(analyzed, (QMap<qint64, qint64>{{f1, 0}, {f2, 0}, {f3, 1}, {f4, 1}}));
    // The list omits the extracted text and the hash, so code that needs them has to load the file
    // by its id.
    EXPECT_FALSE(all[0].contains("text"));
    EXPECT_FALSE(all[0].contains("sha256"));
    EXPECT_EQ(all[0].value("last_name").toString(), "Иванов");
    // A file without a patient is not lost from the list; its name columns are simply NULL.
    EXPECT_FALSE(all[1].value("last_name").isValid());
    EXPECT_FALSE(all[1].value("first_name").isValid());
    EXPECT_EQ(ids(list_files(db, p)), (QList<qint64>{f1, f3, f2}));

    // A duplicate is looked for within one owner. With no patient given, the search covers files
    // that have no patient, not all files, so it finds the fourth and not the first.
    EXPECT_EQ(find_file_by_sha(db, sha, p)->value("id").toLongLong(), f1);
    EXPECT_EQ(find_file_by_sha(db, sha, std::nullopt)->value("id").toLongLong(), f4);
    EXPECT_EQ(find_file_by_sha(db, sha, std::nullopt)->value("title").toString(), "Ничей");
    EXPECT_FALSE(find_file_by_sha(db, sha, p + 1).has_value());
    EXPECT_FALSE(find_file_by_sha(db, QString(64, u'b'), p).has_value());

    // A file kind outside the allowed set is refused by the table.
    EXPECT_THROW(save_file(db, {{"title", "x"}, {"kind", "photo"}}), storage::SqliteError);
    // An id is not a writable field, so this record holds nothing to insert. Which exception
    // reports that is left open.
    EXPECT_ANY_THROW(save_file(db, {{"id", 5}}));
}

// Each save of a generated document is an insert: an id in the record is ignored, so saving the
// same record twice gives two rows and never overwrites the earlier one.
TEST_F(Repo, GeneratedDocumentsAreAlwaysNewRows) {
    const qint64 p = patient("А", "Б");
    const qint64 v = save_visit(db, p, {{"visited_at", "2024-01-01T10:00"}});
    const Record doc{{"patient_id", p}, {"visit_id", v}, {"kind", "referral"}, {"title", "Направление"},
                     {"path", "/tmp/x.docx"}, {"content_json", "{}"}, {"engine", QVariant()}, {"id", 1}};
    const qint64 g1 = save_generated(db, doc);
    const qint64 g2 = save_generated(db, doc);
    EXPECT_NE(g1, g2);
    // Both rows get the same stamp, so the expected order rests on the id alone, with the newer
    // row first.
    set_stamp("generated_doc", "created_at", g1, "2024-01-01T00:00:00.000Z");
    set_stamp("generated_doc", "created_at", g2, "2024-01-01T00:00:00.000Z");
    const Records listed = list_generated(db, p);
    EXPECT_EQ(ids(listed), (QList<qint64>{g2, g1}));
    EXPECT_EQ(listed[0].value("last_name").toString(), "А");
    EXPECT_FALSE(listed[0].value("engine").isValid());
    // Deleting a visit does not delete the documents made from it; their link to the visit becomes
    // NULL.
    db.delete_("visit", v);
    EXPECT_FALSE(db.get("generated_doc", g1)->value("visit_id").isValid());
    EXPECT_THROW(save_generated(db, {{"title", "без вида"}}), storage::SqliteError);
    EXPECT_ANY_THROW(save_generated(db, {{"id", 9}}));
}

// ---- profile -----------------------------------------------------------------

TEST_F(Repo, ProfileIsSavedWhole) {
    ScopedClock clock(utc("2020-02-02T02:02:02"));
    // Nothing is stored yet, and still a record with every profile field set to empty text comes
    // back, without an id. Callers need no special case for the first start.
    Record empty = get_profile(db);
    // keys() comes back sorted, so the field list is copied and sorted before the comparison.
    EXPECT_EQ(empty.keys(), [] { auto k = PROFILE_FIELDS; k.sort(); return k; }());
    for (const QVariant& v : empty) EXPECT_EQ(v.toString(), "");

    // The profile is one row with id 1; the id of 5 and the unknown key are both ignored.
    save_profile(db, {{"last_name", "Врачёв"}, {"unknown", "x"}, {"id", 5}});
    Record p = get_profile(db);
    EXPECT_EQ(p.value("id").toLongLong(), 1);
    EXPECT_EQ(p.value("last_name").toString(), "Врачёв");
    EXPECT_EQ(p.value("email").toString(), "");
    EXPECT_TRUE(p.value("email").isValid());
    // The first save keeps the table's own stamp.
    EXPECT_NE(p.value("updated_at").toString(), "2020-02-02T02:02:02.000Z");
    // The exact time cannot be foreseen here, so the length stands in for the format:
    // 2020-02-02T02:02:02.000Z has 24 characters.
    EXPECT_EQ(p.value("updated_at").toString().size(), 24);

    clock.set(utc("2021-03-03T03:03:03"));
    // Unlike the id-based saves, this one replaces the whole profile: last_name is absent and
    // becomes empty. A key with no value also becomes empty text, not NULL, and so does the number
    // 0.
    save_profile(db, {{"email", "doc@example.ru"}, {"phone", QVariant()}, {"position", 0}});
    p = get_profile(db);
    EXPECT_EQ(p.value("last_name").toString(), "");
    EXPECT_EQ(p.value("email").toString(), "doc@example.ru");
    EXPECT_TRUE(p.value("phone").isValid());
    EXPECT_EQ(p.value("position").toString(), "");
    EXPECT_EQ(p.value("updated_at").toString(), "2021-03-03T03:03:03.000Z");
    EXPECT_EQ(count("SELECT count(*) AS n FROM profile"), 1);

    // An empty record is accepted and clears every field, so a caller that wants to change one
    // field has to load the profile, alter it and save all of it.
    save_profile(db, {});
    for (const QString& f : PROFILE_FIELDS) EXPECT_EQ(get_profile(db).value(f).toString(), "") << f.toStdString();

    // A stored NULL comes back as no value.
    db.execute("UPDATE profile SET clinic_name = NULL WHERE id = 1");
    EXPECT_FALSE(get_profile(db).value("clinic_name").isValid());
}

// ---- reference tables ----------------------------------------------------------

TEST_F(Repo, DatasetRowsReplaceAndPreview) {
    ScopedClock clock(utc("2024-04-04T04:04:04"));
    const qint64 d = save_dataset(db, {{"title", "Препараты"}, {"url", "https://example.org/x.csv"}});
    // Leaves an error on the dataset so that the replacement below can be seen to clear it.
    save_dataset(db, {{"error", "сбой"}}, d);
    replace_dataset_rows(db, d, {"Препарат", "Доза"},
                         {{"Амоксициллин", "500 мг"}, {"Ибупрофен", "200 мг"}, {"Парацетамол", "500 мг"}});
    const auto ds = db.get("dataset", d);
    // The text is compared exactly: a space follows each comma and Cyrillic is stored as it is,
    // not as escape sequences.
    EXPECT_EQ(ds->value("columns_json").toString(), QStringLiteral("[\"Препарат\", \"Доза\"]"));
    EXPECT_EQ(ds->value("rows_count").toLongLong(), 3);
    EXPECT_EQ(ds->value("synced_at").toString(), "2024-04-04T04:04:04.000Z");
    EXPECT_FALSE(ds->value("error").isValid());
    const Records rows = db.query("SELECT n, values_json, search FROM dataset_row ORDER BY n");
    // Rows are numbered from 1 in the order given, and this number keeps the preview in source
    // order.
    EXPECT_EQ(column(rows, "n"), (QStringList{"1", "2", "3"}));
    EXPECT_EQ(rows[0].value("values_json").toString(), QStringLiteral("[\"Амоксициллин\", \"500 мг\"]"));
    // The search column holds the row's values in lower case, joined by spaces; this is what
    // search_dataset_rows() compares its words with.
    EXPECT_EQ(rows[0].value("search").toString(), QStringLiteral("амоксициллин 500 мг"));

    // The preview returns the first rows by number, with the stored JSON turned back into lists of
    // values.
    const auto preview = dataset_rows(db, d, 2);
    ASSERT_EQ(preview.size(), 2);
    EXPECT_EQ(preview[0], (QVariantList{"Амоксициллин", "500 мг"}));
    EXPECT_EQ(preview[1], (QVariantList{"Ибупрофен", "200 мг"}));
    EXPECT_EQ(dataset_rows(db, d).size(), 3);

    // A failure half-way keeps the previous rows and state.
    db.execute("CREATE TRIGGER no_third BEFORE INSERT ON dataset_row WHEN NEW.n = 3 "
               "BEGIN SELECT RAISE(ABORT, 'no'); END");
    // The clock moves on so that a changed synced_at would be noticed after the failed
    // replacement.
    clock.set(utc("2025-01-01T00:00:00"));
    // The first two rows go in before the third is refused. Removing the old rows, adding new ones
    // and updating the dataset must form one transaction, or the table would be left with two rows
    // under the old headings.
    EXPECT_THROW(replace_dataset_rows(db, d, {"X"}, {{"a"}, {"b"}, {"c"}}), storage::SqliteError);
    EXPECT_EQ(dataset_rows(db, d).size(), 3);
    EXPECT_EQ(db.get("dataset", d)->value("synced_at").toString(), "2024-04-04T04:04:04.000Z");
    EXPECT_EQ(db.get("dataset", d)->value("columns_json").toString(), QStringLiteral("[\"Препарат\", \"Доза\"]"));
    // No dataset: the foreign key refuses the first row.
    EXPECT_THROW(replace_dataset_rows(db, 999, {"X"}, {{"a"}}), storage::SqliteError);

    // An empty table is a valid replacement: old rows go, the count becomes 0 and the headings are
    // still updated. The trigger is still in place, so a replacement with three or more rows would
    // fail from here on.
    replace_dataset_rows(db, d, {"X"}, {});
    EXPECT_TRUE(dataset_rows(db, d).isEmpty());
    EXPECT_EQ(db.get("dataset", d)->value("rows_count").toLongLong(), 0);
    EXPECT_EQ(db.get("dataset", d)->value("columns_json").toString(), "[\"X\"]");
    EXPECT_EQ(ids(list_datasets(db)), (QList<qint64>{d}));
    EXPECT_THROW(save_dataset(db, {{"title", "без ссылки"}}), storage::SqliteError);
}

TEST_F(Repo, DatasetSearchByKeywords) {
    // Two of the four datasets must stay out of the search, one because use_in_ai is 0 and one
    // because its kind is "patients". Both get the same word as the first dataset, so a missing
    // condition would add hits.
    const qint64 ref = save_dataset(db, {{"title", "Справочник"}, {"url", "u1"}});
    const qint64 off = save_dataset(db, {{"title", "Выключен"}, {"url", "u2"}, {"use_in_ai", 0}});
    const qint64 pats = save_dataset(db, {{"title", "Пациенты"}, {"url", "u3"}, {"kind", "patients"}});
    const qint64 bare = save_dataset(db, {{"title", "Без колонок"}, {"url", "u4"}});
    replace_dataset_rows(db, ref, {"Препарат", "Доза"}, {{"Амоксициллин", "500 мг"}, {"Ибупрофен", "доза 200"}});
    replace_dataset_rows(db, off, {"П"}, {{"Амоксициллин"}});
    replace_dataset_rows(db, pats, {"П"}, {{"Амоксициллин"}});
    // Inserted directly and not through replace_dataset_rows(), which would have stored headings:
    // this gives a dataset that has a row but no columns.
    db.execute("INSERT INTO dataset_row (dataset_id, n, values_json, search) VALUES (?, 1, ?, ?)",
               {bare, "[\"Кларитромицин\"]", "кларитромицин"});

    auto titles = [](const Records& hits) { return column(hits, "dataset"); };
    // The words are lower-cased before the comparison, as the search column is.
    Records hits = search_dataset_rows(db, {"АМОКСИЦИЛЛИН", "мг"});
    ASSERT_EQ(hits.size(), 1);
    EXPECT_EQ(hits[0].value("dataset").toString(), "Справочник");
    // Headings and values arrive as decoded lists in the same order, so a caller can pair them by
    // position.
    EXPECT_EQ(hits[0].value("columns").toList(), (QVariantList{"Препарат", "Доза"}));
    EXPECT_EQ(hits[0].value("values").toList(), (QVariantList{"Амоксициллин", "500 мг"}));
    // "мг" is too short; "доза" finds the second row only.
    EXPECT_EQ(search_dataset_rows(db, {"мг", "доза"}).size(), 1);
    // With no usable word that matches, the result is empty. An empty word must be dropped, since
    // as a pattern it would match every row.
    EXPECT_TRUE(search_dataset_rows(db, {"мг", "абв", ""}).isEmpty());
    // A dataset without stored headings gives an empty list, so pairing by position has to allow
    // for fewer headings than values.
    EXPECT_EQ(search_dataset_rows(db, {"кларитромицин"})[0].value("columns").toList(), QVariantList());
    EXPECT_EQ(titles(search_dataset_rows(db, {"кларитромицин"})), (QStringList{"Без колонок"}));
    // Pattern characters keep their meaning.
    EXPECT_EQ(search_dataset_rows(db, {"амок%лин"}).size(), 1);
    EXPECT_EQ(search_dataset_rows(db, {"ибуп_офен"}).size(), 1);
    // Each of the two words finds a different row, so without the limit there would be two hits:
    // one matching word is enough for a row.
    EXPECT_EQ(search_dataset_rows(db, {"амоксициллин", "ибупрофен"}, 1).size(), 1);

    // Only the first 20 long words count.
    QStringList words;
    // Twenty words that match nothing use up the whole allowance, which leaves the word added
    // after them in place 21, where it is ignored.
    for (int i = 0; i < 20; ++i) words << QStringLiteral("слово%1").arg(i);
    words << QStringLiteral("ибупрофен");
    EXPECT_TRUE(search_dataset_rows(db, words).isEmpty());
    // Index 19 is the 20th place, the last one that counts. The list grows to 22 words, and the
    // same word now finds its row.
    words.insert(19, QStringLiteral("ибупрофен"));
    EXPECT_EQ(search_dataset_rows(db, words).size(), 1);
}
