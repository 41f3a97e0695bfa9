// The application core: opening order and its failures, the settings row,
// the encrypted document copies and setting unreadable copies aside.
#include "kalivra/backup.h"
#include "kalivra/core.h"
#include "kalivra/logs.h"
#include "kalivra/rx.h"
#include "support/fake_service.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <mutex>
#include <thread>

using namespace kalivra;
using namespace kalivra::core;
using kalivra::testing::read_all;
using kalivra::testing::TempEnv;
using kalivra::testing::write_all;

namespace {

// TearDown runs before the members are destroyed, so logging is closed while env still exists. A
// Core held in a test body is gone by then, since locals of the body end first.
class CoreTest : public ::testing::Test {
protected:
    TempEnv env;
    void TearDown() override { logs::close_logging(); }

    std::shared_ptr<Core> open() { return Core::open(); }
    // Hidden entries are included so that a stray dotfile fails a comparison, and the names are
    // sorted so that lists can be compared whole.
    static QStringList entries(const QString& dir) {
        QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        names.sort();
        return names;
    }
    // The result of one() is dereferenced unchecked because a bare count(*) gives exactly one row,
    // even when nothing matches.
    static int table_count(storage::Database& db) {
        return int(db.one(QStringLiteral("SELECT count(*) AS n FROM sqlite_master WHERE type = 'table'"))
                       ->value(QStringLiteral("n"))
                       .toLongLong());
    }
};

}  // namespace

TEST_F(CoreTest, OpensEveryPartInTheDataFolder) {
    auto core = open();
    const config::AppPaths& p = core->paths;
    EXPECT_EQ(p.root, env.data_dir());
    for (const QString& dir : {p.keys_dir(), p.logs_dir(), p.files_dir(), p.tmp_dir(), p.updates_dir()})
        EXPECT_TRUE(QFileInfo(dir).isDir()) << dir.toStdString();
    EXPECT_TRUE(core->keys.exists(QStringLiteral("db")));
    EXPECT_TRUE(core->keys.exists(QStringLiteral("field")));
    // A lower bound, not an exact count, so that a migration that adds a table does not break the
    // test.
    EXPECT_GT(table_count(*core->db), 10);
    EXPECT_EQ(core->tokens->path(), p.auth_file());
    // Addresses are compared, not values: the client has to use the very token store that the core
    // holds, or a change made through one would be missed by the other.
    EXPECT_EQ(&core->client->tokens(), core->tokens.get());
    EXPECT_EQ(core->client->base_url(), core->settings.api_base_url);
    EXPECT_EQ(core->client->max_retries(), core->settings.max_retries);
    // Read while the core is still open, so the line must have reached the disk by now and not
    // only when logging closes.
    EXPECT_TRUE(read_all(p.logs_dir() + QStringLiteral("/app.log")).contains("core opened"));
    core->aclose();
    core->close();
    EXPECT_TRUE(core->db->closed());
}

TEST_F(CoreTest, OpenSweepsPlainCopiesLeftByAnInterruptedBackup) {
    const QString tmp = env.data_dir() + QStringLiteral("/tmp");
    write_all(tmp + QStringLiteral("/plain-0123456789ab.db"), "plain");
    write_all(tmp + QStringLiteral("/restore-20240101-120000.db-wal"), "plain");
    // A bystander whose name fits neither pattern: the sweep picks files by name and does not
    // empty the folder.
    write_all(tmp + QStringLiteral("/notes.txt"), "kept");
    auto core = open();
    // Checked before close(), so the sweep is shown to belong to opening.
    EXPECT_EQ(entries(tmp), QStringList{QStringLiteral("notes.txt")});
    core->close();
}

