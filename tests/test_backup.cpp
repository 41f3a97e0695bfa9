// Creation, verification, reading and restore of whole backups of real data
// folders (encrypted database, encrypted document copies).
#include "kalivra/backup.h"
#include "kalivra/core.h"
#include "kalivra/logs.h"
#include "kalivra/platform/file_ops.h"
#include "kalivra/repo.h"
#include "kalivra/storage/schema.h"
#include "kalivra/version.h"
#include "support/db_fixture.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <sqlcipher/sqlite3.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>

#include <openssl/rand.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace kalivra;
using namespace kalivra::backup;
using kalivra::testing::random_key;
using kalivra::testing::read_all;
using kalivra::testing::TempEnv;
using kalivra::testing::write_all;

namespace {

const QString PASSWORD = QStringLiteral("надёжный пароль");
// The tests compare whole messages, so a change of wording in the program must be made here as
// well. In the damage cases below, TRUNCATED goes with data that ends too early, WRONG with blocks
// that fail authentication, DAMAGED with bytes after the last block and NOT_ARCHIVE with an
// incomplete magic.
const QString TRUNCATED = QStringLiteral("Файл копии обрезан или повреждён.");
const QString WRONG = QStringLiteral("Неверный пароль или файл повреждён.");
const QString DAMAGED = QStringLiteral("Файл копии повреждён.");
const QString NOT_ARCHIVE = QStringLiteral("Это не файл резервной копии «Вельмора».");

// The generator is seeded by the caller, so the same arguments give the same bytes on each run and
// a failure can be repeated.
QByteArray noise(qint64 n, quint32 seed) {
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (char& c : b) c = char(gen.bounded(256));
    return b;
}

// One data folder: its keys, its database and its document copies.
struct Folder {
    explicit Folder(const QString& root) : paths{root} {}

    void open() { db = storage::open_database(paths.db_file(), key); }
    // Can be called on a folder that is not open. Tests that restore into a folder or take its
    // snapshot close the database first, so that no open handle holds on to the file being swapped
    // or compared.
    void close() {
        if (db) db->close();
        db.reset();
    }
    // Stores a document copy as the program does: random name, name bound in.
    QString store(const QByteArray& content, const QString& ext = QStringLiteral(".pdf")) {
        // Sixteen random bytes give 32 hex digits, so two stored documents do not collide in
        // practice and their order by name is not the order in which they were stored.
        QByteArray raw(16, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), 16);
        const QString name = QString::fromLatin1(raw.toHex()) + ext;
        store_as(name, content);
        return name;
    }
    // The file name goes into the encryption along with the content, and open_doc passes the same
    // name back. A test that needs a fixed name, or wants to replace a document, calls this
    // directly.
    void store_as(const QString& name, const QByteArray& content) {
        QDir().mkpath(paths.files_dir());
        write_all(doc(name), cipher.encrypt(content, name.toUtf8()));
    }
    QString doc(const QString& name) const { return paths.files_dir() + u'/' + name; }
    QByteArray open_doc(const QString& name) const { return cipher.decrypt(read_all(doc(name)), name.toUtf8()); }

    config::AppPaths paths;
    // The database and the documents have separate random keys, and each Folder has its own pair.
    // Documents restored from a into b are therefore readable through b.open_doc only if the
    // restore encrypted them anew with b's cipher.
    QByteArray key = random_key();
    storage::FieldCipher cipher{random_key()};
    storage::DatabasePtr db;
};

// Puts linked rows into several tables, so that a restore which loses a table, an id or a
// reference shows up in dump. The reminder has repeat_day set to 15, the column that archives of
// schema version 1 lack.
void fill(storage::Database& db) {
    const qint64 pid = repo::save_patient(db, {{"last_name", "Иванова"},
                                               {"first_name", "Мария"},
                                               {"middle_name", "Петровна"},
                                               {"birth_date", "1980-02-03"},
                                               {"allergies", "пенициллин"}});
    repo::save_visit(db, pid, {{"visited_at", "2024-05-01T10:00"}, {"complaints", "Кашель"}});
    repo::save_diagnosis(db, pid, {{"title", "Бронхит"}});
    repo::save_medication(db, pid, {{"name", "Амоксициллин"}, {"dose", "500 мг"}});
    const qint64 conv = repo::create_conversation(db, pid, QStringLiteral("Разбор"));
    repo::add_message(db, conv, QStringLiteral("user"), QStringLiteral("Что с анализами?"));
    db.insert(QStringLiteral("reminder"), {{"patient_id", pid},
                                           {"title", "Позвонить"},
                                           {"due_at", "2024-06-15T09:00"},
                                           {"repeat", "monthly"},
                                           {"repeat_day", 15}});
    db.insert(QStringLiteral("anon_map"),
              {{"scope", "global"}, {"token", "[ФИО_1]"}, {"real_value", "Иванова"}, {"kind", "person"}});
    db.set_setting(QStringLiteral("last_backup"), json::from(QStringLiteral("01.05.2024 10:00")));
}

using Dump = QMap<QString, storage::Records>;
Dump dump(storage::Database& db) {
    Dump d;
    // Ordering by rowid makes two dumps comparable. SELECT * brings in the ids too, so a restore
    // that renumbers rows does not compare equal.
    for (const QString& t : storage::TABLES()) d[t] = db.query(QStringLiteral("SELECT * FROM ") + t + " ORDER BY rowid");
    return d;
}

// Every file below `root` with its content (logs and the empty lock files apart).
QMap<QString, QByteArray> snapshot(const QString& root) {
    QMap<QString, QByteArray> out;
    // Hidden and System make the walk include dot files and broken links, so that leftovers of
    // those kinds count as a difference too. Empty folders leave no trace in the result, which is
    // why the tests also look at the temporary folder with entries().
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        if (p.contains(QStringLiteral("/logs/")) || p.endsWith(QStringLiteral(".lock"))) continue;
        out[QDir(root).relativeFilePath(p)] = read_all(p);
    }
    return out;
}

