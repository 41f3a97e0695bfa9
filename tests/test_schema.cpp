// The schema and its migrations: the tables and indexes a new file gets, the
// step from version 1, files ahead of the program, failing steps, constraints.
#include "kalivra/storage/db.h"
#include "kalivra/storage/schema.h"

#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <sqlcipher/sqlite3.h>

#include <QProcess>

#include <map>

using namespace kalivra;
using namespace kalivra::storage;
using kalivra::testing::TempEnv;

namespace {

// 64 hex digits give 32 bytes. open_database and sqlcipher_cli both use this key, so a file made
// on one side can be opened on the other. The tool gets it back as hex in the x'...' form, which
// SQLCipher takes as a raw key and not as a passphrase.
const QByteArray KEY = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

// Runs SQL on a file through the separate sqlcipher program, so a test can prepare or inspect a
// file without open_database migrating it first. Returns what the tool printed, trimmed, so a
// single value can be compared as plain text.
QString sqlcipher_cli(const QString& path, const QString& sql) {
    QProcess p;
    // With -bail the tool stops at the first failing statement and exits with an error, which the
    // exit code check below turns into a test failure.
    p.start(QStringLiteral("sqlcipher"), {QStringLiteral("-batch"), QStringLiteral("-bail"), path});
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function returning
    // QString cannot do.
    EXPECT_TRUE(p.waitForStarted()) << "the sqlcipher tool is not installed";
    // The key has to come before any statement that reads the file, and the page size after the
    // key but still before the first read. Both must agree with what open_database uses, since the
    // two sides open the same files.
    p.write("PRAGMA key=\"x'" + KEY.toHex() + "'\";\nPRAGMA cipher_page_size=4096;\n" + sql.toUtf8() + "\n");
    // End of input is what makes the tool exit. With the channel left open it would wait for more
    // SQL until the 30 seconds below ran out.
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

qint64 user_version(Database& db) { return db.one("PRAGMA user_version")->first().toLongLong(); }

QStringList columns(Database& db, const QString& table) {
    QStringList names;
    for (const Record& r : db.query(QStringLiteral("PRAGMA table_info(") + table + ")")) names << r.value("name").toString();
    return names;
}

// Ordering by rowid gives the order of creation in a new file. The filter drops SQLite's own
// entries, such as the automatic indexes behind UNIQUE constraints, so only objects named by the
// schema are left.
QStringList names_of(Database& db, const char* type) {
    QStringList names;
    for (const Record& r : db.query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY rowid",
                                    {QString::fromLatin1(type)}))
        names << r.value("name").toString();
    return names;
}

// googletest builds a new fixture object for each test, so every test starts with a newly opened
// database and sees no rows of another. Members are destroyed in reverse order, so db goes before
// env.
class SchemaTest : public ::testing::Test {
protected:
    void SetUp() override { db = open_database(env.path("kalivra.db"), KEY); }
    void TearDown() override { db->close(); }
    TempEnv env;
    DatabasePtr db;
};

}  // namespace