// A second copy starts while the first writes a backup, each with lock
// descriptors of its own as two processes: the first's plain copy and its
// journal stay where the backup needs them, and the backup completes. Once
// the first copy has closed, the next start sweeps what a killed backup left.
TEST_F(CoreTest, SecondStartLeavesARunningBackupAlone) {
    const QString password = QStringLiteral("пароль копии");
    const QString out = env.path(QStringLiteral("copy.kvbak"));
    auto first = open();
    first->db->insert(QStringLiteral("patient"), {{"last_name", "Первая"}, {"first_name", "Анна"}});
    const QString tmp = first->paths.tmp_dir();
    // Lists the folder anew at each call. The pattern is anchored only at the start, so a side
    // file such as plain-….db-journal is matched too.
    auto plain_copies = [&] { return entries(tmp).filter(QRegularExpression(QStringLiteral("^plain-"))); };
    QStringList during;
    {
        // The backup makes its plain copy, then waits here for the database.
        std::unique_lock held(first->db->lock());
        // The thread catches everything derived from std::exception itself, because an exception
        // leaving a thread function ends the whole test program.
        std::jthread backup([&] {
            try {
                backup::create(*first->db, first->paths, password, out, {.cipher = &first->cipher});
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the backup failed: " << e.what();
            }
        });
        // Polls for up to 400 × 25 ms = 10 seconds. The wait ends as soon as the plain copy
        // appears, and the size check below reports a copy that never came.
        for (int i = 0; i < 400 && plain_copies().isEmpty(); ++i) QThread::msleep(25);
        during = plain_copies();
        ASSERT_EQ(during.size(), 1);
        // An empty file stands in for the journal SQLite would keep beside the copy, so the second
        // start meets both names that it must leave alone.
        write_all(tmp + u'/' + during[0] + QStringLiteral("-journal"), "");
        auto second = open();
        second->close();
        EXPECT_EQ(plain_copies(), (QStringList{during[0], during[0] + QStringLiteral("-journal")}));
        QFile::remove(tmp + u'/' + during[0] + QStringLiteral("-journal"));
        // Must come before the end of the block: backup is declared after held and so is destroyed
        // first, and its join would wait forever on a thread that waits for this lock.
        held.unlock();
    }
    // The block's end has joined the backup thread, so the archive is finished before it is
    // verified.
    EXPECT_EQ(backup::verify(out, password)["schema"], "plain-sqlite");
    EXPECT_TRUE(plain_copies().isEmpty());

    // Reuses the name of the finished backup's copy, which was just shown to be gone, so the file
    // found below is this one.
    write_all(tmp + u'/' + during[0], "left by a killed backup");
    auto third = open();
    EXPECT_EQ(plain_copies().size(), 1) << "the first copy still runs";
    third->close();
    first->close();
    // With first and third closed, no other copy holds the folder, and this start is free to
    // sweep.
    open()->close();
    EXPECT_TRUE(plain_copies().isEmpty());
}

TEST_F(CoreTest, MissingDocumentKeyFailsAfterMigrationAndSetAsideRecovers) {
    // A copy lies in the files folder but no document key exists.
    const config::AppPaths paths{env.data_dir()};
    // Makes the folders without opening a core, so the document copy exists before any key does.
    paths.ensure();
    write_all(paths.files_dir() + QStringLiteral("/0123456789abcdef0123456789abcdef.pdf"), QByteArray(40, 'c'));

    try {
        open();
        FAIL() << "opened without the document key";
    } catch (const storage::KeyMissingError& e) {
        EXPECT_EQ(e.key_name(), QStringLiteral("field"));
    }
    // The database was made and migrated before the document key was asked for.
    const storage::KeyManager keys(paths.keys_dir(), {.db_file = paths.db_file(), .files_dir = paths.files_dir()});
    ASSERT_TRUE(keys.exists(QStringLiteral("db")));
    EXPECT_FALSE(keys.exists(QStringLiteral("field")));
    {
        // Opening with the stored key shows that the key and the database left by the failed start
        // belong together.
        auto db = storage::open_database(paths.db_file(), keys.db_key());
        EXPECT_GT(table_count(*db), 10);
        db->close();
    }

    const QString aside = set_aside_unreadable_documents(paths);
    EXPECT_EQ(QFileInfo(aside).dir().path(), paths.root);
    EXPECT_TRUE(rx::fullmatch(QRegularExpression(QStringLiteral(R"(files-unreadable-\d{8}-\d{6})")),
                              QFileInfo(aside).fileName()));
    EXPECT_EQ(entries(aside), QStringList{"0123456789abcdef0123456789abcdef.pdf"});
    EXPECT_TRUE(entries(paths.files_dir()).isEmpty());

    auto core = open();
    // The same key manager answered false above, so exists() has to look again and not remember.
    // With the files folder emptied, opening was free to make a new document key.
    EXPECT_TRUE(keys.exists(QStringLiteral("field")));
    try {
        core->read_file(QStringLiteral("0123456789abcdef0123456789abcdef.pdf"));
        FAIL() << "a set-aside copy was read";
    } catch (const OSError& e) {
        EXPECT_TRUE(e.not_found());
    }
    core->close();
}

