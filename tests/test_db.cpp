// The encrypted database connection: open and key proof, files on disk, the
// transaction rule, generic operations with the name check, settings, lower_u.
#include "kalivra/storage/db.h"
#include "kalivra/storage/schema.h"

#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <sqlcipher/sqlite3.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace kalivra;
using namespace kalivra::storage;
using kalivra::testing::TempEnv;

namespace {

// Two keys made here differ only in bytes 1 to 30, because the first and last bytes are fixed.
// key_of('\x11') therefore has the right length and the same end bytes as KEY, and is still a
// wrong key.
QByteArray key_of(char fill) {
    QByteArray k(32, fill);
    k[0] = 0x01;
    k[31] = char(0xfe);
    return k;
}

const QByteArray KEY = key_of('\x5a');

// Runs the sqlcipher command-line tool on `path` with the raw key and 4096-byte pages.
QString sqlcipher_cli(const QString& path, const QByteArray& key, const QString& sql, int* exit_code = nullptr) {
    QProcess p;
    p.start(QStringLiteral("sqlcipher"), {QStringLiteral("-batch"), path});
    EXPECT_TRUE(p.waitForStarted()) << "the sqlcipher tool is not installed";
    const QByteArray script = "PRAGMA key=\"x'" + key.toHex() + "'\";\nPRAGMA cipher_page_size=4096;\n" +
                              sql.toUtf8() + "\n";
    p.write(script);
    // End of input is what makes the tool exit. Without it the wait below would run into its 30
    // second limit.
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(30000));
    if (exit_code) *exit_code = p.exitCode();
    // Standard error is appended to the output so that callers can look for the engine's message.
    // Trimming drops the final newline, which lets results be compared exactly.
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed();
}

int mode_of(const QString& path) {
    struct stat st {};
    // A failed stat gives -1, which no masked mode can equal, so a missing file fails the
    // comparison in the caller.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 0777);
}

qint64 count(Database& db, const QString& table) {
    // The table name is pasted into the SQL, so callers pass fixed names. The result is used
    // unchecked because count(*) gives one row even for an empty table.
    return db.one(QStringLiteral("SELECT count(*) AS n FROM ") + table)->value("n").toLongLong();
}

Record patient(const QString& last, const QString& first) {
    return {{"last_name", last}, {"first_name", first}};
}

// Each test gets a new fixture object and so its own database. The member order matters: file is
// initialised from env, and db is destroyed before env. TearDown may run after a test has already
// closed db, which relies on close() accepting a second call.
class DbTest : public ::testing::Test {
protected:
    void SetUp() override { db = open_database(file, KEY); }
    void TearDown() override {
        if (db) db->close();
    }
    TempEnv env;
    QString file = env.data_dir() + QStringLiteral("/kalivra.db");
    DatabasePtr db;
};

}  // namespace

TEST(DbOpen, SqlcipherIsPresent) { EXPECT_TRUE(has_sqlcipher()); }

// What open_database writes, the Debian sqlcipher tool reads with the same raw
// key and page size, and the reverse; the file is no plain SQLite file.
TEST(DbOpen, FileIsReadableBySqlcipherTool) {
    TempEnv env;
    // The folder "sub" is not made here, so opening the database has to create it.
    const QString file = env.data_dir() + QStringLiteral("/sub/kalivra.db");
    {
        auto db = open_database(file, KEY);
        db->insert("patient", patient(QStringLiteral("Иванов"), QStringLiteral("Пётр")));
        // Closing the last connection moves the write-ahead log into the main file. The raw read
        // and the command-line tool below then find the row in kalivra.db itself.
        db->close();
    }
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray head = f.read(16);
    EXPECT_EQ(head.size(), 16);
    // SQLCipher puts a random salt in the first 16 bytes, where a plain database has its fixed
    // header text.
    EXPECT_FALSE(head.startsWith("SQLite format 3"));
    EXPECT_EQ(f.size() % 4096, 0);
    f.close();

    int rc = -1;
    // The two statements print one line each: the joined name, then the schema version 2 that
    // opening a new file has set.
    EXPECT_EQ(sqlcipher_cli(file, KEY, "SELECT last_name || ' ' || first_name FROM patient; PRAGMA user_version;", &rc),
              QStringLiteral("Иванов Пётр\n2"));
    EXPECT_EQ(rc, 0);

    // Another key is refused by the tool as well: the key above was used raw.
    const QString wrong = sqlcipher_cli(file, key_of('\x11'), "SELECT count(*) FROM patient;");
    EXPECT_TRUE(wrong.contains(QStringLiteral("not a database"))) << wrong.toStdString();

    // This is the reverse direction: the tool writes and the library reads. The table already
    // holds the row with id 1, so this one gets id 2, which the query below asks for.
    sqlcipher_cli(file, KEY, "INSERT INTO patient (last_name, first_name) VALUES ('Сидорова', 'Анна');");
    auto db = open_database(file, KEY);
    EXPECT_EQ(db->query("SELECT last_name FROM patient ORDER BY id").size(), 2);
    EXPECT_EQ(db->one("SELECT last_name FROM patient WHERE id = 2")->value("last_name").toString(),
              QStringLiteral("Сидорова"));
    db->close();
}