// Lists folders and hidden names as well, sorted by name. A folder that does not exist gives an
// empty list, so an isEmpty() check on the temporary folder also passes when it was never made.
QStringList entries(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

// Writes an archive holding exactly these members, as the format lays down.
void write_archive(const QString& path, const QString& password, const QList<QPair<QString, QByteArray>>& members) {
    // The head is the magic, a 16-byte salt for the key derivation and an 8-byte nonce prefix, all
    // in the clear; the encrypted blocks follow it. Names and contents are passed on unchecked,
    // which lets tests build archives with repeated or odd members that create would not write.
    QByteArray salt(16, '\0');
    QByteArray prefix(8, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16);
    RAND_bytes(reinterpret_cast<unsigned char*>(prefix.data()), 8);
    QFile f(path);
    // A failed ASSERT leaves only this helper, not the test that called it, and it compiles here
    // because the function returns void.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(MAGIC2 + salt + prefix);
    detail::EncWriter enc(f, _kdf(password, salt), prefix);
    // The tar bytes go straight into the encrypting writer. The tar must be closed before
    // enc.finish(), because the end of the tar stream still has to pass through the encryption
    // before its last block is sealed.
    TarWriter tar([&enc](const char* d, qint64 n) { enc.write(d, n); });
    for (const auto& [name, data] : members) tar.add(name, data, QDateTime::currentSecsSinceEpoch());
    tar.close();
    enc.finish();
}

// The plaintext tar stream of an archive in the current format.
QByteArray decrypt_stream(const QString& path, const QString& password) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray head = f.read(HEAD_SIZE);
    // Offsets into the head: the magic takes bytes 0 to 6, the salt 7 to 22 and the nonce prefix
    // 23 to 30. The reader then starts at the first block, since the head has already been read
    // from the file.
    detail::DecReader r(f, _kdf(password, head.mid(7, 16)), head.mid(23, 8));
    return r.read();
}

QStringList member_names(const QString& path, const QString& password) {
    QStringList names;
    _open_tar(path, password, [&](TarReader& tar) {
        // Only the names are collected; the content of the members is left unread.
        _members(tar, [&](const TarMember& m, MemberData&) { names << m.name; });
    });
    return names;
}

// Returns the message of the BackupError that fn throws, or a marker text if it returns normally,
// so one comparison checks both that it failed and how. An exception of another type passes
// through and fails the test.
QString backup_error(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const BackupError& e) {
        return e.message();
    }
    return QStringLiteral("<no BackupError>");
}

// Runs a tool and expects it to end within 60 seconds with exit code 0. With stdout_file the
// output goes to that file byte for byte and the returned string is empty; without it the output
// is decoded as UTF-8, which would spoil binary data.
QString run(const QString& program, const QStringList& args, const QString& stdout_file = {}) {
    QProcess p;
    if (!stdout_file.isEmpty()) p.setStandardOutputFile(stdout_file);
    p.start(program, args);
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << program.toStdString() << ": " << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Makes every rename onto a path ending in `suffix` fail while it lives.
struct FailRename {
    explicit FailRename(const QString& suffix) {
        // The suffix is captured by value because the hook outlives the constructor's argument.
        // There is one hook for the whole process, so setting another replaces this one, and the
        // destructor clears it to keep the fault out of later steps.
        platform::fileops::set_hook([suffix](const char* op, const QString& p) {
            if (QByteArray(op) == "rename" && p.endsWith(suffix))
                throw OSError(EACCES, QStringLiteral("Отказано в доступе"), p);
        });
    }
    ~FailRename() { platform::fileops::set_hook({}); }
};

class Backup : public ::testing::Test {
protected:
    QString path(const QString& rel) const { return env.path(rel); }
    // Must stay the first member: a and b build their paths from it, and as members are destroyed
    // in reverse order the folders close their databases before the environment goes away.
    TempEnv env;
    Folder a{env.path(QStringLiteral("a"))};
    Folder b{env.path(QStringLiteral("b"))};
};

}  // namespace