// The reverse of the missing document key: here data.db exists and its key is gone. Opening must
// fail and name "db", since a newly made key could not read the existing database.
TEST_F(CoreTest, MissingDatabaseKeyIsKeyMissingForDb) {
    {
        auto core = open();
        core->close();
    }
    // The core above is closed and destroyed at the end of its block, so the key is removed with
    // nothing open on the folder.
    QFile::remove(env.data_dir() + QStringLiteral("/keys/db.bin"));
    try {
        open();
        FAIL() << "opened without the database key";
    } catch (const storage::KeyMissingError& e) {
        EXPECT_EQ(e.key_name(), QStringLiteral("db"));
    }
}

TEST_F(CoreTest, SetAsideNeverMergesIntoAnExistingFolder) {
    const config::AppPaths paths{env.data_dir()};
    paths.ensure();
    write_all(paths.files_dir() + QStringLiteral("/a.bin"), "a");
    // Folders of the destination's name for this second and the next ones.
    const QDateTime now = QDateTime::currentDateTime();
    // Covers the current second and the next two, in case the clock ticks before the call. Started
    // at 12:00:59, the loop makes names ending in 120059, 120100 and 120101.
    for (int s = 0; s < 3; ++s) {
        const QString name = QStringLiteral("/files-unreadable-") + now.addSecs(s).toString(QStringLiteral("yyyyMMdd-HHmmss"));
        QDir().mkpath(paths.root + name);
    }
    EXPECT_THROW(set_aside_unreadable_documents(paths), OSError);
    // The refusal comes before anything has moved: the copy is still in its folder.
    EXPECT_EQ(entries(paths.files_dir()), QStringList{"a.bin"});
}

TEST_F(CoreTest, SetAsideWithoutFilesFolderMakesAnEmptyOne) {
    const config::AppPaths paths{env.data_dir()};
    paths.ensure();
    QDir(paths.files_dir()).removeRecursively();
    const QString aside = set_aside_unreadable_documents(paths);
    // The returned path is only a name in this case. A caller must not take it as proof that a
    // folder was made there.
    EXPECT_FALSE(QFileInfo::exists(aside));
    EXPECT_TRUE(QFileInfo(paths.files_dir()).isDir());
    EXPECT_TRUE(entries(paths.files_dir()).isEmpty());
}

// ---- settings row ----------------------------------------------------------------

TEST_F(CoreTest, SettingsRowIsTheRecordsJsonText) {
    auto core = open();
    // A neighbouring row that saving the settings must neither overwrite nor remove; it is checked
    // again after two saves.
    core->db->set_setting(QStringLiteral("ui"), json::Json::object({{"w", 1}}));
    // Opening alone does not write the settings row; it first appears with save_settings().
    EXPECT_FALSE(core->db->one(QStringLiteral("SELECT value FROM settings WHERE key = 'settings'")));

    core->settings.mode = QStringLiteral("deep");
    core->settings.stoplist = {QStringLiteral("Иванов")};
    core->save_settings();
    auto row = core->db->one(QStringLiteral("SELECT value FROM settings WHERE key = 'settings'"));
    ASSERT_TRUE(row);
    // The column must hold the text of to_json() character for character, not merely equivalent
    // JSON.
    EXPECT_EQ(row->value(QStringLiteral("value")).toString(), core->settings.to_json());
    EXPECT_TRUE(core->db->get_setting(QStringLiteral("settings")).is_object());

    core->settings.mode = QStringLiteral("standard");
    core->save_settings();
    EXPECT_EQ(core->db->one(QStringLiteral("SELECT value FROM settings WHERE key = 'settings'"))
                  ->value(QStringLiteral("value"))
                  .toString(),
              core->settings.to_json());
    // Two rows, "ui" and "settings": the second save replaced its row and did not add another.
    EXPECT_EQ(core->db->query(QStringLiteral("SELECT key FROM settings")).size(), 2);
    EXPECT_EQ(core->db->get_setting(QStringLiteral("ui")), json::Json::object({{"w", 1}}));
    core->close();

    auto again = open();
    EXPECT_EQ(again->settings.stoplist, QStringList{"Иванов"});
    again->close();
}