TEST(DbOpen, CreatesOwnerOnlyFolderAndFiles) {
    TempEnv env;
    // Neither a nor a/b exists yet, so the mode checks cover the intermediate folder as well as
    // the last one.
    const QString dir = env.path(QStringLiteral("a/b"));
    const QString file = dir + QStringLiteral("/kalivra.db");
    auto db = open_database(file, KEY);
    db->insert("patient", patient("A", "B"));
    EXPECT_EQ(mode_of(env.path("a")), 0700);
    EXPECT_EQ(mode_of(dir), 0700);
    EXPECT_EQ(mode_of(file), 0600);
    // The log and shared-memory files exist while the connection is open and go away when the last
    // one closes, so their modes are checked before close(). The insert above makes sure that
    // something was written to the log.
    ASSERT_TRUE(QFileInfo::exists(file + "-wal"));
    EXPECT_EQ(mode_of(file + "-wal"), 0600);
    EXPECT_EQ(mode_of(file + "-shm"), 0600);
    EXPECT_EQ(db->one("PRAGMA journal_mode")->first().toString(), QStringLiteral("wal"));
    EXPECT_EQ(db->one("PRAGMA foreign_keys")->first().toLongLong(), 1);
    EXPECT_EQ(db->path(), file);
    db->close();
}

// A file that does not open with the key: DatabaseLockedError, nothing written.
TEST(DbOpen, KeyProofFailures) {
    TempEnv env;
    const QString enc = env.path("enc.db");
    // The returned pointer is a temporary, so the database is let go at the end of this statement
    // without a call to close(). The loop below depends on that, since it expects no enc.db-wal
    // file.
    open_database(enc, KEY)->insert("patient", patient("A", "B"));

    const QString plain = env.path("plain.db");
    QProcess p;
    // No key is given, so the tool writes an ordinary unencrypted SQLite file.
    p.start("sqlcipher", {"-batch", plain, "CREATE TABLE t (x); INSERT INTO t VALUES (1);"});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_TRUE(QFileInfo(plain).size() > 0);

    const QString junk = env.path("junk.db");
    // 8192 bytes are two whole pages of 4096, so the refusal cannot be put down to a file that is
    // too short or cut mid-page.
    kalivra::testing::write_all(junk, QByteArray(8192, '\x42'));

    struct Case {
        const char* name;
        QString path;
        QByteArray key;
    };
    for (const Case& c : {Case{"wrong key", enc, key_of('\x11')}, Case{"plain SQLite", plain, KEY},
                          Case{"not a database", junk, KEY}}) {
        SCOPED_TRACE(c.name);
        const QByteArray before = kalivra::testing::read_all(c.path);
        // KeyMissingError derives from DatabaseLockedError, so its handler has to stand first. In
        // the other order the base handler would take both, and a wrong key reported as a missing
        // one would go unnoticed.
        try {
            open_database(c.path, c.key);
            ADD_FAILURE() << "opened";
        } catch (const KeyMissingError&) {
            ADD_FAILURE() << "not a missing key";
        } catch (const DatabaseLockedError& e) {
            EXPECT_FALSE(e.message().isEmpty());
            bool nested = false;
            try {
                // This throws the attached exception if there is one and otherwise does nothing,
                // which leaves nested false. The outer error has its text for the user, while the
                // engine's own error stays reachable inside it.
                std::rethrow_if_nested(e);
            } catch (const SqliteError&) {
                nested = true;
            }
            EXPECT_TRUE(nested) << "the engine's failure is attached";
        }
        // A failed open must leave the user's file byte for byte as it was, even when the file is
        // no database at all. A leftover log file would also count as a write.
        EXPECT_EQ(kalivra::testing::read_all(c.path), before);
        EXPECT_FALSE(QFileInfo::exists(c.path + "-wal"));
    }
    // The right key still opens the file.
    auto db = open_database(enc, KEY);
    EXPECT_EQ(count(*db, "patient"), 1);
    db->close();
}

