// A restore, its rollback, its recovery and the storing of a document copy,
// each stopped at every file operation in turn (a stop stands for the
// program being killed there): the next open finds either the earlier data
// or the archive's, whole, and nothing of the restore left but the copy aside.
#include "kalivra/backup.h"
#include "kalivra/core.h"
#include "kalivra/logs.h"
#include "kalivra/platform/file_ops.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <latch>
#include <mutex>
#include <thread>

using namespace kalivra;
using kalivra::testing::read_all;
using kalivra::testing::TempEnv;
using kalivra::testing::write_all;

namespace {

const QString PASSWORD = QStringLiteral("надёжный пароль");
const QString OLD = QStringLiteral("Старый");
const QString NEW = QStringLiteral("Новый");
// Cards that copies of the program add once they have started.
const QStringList COPIES = {QStringLiteral("Первая копия"), QStringLiteral("Вторая копия")};
const QString AFTER = QStringLiteral("После");
const core::OpenOptions QUICK{.transport = std::nullopt, .warm_up = false};

// The program stopping: no Error, so nothing handles it as a failure, and
// every file operation after it is refused as well.
struct Stopped {};

struct Op {
    QString op, path;
};

// The file-operation seam: a stop before operation number `stop_at` (from
// 0), and failures where `fail` says so.
class Seam {
public:
    Seam() {
        platform::fileops::set_hook([this](const char* op, const QString& path) { call(op, path); });
    }
    ~Seam() { platform::fileops::set_hook({}); }
    Seam(const Seam&) = delete;
    Seam& operator=(const Seam&) = delete;