// Three starts on one folder, each depending on what the one before saved. With no stored row the
// environment decides; once saved, the stored address wins over it.
TEST_F(CoreTest, ServiceAddressPrecedence) {
    env.set("KALIVRA_API_URL", QByteArray("https://first.example.ru/"));
    {
        auto core = open();
        // The trailing slash of the variable's value is dropped.
        EXPECT_EQ(core->client->base_url(), QStringLiteral("https://first.example.ru"));
        core->save_settings();
        core->close();
    }
    env.set("KALIVRA_API_URL", QByteArray("https://second.example.ru"));
    {
        auto core = open();
        EXPECT_EQ(core->client->base_url(), QStringLiteral("https://first.example.ru"));
        // A stored plain-http remote address gives way to the product's own.
        core->settings.api_base_url = QStringLiteral("http://remote.example.ru");
        core->save_settings();
        core->close();
    }
    auto core = open();
    // KALIVRA_API_URL still names the second address here, so a rejected stored address falls back
    // to the default and not to the environment.
    EXPECT_EQ(core->client->base_url(), config::DEFAULT_API_URL());
    core->close();
}

// ---- document copies -------------------------------------------------------------

TEST_F(CoreTest, CopyIsEncryptedWithItsNameBoundIn) {
    auto core = open();
    const QByteArray data = "%PDF-1.4 the document's own bytes";
    const QString stored = core->store_file(QStringLiteral("report.PDF"), data);
    const QString path = core->paths.files_dir() + u'/' + stored;
    const QByteArray blob = read_all(path);
    // The overhead is fixed: 33 bytes of data give 61 on disk, and the empty copy further down
    // takes exactly 28.
    EXPECT_EQ(blob.size(), data.size() + 28);
    EXPECT_FALSE(blob.contains("document's own"));
    EXPECT_EQ(core->read_file(stored), data);
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    // The same bytes under the same name make a second, different copy.
    const QString twin = core->store_file(QStringLiteral("report.PDF"), data);
    EXPECT_NE(twin, stored);
    EXPECT_NE(read_all(core->paths.files_dir() + u'/' + twin), blob);

    // Moved on disk to another stored name, the copy no longer decrypts.
    const QString moved = QStringLiteral("ffffffffffffffffffffffffffffffff.pdf");
    // Renaming leaves the bytes as they were, so the failure that follows can only come from the
    // name, which is authenticated along with the content.
    ASSERT_TRUE(QFile::rename(path, core->paths.files_dir() + u'/' + moved));
    EXPECT_THROW(core->read_file(moved), storage::InvalidTag);

    // Empty data: a copy of 28 bytes that reads back empty.
    const QString empty = core->store_file(QStringLiteral("empty.txt"), QByteArray());
    EXPECT_EQ(QFileInfo(core->paths.files_dir() + u'/' + empty).size(), 28);
    EXPECT_EQ(core->read_file(empty), QByteArray());

    // A copy written under another document key does not authenticate.
    const storage::FieldCipher other(QByteArray(32, 'k'));
    const QString foreign = QStringLiteral("00000000000000000000000000000000.txt");
    // Encrypted under its correct stored name, so that the key is the only thing that differs.
    write_all(core->paths.files_dir() + u'/' + foreign, other.encrypt("secret", foreign.toUtf8()));
    EXPECT_THROW(core->read_file(foreign), storage::InvalidTag);
    core->close();
}