TEST(DbOpen, KeyMustBe32Bytes) {
    TempEnv env;
    const QString file = env.path("k.db");
    EXPECT_THROW(open_database(file, QByteArray(16, 'k')), ValueError);
    EXPECT_THROW(open_database(file, QByteArray()), ValueError);
    // The length is checked before the path is touched, so a bad key does not leave an empty
    // database behind.
    EXPECT_FALSE(QFileInfo::exists(file));
}

TEST(DbErrors, KeyMissingTexts) {
    const KeyMissingError db_key("db");
    EXPECT_EQ(db_key.key_name(), QStringLiteral("db"));
    EXPECT_EQ(db_key.user_message(),
              QStringLiteral("Не найден ключ шифрования базы данных (keys\\db.bin), а сама база есть. "
                             "Новый ключ не создан, чтобы не потерять данные: верните папку keys из "
                             "резервной копии файлов или восстановите данные из копии .kvbak."));
    const KeyMissingError field("field");
    EXPECT_EQ(field.message(),
              QStringLiteral("Не найден ключ шифрования документов (keys\\field.bin), а зашифрованные "
                             "документы есть. Новый ключ не создан, чтобы не потерять к ним доступ: "
                             "верните папку keys из резервной копии файлов или восстановите данные из "
                             "копии .kvbak."));
    // A name other than "db" and "field" gets the general text, which mentions no key file.
    const KeyMissingError other("other");
    EXPECT_EQ(other.message(), QStringLiteral("Не найден ключ шифрования данных программы."));
    EXPECT_EQ(other.user_message(), other.message());
    const DatabaseLockedError& base = other;
    // The type name is asked for through a base reference, so it has to come from the object
    // itself and not from the static type.
    EXPECT_STREQ(base.type_name(), "KeyMissingError");
    EXPECT_EQ(QString::fromUtf8(db_key.what()), db_key.message());
}

// --- the transaction rule of the raw connection ------------------------------

TEST(DbConnection, TransactionRule) {
    // The connection wrapper is tested on a bare in-memory handle, without a key or a schema. The
    // test opens the handle and also calls sqlite3_close on it at the end.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &h), SQLITE_OK);
    Connection c(h);
    c.execute("CREATE TABLE t (x)");
    EXPECT_FALSE(c.in_transaction());
    c.commit();    // nothing open: no error
    c.rollback();  // nothing open: no error

    // A data-changing statement opens a transaction by itself. To recognise it, the wrapper has to
    // look past leading blanks and a comment and ignore letter case, or this insert would be
    // committed at once and the rollback below would have nothing to undo.
    c.execute("  -- a comment\n  insert INTO t VALUES (?)", {1});
    EXPECT_TRUE(c.in_transaction());
    c.rollback();
    EXPECT_TRUE(c.query("SELECT x FROM t").isEmpty());

    c.query("SELECT x FROM t");
    EXPECT_FALSE(c.in_transaction());
    // This transaction is left open on purpose, as the script below must commit it.
    c.execute("REPLACE INTO t VALUES (2)");
    EXPECT_TRUE(c.in_transaction());
    EXPECT_EQ(c.changes(), 1);

    // A script commits what is open, then stops at its first failing statement.
    EXPECT_THROW(c.executescript("INSERT INTO t VALUES (3); INSERT INTO nosuch VALUES (4); INSERT INTO t VALUES (5);"),
                 SqliteError);
    c.rollback();  // the script's own statements ran in autocommit
    // The value 2 was pending and was committed when the script began, and 3 was stored before the
    // failure. The missing table stopped the script, so 5 was never run. The rollback above cannot
    // remove either stored row.
    Records rows = c.query("SELECT x FROM t ORDER BY x");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].value("x"), QVariant(qint64(2)));
    EXPECT_EQ(rows[1].value("x"), QVariant(qint64(3)));

    // A call takes exactly one statement. Text after it is accepted only if it holds nothing to
    // run, such as a trailing comment, and the number of values must match the placeholders.
    EXPECT_THROW(c.execute("SELECT 1; SELECT 2"), ValueError);
    EXPECT_NO_THROW(c.execute("SELECT 1; -- trailing\n"));
    EXPECT_THROW(c.execute("SELECT ?", {1, 2}), ValueError);
    sqlite3_close(h);
}