TEST_F(Backup, RoundTripIntoAnotherFolder) {
    a.open();
    fill(*a.db);
    const QByteArray big = noise(CHUNK + 300000, 1);  // the stream spans several blocks
    const QString n1 = a.store(big);
    const QString n2 = a.store("скан направления", QStringLiteral(".jpg"));
    const QString n3 = a.store("протокол");
    // The folder in this path does not exist beforehand, so create has to make it.
    const QString out = path("копии/Вельмора-копия.kvbak");
    // The time stored in the archive is in seconds with a fraction; one second of slack on each
    // side absorbs rounding.
    const double t0 = QDateTime::currentMSecsSinceEpoch() / 1000.0 - 1;
    QStringList skipped;
    EXPECT_EQ(create(*a.db, a.paths, PASSWORD, out, {.cipher = &a.cipher, .skipped = &skipped}), out);
    const double t1 = QDateTime::currentMSecsSinceEpoch() / 1000.0 + 1;
    EXPECT_TRUE(skipped.isEmpty());
    EXPECT_FALSE(QFile::exists(out + ".tmp"));
    EXPECT_TRUE(entries(a.paths.tmp_dir()).isEmpty()) << "the plain copy is gone";

    const json::Json meta = verify(out, PASSWORD);
    EXPECT_EQ(meta["version"], VERSION);
    EXPECT_EQ(meta["schema"], "plain-sqlite");
    EXPECT_GT(meta["created"].get<double>(), t0);
    EXPECT_LT(meta["created"].get<double>(), t1);
    const Contents c = read(out, PASSWORD);
    EXPECT_EQ(c.meta, meta);
    EXPECT_TRUE(c.db.startsWith("SQLite format 3"));
    QStringList names = {n1, n2, n3};
    // The archive lists documents by name, while the random names come in no particular order, so
    // the expected list is sorted first.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(c.files.size(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.files[i].first, names[i]);
    EXPECT_EQ(std::find_if(c.files.begin(), c.files.end(), [&](auto& p) { return p.first == n1; })->second, big);

    // The target holds data of its own: a database, a document of the same
    // name as one in the archive and one that the archive lacks.
    b.open();
    repo::save_patient(*b.db, {{"last_name", "Сидоров"}, {"first_name", "Олег"}});
    const Dump old_b = dump(*b.db);
    b.close();
    // Same name as a document in the archive, so the restore must replace it. The next one,
    // keep.txt, is not in the archive and must survive.
    b.store_as(n3, "прежняя версия");
    b.store_as(QStringLiteral("keep.txt"), "не из копии");
    const Dump expected = dump(*a.db);
    a.close();

    // Shows at the end that restore really called open_db; otherwise the permission checks inside
    // it could be skipped without notice.
    bool checked_temporaries = false;
    // Restore calls this to open the new database, by which time the archive is unpacked but
    // nothing has been swapped. That makes it the one point where the test can look at the
    // temporaries.
    const auto open_db = [&](const QString& p, const QByteArray& k) {
        // The plain copy and the staged documents exist now: owner-only.
        struct stat st{};
        // The temporaries of one restore share a stem: <stem>-new.db is the database being built,
        // <stem>.db the plain copy from the archive and <stem>-files the folder of staged
        // documents. Cutting "-new.db" off the path given here leads to the other two.
        const QString stem = p.left(p.size() - QStringLiteral("-new.db").size());
        EXPECT_EQ(::stat(QFile::encodeName(stem + ".db").constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(::stat(QFile::encodeName(stem + "-files").constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        checked_temporaries = true;
        return storage::open_database(p, k);
    };
    EXPECT_EQ(restore(b.paths, b.key, PASSWORD, out, {.cipher = &b.cipher, .open_db = open_db}), b.paths.db_file());
    EXPECT_TRUE(checked_temporaries);

    b.open();
    // Equality with a's dump also means that b's own patient is gone: the database is replaced as
    // a whole, whereas the documents are merged by name.
    EXPECT_EQ(dump(*b.db), expected);
    EXPECT_EQ(b.open_doc(n1), big);
    EXPECT_EQ(b.open_doc(n2), QByteArray("скан направления"));
    EXPECT_EQ(b.open_doc(n3), QByteArray("протокол"));
    EXPECT_EQ(b.open_doc(QStringLiteral("keep.txt")), QByteArray("не из копии"));
    EXPECT_TRUE(entries(b.paths.tmp_dir()).isEmpty());
    b.close();

    // The database it replaced stays aside, readable with the same key.
    const QStringList aside = QDir(b.paths.root).entryList({QStringLiteral("data.db.bak-*")});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^data\\.db\\.bak-\\d{8}-\\d{6}$")).match(aside[0]).hasMatch());
    // The file set aside was only renamed, not converted, so b's key still opens it and its rows
    // match the dump taken before the restore.
    auto old_db = storage::open_database(b.paths.root + u'/' + aside[0], b.key);
    EXPECT_EQ(dump(*old_db), old_b);
    old_db->close();
}

// What other tools see inside: a plain tar stream and an unencrypted database.
TEST_F(Backup, DecryptedStreamIsPlainTarWithPlainDatabase) {
    a.open();
    fill(*a.db);
    const QString name = a.store("документ");
    const QString out = path("x.kvbak");
    create(*a.db, a.paths, PASSWORD, out, {.cipher = &a.cipher});
    a.close();

    const QString tar = path("x.tar");
    write_all(tar, decrypt_stream(out, PASSWORD));
    // The order is part of the check: the metadata first, then the database, then the documents.
    EXPECT_EQ(run(QStringLiteral("bsdtar"), {"-tf", tar}), QStringLiteral("meta.json\ndata.db\nfiles/") + name + '\n');
    const QString meta = run(QStringLiteral("bsdtar"), {"-xOf", tar, "meta.json"});
    // The pattern is anchored at both ends and fixes the key order and spacing of the JSON. It
    // also spells out the program version, so it has to change together with VERSION.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\{"version": "0\.1\.9", "created": \d+\.\d+, )"
                                                  R"("schema": "plain-sqlite"\}$)"))
                    .match(meta)
                    .hasMatch())
        << meta.toStdString();

    const QString plain = path("plain.db");
    // The database is binary, so it is sent to a file and not through the returned string.
    run(QStringLiteral("bsdtar"), {"-xOf", tar, "data.db"}, plain);
    EXPECT_TRUE(read_all(plain).startsWith("SQLite format 3"));
    QStringList tools;
    // Either tool will do, as the database in the archive is not encrypted, but at least one must
    // be installed or the test fails.
    for (const char* t : {"sqlite3", "sqlcipher"})
        if (!QStandardPaths::findExecutable(QString::fromLatin1(t)).isEmpty()) tools << QString::fromLatin1(t);
    ASSERT_FALSE(tools.isEmpty());
    for (const QString& tool : tools) {
        SCOPED_TRACE(tool.toStdString());
        // The 2 is user_version: the copy in the archive carries the schema version along with the
        // rows.
        EXPECT_EQ(run(tool, {plain, "SELECT last_name || ' ' || first_name FROM patient; PRAGMA user_version;"}),
                  QStringLiteral("Иванова Мария\n2\n"));
        EXPECT_EQ(run(tool, {plain, "SELECT repeat_day FROM reminder;"}), QStringLiteral("15\n"));
    }
}

// Every kind of damage is found, with its text, and nothing is restored.
TEST_F(Backup, CorruptionsAreDetectedAndNothingIsRestored) {
    a.open();
    fill(*a.db);
    // Two full chunks and a remainder, together with the database and the tar headers, come to
    // three blocks; the ASSERT below holds the test to that.
    a.store(noise(2 * CHUNK + 100000, 2));
    const QString good_path = path("good.kvbak");
    const QString other_path = path("other.kvbak");
    create(*a.db, a.paths, PASSWORD, good_path, {.cipher = &a.cipher});
    // A second archive of the same data under the same password. Its middle block has the same
    // length as the one in the first archive, so it can take that block's place without upsetting
    // the lengths.
    create(*a.db, a.paths, PASSWORD, other_path, {.cipher = &a.cipher});
    a.close();
    const QByteArray good = read_all(good_path);
    const QByteArray other = read_all(other_path);

    // Offsets of the blocks: 3 of them, the first two of equal length.
    QList<qint64> at;
    // Walks the blocks by their length fields: four bytes, highest first, then that many bytes of
    // data. A field of 00 00 01 02 means 258 bytes, so the next block starts 262 further on.
    for (qint64 pos = HEAD_SIZE; pos < good.size();) {
        at << pos;
        const auto* u = reinterpret_cast<const unsigned char*>(good.constData() + pos);
        pos += 4 + ((qint64(u[0]) << 24) | (u[1] << 16) | (u[2] << 8) | u[3]);
    }
    ASSERT_EQ(at.size(), 3);
    // A full block is 20 bytes longer than its plaintext: 4 for the length field and 16 for the
    // authentication tag.
    ASSERT_EQ(at[1] - at[0], CHUNK + 20);
    // Works on a copy of the bytes and turns over a single bit, so the result differs from the
    // original at exactly one position whatever was stored there.
    auto flip = [](QByteArray f, qint64 pos) {
        f[pos] = char(f.at(pos) ^ 0x40);
        return f;
    };
    // Swapping two blocks of equal length leaves every length field valid. Only the binding of a
    // block to its position can reveal the change.
    const QByteArray swapped = good.left(at[0]) + good.mid(at[1], at[2] - at[1]) + good.mid(at[0], at[1] - at[0]) +
                               good.mid(at[2]);
    const QByteArray foreign = good.left(at[1]) + other.mid(at[1], at[2] - at[1]) + good.mid(at[2]);

    // The target folder with data of its own.
    b.open();
    repo::save_patient(*b.db, {{"last_name", "Сидоров"}, {"first_name", "Олег"}});
    b.close();
    b.store("свой документ");
    const auto before = snapshot(b.paths.root);

    // A row without a password uses the right one. The cut between blocks leaves two whole,
    // authentic blocks, yet it must count as truncated because the block marked as last is
    // missing. The flip in the length field changes its second-highest byte by 0x40, which is
    // 4194304 bytes, so the length no longer matches the data that follows.
    const struct {
        const char* what;
        QByteArray file;
        QString error;
        QString password = PASSWORD;
    } cases[] = {
        {"cut in the magic", good.left(3), NOT_ARCHIVE},
        {"cut in the salt", good.left(20), TRUNCATED},
        {"cut after the head", good.left(HEAD_SIZE), TRUNCATED},
        {"cut in a length field", good.left(at[1] + 2), TRUNCATED},
        {"cut inside a block", good.left(at[1] + 1000), TRUNCATED},
        {"cut between blocks", good.left(at[2]), TRUNCATED},
        {"cut before the last byte", good.left(good.size() - 1), TRUNCATED},
        {"flipped salt", flip(good, 10), WRONG},
        {"flipped nonce prefix", flip(good, 25), WRONG},
        {"flipped byte in block 0", flip(good, at[0] + 100), WRONG},
        {"flipped byte in block 1", flip(good, at[1] + 100), WRONG},
        {"flipped byte in block 2", flip(good, at[2] + 100), WRONG},
        {"flipped tag of the last block", flip(good, good.size() - 3), WRONG},
        {"flipped length field", flip(good, at[1] + 1), TRUNCATED},
        {"blocks swapped", swapped, WRONG},
        {"block from another archive", foreign, WRONG},
        {"one byte appended", good + 'x', DAMAGED},
        {"wrong password", good, WRONG, QStringLiteral("неверный пароль")},
    };
    const QString bad = path("bad.kvbak");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_all(bad, c.file);
        // The three entry points must agree on the message, and restore must in addition leave the
        // files and the temporary folder as they were.
        EXPECT_EQ(backup_error([&] { verify(bad, c.password); }), c.error);
        EXPECT_EQ(backup_error([&] { read(bad, c.password); }), c.error);
        EXPECT_EQ(backup_error([&] { restore(b.paths, b.key, c.password, bad, {.cipher = &b.cipher}); }), c.error);
        EXPECT_EQ(snapshot(b.paths.root), before);
        EXPECT_TRUE(entries(b.paths.tmp_dir()).isEmpty());
    }
    // The undamaged archive still passes, so the errors above come from the damage and not from
    // the way the archive was made.
    EXPECT_NO_THROW(verify(good_path, PASSWORD));
}