TEST_F(CoreTest, StoredNameKeepsTheLowerCaseExtension) {
    auto core = open();
    struct Case {
        const char* name;
        const char* ext;
    };
    // The extension comes from the last path component, with both slashes as separators on any
    // platform, and is cut to 8 characters, dot included: ".markdown" has 9 and becomes
    // ".markdow". A leading dot alone or a trailing one gives no extension, and lower-casing
    // covers Cyrillic too.
    const Case cases[] = {
        {"report.PDF", ".pdf"},
        {"scan", ""},
        {"", ""},
        {"Скан.ДОКХ", ".докх"},
        {"notes.markdown", ".markdow"},
        {"archive.tar.GZ", ".gz"},
        {".profile", ""},
        {"letter.", ""},
        {"C:\\Users\\Врач\\Документы\\выписка.Docx", ".docx"},
        {"/home/doc/x.dir/photo.JPEG", ".jpeg"},
        {"folder.d/noext", ""},
        {"a.tar.gz\\", ""},
    };
    const QRegularExpression hex32(QStringLiteral("\\A[0-9a-f]{32}"));
    for (const Case& c : cases) {
        const QString stored = core->store_file(QString::fromUtf8(c.name), "x");
        EXPECT_TRUE(hex32.match(stored).hasMatch()) << c.name;
        // mid(32) is everything after the hex part, so a name with no extension must end right
        // there.
        EXPECT_EQ(stored.mid(32), QString::fromUtf8(c.ext)) << c.name;
        EXPECT_EQ(core->read_file(stored), QByteArray("x")) << c.name;  // bound in as UTF-8
    }
    core->close();
}

TEST_F(CoreTest, OnlyTheLastComponentOfAStoredNameCounts) {
    auto core = open();
    const QString stored = core->store_file(QStringLiteral("a.txt"), "payload");
    // A file of the same name outside the files folder is never touched.
    write_all(env.data_dir() + u'/' + stored, "outside");

    // Each prefix must be stripped whatever the platform, the bare drive "C:" included. A path
    // that was followed instead would not return the payload.
    for (const QString& given : {QStringLiteral("../") + stored, QStringLiteral("..\\..\\") + stored,
                                 QStringLiteral("C:\\x/") + stored, QStringLiteral("C:") + stored})
        EXPECT_EQ(core->read_file(given), QByteArray("payload")) << given.toStdString();

    core->delete_file(QStringLiteral("..\\") + stored);
    EXPECT_FALSE(QFileInfo::exists(core->paths.files_dir() + u'/' + stored));
    EXPECT_TRUE(QFileInfo::exists(env.data_dir() + u'/' + stored));

    // Nothing to delete is no error.
    EXPECT_NO_THROW(core->delete_file(std::nullopt));
    EXPECT_NO_THROW(core->delete_file(QString()));
    // The copy was deleted above, so this is a repeated delete, which passes quietly.
    EXPECT_NO_THROW(core->delete_file(stored));

    // A name that designates a folder removes nothing and fails.
    const QString keep = core->store_file(QStringLiteral("b.txt"), "b");
    // "x/" has an empty last component and "x/.." ends in "..". Unlike the empty name accepted
    // above, these must fail, or a delete could reach the folder itself or its parent.
    for (const QString& folder : {QStringLiteral("."), QStringLiteral(".."), QStringLiteral("x/"), QStringLiteral("x/..")})
        EXPECT_THROW(core->delete_file(folder), OSError) << folder.toStdString();
    EXPECT_EQ(core->read_file(keep), QByteArray("b"));
    EXPECT_TRUE(QFileInfo(core->paths.files_dir()).isDir());
    EXPECT_THROW(core->read_file(QStringLiteral("x/")), OSError);
    core->close();
}

TEST_F(CoreTest, TransportSettingsReachTheClient) {
    // Declared before the core so that it outlives the client that talks to it.
    kalivra::testing::FakeService service({.tls = true});
    service.push("/app/version", kalivra::testing::FakeReply::json({{"version", "0.2.0"}}));
    env.set("KALIVRA_API_URL", service.url().toUtf8());
    api::HttpOptions transport;
    // The fake service's own certificate authority is passed in here, and the request below
    // succeeds over TLS only if this option travels through Core::open to the client.
    transport.ca_file = service.ca_file();
    auto core = Core::open(std::nullopt, {.transport = transport});
    EXPECT_EQ(core->client->app_version(JobContext()), json::Json::object({{"version", "0.2.0"}}));
    core->aclose();
    core->close();
}