TEST(DbConnection, ValueTypesRoundTrip) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &h), SQLITE_OK);
    Connection c(h);
    // The length is given because the data starts with a zero byte, at which a plain C string
    // would end.
    const QByteArray blob("\x00\x01\xff", 3);
    const auto row = c.one("SELECT ? AS n, ? AS i, ? AS b, ? AS r, ? AS t, ? AS e, ? AS bl, ? AS eb, typeof(?) AS et",
                           {QVariant(), qint64(1) << 40, true, 2.5, QStringLiteral("Ёж"), QString(), blob,
                            QByteArray(), QString()});
    ASSERT_TRUE(row);
    // An invalid QVariant stands for NULL in both directions.
    EXPECT_FALSE(row->value("n").isValid());
    // 1 << 40 does not fit into 32 bits, so a narrower binding would lose the value.
    EXPECT_EQ(row->value("i"), QVariant(qint64(1) << 40));
    // SQLite has no boolean type, so true comes back as the integer 1.
    EXPECT_EQ(row->value("b"), QVariant(qint64(1)));
    EXPECT_EQ(row->value("r"), QVariant(2.5));
    EXPECT_EQ(row->value("t"), QVariant(QStringLiteral("Ёж")));
    EXPECT_EQ(row->value("e").typeId(), QMetaType::QString);  // an empty text is no NULL
    EXPECT_EQ(row->value("bl"), QVariant(blob));
    EXPECT_EQ(row->value("eb").typeId(), QMetaType::QByteArray);
    EXPECT_EQ(row->value("et").toString(), QStringLiteral("text"));
    EXPECT_THROW(c.one("SELECT ?", {QVariant(QStringList{"a"})}), ValueError);
    // 1 << 63 is 9223372036854775808, one more than the largest signed 64-bit integer SQLite can
    // store. It is refused, since storing it would turn it negative.
    EXPECT_THROW(c.one("SELECT ?", {QVariant(quint64(1) << 63)}), ValueError);
    sqlite3_close(h);
}

// --- generic operations and the name check -----------------------------------

TEST_F(DbTest, InsertGetUpdateDelete) {
    const qint64 id = db->insert("patient", patient(QStringLiteral("Иванов"), QStringLiteral("Иван")));
    EXPECT_EQ(id, 1);
    auto rec = db->get("patient", id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->value("last_name").toString(), QStringLiteral("Иванов"));
    // Columns left out of the record take their schema defaults, and these differ: 0 for archived,
    // an empty text for sex and NULL for middle_name.
    EXPECT_EQ(rec->value("archived"), QVariant(qint64(0)));
    EXPECT_EQ(rec->value("sex"), QVariant(QString()));
    EXPECT_FALSE(rec->value("middle_name").isValid());
    // The pattern ends in \z because $ would also match before a final newline.
    const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\\z"));
    EXPECT_TRUE(stamp.match(rec->value("created_at").toString()).hasMatch());
    EXPECT_TRUE(stamp.match(rec->value("updated_at").toString()).hasMatch());
    EXPECT_FALSE(db->conn().in_transaction()) << "insert commits at once";

    db->update("patient", id, {{"middle_name", QStringLiteral("Петрович")}, {"height_cm", 180.5}});
    // An update writes only the fields in its record. This one sets email to NULL and must keep
    // the middle name and height from the call before.
    db->update("patient", id, {{"email", QVariant()}});
    rec = db->get("patient", id);
    EXPECT_EQ(rec->value("middle_name").toString(), QStringLiteral("Петрович"));
    EXPECT_EQ(rec->value("height_cm"), QVariant(180.5));
    EXPECT_FALSE(rec->value("email").isValid());
    EXPECT_EQ(db->get("patient", to_row_id(QStringLiteral("1")))->value("id"), QVariant(qint64(1)));

    EXPECT_FALSE(db->get("patient", 99));
    EXPECT_NO_THROW(db->delete_("patient", 99));
    db->delete_("patient", id);
    EXPECT_FALSE(db->get("patient", id));

    // An empty record makes an invalid statement; nothing is stored.
    EXPECT_THROW(db->insert("patient", {}), SqliteError);
    // A constraint failure reaches the caller and leaves no transaction open.
    EXPECT_THROW(db->insert("patient", {{"last_name", "A"}}), SqliteError);
    // A transaction left open here would swallow later operations, which would join it and no
    // longer commit on their own.
    EXPECT_FALSE(db->conn().in_transaction());
    EXPECT_EQ(count(*db, "patient"), 0);
}