    int stop_at = -1;
    std::function<bool(const Op&)> fail;
    QList<Op> done;  // operations reached, the failed ones included
    bool stopped = false;

private:
    void call(const char* op, const QString& path) {
        if (stopped) throw Stopped{};
        if (done.size() == stop_at) {
            stopped = true;
            throw Stopped{};
        }
        done.append({QString::fromLatin1(op), path});
        if (fail && fail(done.last())) throw OSError(EIO, QStringLiteral("Ошибка ввода-вывода"), path);
    }
};

QStringList entries(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

void copy_tree(const QString& from, const QString& to) {
    QDir(to).removeRecursively();
    QDir().mkpath(to);
    QFile::setPermissions(to, QFileInfo(from).permissions());
    for (const QString& name : entries(from)) {
        const QString src = from + u'/' + name;
        if (QFileInfo(src).isDir()) {
            copy_tree(src, to + u'/' + name);
        } else {
            ASSERT_TRUE(QFile::copy(src, to + u'/' + name)) << src.toStdString();
        }
    }
}

QString sha256(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// The documents of one state: stored name -> content.
using Docs = QMap<QString, QByteArray>;

struct State {
    QString patient;
    Docs rows;   // documents that the database's rows name
    Docs files;  // everything in files/
};

class CrashSafety : public ::testing::Test {
protected:
    void SetUp() override {
        // The archive's state: a patient and two documents with rows.
        auto core = core::Core::open(paths);
        key = core->keys.db_key();
        cipher = core->cipher;
        add_patient(*core, NEW);
        const QString n1 = add_doc(*core, "новый первый");
        const QString n2 = add_doc(*core, "новый второй");
        backup::create(*core->db, core->paths, PASSWORD, archive, {.cipher = &core->cipher});
        core->close();
        core.reset();
        QFile::remove(paths.db_file());
        QDir(paths.files_dir()).removeRecursively();

        // The current state: another patient, a different document under the
        // name n1 and one the archive lacks.
        core = core::Core::open(paths);
        add_patient(*core, OLD);
        const QByteArray old1 = "прежний первый";
        write_all(paths.files_dir() + u'/' + n1, cipher.encrypt(old1, n1.toUtf8()));
        add_row(*core, n1, old1);
        const QString n3 = add_doc(*core, "прежний третий");
        core->close();

        old_state = {OLD, {{n1, old1}, {n3, "прежний третий"}}, {{n1, old1}, {n3, "прежний третий"}}};
        new_state = {NEW, {{n1, "новый первый"}, {n2, "новый второй"}},
                     {{n1, "новый первый"}, {n2, "новый второй"}, {n3, "прежний третий"}}};
        copy_tree(paths.root, pristine);
        old_db = read_all(paths.db_file());
        root_entries = entries(paths.root);
    }
    void TearDown() override { logs::close_logging(); }

    static void add_patient(core::Core& core, const QString& name) {
        core.db->insert(QStringLiteral("patient"), {{"last_name", name}, {"first_name", "Иван"}});
    }
    static void add_row(core::Core& core, const QString& stored, const QByteArray& content) {
        core.db->insert(QStringLiteral("file"),
                        {{"title", "документ"}, {"stored_name", stored}, {"sha256", sha256(content)}});
    }
    static QString add_doc(core::Core& core, const QByteArray& content) {
        const QString stored = core.store_file(QStringLiteral("скан.pdf"), content);
        add_row(core, stored, content);
        return stored;
    }

    void reset(const QString& from) { copy_tree(from, paths.root); }

    // Opens the folder as the program does and checks that it holds one of
    // the two states, whole, with the cards of `added` (once each) beside
    // its own patient, and no leftovers. Returns the state's patient.
    QString check(const QStringList& added = {}) {
        auto core = core::Core::open(paths);
        QStringList patients;
        for (const auto& row : core->db->query(QStringLiteral("SELECT last_name FROM patient")))
            patients << row.value(QStringLiteral("last_name")).toString();
        for (const QString& card : added) EXPECT_EQ(patients.removeAll(card), 1) << card.toStdString();
        EXPECT_EQ(patients.size(), 1);
        if (patients.size() != 1) return {};
        const QString patient = patients[0];
        const State& want = patient == OLD ? old_state : new_state;
        EXPECT_EQ(patient, want.patient);

        Docs rows;
        for (const auto& row : core->db->query(QStringLiteral("SELECT stored_name, sha256 FROM file"))) {
            const QString stored = row.value(QStringLiteral("stored_name")).toString();
            QByteArray content;
            try {
                content = core->read_file(stored);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "document of a row does not read: " << e.what();
            }
            EXPECT_EQ(sha256(content), row.value(QStringLiteral("sha256")).toString());
            rows[stored] = content;
        }
        EXPECT_EQ(rows, want.rows);
        Docs files;
        for (const QString& name : entries(paths.files_dir())) files[name] = core->read_file(name);
        EXPECT_EQ(files, want.files);
        core->close();

        EXPECT_EQ(entries(paths.tmp_dir()), QStringList());
        QStringList root = entries(paths.root);
        const QStringList aside = root.filter(QRegularExpression(QStringLiteral("^data\\.db\\.bak-\\d{8}-\\d{6}$")));
        EXPECT_LE(aside.size(), 1);
        for (const QString& a : aside) {
            EXPECT_EQ(read_all(paths.root + u'/' + a), old_db) << "the copy aside is the earlier database";
            root.removeAll(a);
            if (root.removeAll(a + QStringLiteral("-wal")) > 0) {
                EXPECT_TRUE(old_wal);
            }
        }
        EXPECT_EQ(root, root_entries);
        return patient;
    }

    // Runs `action` once with a stop before each file operation in turn,
    // from `first` on, checking the folder after each (by `after`, default
    // check()); then once to the end. Returns the states seen, counted by patient.
    QMap<QString, int> stop_everywhere(const QString& from, const std::function<void(Seam&)>& action, int first = 0,
                                       const std::function<QString()>& after = {}) {
        QMap<QString, int> seen;
        for (int k = first;; ++k) {
            SCOPED_TRACE("stopped before file operation " + std::to_string(k));
            reset(from);
            bool stopped = false;
            {
                Seam seam;
                seam.stop_at = k;
                try {
                    action(seam);
                } catch (...) {
                }
                stopped = seam.stopped;
            }
            ++seen[after ? after() : check()];
            if (!stopped || ::testing::Test::HasFailure()) break;
        }
        return seen;
    }

    void restore() { backup::restore(paths, key, PASSWORD, archive, {.cipher = &cipher}); }

    // Fails the second document moved into files/.
    std::function<bool(const Op&)> fail_second_move() {
        return [this, n = 0](const Op& op) mutable {
            return op.op == QLatin1String("rename") && op.path.startsWith(paths.files_dir() + u'/') && ++n == 2;
        };
    }

    // The index of the first operation matching `pred` in a full run of `action`.
    int index_of(const std::function<void(Seam&)>& action, const std::function<bool(const Op&)>& pred, int nth = 1) {
        reset(pristine);
        Seam seam;
        try {
            action(seam);
        } catch (...) {
        }
        for (int i = 0; i < seam.done.size(); ++i) {
            if (pred(seam.done[i]) && --nth == 0) return i;
        }
        ADD_FAILURE() << "no such operation";
        return -1;
    }

    // From the pristine folder, `action` stopped before file operation `at`.
    void interrupt(const std::function<void(Seam&)>& action, int at) {
        reset(pristine);
        Seam seam;
        seam.stop_at = at;
        try {
            action(seam);
        } catch (...) {
        }
        EXPECT_TRUE(seam.stopped);
    }

    // Two copies of the program started together on the folder, each in a
    // thread with lock descriptors of its own, as two processes have: each
    // opens the folder, adds its card and closes.
    void start_two_copies() {
        std::latch go(2);
        auto copy = [&](const QString& card) {
            go.arrive_and_wait();
            try {
                auto core = core::Core::open(paths, QUICK);
                add_patient(*core, card);
                core->close();
            } catch (const std::exception& e) {
                ADD_FAILURE() << card.toStdString() << " did not start: " << e.what();
            }
        };
        std::jthread first(copy, COPIES[0]), second(copy, COPIES[1]);
    }

    QString log_text() const { return QString::fromUtf8(read_all(paths.logs_dir() + QStringLiteral("/app.log"))); }

    TempEnv env;
    config::AppPaths paths{env.path(QStringLiteral("data"))};
    const QString pristine = env.path(QStringLiteral("pristine"));
    const QString archive = env.path(QStringLiteral("new.kvbak"));
    QByteArray key;
    storage::FieldCipher cipher{QByteArray(32, '\0')};
    State old_state, new_state;
    QByteArray old_db;
    bool old_wal = false;
    QStringList root_entries;
};

}  // namespace

TEST_F(CrashSafety, RestoreStoppedAtEveryFileOperation) {
    const auto seen = stop_everywhere(pristine, [&](Seam&) { restore(); });
    EXPECT_GT(seen.value(OLD), 10);
    EXPECT_GT(seen.value(NEW), 5);
    std::cout << "restore: " << seen.value(OLD) << " stops gave the earlier data, " << seen.value(NEW)
              << " the archive's\n";
}

TEST_F(CrashSafety, FailingRestoreStoppedAtEveryStepOfItsRollback) {
    const auto action = [&](Seam& seam) {
        seam.fail = fail_second_move();
        restore();
    };
    const int fault = index_of(action, [&](const Op& op) {
        return op.op == QLatin1String("rename") && op.path.startsWith(paths.files_dir() + u'/');
    }, 2);
    const auto seen = stop_everywhere(pristine, action, fault + 1);
    // Stopped before the marker turns to "undo", the next open finishes the
    // restore; from then on it completes the undo.
    EXPECT_GT(seen.value(OLD), 5);
    std::cout << "rollback: " << seen.value(OLD) << " stops gave the earlier data, " << seen.value(NEW)
              << " the archive's\n";

    // Run to its end, the rollback reports what it did.
    reset(pristine);
    Seam seam;
    seam.fail = fail_second_move();
    try {
        restore();
        ADD_FAILURE() << "the restore succeeded";
    } catch (const backup::BackupError& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("Не удалось перенести документы из копии (OSError). Прежние данные возвращены."));
    }
}

// Stopped anywhere, the restore is followed by two copies started together:
// one of them recovers while the other waits, and both find the earlier
// data or the archive's, whole, and keep the cards they add.
TEST_F(CrashSafety, RestoreStoppedAtEveryFileOperationThenTwoCopiesStartTogether) {
    const auto seen = stop_everywhere(pristine, [&](Seam&) { restore(); }, 0, [&] {
        start_two_copies();
        return check(COPIES);
    });
    EXPECT_GT(seen.value(OLD), 10);
    EXPECT_GT(seen.value(NEW), 5);
}

// Two copies that waited on a restore killed at the swap: the first to
// recover is held at its first file operation while the other starts, opens
// the data and adds a card. The other waits for that recovery to end, so
// the restore is undone once and the card stays.
TEST_F(CrashSafety, TwoStartsUndoAnInterruptedRestoreOnce) {
    const auto swap = [&](const Op& op) { return op.op == QLatin1String("rename") && op.path == paths.db_file(); };
    interrupt([&](Seam&) { restore(); }, index_of([&](Seam&) { restore(); }, swap));
    ASSERT_EQ(entries(paths.tmp_dir()).filter(QStringLiteral(".marker")).size(), 1);

    std::mutex mu;
    std::condition_variable cv;
    std::atomic<std::thread::id> held_thread;
    bool held = false, other_done = false;
    platform::fileops::set_hook([&](const char*, const QString&) {
        if (std::this_thread::get_id() != held_thread.load()) return;
        std::unique_lock lock(mu);
        if (held) return;
        held = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(1), [&] { return other_done; });
    });
    struct Unhook {
        ~Unhook() { platform::fileops::set_hook({}); }
    } unhook;
    std::jthread first([&] {
        held_thread = std::this_thread::get_id();
        try {
            core::Core::open(paths, QUICK)->close();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the first copy did not start: " << e.what();
        }
    });
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
    }
    auto core = core::Core::open(paths, QUICK);
    add_patient(*core, AFTER);
    core->close();
    {
        std::lock_guard lock(mu);
        other_done = true;
    }
    cv.notify_all();
    first.join();
    platform::fileops::set_hook({});
    EXPECT_EQ(check({AFTER}), OLD);
    EXPECT_EQ(log_text().count(QStringLiteral("restore undone at start")), 1) << log_text().toStdString();
}