// These archives decrypt without trouble or do not exist at all; the failure comes from what is
// inside them, or from opening the file, before any data has been replaced.
TEST_F(Backup, RestoreErrorsBeforeTheSwapTouchNothing) {
    b.open();
    repo::save_patient(*b.db, {{"last_name", "Сидоров"}, {"first_name", "Олег"}});
    b.close();
    b.store("свой документ");
    const auto before = snapshot(b.paths.root);
    const QString no_db = path("no-db.kvbak");
    write_archive(no_db, PASSWORD, {{"meta.json", "{}"}, {"files/x.pdf", "x"}});
    const QString not_sqlite = path("not-sqlite.kvbak");
    // The member has the right name but the wrong signature, so it must be refused just as if it
    // were absent.
    write_archive(not_sqlite, PASSWORD, {{"data.db", "SQLite format 2 and more"}});
    const QString bad_row = path("bad-row.kvbak");
    {
        // A row that the current schema refuses (sex must be m, f or empty).
        const QString p = path("plain.db");
        sqlite3* h = nullptr;
        // No key is set on this handle, so SQLCipher writes an ordinary unencrypted file, which is
        // what an archive holds.
        ASSERT_EQ(sqlite3_open(QFile::encodeName(p).constData(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h, "CREATE TABLE patient (id INTEGER PRIMARY KEY, last_name, first_name, sex);"
                                  "INSERT INTO patient VALUES (1, 'А', 'Б', 'x');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // Closed before read_all, so that the bytes taken into the archive are those of a finished
        // database file.
        sqlite3_close(h);
        write_archive(bad_row, PASSWORD, {{"data.db", read_all(p)}});
    }
    // The name in brackets is the kind of error underneath. The missing file fails on reading,
    // while the bad row gets as far as the import and fails in the new database, not in the
    // current one.
    const struct {
        QString src;
        QString error;
    } cases[] = {
        {no_db, QStringLiteral("В копии нет базы данных.")},
        {not_sqlite, QStringLiteral("В копии нет базы данных.")},
        {path("missing.kvbak"), QStringLiteral("Не удалось прочитать копию (OSError). Текущие данные не тронуты.")},
        {bad_row, QStringLiteral("Не удалось перенести данные копии в базу (SqliteError). Текущие данные не тронуты.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src.toStdString());
        EXPECT_EQ(backup_error([&] { restore(b.paths, b.key, PASSWORD, c.src, {.cipher = &b.cipher}); }), c.error);
        EXPECT_EQ(snapshot(b.paths.root), before);
        EXPECT_TRUE(entries(b.paths.tmp_dir()).isEmpty());
    }
    // verify looks for the database too, so an archive that decrypts but holds none does not pass.
    EXPECT_EQ(backup_error([&] { verify(no_db, PASSWORD); }), QStringLiteral("В копии нет базы данных."));
}

// Temporaries of the restore gone before the swap, removed from within the
// open operation (after the unpack, before the import): the restore stops
// in its own words and the data folder is as it was.
TEST_F(Backup, TemporariesGoneBeforeTheSwapTouchNothing) {
    a.open();
    fill(*a.db);
    a.store("первый");
    a.store("второй");
    const QString out = path("full.kvbak");
    create(*a.db, a.paths, PASSWORD, out, {.cipher = &a.cipher});
    a.close();
    b.open();
    repo::save_patient(*b.db, {{"last_name", "Сидоров"}, {"first_name", "Олег"}});
    b.close();
    b.store("свой документ");
    const auto before = snapshot(b.paths.root);

    // Losing the plain copy is noticed during the import, which reads from it. Lost documents are
    // noticed later, in the check before the swap, hence the two different messages.
    const QString import_failed =
        QStringLiteral("Не удалось перенести данные копии в базу (RuntimeError). Текущие данные не тронуты.");
    const QString temp_gone = QStringLiteral("Временные файлы восстановления пропали до замены данных. Текущие "
                                             "данные не тронуты. Повторите восстановление.");
    // Each case gets the stem shared by the temporaries and deletes one part. For a single
    // document it takes the last of the two staged names, so the folder and the other document are
    // still there and only a check of each file can find the loss.
    const struct {
        const char* what;
        std::function<void(const QString& stem)> remove;
        QString error;
    } cases[] = {
        {"the plain copy", [](const QString& stem) { QFile::remove(stem + ".db"); }, import_failed},
        {"one staged document",
         [](const QString& stem) { QFile::remove(stem + "-files/" + entries(stem + "-files").last()); }, temp_gone},
        {"the staging folder", [](const QString& stem) { QDir(stem + "-files").removeRecursively(); }, temp_gone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Deletes first and then opens the new database as usual, so the restore carries on and
        // has to discover the loss by itself.
        const auto open_db = [&](const QString& p, const QByteArray& k) {
            c.remove(p.left(p.size() - QStringLiteral("-new.db").size()));
            return storage::open_database(p, k);
        };
        const RestoreOptions options{.cipher = &b.cipher, .open_db = open_db};
        EXPECT_EQ(backup_error([&] { restore(b.paths, b.key, PASSWORD, out, options); }), c.error);
        EXPECT_EQ(snapshot(b.paths.root), before);
        EXPECT_TRUE(entries(b.paths.tmp_dir()).isEmpty());
    }
}

// The unpack judges the database member by the bytes it writes: the 16 bytes
// of the SQLite header, the last member of that name counting. The written
// file removed while later members are unpacked does not make a whole
// archive one without a database.
TEST_F(Backup, UnpackJudgesTheDatabaseMemberByItsBytes) {
    // The length is given because the signature ends in a zero byte, which a conversion from a
    // plain literal would drop. The first 16 bytes are the whole header, so db.left(15) below
    // lacks just that zero.
    const QByteArray db = QByteArray("SQLite format 3\0", 16) + QByteArray(100, 'x');
    const QString no_db = QStringLiteral("В копии нет базы данных.");
    // An empty error means that the unpack must succeed. With two data.db members the later one
    // decides: a database followed by "junk" is refused, while "junk" followed by a database is
    // accepted.
    const struct {
        const char* what;
        QList<QPair<QString, QByteArray>> members;
        QString error;
        bool remove_plain = false;
    } cases[] = {
        {"a database", {{"data.db", db}, {"files/a.pdf", "a"}}, {}},
        {"no zero after the signature", {{"data.db", QByteArray("SQLite format 3!") + db.mid(16)}}, no_db},
        {"shorter than the header", {{"data.db", db.left(15)}}, no_db},
        {"an empty member", {{"data.db", {}}}, no_db},
        {"no database member", {{"meta.json", "{}"}, {"files/a.pdf", "a"}}, no_db},
        {"a database, then other content", {{"data.db", db}, {"data.db", "junk"}}, no_db},
        {"other content, then a database", {{"data.db", "junk"}, {"data.db", db}}, {}},
        {"the written copy removed meanwhile", {{"data.db", db}, {"files/a.pdf", "a"}}, {}, true},
    };
    const QString plain = path("tmp/plain.db");
    const QString staging = path("tmp/staging");
    QDir().mkpath(path("tmp"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString src = path("members.kvbak");
        write_archive(src, PASSWORD, c.members);
        if (c.remove_plain) {
            // Deletes the written database when the first staged document is created. This relies
            // on data.db standing before files/a.pdf in the archive; in the other order there
            // would be nothing to delete yet.
            platform::fileops::set_hook([&](const char* op, const QString& p) {
                if (QByteArray(op) == "create" && p.startsWith(staging)) QFile::remove(plain);
            });
        }
        QString error;
        try {
            _unpack(src, PASSWORD, plain, staging, nullptr);
            if (c.remove_plain) {
                // Confirms that the hook did its work, since the unpack would succeed without it
                // as well.
                EXPECT_FALSE(QFile::exists(plain));
            }
        } catch (const BackupError& e) {
            error = e.message();
        }
        // Cleared on success and on a BackupError alike, so the deletion does not carry over to
        // another case. The lines after it remove the output, giving the next archive an empty
        // place to unpack into.
        platform::fileops::set_hook({});
        EXPECT_EQ(error, c.error);
        QFile::remove(plain);
        QDir(staging).removeRecursively();
    }
}

// A document move that fails half way puts back what was there.
TEST_F(Backup, FailureAtTheDocumentStepPutsTheOldDataBack) {
    // Without a database of its own, the target had no data.db before, so putting things back
    // means removing the new one; the comparison of snapshots at the end would show it if it
    // stayed.
    for (const bool had_db : {true, false}) {
        SCOPED_TRACE(had_db ? "with a database" : "without a database");
        Folder t(path(had_db ? "t1" : "t2"));
        if (had_db) {
            t.open();
            repo::save_patient(*t.db, {{"last_name", "Сидоров"}, {"first_name", "Олег"}});
            t.close();
        }
        t.store_as(QStringLiteral("a.pdf"), "прежний a");
        t.store_as(QStringLiteral("b.pdf"), "прежний b");
        const auto before = snapshot(t.paths.root);

        const QString out = path("docs.kvbak");
        write_archive(out, PASSWORD,
                      {{"data.db", [&] {
                            const QString p = path("p.db");
                            // The second round uses the same path, and CREATE TABLE would fail on
                            // the file left by the first.
                            QFile::remove(p);
                            sqlite3* h = nullptr;
                            sqlite3_open(QFile::encodeName(p).constData(), &h);
                            sqlite3_exec(h, "CREATE TABLE patient (id INTEGER PRIMARY KEY, last_name, first_name);"
                                            "INSERT INTO patient VALUES (5, 'Новый', 'Пациент');",
                                         nullptr, nullptr, nullptr);
                            sqlite3_close(h);
                            return read_all(p);
                        }()},
                       {"files/a.pdf", "из копии a, первый"},
                       {"files/sub/a.pdf", "из копии a, второй"},  // the same name again
                       {"files/b.pdf", "из копии b"}});

        // b.pdf cannot be set aside.
        const FailRename fault(QStringLiteral("-replaced/b.pdf"));
        EXPECT_EQ(backup_error([&] { restore(t.paths, t.key, PASSWORD, out, {.cipher = &t.cipher}); }),
                  QStringLiteral("Не удалось перенести документы из копии (OSError). Прежние данные возвращены."));

        // Decrypting shows that the old content is back under its own name, not merely that a file
        // of that name exists.
        EXPECT_EQ(t.open_doc(QStringLiteral("a.pdf")), QByteArray("прежний a"));
        EXPECT_EQ(t.open_doc(QStringLiteral("b.pdf")), QByteArray("прежний b"));
        auto after = snapshot(t.paths.root);
        if (had_db) {
            // The copy aside stays; the rest is as before.
            const QStringList aside = QDir(t.paths.root).entryList({QStringLiteral("data.db.bak-*")});
            ASSERT_EQ(aside.size(), 1);
            // take removes the copy from the map, so the comparison below covers everything else.
            // The copy itself must match the old database byte for byte.
            EXPECT_EQ(after.take(aside[0]), before.value(QStringLiteral("data.db")));
        }
        EXPECT_EQ(after, before);
        EXPECT_TRUE(entries(t.paths.tmp_dir()).isEmpty());
    }
}

// Names that reduce to one, and a document whose name ends in ".prev".
TEST_F(Backup, StagedNamesNeverLoseADocument) {
    b.store_as(QStringLiteral("a.pdf"), "прежний a");
    b.store_as(QStringLiteral("a.pdf.prev"), "прежний a.prev");
    // A real plain database is needed for the restore to get through, so one is made with create
    // and taken out of the archive again with read. No documents are included, which leaves the
    // names entirely to the list below.
    const QByteArray plain = [&] {
        a.open();
        fill(*a.db);
        const QString out = path("only-db.kvbak");
        create(*a.db, a.paths, PASSWORD, out, {.include_files = false});
        a.close();
        return read(out, PASSWORD).db;
    }();
    const QString out = path("names.kvbak");
    // What counts of a name is the part after the last slash or backslash, so files/x\y\a.pdf is
    // a.pdf again and the later content wins. The three names that reduce to nothing, to "." and
    // to ".." must produce no document.
    write_archive(out, PASSWORD,
                  {{"meta.json", "{}"},
                   {"data.db", plain},
                   {"files/a.pdf", "первый a"},
                   {"files/a.pdf.prev", "a.prev из копии"},
                   {"files/x\\y\\a.pdf", "второй a"},
                   {"files/", "пусто"},
                   {"files/.", "точка"},
                   {"files/sub/..", "выше"},
                   {"files/c.pdf", "c"}});
    restore(b.paths, b.key, PASSWORD, out, {.cipher = &b.cipher});
    // The exact list shows that the unusable names left nothing behind and that no helper file
    // from the replacement stayed in the folder.
    EXPECT_EQ(entries(b.paths.files_dir()), (QStringList{"a.pdf", "a.pdf.prev", "c.pdf"}));
    EXPECT_EQ(b.open_doc(QStringLiteral("a.pdf")), QByteArray("второй a"));
    EXPECT_EQ(b.open_doc(QStringLiteral("a.pdf.prev")), QByteArray("a.prev из копии"));
    EXPECT_TRUE(entries(b.paths.tmp_dir()).isEmpty());
}

// An archive of schema version 1, with tables the current schema lacks or
// shares no column with: every shared row arrives, the new column is empty.
TEST_F(Backup, SchemaOneArchiveRestores) {
    const QString p = path("v1.db");
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(p).constData(), &h), SQLITE_OK);
    // The first migration step alone builds the schema as version 1 had it, so the test follows
    // the program's own definition and not a copy of it.
    const QByteArray step1 = storage::MIGRATIONS().at(0).toUtf8();
    ASSERT_EQ(sqlite3_exec(h, step1.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Besides the ordinary rows this sets up three odd tables: consent_log with a column the
    // current schema does not have, a table with a double quote in its name, which works only if
    // names are quoted properly in SQL, and old_extra, which the current schema lacks.
    ASSERT_EQ(sqlite3_exec(h,
                           "PRAGMA user_version = 1;"
                           "INSERT INTO patient (id, last_name, first_name) VALUES (7, 'Петров', 'Иван');"
                           "INSERT INTO reminder (id, patient_id, title, due_at, repeat) "
                           "  VALUES (3, 7, 'Анализы', '2024-07-01T08:00', 'monthly');"
                           "DROP TABLE consent_log; CREATE TABLE consent_log (foo TEXT);"
                           "INSERT INTO consent_log VALUES ('x');"
                           "CREATE TABLE \"odd\"\"name\" (id INTEGER); INSERT INTO \"odd\"\"name\" VALUES (1);"
                           "CREATE TABLE old_extra (a); INSERT INTO old_extra VALUES (1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
    const QString out = path("v1.kvbak");
    write_archive(out, PASSWORD, {{"meta.json", "{\"version\": \"0.1.0\"}"}, {"data.db", read_all(p)}});

    // Runs without options, so with no cipher, which is enough as the archive holds no documents.
    // The folder of b has not been opened before, so the restore also has to cope with a target
    // that has no database.
    restore(b.paths, b.key, PASSWORD, out);
    b.open();
    const auto rows = b.db->query(QStringLiteral("SELECT id, patient_id, title, repeat_day FROM reminder"));
    ASSERT_EQ(rows.size(), 1);
    // Ids are kept as they were, which is what keeps the reminder attached to patient 7.
    EXPECT_EQ(rows[0]["id"].toLongLong(), 3);
    EXPECT_EQ(rows[0]["patient_id"].toLongLong(), 7);
    EXPECT_EQ(rows[0]["title"].toString(), QStringLiteral("Анализы"));
    // The old table had no such column, so the value arrives as NULL, which reads back as an
    // invalid QVariant.
    EXPECT_FALSE(rows[0]["repeat_day"].isValid());
    EXPECT_EQ(b.db->query(QStringLiteral("SELECT last_name FROM patient")).size(), 1);
    // The table exists in its current form but is empty: with no column in common there was
    // nothing to carry over.
    EXPECT_TRUE(b.db->query(QStringLiteral("SELECT * FROM consent_log")).isEmpty());
    EXPECT_FALSE(b.db->one(QStringLiteral("SELECT 1 FROM sqlite_master WHERE name = 'old_extra'")));
    // The restored database has the current version, not the 1 of the archive, so opening it does
    // not run the migration a second time.
    EXPECT_EQ(b.db->one(QStringLiteral("PRAGMA user_version"))->first().toLongLong(), storage::SCHEMA_VERSION);
    b.close();
}

TEST_F(Backup, CreationOptions) {
    a.open();
    fill(*a.db);
    const QString doc = a.store("документ");
    const QString out = path("new/sub/a.kvbak");

    // Five characters are one too few. The check comes before any work on the disk, which the
    // missing folder afterwards proves.
    EXPECT_EQ(backup_error([&] { create(*a.db, a.paths, QStringLiteral("12345"), out); }),
              QStringLiteral("Пароль копии — не короче 6 символов."));
    EXPECT_FALSE(QFileInfo::exists(path("new")));

    // Six Cyrillic letters are six characters; a folder that does not exist yet is made.
    const QString six = QStringLiteral("абвгде");
    // These letters take 12 bytes in UTF-8, so a limit counted in bytes would let three of them
    // through. A cipher is given, yet include_files alone decides that no documents go in.
    create(*a.db, a.paths, six, out, {.include_files = false, .cipher = &a.cipher});
    EXPECT_EQ(member_names(out, six), (QStringList{"meta.json", "data.db"}));

    // Without a cipher the copies are taken as they lie; sub-folders are left out.
    QDir().mkpath(a.paths.files_dir() + QStringLiteral("/sub"));
    // Writes over the archive made just before, so the target path may already exist.
    create(*a.db, a.paths, six, out);
    const Contents c = read(out, six);
    ASSERT_EQ(c.files.size(), 1);
    EXPECT_EQ(c.files[0].first, doc);
    // The content equals the encrypted file on disk, byte for byte, because without a cipher
    // nothing is decrypted on the way in.
    EXPECT_EQ(c.files[0].second, read_all(a.doc(doc)));
    a.close();
}

// Documents pass through one reused buffer: a small one after a large one,
// an empty one and one that does not decrypt in between leave nothing of
// each other behind, with a cipher and without.
TEST_F(Backup, DocumentsOfChangingSizesArchiveExactly) {
    a.open();
    // Listed in name order, the order in which the archive returns them, so the lists can be
    // compared directly. The sizes go from above two chunks to 100 bytes to none, and then to just
    // above and just below one chunk.
    const QList<QPair<QString, QByteArray>> docs = {
        {QStringLiteral("1.pdf"), noise(2 * CHUNK + 5, 3)}, {QStringLiteral("2.pdf"), noise(100, 4)},
        {QStringLiteral("3.pdf"), QByteArray()},           {QStringLiteral("5.pdf"), noise(CHUNK + 1, 5)},
        {QStringLiteral("6.pdf"), noise(CHUNK - 7, 6)},
    };
    for (const auto& [name, content] : docs) a.store_as(name, content);
    // A fixed key that is not a's. The document is bound to its proper name, so the key is the
    // only reason it does not decrypt. At three chunks it is also the largest, and its name places
    // it between the empty document and 5.pdf.
    storage::FieldCipher other(QByteArray(32, '\x5a'));
    write_all(a.doc(QStringLiteral("4.pdf")), other.encrypt(noise(3 * CHUNK, 7), "4.pdf"));
    const QString out = path("sizes.kvbak");

    QStringList skipped;
    create(*a.db, a.paths, PASSWORD, out, {.cipher = &a.cipher, .skipped = &skipped});
    EXPECT_EQ(skipped, QStringList{QStringLiteral("4.pdf")});
    // Compares names, order and contents at once; 4.pdf must be missing and its neighbours must be
    // exact.
    EXPECT_EQ(read(out, PASSWORD).files, docs);

    create(*a.db, a.paths, PASSWORD, out);
    const Contents raw = read(out, PASSWORD);
    // Without a cipher nothing can fail to decrypt, so all six files are taken as stored, 4.pdf
    // among them.
    ASSERT_EQ(raw.files.size(), 6);
    for (const auto& [name, content] : raw.files) EXPECT_EQ(content, read_all(a.doc(name))) << name.toStdString();
    a.close();
}

// A failure midway leaves an earlier archive as it was, and no temporaries.
TEST_F(Backup, FailureMidwayKeepsTheEarlierArchive) {
    // The order of the cases matters: the first puts a file where the temporary folder belongs,
    // and the second removes that file and makes the folder again. The link in the second case can
    // be opened, but reading it from the start fails, for root too, unlike a file with its
    // permissions taken away. Its name sorts after the hex names, so a document has already been
    // archived when the error comes.
    const struct {
        const char* what;
        std::function<void(Folder&)> spoil;
    } cases[] = {
        {"temporary folder cannot be made",
         [](Folder& f) {
             QDir(f.paths.tmp_dir()).removeRecursively();
             write_all(f.paths.tmp_dir(), "not a folder");
         }},
        {"a document does not read",
         [](Folder& f) {
             QFile::remove(f.paths.tmp_dir());
             QDir().mkpath(f.paths.tmp_dir());
             QFile::link(QStringLiteral("/proc/self/mem"), f.doc(QStringLiteral("zz.pdf")));
         }},
    };
    a.open();
    fill(*a.db);
    a.store("документ");
    const QString out = path("keep.kvbak");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Any content will do, as the old archive is only compared and never read; it is written
        // anew for each case.
        write_all(out, "прежняя копия");
        c.spoil(a);
        EXPECT_THROW(create(*a.db, a.paths, PASSWORD, out, {.cipher = &a.cipher}), OSError);
        EXPECT_EQ(read_all(out), QByteArray("прежняя копия"));
        // The archive is built under a temporary name beside its target, so leftovers would show
        // up in this folder.
        EXPECT_EQ(entries(env.root()).filter(QStringLiteral(".tmp")), QStringList());
        // In the first case the path is a plain file, so there is no folder to look into.
        if (QFileInfo(a.paths.tmp_dir()).isDir()) {
            EXPECT_TRUE(entries(a.paths.tmp_dir()).isEmpty());
        }
    }
    a.close();
}

// Logging is set up before the first create and closed before the log is read. Two backups run in
// between, each of which meets the same unreadable document once.
TEST_F(Backup, UndecryptableDocumentIsSkippedWithOneLogLine) {
    logs::setup_logging(a.paths.logs_dir());
    a.open();
    fill(*a.db);
    const QString good = a.store("читается");
    const QString bad = QStringLiteral("0123456789abcdef0123456789abcdef.pdf");
    // Encrypted under a throwaway key but with the right name, as if it came from another data
    // folder.
    write_all(a.doc(bad), storage::FieldCipher(random_key()).encrypt("чужой ключ", bad.toUtf8()));
    QStringList skipped;
    const QString out = path("s.kvbak");
    create(*a.db, a.paths, PASSWORD, out, {.cipher = &a.cipher, .skipped = &skipped});
    EXPECT_EQ(skipped, QStringList{bad});
    const Contents c = read(out, PASSWORD);
    ASSERT_EQ(c.files.size(), 1);
    EXPECT_EQ(c.files[0].first, good);
    EXPECT_EQ(c.files[0].second, QByteArray("читается"));
    // Without a list it goes the same way.
    EXPECT_NO_THROW(create(*a.db, a.paths, PASSWORD, out, {.cipher = &a.cipher}));
    a.close();
    logs::close_logging();
    const QStringList lines = QString::fromUtf8(read_all(a.paths.logs_dir() + QStringLiteral("/app.log")))
                                  .split(u'\n', Qt::SkipEmptyParts);
    // One warning for each of the two backups. The total checked next shows that nothing else was
    // logged, and the last check that the document's name stays out of the log.
    EXPECT_EQ(lines.filter(QStringLiteral("WARNING kalivra.backup backup: файл не расшифрован, пропущен")).size(), 2);
    EXPECT_EQ(lines.size(), 2);
    EXPECT_FALSE(lines.join(u'\n').contains(QStringLiteral("0123456789abcdef")));
}

// What an interrupted backup, restore or store_file leaves, by name; a
// -replaced/ folder and every file of a stamp with a marker stay.
TEST_F(Backup, StartUpSweepRemovesTemporariesOnly) {
    const QString tmp = a.paths.tmp_dir();
    // Two interrupted restores. The first stamp has only an unfinished marker, .marker.tmp, so its
    // leftovers may go; the second has a real .marker, so everything carrying that stamp must
    // stay.
    const QString stamp = QStringLiteral("restore-20240101-120000");
    const QString marked = QStringLiteral("restore-20240102-120000");
    QDir().mkpath(tmp + u'/' + stamp + QStringLiteral("-files"));
    write_all(tmp + u'/' + stamp + QStringLiteral("-files/a.pdf"), "x");
    QDir().mkpath(tmp + u'/' + stamp + QStringLiteral("-replaced"));
    write_all(tmp + u'/' + stamp + QStringLiteral("-replaced/a.pdf"), "x");
    QDir().mkpath(tmp + u'/' + marked + QStringLiteral("-files"));
    // The plain copies have 12 lowercase hex digits in their names and the store files 32. The
    // -wal, -shm and -journal files that SQLite puts beside a database go as well.
    const QStringList swept = {"plain-0123456789ab.db", "plain-0123456789ab.db-journal", stamp + ".db",
                               stamp + ".db-wal", stamp + ".db-shm", stamp + "-new.db", stamp + "-new.db-wal",
                               stamp + "-aside.tmp", stamp + "-aside-wal.tmp", stamp + ".marker.tmp",
                               "store-0123456789abcdef0123456789abcdef.tmp"};
    // Near misses and foreign names: capital hex digits, too few digits, an extra ending. The
    // files of the marked stamp have the same endings as those swept above and differ only in
    // having a marker.
    const QStringList kept = {"plain-0123456789AB.db", "plain-123.db", "other.txt", "plain-0123456789ab.db.old",
                              "store-0123.tmp", marked + ".marker", marked + "-new.db", marked + ".db",
                              marked + "-aside.tmp"};
    for (const QString& n : swept + kept) write_all(tmp + u'/' + n, "x");
    const QString root = a.paths.root;
    // The sweep also covers the data folder itself, where a restore places the new database under
    // a temporary name. The same rule applies there: the file of the first stamp goes, the one of
    // the marked stamp stays, and the .bak copy is not a temporary at all.
    write_all(root + QStringLiteral("/data.db.restore-20240101-120000.tmp"), "x");
    write_all(root + QStringLiteral("/data.db-wal.restore-20240101-120000.tmp"), "x");
    write_all(root + QStringLiteral("/data.db.restore-20240102-120000.tmp"), "x");
    write_all(root + QStringLiteral("/data.db.bak-20240101-120000"), "x");

    core::sweep_temp(a.paths);
    // Of the folders, only the first stamp's -files is removed, although it has a document in it.
    // Its -replaced folder stays even without a marker, since it can hold the only copy of a
    // user's old documents.
    QStringList expected = kept + QStringList{stamp + "-replaced", marked + "-files"};
    expected.sort();
    EXPECT_EQ(entries(tmp), expected);
    EXPECT_TRUE(QFile::exists(tmp + u'/' + stamp + QStringLiteral("-replaced/a.pdf")));
    EXPECT_EQ(entries(root), (QStringList{"data.db.bak-20240101-120000", "data.db.restore-20240102-120000.tmp",
                                          "tmp"}));
    core::sweep_temp(b.paths);  // no tmp folder at all
}