TEST(DbNames, IdentPattern) {
    for (const char* ok : {"a", "_", "last_name", "x9", "_a_1"}) EXPECT_EQ(ident(ok), QString(ok)) << ok;
    // Names start with a lower-case Latin letter or an underscore and go on with those or digits.
    // The case "name\n" catches a pattern that ends in $, which would let the final newline
    // through.
    for (const QString& bad : {QString(), QStringLiteral("Patient"), QStringLiteral("9a"), QStringLiteral("last-name"),
                               QStringLiteral("a b"), QStringLiteral("a.b"), QStringLiteral("a\""),
                               QStringLiteral("фамилия"), QStringLiteral("name\n"), QStringLiteral("x;--")}) {
        try {
            ident(bad);
            ADD_FAILURE() << bad.toStdString();
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("недопустимое имя в запросе"));
        }
    }
    // With a table set given, a well-formed name must also be in the set. sqlite_master passes the
    // pattern and is refused by the set.
    EXPECT_THROW(ident("sqlite_master", &TABLES()), ValueError);
    EXPECT_EQ(ident("dataset_row", &TABLES()), QStringLiteral("dataset_row"));
    // Adding or removing a table changes this number.
    EXPECT_EQ(TABLES().size(), 16);
}

// A bad name is refused before any SQL runs: on a closed database the name
// error still comes first, and an open one is left unchanged.
TEST_F(DbTest, BadNamesRefusedBeforeSql) {
    const Record good = patient("A", "B");
    // The same checks run on an open and then on a closed database. Once it is closed, any SQL
    // would fail with SqliteError, so a ValueError there proves that the name was checked first.
    auto check_all = [&](Database& d) {
        EXPECT_THROW(d.insert("Patient", good), ValueError);
        EXPECT_THROW(d.insert("sqlite_master", good), ValueError);
        EXPECT_THROW(d.insert("patient", {{"last-name", "A"}}), ValueError);
        EXPECT_THROW(d.insert("patient", {{"Last_name", "A"}}), ValueError);
        EXPECT_THROW(d.update("patient", 1, {{"first_name = 'x', last_name", "A"}}), ValueError);
        EXPECT_THROW(d.update("nosuch", 1, good), ValueError);
        EXPECT_THROW(d.delete_("patient; DROP TABLE patient", 1), ValueError);
        EXPECT_THROW(d.get("sqlite_master", 1), ValueError);
        EXPECT_NO_THROW(d.update("nosuch", 1, {}));  // an empty record runs nothing at all
    };
    db->insert("patient", good);
    check_all(*db);
    EXPECT_EQ(count(*db, "patient"), 1);
    db->close();
    check_all(*db);
}

TEST(DbNames, RowIdConversion) {
    EXPECT_EQ(to_row_id(7), 7);
    EXPECT_EQ(to_row_id(qint64(1) << 40), qint64(1) << 40);
    EXPECT_EQ(to_row_id(QStringLiteral("12")), 12);
    EXPECT_EQ(to_row_id(QStringLiteral(" 12 ")), 12);
    // Nothing is rounded or cut to fit: 1.5 and "12a" are refused, as are digits outside ASCII.
    // The 20-digit number exceeds the 64-bit range, and true is refused although it could be
    // converted to 1.
    for (const QVariant& bad : {QVariant(), QVariant(1.5), QVariant(QStringLiteral("1.5")), QVariant(QStringLiteral("")),
                                QVariant(QStringLiteral("12a")), QVariant(QStringLiteral("١٢")),
                                QVariant(QStringLiteral("99999999999999999999")), QVariant(true)}) {
        EXPECT_THROW(to_row_id(bad), ValueError) << bad.toString().toStdString();
    }
}

// --- transactions ------------------------------------------------------------