// Interrupted once in each direction, the recovery itself is stopped at
// every file operation: each next open goes on the same way.
TEST_F(CrashSafety, RecoveryStoppedAtEveryFileOperation) {
    const QString interrupted = env.path(QStringLiteral("interrupted"));
    const auto into_files = [&](const Op& op) {
        return op.op == QLatin1String("rename") && op.path.startsWith(paths.files_dir() + u'/');
    };
    const struct {
        const char* what;
        std::function<void(Seam&)> action;
        std::function<bool(const Op&)> stop_after;
        QString state;
        QString line;
    } cases[] = {
        {"after the first document moved in", [&](Seam&) { restore(); }, into_files, NEW,
         QStringLiteral("WARNING kalivra.backup restore completed at start")},
        {"after the marker turned to undo",
         [&](Seam& seam) {
             seam.fail = fail_second_move();
             restore();
         },
         [n = 0](const Op& op) mutable {
             return op.op == QLatin1String("rename") && op.path.endsWith(QStringLiteral(".marker")) && ++n == 2;
         },
         OLD, QStringLiteral("WARNING kalivra.backup restore undone at start")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        interrupt(c.action, index_of(c.action, c.stop_after) + 1);
        ASSERT_EQ(entries(paths.tmp_dir()).filter(QStringLiteral(".marker")).size(), 1);
        copy_tree(paths.root, interrupted);

        const auto seen = stop_everywhere(interrupted, [&](Seam&) { core::Core::open(paths)->close(); });
        EXPECT_EQ(seen.keys(), QStringList{c.state});
        EXPECT_GT(seen.value(c.state), 3);
        EXPECT_TRUE(log_text().contains(c.line));
        std::cout << "recovery " << c.what << ": " << seen.value(c.state) << " stops\n";
    }
}

// Stopped anywhere after the swap, the restore is completed by the next
// start: every document moved in counts as moved in, one that replaced an
// earlier file and one that did not, also while the clean-up had begun.
TEST_F(CrashSafety, RestoreStoppedAfterTheSwapIsCompletedByTheNextStart) {
    const auto swap = [&](const Op& op) { return op.op == QLatin1String("rename") && op.path == paths.db_file(); };
    const int after_swap = index_of([&](Seam&) { restore(); }, swap) + 1;
    const auto seen = stop_everywhere(pristine, [&](Seam&) { restore(); }, after_swap);
    EXPECT_EQ(seen.keys(), QStringList{NEW});
    EXPECT_GT(seen.value(NEW), 3);
    EXPECT_FALSE(log_text().contains(QStringLiteral("restore undone at start")));
}

// A staged document gone after the swap, during the restore or before the
// next start resumes it: the restore is rolled back, never left with the
// earlier file or none under the archive's rows.
TEST_F(CrashSafety, DocumentGoneAfterTheSwapRollsTheRestoreBack) {
    const auto swap = [&](const Op& op) { return op.op == QLatin1String("rename") && op.path == paths.db_file(); };
    const int after_swap = index_of([&](Seam&) { restore(); }, swap) + 1;
    QString replacing, added;  // names of the archive's documents, the first one in files/ before
    for (const QString& n : new_state.rows.keys()) (old_state.files.contains(n) ? replacing : added) = n;
    ASSERT_FALSE(replacing.isEmpty() || added.isEmpty());
    const auto remove_staged = [&](const QString& name) {
        const QStringList staging = entries(paths.tmp_dir()).filter(QRegularExpression(QStringLiteral("-files$")));
        ASSERT_EQ(staging.size(), 1);
        ASSERT_TRUE(QFile::remove(paths.tmp_dir() + u'/' + staging[0] + u'/' + name));
    };
    for (const QString& gone : {replacing, added}) {
        SCOPED_TRACE(gone == replacing ? "a document that replaces one" : "a document new to the folder");
        {
            reset(pristine);
            Seam seam;
            seam.fail = [&, removed = false](const Op& op) mutable {
                if (swap(op) && !removed) remove_staged(gone);
                removed = removed || swap(op);
                return false;
            };
            try {
                restore();
                ADD_FAILURE() << "the restore succeeded";
            } catch (const backup::BackupError& e) {
                EXPECT_EQ(e.message(), QStringLiteral("Не удалось перенести документы из копии (OSError). Прежние "
                                                      "данные возвращены."));
            }
        }
        EXPECT_EQ(check(), OLD);

        interrupt([&](Seam&) { restore(); }, after_swap);
        remove_staged(gone);
        logs::close_logging();
        QFile::remove(paths.logs_dir() + QStringLiteral("/app.log"));
        EXPECT_EQ(check(), OLD);
        EXPECT_TRUE(log_text().contains(QStringLiteral("restore undone at start"))) << log_text().toStdString();
    }
}

// The rollback cannot copy the earlier database back: the error says so and
// where that database is, the marker stays, and the next open undoes it.
TEST_F(CrashSafety, RollbackThatCannotPutTheDatabaseBack) {
    const auto copy_back = [&](const Op& op) {
        return op.op == QLatin1String("create") && op.path.startsWith(paths.db_file() + QStringLiteral(".restore-"));
    };
    {
        Seam seam;
        seam.fail = [&, second = fail_second_move()](const Op& op) mutable { return second(op) || copy_back(op); };
        try {
            restore();
            ADD_FAILURE() << "the restore succeeded";
        } catch (const backup::BackupError& e) {
            const QStringList aside = entries(paths.root).filter(QStringLiteral("data.db.bak-"));
            ASSERT_EQ(aside.size(), 1);
            EXPECT_EQ(e.message(), QStringLiteral("Не удалось перенести документы из копии (OSError). Прежние данные "
                                                  "вернуть не удалось: прежняя база данных сохранена в файле «") +
                                       paths.root + u'/' + aside[0] +
                                       QStringLiteral("». Программа попробует вернуть их при следующем запуске."));
            EXPECT_FALSE(e.message().contains(QStringLiteral("Прежние данные возвращены.")));
            EXPECT_EQ(read_all(paths.root + u'/' + aside[0]), old_db);
            // The undo has not begun: the new database is still at D and the
            // documents wait in tmp/.
            const QString base = paths.tmp_dir() + QStringLiteral("/restore-") + aside[0].mid(12);
            EXPECT_EQ(entries(base + QStringLiteral("-replaced")).size(), 1);
            EXPECT_EQ(entries(base + QStringLiteral("-files")).size(), 1);
            try {
                std::rethrow_if_nested(e);
                ADD_FAILURE() << "no cause";
            } catch (const OSError& cause) {
                EXPECT_EQ(cause.err(), EIO);
                EXPECT_TRUE(cause.path().startsWith(paths.db_file() + QStringLiteral(".restore-")));
            }
        }
    }
    // The marker says "undo"; the staged documents and the replaced one wait.
    const QStringList markers = entries(paths.tmp_dir()).filter(QRegularExpression(QStringLiteral("\\.marker$")));
    ASSERT_EQ(markers.size(), 1);
    const json::Json marker = json::parse(read_all(paths.tmp_dir() + u'/' + markers[0]));
    EXPECT_EQ(marker["direction"], "undo");

    // While the copy back still fails, a new restore and opening fail with
    // that error and keep the marker.
    {
        Seam seam;
        seam.fail = copy_back;
        EXPECT_THROW(restore(), OSError);
        EXPECT_THROW(core::Core::open(paths), OSError);
    }
    EXPECT_EQ(entries(paths.tmp_dir()).filter(QRegularExpression(QStringLiteral("\\.marker$"))), markers);
    logs::close_logging();
    EXPECT_EQ(check(), OLD);
    EXPECT_TRUE(log_text().contains(QStringLiteral("WARNING kalivra.backup restore undone at start")));
}

// Without an earlier database the undo deletes the new one; when it cannot,
// the text says that the earlier state is not back.
TEST_F(CrashSafety, RollbackThatCannotRemoveTheNewDatabase) {
    QFile::remove(paths.db_file());
    const auto remove_db = [&](const Op& op) { return op.op == QLatin1String("unlink") && op.path == paths.db_file(); };
    {
        Seam seam;
        seam.fail = [&, second = fail_second_move()](const Op& op) mutable { return second(op) || remove_db(op); };
        try {
            restore();
            ADD_FAILURE() << "the restore succeeded";
        } catch (const backup::BackupError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Не удалось перенести документы из копии (OSError). Прежние данные "
                                                  "вернуть не удалось. Программа попробует вернуть их при следующем "
                                                  "запуске."));
        }
    }
    EXPECT_TRUE(QFileInfo::exists(paths.db_file()));
    backup::recover_restore(paths);
    EXPECT_FALSE(QFileInfo::exists(paths.db_file()));
    EXPECT_EQ(entries(paths.tmp_dir()), QStringList());
    Docs files;
    for (const QString& name : entries(paths.files_dir()))
        files[name] = cipher.decrypt(read_all(paths.files_dir() + u'/' + name), name.toUtf8());
    EXPECT_EQ(files, old_state.files);
}