TEST_F(SchemaTest, NewFileHasTheWholeSchema) {
    // Written as a number so that raising the version fails here until the expected tables,
    // columns and indexes below are looked at again.
    EXPECT_EQ(SCHEMA_VERSION, 2);
    // Each step raises the version by one: the step at index 0 leads to version 1, the step at
    // index 1 to version 2. A version raised without a step, or a step without a version, breaks
    // this.
    EXPECT_EQ(MIGRATIONS().size(), SCHEMA_VERSION);
    EXPECT_EQ(user_version(*db), 2);

    // Listed in order of creation. Since names_of sorts by rowid, comparing the lists checks the
    // order as well as the names.
    const QStringList tables{"settings", "profile", "patient", "diagnosis", "medication", "visit",
                             "conversation", "message", "file", "reminder", "generated_doc", "anon_map",
                             "consent_log", "task", "dataset", "dataset_row"};
    EXPECT_EQ(names_of(*db, "table"), tables);
    // TABLES() is compared as a set, so only its names matter here; a table added to a migration
    // but not to TABLES() fails.
    EXPECT_EQ(QSet<QString>(tables.begin(), tables.end()), TABLES());
    for (const QString& t : tables) {
        EXPECT_EQ(db->one("SELECT count(*) FROM " + t)->first().toLongLong(), 0) << t.toStdString();
    }

    // Columns in their order: the table every writer, reader and the backup rely on.
    const std::map<QString, QString> cols{
        {"settings", "key value"},
        {"profile", "id last_name first_name middle_name specialty position license_no clinic_name clinic_address "
                    "clinic_phone clinic_license phone email updated_at"},
        {"patient", "id last_name first_name middle_name birth_date sex height_cm weight_kg blood_group phone email "
                    "address policy_no snils passport relation allergies chronic medications anamnesis notes archived "
                    "created_at updated_at"},
        {"diagnosis", "id patient_id title icd10 status diagnosed_at notes created_at"},
        {"medication", "id patient_id name dose schedule started_at ended_at active notes created_at"},
        {"visit", "id patient_id visited_at kind complaints anamnesis examination diagnosis icd10 prescriptions plan "
                  "next_visit raw_text status created_at updated_at"},
        {"conversation", "id patient_id title kind created_at updated_at"},
        {"message", "id conversation_id role text engine mode task_type created_at"},
        {"file", "id patient_id title kind original_name mime size sha256 stored_name pages text text_source analysis "
                 "analysis_engine taken_at created_at"},
        {"reminder", "id patient_id title due_at kind repeat done notified_at notes created_at repeat_day"},
        {"generated_doc", "id patient_id visit_id kind title path content_json engine created_at"},
        {"anon_map", "id scope token real_value kind"},
        {"consent_log", "id kind pages created_at"},
        {"task", "id kind payload status error result created_at updated_at"},
        {"dataset", "id title url kind use_in_ai columns_json rows_count synced_at error created_at"},
        {"dataset_row", "id dataset_id n values_json search"},
    };
    for (const auto& [table, expected] : cols) {
        EXPECT_EQ(columns(*db, table).join(' '), expected) << table.toStdString();
    }

    // Each value is "table: columns" in index order. The order matters: an index on patient_id,
    // visited_at finds the visits of one patient already sorted by date, which the reverse order
    // would not.
    const std::map<QString, QString> indexes{
        {"ix_diagnosis_patient", "diagnosis: patient_id"},
        {"ix_medication_patient", "medication: patient_id"},
        {"ix_visit_patient", "visit: patient_id visited_at"},
        {"ix_conversation_patient", "conversation: patient_id updated_at"},
        {"ix_message_conv", "message: conversation_id id"},
        {"ix_file_patient", "file: patient_id created_at"},
        {"ix_reminder_due", "reminder: done due_at"},
        {"ix_generated_patient", "generated_doc: patient_id created_at"},
        {"ix_dataset_row", "dataset_row: dataset_id n"},
    };
    // The loop below finds an index that is missing or different, but not one too many; the count
    // does.
    EXPECT_EQ(names_of(*db, "index").size(), 9);
    for (const auto& [index, expected] : indexes) {
        const auto row = db->one("SELECT tbl_name, sql FROM sqlite_master WHERE type = 'index' AND name = ?", {index});
        // The lines below dereference row, so a missing index has to end the test here.
        ASSERT_TRUE(row) << index.toStdString();
        // A unique index would change what may be stored: with one on diagnosis.patient_id, a
        // patient could have only one diagnosis.
        EXPECT_FALSE(row->value("sql").toString().contains("UNIQUE", Qt::CaseInsensitive));
        QStringList on;
        for (const Record& r : db->query("PRAGMA index_info(" + index + ")")) on << r.value("name").toString();
        EXPECT_EQ(row->value("tbl_name").toString() + ": " + on.join(' '), expected);
    }

    // References: child table.column -> parent and the action on delete.
    std::map<QString, QString> refs;
    // The references of all the tables are gathered before comparing, so one that is not expected
    // fails as surely as one that is missing.
    for (const QString& t : tables) {
        for (const Record& r : db->query("PRAGMA foreign_key_list(" + t + ")")) {
            refs[t + "." + r.value("from").toString()] =
                r.value("table").toString() + "." + r.value("to").toString() + " " + r.value("on_delete").toString();
        }
    }
    // generated_doc has two parents with different actions: it goes with its patient but outlives
    // its visit. message has no reference to patient and is reached through conversation. anon_map
    // is absent because its scope is plain text.
    const std::map<QString, QString> expected_refs{
        {"diagnosis.patient_id", "patient.id CASCADE"},     {"medication.patient_id", "patient.id CASCADE"},
        {"visit.patient_id", "patient.id CASCADE"},         {"conversation.patient_id", "patient.id CASCADE"},
        {"message.conversation_id", "conversation.id CASCADE"}, {"file.patient_id", "patient.id CASCADE"},
        {"reminder.patient_id", "patient.id CASCADE"},      {"generated_doc.patient_id", "patient.id CASCADE"},
        {"generated_doc.visit_id", "visit.id SET NULL"},    {"dataset_row.dataset_id", "dataset.id CASCADE"},
    };
    EXPECT_EQ(refs, expected_refs);
}