TEST_F(DbTest, ErrorInBlockLeavesNothing) {
    db->insert("patient", patient("Before", "X"));
    // Boom has no base class, so tx must roll back for any thrown type and not just for
    // std::exception.
    struct Boom {};
    EXPECT_THROW(db->tx([&](Connection& c) {
        c.execute("INSERT INTO patient (last_name, first_name) VALUES (?, ?)", {"In", "Block"});
        c.execute("UPDATE patient SET first_name = 'changed' WHERE id = 1");
        c.execute("INSERT INTO anon_map (scope, token, real_value, kind) VALUES ('global', '[X]', 'x', 'person')");
        throw Boom{};
    }),
                 Boom);
    EXPECT_EQ(count(*db, "patient"), 1);
    EXPECT_EQ(count(*db, "anon_map"), 0);
    EXPECT_EQ(db->get("patient", 1)->value("first_name").toString(), QStringLiteral("X"));

    // An engine error inside the block reaches the caller as itself.
    EXPECT_THROW(db->tx([&](Connection& c) {
        c.execute("INSERT INTO patient (last_name, first_name) VALUES ('A', 'B')");
        // The insert before this line succeeds and is undone with the block, so the count stays at
        // 1.
        c.execute("INSERT INTO profile (id) VALUES (2)");
    }),
                 SqliteError);
    EXPECT_EQ(count(*db, "patient"), 1);
    EXPECT_FALSE(db->conn().in_transaction());

    db->tx([&](Connection& c) {
        c.execute("INSERT INTO patient (last_name, first_name) VALUES ('A', 'B')");
        EXPECT_TRUE(c.in_transaction());
    });
    EXPECT_EQ(count(*db, "patient"), 2);
}

// Inner blocks are savepoints and committing operations join the open block:
// nothing of the outer block is committed before it ends.
TEST_F(DbTest, NestedBlocksDoNotCommitHalfOfTheOuter) {
    struct Boom {};
    // The inner block ends normally, then the outer one fails: nothing stays.
    EXPECT_THROW(db->tx([&](Connection& c) {
        c.execute("INSERT INTO patient (last_name, first_name) VALUES ('Outer', 'A')");
        db->tx([&](Connection& inner) {
            inner.execute("INSERT INTO patient (last_name, first_name) VALUES ('Inner', 'B')");
        });
        // Ending the inner block must release only its savepoint. Had it committed, the outer
        // block could no longer take back either row.
        EXPECT_TRUE(c.in_transaction());
        throw Boom{};
    }),
                 Boom);
    EXPECT_EQ(count(*db, "patient"), 0);

    // An inner block as the first statement of the outer one.
    EXPECT_THROW(db->tx([&](Connection&) {
        // SQLite treats a savepoint set outside a transaction as the start of one, and releasing
        // it commits. The outer block must therefore have begun its transaction before any
        // statement of its own, or the inner row would survive the error.
        db->tx([&](Connection& inner) {
            inner.execute("INSERT INTO patient (last_name, first_name) VALUES ('Inner', 'B')");
        });
        throw Boom{};
    }),
                 Boom);
    EXPECT_EQ(count(*db, "patient"), 0);

    // A failing inner block undoes only itself; the outer one goes on and commits.
    db->tx([&](Connection& c) {
        c.execute("INSERT INTO patient (last_name, first_name) VALUES ('Outer', 'A')");
        // The error is caught inside the outer block, which is why that block carries on. Only
        // 'Inner' is undone, and 'After' is stored with 'Outer'.
        EXPECT_THROW(db->tx([&](Connection& inner) {
            inner.execute("INSERT INTO patient (last_name, first_name) VALUES ('Inner', 'B')");
            throw Boom{};
        }),
                     Boom);
        c.execute("INSERT INTO patient (last_name, first_name) VALUES ('After', 'C')");
    });
    Records rows = db->query("SELECT last_name FROM patient ORDER BY id");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].value("last_name").toString(), QStringLiteral("Outer"));
    EXPECT_EQ(rows[1].value("last_name").toString(), QStringLiteral("After"));

    // Committing operations inside a block belong to it.
    EXPECT_THROW(db->tx([&](Connection&) {
        // The table holds 'Outer' with id 1 and 'After' with id 2. If these calls took effect,
        // both would be gone and only 'Joined' would remain, giving a count of 1. The count of 2
        // shows that none of them committed by itself.
        const qint64 id = db->insert("patient", patient("Joined", "D"));
        db->update("patient", id, {{"notes", "n"}});
        db->execute("DELETE FROM patient WHERE last_name = 'Outer'");
        db->delete_("patient", 2);
        db->set_setting("k", 1);
        EXPECT_TRUE(db->conn().in_transaction());
        throw Boom{};
    }),
                 Boom);
    EXPECT_EQ(count(*db, "patient"), 2);
    EXPECT_EQ(count(*db, "settings"), 0);
    EXPECT_FALSE(db->conn().in_transaction());
}