// A current database with a write-ahead log: the log goes aside with it
// and comes back with it.
TEST_F(CrashSafety, SideFilesOfTheCurrentDatabase) {
    const auto with_wal = [&] {
        // A change that only the log holds: the files are taken while the
        // connection is open, before its closing checkpoint.
        const QString scratch = env.path(QStringLiteral("scratch"));
        QDir().mkpath(scratch);
        auto db = storage::open_database(paths.db_file(), key);
        db->execute(QStringLiteral("PRAGMA wal_autocheckpoint = 0"));
        db->execute(QStringLiteral("UPDATE patient SET first_name = 'Пётр'"));
        for (const QString& n : {QStringLiteral("data.db"), QStringLiteral("data.db-wal")}) {
            QFile::remove(scratch + u'/' + n);
            ASSERT_TRUE(QFile::copy(paths.root + u'/' + n, scratch + u'/' + n));
        }
        db->close();
        for (const QString& n : {QStringLiteral("data.db"), QStringLiteral("data.db-wal")}) {
            QFile::remove(paths.root + u'/' + n);
            ASSERT_TRUE(QFile::copy(scratch + u'/' + n, paths.root + u'/' + n));
        }
        QDir(scratch).removeRecursively();
        QFile::remove(paths.db_file() + QStringLiteral("-shm"));
        old_db = read_all(paths.db_file());
        old_wal = true;
    };
    const auto first_name = [&](const QString& db_path) {
        auto db = storage::open_database(db_path, key);
        const QString name = db->one(QStringLiteral("SELECT first_name FROM patient"))->first().toString();
        db->close();
        return name;
    };

    reset(pristine);
    with_wal();
    restore();
    const QStringList aside = entries(paths.root).filter(QStringLiteral("data.db.bak-"));
    EXPECT_EQ(aside.size(), 2) << aside.join(u' ').toStdString();
    EXPECT_EQ(check(), NEW);
    for (const QString& a : aside) {
        if (!a.endsWith(QStringLiteral("-wal"))) {
            EXPECT_EQ(first_name(paths.root + u'/' + a), QStringLiteral("Пётр"));
        }
    }

    reset(pristine);
    with_wal();
    {
        Seam seam;
        seam.fail = fail_second_move();
        EXPECT_THROW(restore(), backup::BackupError);
    }
    EXPECT_EQ(check(), OLD);
    EXPECT_EQ(first_name(paths.db_file()), QStringLiteral("Пётр"));
}