TEST_F(SchemaTest, DefaultsAndChecks) {
    // A CHECK refuses a row only when its expression is false. Comparing NULL gives NULL, so a
    // patient can be stored with the sex left unknown.
    const qint64 p = db->insert("patient", {{"last_name", "A"}, {"first_name", "B"}, {"sex", QVariant()}});
    EXPECT_FALSE(db->get("patient", p)->value("sex").isValid()) << "no value passes the CHECK";
    db->insert("patient", {{"last_name", "A"}, {"first_name", "B"}, {"sex", "f"}});
    db->insert("profile", {{"id", 1}, {"last_name", "Врач"}});

    // Only title and due_at are given, so the values read back below are the ones the table fills
    // in itself.
    const qint64 r = db->insert("reminder", {{"title", "t"}, {"due_at", "2024-01-01T10:00"}});
    const Record rem = *db->get("reminder", r);
    EXPECT_EQ(rem.value("kind").toString(), QStringLiteral("other"));
    EXPECT_EQ(rem.value("repeat").toString(), QStringLiteral("none"));
    EXPECT_EQ(rem.value("done"), QVariant(qint64(0)));
    // repeat_day has no default. The NULL comes back as an invalid QVariant, which is how these
    // tests recognise NULL throughout.
    EXPECT_FALSE(rem.value("repeat_day").isValid());
    const qint64 f = db->insert("file", {{"title", "t"}});
    EXPECT_EQ(db->get("file", f)->value("text_source").toString(), QStringLiteral("none"));
    const qint64 d = db->insert("dataset", {{"title", "t"}, {"url", "u"}});
    EXPECT_EQ(db->get("dataset", d)->value("use_in_ai"), QVariant(qint64(1)));
    const qint64 t = db->insert("task", {{"kind", "k"}, {"payload", "{}"}});
    EXPECT_EQ(db->get("task", t)->value("status").toString(), QStringLiteral("queued"));
    // The same token goes in twice, since its uniqueness holds within a scope: "global" and
    // "patient:1" may each have their own [ПАЦИЕНТ_1].
    db->insert("anon_map", {{"scope", "global"}, {"token", "[ПАЦИЕНТ_1]"}, {"real_value", "x"}, {"kind", "person"}});
    db->insert("anon_map", {{"scope", "patient:1"}, {"token", "[ПАЦИЕНТ_1]"}, {"real_value", "x"}, {"kind", "person"}});

    struct Bad {
        const char* table;
        Record values;
    };
    // The patient without first_name meets NOT NULL. The visit for patient 999 meets the foreign
    // key, which SQLite checks only on connections with enforcement turned on. The last row
    // repeats a scope and token already stored; its different real_value does not help it.
    const std::vector<Bad> bad{
        {"profile", {{"id", 2}}},
        {"patient", {{"last_name", "A"}, {"first_name", "B"}, {"sex", "x"}}},
        {"patient", {{"last_name", "A"}}},
        {"visit", {{"patient_id", p}, {"visited_at", "2024-01-01T10:00"}, {"status", "cancelled"}}},
        {"visit", {{"patient_id", 999}, {"visited_at", "2024-01-01T10:00"}}},
        {"message", {{"conversation_id", 1}, {"role", "system"}, {"text", "t"}}},
        {"file", {{"title", "t"}, {"text_source", "scan"}}},
        {"reminder", {{"title", "t"}, {"due_at", "d"}, {"repeat", "yearly"}}},
        {"dataset", {{"title", "t"}, {"url", "u"}, {"kind", "other"}}},
        {"diagnosis", {{"patient_id", p}, {"title", "t"}, {"status", "old"}}},
        {"anon_map", {{"scope", "global"}, {"token", "[ПАЦИЕНТ_1]"}, {"real_value", "y"}, {"kind", "person"}}},
    };
    for (const Bad& b : bad) {
        EXPECT_THROW(db->insert(b.table, b.values), SqliteError) << b.table;
    }
    // The refused rows left nothing behind: anon_map holds just the two rows inserted above, and
    // no visit was ever accepted.
    EXPECT_EQ(db->one("SELECT count(*) FROM anon_map")->first().toLongLong(), 2);
    EXPECT_EQ(db->one("SELECT count(*) FROM visit")->first().toLongLong(), 0);
}