// One connection for every thread: blocks of different threads never interleave.
TEST_F(DbTest, BlocksFromManyThreads) {
    constexpr int threads = 4;
    constexpr int rounds = 25;
    // Worker threads report through this counter, and the main thread checks it after the joins.
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running.
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                try {
                    db->tx([&](Connection& c) {
                        c.execute("INSERT INTO dataset (title, url) VALUES (?, ?)", {QString::number(t), "u"});
                        // The last row id belongs to the connection, which the threads share. An
                        // insert from another thread between these statements would give a foreign
                        // id, and the title read back below would not match.
                        const qint64 id = c.last_insert_rowid();
                        c.execute("INSERT INTO dataset_row (dataset_id, n, values_json, search) VALUES (?, 1, '[]', '')",
                                  {id});
                        if (c.one("SELECT title FROM dataset WHERE id = ?", {id})->value("title") != QString::number(t))
                            ++failures;
                    });
                    // This insert runs outside a block and must wait for blocks of other threads.
                    // If it joined one, it could be rolled back or committed with work that is not
                    // its own.
                    db->insert("consent_log", {{"kind", "ocr"}});
                } catch (...) {
                    // An exception that leaves a thread function ends the whole process, so it is
                    // counted here.
                    ++failures;
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Four threads with 25 rounds each give 100 rows per table. A lost or doubled write changes
    // one of the counts.
    EXPECT_EQ(count(*db, "dataset"), threads * rounds);
    EXPECT_EQ(count(*db, "dataset_row"), threads * rounds);
    EXPECT_EQ(count(*db, "consent_log"), threads * rounds);
}

// --- settings ----------------------------------------------------------------

TEST_F(DbTest, Settings) {
    EXPECT_TRUE(db->get_setting("missing").is_null());
    EXPECT_EQ(db->get_setting("missing", 5), json::Json(5));

    db->set_setting("ui", json::parse(QStringLiteral(R"({"b": 1, "a": "Ёлка"})")));
    // The second write under a key replaces the whole value and does not merge with the first, so
    // one row remains.
    db->set_setting("ui", json::parse(QStringLiteral(R"({"z": [1, 2.0], "имя": "Пётр"})")));
    EXPECT_EQ(count(*db, "settings"), 1);
    // The stored text keeps 2.0 as a fraction and writes Cyrillic letters unescaped.
    EXPECT_EQ(db->one("SELECT value FROM settings WHERE key = 'ui'")->value("value").toString(),
              QStringLiteral(R"({"z": [1, 2.0], "имя": "Пётр"})"));
    const json::Json ui = db->get_setting("ui");
    EXPECT_EQ(json::str(ui["имя"]), QStringLiteral("Пётр"));
    EXPECT_EQ(ui.begin().key(), "z");

    db->set_setting("nothing", nullptr);
    // The fallback is for a missing key or a value that cannot be parsed. A stored null is a real
    // value and wins over it.
    EXPECT_TRUE(db->get_setting("nothing", "default").is_null()) << "a stored null stays null";

    db->execute("INSERT INTO settings (key, value) VALUES ('broken', '{')");
    // A lone '{' is not valid JSON. Such a damaged value gives the fallback and no exception, so
    // one bad row does not stop the caller.
    EXPECT_EQ(db->get_setting("broken", "d"), json::Json("d"));
    db->execute("INSERT INTO settings (key, value) VALUES ('number', 42)");
    EXPECT_EQ(db->get_setting("number"), json::Json(42));

    db->set_setting("last_backup", "2024-01-01T10:00:00");
    EXPECT_EQ(db->get_setting("last_backup"), json::Json("2024-01-01T10:00:00"));
    EXPECT_FALSE(db->conn().in_transaction());
}

// --- lower_u -----------------------------------------------------------------

TEST_F(DbTest, LowerU) {
    // SQLite's built-in lower() changes only ASCII letters, so Cyrillic needs this function.
    // Values that are not text pass through with their type kept, which typeof confirms for 42.
    const auto row = db->one("SELECT lower_u('ИВАНОВ Иван') AS t, lower_u('ЁЛКА Straße İ') AS e, lower_u(42) AS i, "
                             "lower_u(1.5) AS r, lower_u(NULL) AS n, lower_u(x'C0FF') AS b, typeof(lower_u(42)) AS ti");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value("t").toString(), QStringLiteral("иванов иван"));
    // The capital İ becomes two code points, i and a combining dot, so the result can be longer
    // than the input.
    EXPECT_EQ(row->value("e").toString(), QStringLiteral("ёлка straße i̇"));
    EXPECT_EQ(row->value("i"), QVariant(qint64(42)));
    EXPECT_EQ(row->value("ti").toString(), QStringLiteral("integer"));
    EXPECT_EQ(row->value("r"), QVariant(1.5));
    EXPECT_FALSE(row->value("n").isValid());
    EXPECT_EQ(row->value("b"), QVariant(QByteArray("\xc0\xff", 2)));

    db->insert("patient", patient(QStringLiteral("ЁЖИКОВ"), QStringLiteral("Олег")));
    // LIKE ignores case only for ASCII letters, so the column is lowered by lower_u and the
    // pattern must already be in lower case.
    EXPECT_EQ(db->query("SELECT id FROM patient WHERE lower_u(last_name) LIKE ?", {QStringLiteral("%ёжик%")}).size(), 1);
}