// Stopped anywhere, store_file leaves no partial copy: either none or the
// whole one, and no temporary after the next open.
TEST_F(CrashSafety, StoreFileStoppedAtEveryFileOperation) {
    const QByteArray data = "новый документ";
    for (int k = 0;; ++k) {
        SCOPED_TRACE("stopped before file operation " + std::to_string(k));
        reset(pristine);
        auto core = core::Core::open(paths);
        bool stopped = false;
        {
            Seam seam;
            seam.stop_at = k;
            try {
                core->store_file(QStringLiteral("новый.pdf"), data);
            } catch (const Stopped&) {
            }
            stopped = seam.stopped;
        }
        core->close();
        core.reset();
        core = core::Core::open(paths);
        EXPECT_EQ(entries(paths.tmp_dir()), QStringList());
        QStringList added = entries(paths.files_dir());
        for (const QString& name : old_state.files.keys()) added.removeAll(name);
        EXPECT_LE(added.size(), 1);
        for (const QString& name : added) EXPECT_EQ(core->read_file(name), data);
        if (!stopped) {
            EXPECT_EQ(added.size(), 1);
        }
        core->close();
        if (!stopped || HasFailure()) {
            EXPECT_GE(k, 3);
            std::cout << "store_file: " << k << " stops\n";
            break;
        }
    }
}