TEST_F(SchemaTest, DeletesCascade) {
    auto ins = [&](const char* t, Record r) { return db->insert(t, r); };
    const qint64 p1 = ins("patient", {{"last_name", "A"}, {"first_name", "B"}});
    const qint64 p2 = ins("patient", {{"last_name", "C"}, {"first_name", "D"}});
    // Both patients get the same set of rows, so after one is deleted each table must hold exactly
    // one. A count of 2 would mean the cascade missed the table, 0 that it took the other
    // patient's row too.
    for (qint64 p : {p1, p2}) {
        ins("diagnosis", {{"patient_id", p}, {"title", "t"}});
        ins("medication", {{"patient_id", p}, {"name", "n"}});
        const qint64 v = ins("visit", {{"patient_id", p}, {"visited_at", "2024-01-01T10:00"}});
        const qint64 c = ins("conversation", {{"patient_id", p}, {"title", "t"}});
        ins("message", {{"conversation_id", c}, {"role", "user"}, {"text", "t"}});
        ins("file", {{"patient_id", p}, {"title", "t"}});
        ins("reminder", {{"patient_id", p}, {"title", "t"}, {"due_at", "d"}});
        ins("generated_doc", {{"patient_id", p}, {"visit_id", v}, {"kind", "k"}, {"title", "t"}});
    }
    // Tied to the patient only by the text of its scope, for example "patient:1", so no foreign
    // key applies to it.
    ins("anon_map", {{"scope", "patient:" + QString::number(p1)}, {"token", "[X]"}, {"real_value", "x"}, {"kind", "person"}});

    db->delete_("patient", p1);
    for (const char* t : {"diagnosis", "medication", "visit", "conversation", "message", "file", "reminder",
                          "generated_doc"}) {
        EXPECT_EQ(db->one(QStringLiteral("SELECT count(*) FROM ") + t)->first().toLongLong(), 1) << t;
    }
    // The row outlives its patient: SQLite does not cascade through text, so code that wants the
    // mapping gone has to delete it itself.
    EXPECT_EQ(db->one("SELECT count(*) FROM anon_map")->first().toLongLong(), 1);

    // Deleting a visit keeps its documents, without the visit.
    const qint64 v2 = db->one("SELECT id FROM visit")->first().toLongLong();
    db->delete_("visit", v2);
    const auto doc = db->one("SELECT visit_id FROM generated_doc");
    ASSERT_TRUE(doc);
    EXPECT_FALSE(doc->first().isValid());

    const qint64 ds = ins("dataset", {{"title", "t"}, {"url", "u"}});
    ins("dataset_row", {{"dataset_id", ds}, {"n", 1}, {"values_json", "[]"}, {"search", ""}});
    db->delete_("dataset", ds);
    EXPECT_EQ(db->one("SELECT count(*) FROM dataset_row")->first().toLongLong(), 0);

    // No AUTOINCREMENT: the id of a deleted last row is given out again.
    const qint64 last = ins("consent_log", {{"kind", "ocr"}});
    db->delete_("consent_log", last);
    EXPECT_EQ(ins("consent_log", {{"kind", "ocr"}}), last);
}

// A file made at version 1 by another tool gets only step 2; its rows stay.
TEST(Migration, FromVersion1) {
    TempEnv env;
    const QString file = env.path("v1.db");
    // The tool runs only the SQL it is given, so the version has to be set by hand after step 1.
    // The reminder is inserted before repeat_day exists, as in a file with data from that time.
    sqlcipher_cli(file, MIGRATIONS().at(0) + "\nPRAGMA user_version = 1;\n"
                        "INSERT INTO reminder (title, due_at, repeat) VALUES ('Анализы', '2024-02-01T09:00', 'monthly');");
    // Confirms the starting point; otherwise a badly prepared file would look like a migration
    // error further down.
    EXPECT_EQ(sqlcipher_cli(file, "PRAGMA user_version;"), QStringLiteral("1"));

    auto db = open_database(file, KEY);
    EXPECT_EQ(user_version(*db), 2);
    EXPECT_EQ(columns(*db, "reminder").last(), QStringLiteral("repeat_day"));
    const auto rem = db->get("reminder", 1);
    ASSERT_TRUE(rem);
    EXPECT_EQ(rem->value("title").toString(), QStringLiteral("Анализы"));
    // ALTER TABLE gives existing rows NULL in the new column, so a monthly reminder from version 1
    // has no repeat_day and readers must allow for that.
    EXPECT_FALSE(rem->value("repeat_day").isValid());
    db->close();
}