// --- page cache ----------------------------------------------------------------

// The page cache holds the whole file and room to grow, within its bounds, as
// the file is when it opens.
TEST_F(DbTest, PageCacheIsSizedFromTheFileAtOpen) {
    // Sizes are in KiB and the cache is one and a half times the file: 100 MiB gives 150 MiB. An
    // empty file gets the lower bound of 64 MiB. For 4 GiB the rule would give 6 GiB, so the upper
    // bound of 512 MiB applies.
    EXPECT_EQ(cache_kib(0), 64 * 1024);
    EXPECT_EQ(cache_kib(100 * 1024), 150 * 1024);
    EXPECT_EQ(cache_kib(4 * 1024 * 1024), 512 * 1024);
    auto cache = [&] { return db->one("PRAGMA cache_size")->first().toLongLong(); };
    // A negative cache_size means KiB, while a positive one would mean pages.
    EXPECT_EQ(cache(), -64 * 1024);

    // Each letter takes two bytes in UTF-8, so a note is 6000 bytes and 9000 of them make about 51
    // MiB. That passes the 48 MiB checked below, where the rule gives at least 72 MiB and so
    // clears the lower bound.
    const QString text(3000, QChar(u'ж'));
    // One block means one commit instead of 9000.
    db->tx([&](Connection& c) {
        for (int i = 0; i < 9000; ++i)
            c.execute("INSERT INTO patient (last_name, first_name, notes) VALUES ('А', 'Б', ?)", {text});
    });
    // The size is worked out at open, so the grown file has to be closed and opened again for the
    // cache to change.
    db->close();
    db = open_database(file, KEY);
    // Pages are 4096 bytes, so the page count times 4 is the file size in KiB.
    const qint64 kib = db->one("PRAGMA page_count")->first().toLongLong() * 4;
    EXPECT_GT(kib, 48 * 1024);
    EXPECT_EQ(cache(), -cache_kib(kib));
    EXPECT_LT(cache(), -64 * 1024);
}

// --- close -------------------------------------------------------------------

TEST_F(DbTest, Close) {
    db->insert("patient", patient("A", "B"));
    EXPECT_FALSE(db->closed());
    db->close();
    EXPECT_TRUE(db->closed());
    EXPECT_NO_THROW(db->close());
    EXPECT_THROW(db->query("SELECT 1"), SqliteError);
    EXPECT_THROW(db->one("SELECT 1"), SqliteError);
    EXPECT_THROW(db->execute("SELECT 1"), SqliteError);
    EXPECT_THROW(db->insert("patient", patient("A", "B")), SqliteError);
    EXPECT_THROW(db->get_setting("x"), SqliteError);
    EXPECT_THROW(db->set_setting("x", 1), SqliteError);
    bool ran = false;
    EXPECT_THROW(db->tx([&](Connection&) { ran = true; }), SqliteError);
    // Starting the transaction already fails, so the block's code must not run at all on a closed
    // database.
    EXPECT_FALSE(ran);
    EXPECT_THROW(db->conn().query("SELECT 1"), SqliteError);

    // A block that closes the database cannot commit: it fails, without
    // touching the freed handle.
    auto again = open_database(file, KEY);
    EXPECT_THROW(again->tx([&](Connection& c) {
        // This row is pending when the next line closes the database, and the final count shows
        // that it was dropped.
        c.execute("INSERT INTO patient (last_name, first_name) VALUES ('C', 'D')");
        again->close();
    }),
                 SqliteError);
    EXPECT_TRUE(again->closed());
    // A new connection reads what is really in the file: the first row is there and 'C' is not.
    auto third = open_database(file, KEY);
    EXPECT_EQ(count(*third, "patient"), 1) << "closing rolls back the open block";
    third->close();
}