// A file ahead of the program opens unchanged.
TEST(Migration, HigherVersionRunsNoStep) {
    TempEnv env;
    const QString file = env.path("v3.db");
    // Version 3 is above the program's 2. The single table has nothing in common with the schema,
    // so any step run by mistake would show up as extra tables.
    sqlcipher_cli(file, "CREATE TABLE future (x); PRAGMA user_version = 3;");
    auto db = open_database(file, KEY);
    EXPECT_EQ(user_version(*db), 3);
    EXPECT_EQ(names_of(*db, "table"), QStringList{"future"});
    db->close();
}

// A step that fails is undone whole; the steps before it stay committed.
TEST(Migration, FailingStepIsRolledBack) {
    // A plain in-memory database, so migrate can be given steps made up for the test without
    // open_database running the real ones.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &h), SQLITE_OK);
    Connection c(h);
    c.execute("CREATE TABLE pre (x)");
    c.execute("INSERT INTO pre VALUES (1)");  // left open: the runner commits it first
    // Step 2 fails at its third statement, when b already exists and holds a row, so there is work
    // to undo. b2 and c would show that the runner went on after the error.
    const QStringList steps{"CREATE TABLE a (x); INSERT INTO a VALUES (1);",
                            "CREATE TABLE b (x); INSERT INTO b VALUES (1); INSERT INTO nosuch VALUES (1); CREATE TABLE b2 (x);",
                            "CREATE TABLE c (x);"};
    EXPECT_THROW(migrate(c, steps), SqliteError);
    EXPECT_FALSE(c.in_transaction());
    // Version 1 records that step 1 was completed; the failed step did not move the number.
    EXPECT_EQ(c.one("PRAGMA user_version")->first().toLongLong(), 1);
    QStringList tables;
    for (const Record& r : c.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
        tables << r.value("name").toString();
    // b is gone although its CREATE TABLE succeeded, because SQLite rolls back schema changes
    // along with rows.
    EXPECT_EQ(tables, (QStringList{"a", "pre"}));
    // The row was pending when migrate began. Had it shared a transaction with the failing step,
    // the rollback would have removed it.
    EXPECT_EQ(c.one("SELECT count(*) FROM pre")->first().toLongLong(), 1);

    // Once mended, the runner goes on from the version that completed.
    QStringList fixed = steps;
    fixed[1] = "CREATE TABLE b (x);";
    // The stored version is 1, so the runner starts at index 1 and runs two steps. Running step 1
    // again would throw, as table a exists.
    migrate(c, fixed);
    EXPECT_EQ(c.one("PRAGMA user_version")->first().toLongLong(), 3);
    EXPECT_EQ(c.one("SELECT count(*) FROM a")->first().toLongLong(), 1) << "step 1 ran only once";
    sqlite3_close(h);
}

// The same through open_database: a version-1 file on which step 2 cannot run.
TEST(Migration, FailingStepReachesOpenUnchanged) {
    TempEnv env;
    const QString file = env.path("bad.db");
    // The column is there but the version still says 1, so step 2 tries to add repeat_day a second
    // time and SQLite refuses.
    sqlcipher_cli(file, MIGRATIONS().at(0) + "\nALTER TABLE reminder ADD COLUMN repeat_day TEXT;\nPRAGMA user_version = 1;");
    // Handlers are tried in order, so DatabaseLockedError stands before the more general
    // SqliteError and is told apart from it.
    try {
        open_database(file, KEY);
        ADD_FAILURE() << "opened";
    } catch (const DatabaseLockedError&) {
        ADD_FAILURE() << "a failed step is no locked database";
    } catch (const SqliteError& e) {
        EXPECT_TRUE(e.message().contains("duplicate column")) << e.message().toStdString();
    }
    // Read with the tool, because open_database would try step 2 again. The version has not moved,
    // so the file still counts as one waiting for that step.
    EXPECT_EQ(sqlcipher_cli(file, "PRAGMA user_version;"), QStringLiteral("1"));
}
