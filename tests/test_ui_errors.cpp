// Error texts, the global exception hook and the start-up recovery of a
// missing document key, on real key files.
#include "kalivra/api/errors.h"
#include "kalivra/api/http.h"
#include "kalivra/backup_format.h"
#include "kalivra/datasets.h"
#include "kalivra/files/intake.h"
#include "kalivra/logs.h"
#include "kalivra/tasks.h"
#include "kalivra/ui/bridge.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/msg.h"
#include "kalivra/update.h"
#include "support/temp_env.h"
#include "support/ui_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QCoreApplication>
#include <QEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <thread>

using namespace kalivra;
using namespace kalivra::ui;
using kalivra::testing::PromptRecorder;
using kalivra::testing::read_all;
using kalivra::testing::TempEnv;
using kalivra::testing::write_all;
using Kind = kalivra::ui::PromptKind;

namespace {

// Checks what a failure turns into: a text for the user, a line in the log, a message box or an
// offer to recover. Error texts are compared row by row with a table. The hook tests throw from
// slots, timers, callbacks, events and threads, then compare the log file with the recorded boxes.
// The recovery tests build a real data folder, remove or swap its key files and start the program
// on it, with answers to questions queued beforehand. Log files live in temporary folders, so
// logging is closed before those folders go.
const QString GENERIC = QStringLiteral("Произошла ошибка. Подробности записаны в журнал программы.");
const QString FS = QStringLiteral("Ошибка файловой системы: ");

// The expected text is taken from the system at run time, so the comparison does not depend on the
// wording or language of the platform.
QString sys(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

}  // namespace

TEST(ErrorText, EachKindGetsItsRow) {
    struct Case {
        const char* name;
        // An exception_ptr lets unrelated types share one table, along with a thrown int and an
        // empty pointer, which have no message to show.
        std::exception_ptr error;
        QString expected;
    };
    api::ApiError limited(QStringLiteral("rate_limited"), QStringLiteral("Слишком много запросов."));
    // Messages written for the user pass through, and empty ones become the invalid-data text.
    // EACCES and EPERM share one text; ENOSPC gets the file-system prefix and the system's
    // description; error number 0 has no description, so the error's own text follows the prefix.
    // The remaining rows give the generic text, which keeps their details out of sight.
    const Case cases[] = {
        {"network", std::make_exception_ptr(api::NetworkUnavailable(QStringLiteral("Нет связи."))),
         QStringLiteral("Нет связи.")},
        {"service error gives its message, not code and message",
         std::make_exception_ptr(limited), QStringLiteral("Слишком много запросов.")},
        {"revoked", std::make_exception_ptr(api::SessionRevoked()), api::SESSION_REVOKED_MESSAGE},
        {"dataset", std::make_exception_ptr(datasets::DatasetError(QStringLiteral("Нет столбца."))),
         QStringLiteral("Нет столбца.")},
        {"unsupported", std::make_exception_ptr(files::UnsupportedFile(QStringLiteral("Формат не поддерживается."))),
         QStringLiteral("Формат не поддерживается.")},
        {"backup, a runtime error", std::make_exception_ptr(backup::BackupError(QStringLiteral("Неверный пароль."))),
         QStringLiteral("Неверный пароль.")},
        {"backup without text", std::make_exception_ptr(backup::BackupError(QString())),
         QStringLiteral("Некорректные данные.")},
        {"no document text", std::make_exception_ptr(tasks::NoDocumentText(QStringLiteral("Нет текста."))),
         QStringLiteral("Нет текста.")},
        {"value error", std::make_exception_ptr(ValueError(QStringLiteral("недопустимое имя в запросе"))),
         QStringLiteral("недопустимое имя в запросе")},
        {"value error without text", std::make_exception_ptr(ValueError(QString())),
         QStringLiteral("Некорректные данные.")},
        {"access refused", std::make_exception_ptr(OSError(EACCES, QStringLiteral("x"))),
         QStringLiteral("Нет доступа к файлу. Закройте его в другой программе и повторите.")},
        {"operation not permitted", std::make_exception_ptr(OSError(EPERM, QStringLiteral("x"))),
         QStringLiteral("Нет доступа к файлу. Закройте его в другой программе и повторите.")},
        {"disk full", std::make_exception_ptr(OSError(ENOSPC, QStringLiteral("x"))), FS + sys(ENOSPC)},
        {"no system description", std::make_exception_ptr(OSError(0, QStringLiteral("сбой записи"))),
         FS + QStringLiteral("сбой записи")},
        {"database locked", std::make_exception_ptr(storage::DatabaseLockedError(QStringLiteral("x"))), GENERIC},
        {"key missing", std::make_exception_ptr(storage::KeyMissingError(QStringLiteral("db"))), GENERIC},
        {"sqlite", std::make_exception_ptr(storage::SqliteError(1, QStringLiteral("x"))), GENERIC},
        {"update", std::make_exception_ptr(update::UpdateError(QStringLiteral("x"))), GENERIC},
        {"cancelled", std::make_exception_ptr(Cancelled(QStringLiteral("x"))), GENERIC},
        {"foreign", std::make_exception_ptr(std::runtime_error("x")), GENERIC},
        {"not an exception", std::make_exception_ptr(42), GENERIC},
        {"nothing", std::exception_ptr(), GENERIC},
    };
    for (const Case& c : cases) {
        // The comparison sits on one line for the whole table, so the row's name is what
        // identifies a failure.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_text(c.error), c.expected);
    }
    const tasks::LeakDetected leak(QStringList{QStringLiteral("phone")});
    // The wording of a leak's message is not fixed here, only the rule: its own text if there is
    // one, otherwise the invalid-data text.
    EXPECT_EQ(error_text(leak), leak.message().isEmpty() ? QStringLiteral("Некорректные данные.") : leak.message());

    // A real missing file.
    TempEnv env;
    QFile missing(env.path(QStringLiteral("нет.txt")));
    try {
        // Nothing was created under this name, so open returns -1 with ENOENT in errno, and
        // check_errno turns that into the OSError caught below.
        check_errno(::open(QFile::encodeName(missing.fileName()).constData(), O_RDONLY));
        FAIL();
    } catch (const OSError& e) {
        EXPECT_EQ(error_text(e), FS + sys(ENOENT));
    }
}

class Hook : public ::testing::Test {
protected:
    TempEnv env;
    PromptRecorder prompts;
    // Runs after the members are built, so the temporary folder already exists when logging is
    // pointed into it.
    void SetUp() override { logs::setup_logging(env.path(QStringLiteral("logs"))); }
    // GoogleTest calls this before destroying the fixture, so the log file is closed before env
    // goes away.
    void TearDown() override { logs::close_logging(); }
    // Reads the whole file again on each call, so counts of log lines add up over a test instead
    // of starting from zero at each step.
    QString log() const { return QString::fromUtf8(read_all(env.path(QStringLiteral("logs/app.log")))); }
    int boxes() const {
        int n = 0;
        // Both the text and the title must match for a box to count. The comparison adds 1 or 0,
        // and a box with other wording is left out.
        for (const auto& s : prompts.of(Kind::Error)) n += s.text == UNHANDLED_TEXT && s.title == APP_TITLE;
        return n;
    }
};

// An object whose own event handler throws: the application's notify is the
// backstop. (Throws out of widget handlers unwind through Qt frames that clean
// nothing up; code reaches the hook through guard instead.)
class Thrower : public QObject {
protected:
    bool event(QEvent* e) override {
        // A User event is the one that throws; others go to QObject as usual, so the object can be
        // created and destroyed normally.
        if (e->type() == QEvent::User) throw ValueError(QStringLiteral("сбой события"));
        return QObject::event(e);
    }
};

// The steps build on each other: each new source of failure should add one log line and one box to
// the totals so far, which run from 1 to 4. Moving or removing a step changes the numbers expected
// after it.
TEST_F(Hook, ThrowsFromSlotsTimersCallbacksAndEventsAreLoggedAndBoxedOnceAndTheUiGoesOn) {
    QPushButton button(QStringLiteral("Сохранить"));
    int clicks = 0;
    QObject::connect(&button, &QPushButton::clicked, &button, guard([&] {
                         // Throws on the first click only, so the later clicks show that the slot
                         // is still connected and working after a failure.
                         if (++clicks == 1) throw ValueError(QStringLiteral("сбой кнопки"));
                     }));
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(log().count(QStringLiteral("unhandled:")), 1);
    EXPECT_TRUE(log().contains(QStringLiteral("ERROR kalivra.ui unhandled: ValueError: сбой кнопки\n")));
    EXPECT_EQ(boxes(), 1);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clicks, 2);
    // Still one: the second click ran the slot without a failure, so nothing may be added to the
    // log.
    EXPECT_EQ(log().count(QStringLiteral("unhandled:")), 1);

    bool fired = false;
    QTimer::singleShot(0, &button, guard([&] {
        fired = true;
        throw std::runtime_error("timer failed");
    }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fired; }, 2000));
    // fired turns true before the throw, so this short wait lets the handling of the failure
    // finish before the log and boxes are counted.
    QTest::qWait(10);
    EXPECT_EQ(log().count(QStringLiteral("unhandled:")), 2);
    EXPECT_TRUE(log().contains(QStringLiteral("unhandled: std::runtime_error: timer failed\n")));
    EXPECT_EQ(boxes(), 2);

    AsyncBridge bridge;
    bool completed = false;
    bridge.submit(
        [](const JobContext& ctx) {
            // Sends a value from the job to the last callback, which throws. The completion
            // callback must still run afterwards, so one failing callback does not end the job's
            // delivery.
            ctx.forward(1);
            return QVariant();
        },
        [&](const QVariant&) { completed = true; }, {},
        [](const QVariant&) { throw KeyError(QStringLiteral("нет поля")); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return completed; }, 5000));
    EXPECT_EQ(log().count(QStringLiteral("unhandled:")), 3);
    EXPECT_TRUE(log().contains(QStringLiteral("unhandled: KeyError: нет поля\n")));
    EXPECT_EQ(boxes(), 3);

    Thrower thrower;
    // The event queue takes ownership of the event, so it is created on the heap and not deleted
    // here. The next call delivers it at once, for this receiver alone.
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QCoreApplication::sendPostedEvents(&thrower);
    EXPECT_EQ(log().count(QStringLiteral("unhandled:")), 4);
    EXPECT_TRUE(log().contains(QStringLiteral("unhandled: ValueError: сбой события\n")));
    EXPECT_EQ(boxes(), 4);

    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clicks, 3);
    // Counts prompts of every kind, so a box that boxes() skipped for its wording would be noticed
    // here.
    EXPECT_EQ(prompts.shown().size(), 4u);
}

TEST_F(Hook, AFailureOffTheUiThreadIsLoggedWithoutABox) {
    // Joined at once, so the log and the prompts are read after the other thread has finished. Off
    // the UI thread a box must not be opened, and the log is the only trace.
    std::thread([] { handle_unhandled(std::make_exception_ptr(ValueError(QStringLiteral("фон")))); }).join();
    EXPECT_TRUE(log().contains(QStringLiteral("unhandled: ValueError: фон\n")));
    EXPECT_TRUE(prompts.shown().empty());
}

TEST(HookReport, CausesComeFirstAndTheEndSurvivesTheLimit) {
    api::NetworkUnavailable outer(QStringLiteral("Нет связи."));
    // The chain has two links: the low-level failure and the error wrapped around it. The report
    // must start with the cause and end with the outer error.
    outer.set_cause(std::make_exception_ptr(std::runtime_error("connect refused")));
    const QString report = unhandled_report(std::make_exception_ptr(outer));
    EXPECT_TRUE(report.startsWith(QStringLiteral("std::runtime_error: connect refused\n")));
    EXPECT_TRUE(report.endsWith(QStringLiteral("\nNetworkUnavailable: Нет связи."))) << report.toStdString();

    const QString tail = QStringLiteral("конец сообщения");
    // 3015 characters, chosen to exceed the limit. The cut report is exactly REPORT_LIMIT long and
    // still ends with the tail, so what goes is the front, where the type name and the filler
    // stand.
    const QString long_text = QString(3000, u'x') + tail;
    const QString cut = unhandled_report(std::make_exception_ptr(ValueError(long_text)));
    EXPECT_EQ(cut.size(), REPORT_LIMIT);
    EXPECT_TRUE(cut.endsWith(tail));

    EXPECT_EQ(unhandled_report(std::make_exception_ptr(7)), QStringLiteral("unknown exception"));
}

// ---- start-up recovery -------------------------------------------------------

class Recovery : public ::testing::Test {
protected:
    TempEnv env;
    PromptRecorder prompts;
    // Declared after env because default_() answers with the folder of the current TempEnv. The
    // database key test below uses the same effect when it creates a second one.
    config::AppPaths paths = config::AppPaths::default_();
    QString stored;  // a document encrypted with the first document key

    void SetUp() override {
        // Opens and closes the program's core once, so that key files, a database and an encrypted
        // document exist on disk. A test then damages the keys of a folder that was in normal use.
        auto core = core::Core::open();
        stored = core->store_file(QStringLiteral("анализ.pdf"), "PDF-данные");
        core->aclose();
        core->close();
    }
    void TearDown() override { logs::close_logging(); }

    // For example, key("field") is the file field.bin in the keys folder, which holds the document
    // key; key("db") is the database's.
    QString key(const char* name) const { return paths.keys_dir() + u'/' + QLatin1String(name) + ".bin"; }
    // Counts the attempts to open through the pointer, which must outlive the returned function.
    // Tests that do not need the number pass nothing.
    std::function<std::unique_ptr<AppContext>()> opener(int* calls = nullptr) {
        return [calls] {
            if (calls) ++*calls;
            return AppContext::open();
        };
    }
    // Set-aside folders lie beside the documents folder, not inside it, so the search starts in
    // its parent. The rest of the name varies, hence the pattern.
    QStringList set_aside_folders() const {
        return QDir(QFileInfo(paths.files_dir()).absolutePath())
            .entryList({QStringLiteral("files-unreadable-*")}, QDir::Dirs);
    }
    QString log() const { return QString::fromUtf8(read_all(paths.logs_dir() + QStringLiteral("/app.log"))); }
};

TEST_F(Recovery, AMissingDocumentKeyIsSetAsideOnceOnYesAndOpensWithANewKey) {
    // Kept so that the key found afterwards can be shown to be a new one and not the old file put
    // back.
    const QByteArray old_key = read_all(key("field"));
    ASSERT_TRUE(QFile::remove(key("field")));
    // The question is asked inside the call below, so its answer has to be waiting already.
    prompts.answer_ask(true);
    int calls = 0;
    auto ctx = open_with_recovery(opener(&calls), paths);
    ASSERT_TRUE(ctx);
    // The first attempt fails on the missing key; the second follows after the documents were
    // moved away and succeeds.
    EXPECT_EQ(calls, 2);

    const auto asks = prompts.of(Kind::Ask);
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_TRUE(asks[0].danger);
    EXPECT_EQ(asks[0].title, APP_TITLE);
    EXPECT_EQ(asks[0].yes, QStringLiteral("Отложить нечитаемые документы и продолжить"));
    EXPECT_EQ(asks[0].no, QStringLiteral("Выйти"));
    EXPECT_EQ(asks[0].text, storage::KeyMissingError(QStringLiteral("field")).user_message() +
                                QStringLiteral("\n\n") + SET_ASIDE_TEXT);

    // Moved, never deleted, and the information box names the folder.
    const QStringList folders = set_aside_folders();
    ASSERT_EQ(folders.size(), 1);
    const QString moved = QFileInfo(paths.files_dir()).absolutePath() + u'/' + folders[0];
    EXPECT_TRUE(QFileInfo::exists(moved + u'/' + stored));
    const auto infos = prompts.of(Kind::Info);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].text, QStringLiteral("Нечитаемые документы перенесены в папку:\n") + QDir::toNativeSeparators(moved));
    // One question and one information box, and no error box in between.
    EXPECT_EQ(prompts.shown().size(), 2u);

    // A new document key, and the documents folder in use again.
    EXPECT_TRUE(QFileInfo::exists(key("field")));
    EXPECT_NE(read_all(key("field")), old_key);
    // Storing and reading back proves that the new key works and that the documents folder exists
    // again after the old one was moved.
    const QString fresh = ctx->core()->store_file(QStringLiteral("новый.txt"), "текст");
    EXPECT_EQ(ctx->core()->read_file(fresh), QByteArray("текст"));
    EXPECT_TRUE(log().contains(QStringLiteral("ERROR kalivra.ui startup: key missing (field)")));
    ctx->shutdown();
}

TEST_F(Recovery, RefusingTheSetAsideEndsWithoutABoxOrContext) {
    ASSERT_TRUE(QFile::remove(key("field")));
    prompts.answer_ask(false);
    int calls = 0;
    EXPECT_FALSE(open_with_recovery(opener(&calls), paths));
    // After a refusal there is no second attempt: the document is still in place, and so is the
    // reason for the first failure.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.count(Kind::Ask), 1);
    EXPECT_TRUE(set_aside_folders().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(paths.files_dir() + u'/' + stored));
}

TEST_F(Recovery, TheDocumentKeyMissingAgainAfterTheSetAsideIsBoxed) {
    ASSERT_TRUE(QFile::remove(key("field")));
    // Read before the recovery moves it, so that the same encrypted bytes can be put back later
    // under the same name.
    const QByteArray document = read_all(paths.files_dir() + u'/' + stored);
    prompts.answer_ask(true);
    // A spare answer. Were a second question asked, it would be answered and show up in the count
    // below, which expects one.
    prompts.answer_ask(true);
    int calls = 0;
    // Before the second open an old document turns up again in the new folder.
    auto open_ctx = [&]() -> std::unique_ptr<AppContext> {
        // Recreates the starting trouble: a document that needs the lost key lies in the new
        // folder, so the second attempt fails like the first. Recovery must then give up with an
        // error box instead of moving documents over and over.
        if (++calls == 2) write_all(paths.files_dir() + u'/' + stored, document);
        return AppContext::open();
    };
    EXPECT_FALSE(open_with_recovery(open_ctx, paths));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(prompts.count(Kind::Ask), 1);
    const auto errors = prompts.of(Kind::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, storage::KeyMissingError(QStringLiteral("field")).user_message());
    EXPECT_EQ(set_aside_folders().size(), 1);
}

TEST_F(Recovery, AMissingOrWrongDatabaseKeyIsBoxedWithoutAnOffer) {
    const QByteArray db_key = read_all(key("db"));
    ASSERT_TRUE(QFile::remove(key("db")));
    EXPECT_FALSE(open_with_recovery(opener(), paths));
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].kind, Kind::Error);
    EXPECT_EQ(prompts.shown()[0].text, storage::KeyMissingError(QStringLiteral("db")).user_message());
    EXPECT_TRUE(log().contains(QStringLiteral("startup: key missing (db)")));

    // The key of another data folder: the database does not open with it.
    TempEnv other;
    // With a second TempEnv in place this creates a separate data folder with its own keys, from
    // which a valid but wrong database key is taken.
    auto core = core::Core::open();
    core->aclose();
    core->close();
    const QByteArray foreign = read_all(config::AppPaths::default_().keys_dir() + QStringLiteral("/db.bin"));
    ASSERT_NE(foreign, db_key);
    write_all(key("db"), foreign);
    // Forgets the box from the missing key, so the count of one below belongs to the wrong key
    // alone.
    prompts.clear();
    // The paths are passed explicitly, because by now the defaults point to the second folder.
    EXPECT_FALSE(open_with_recovery([this] { return AppContext::open(paths); }, paths));
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].kind, Kind::Error);
    EXPECT_EQ(prompts.shown()[0].text, DB_LOCKED_TEXT);

    // Any other failure passes unchanged.
    EXPECT_THROW(open_with_recovery([]() -> std::unique_ptr<AppContext> { throw OSError(EIO, QStringLiteral("x")); }),
                 OSError);
}

TEST(HookDeath, AnExceptionThatEndsTheProgramIsLoggedFirst) {
    // The child of a death test runs this test again from the start: it finds
    // the log folder the parent made through the environment.
    std::unique_ptr<TempEnv> env;
    // Set in the child process by inheritance from the parent. env then stays null in the child,
    // so the parent alone owns the folder and can still read the log after the child has died.
    QString dir = qEnvironmentVariable("KALIVRA_TEST_TERMINATE_LOGS");
    if (dir.isEmpty()) {
        env = std::make_unique<TempEnv>();
        dir = env->path(QStringLiteral("logs"));
        env->set("KALIVRA_TEST_TERMINATE_LOGS", dir.toUtf8());
    }
    // This style starts the test program again for the child instead of just forking, which
    // matters because the statement under test starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An exception that leaves a thread's function ends in std::terminate, which kills the child.
    // The empty pattern accepts whatever it prints, since the log is what counts.
    EXPECT_DEATH(
        {
            logs::setup_logging(dir);
            install_excepthook();
            std::thread([] { throw ValueError(QStringLiteral("сбой потока")); }).join();
        },
        "");
    EXPECT_TRUE(read_all(dir + QStringLiteral("/app.log")).contains("unhandled: ValueError: сбой потока\n"));
}

TEST_F(Hook, FailuresWhileTheBoxIsOpenAreLoggedWithoutAnotherBox) {
    // Two failing timers: while one's box is open, its loop runs the other.
    QTimer first, second;
    int fired = 0;
    for (QTimer* t : {&first, &second}) {
        QObject::connect(t, &QTimer::timeout, t, guard([&] {
                             ++fired;
                             throw ValueError(QStringLiteral("снова"));
                         }));
    }
    int open = 0, most_open = 0, shown = 0;
    // Answers each prompt by keeping it open for 200 ms while events go on running. Timers of 5
    // and 7 ms can fire many times in that span, so failures do arrive while a box is open.
    set_prompt_seam([&](const Prompt& p) {
        EXPECT_EQ(p.text, UNHANDLED_TEXT);
        ++shown;
        // open goes up on entry and down on exit, so a box opened from within another would raise
        // the maximum to 2.
        most_open = std::max(most_open, ++open);
        QTest::qWait(200);
        --open;
        return PromptReply{};
    });
    first.start(5);
    second.start(7);
    EXPECT_TRUE(QTest::qWaitFor([&] { return fired >= 20; }, 5000));
    // Stopped before the totals are compared, so no further failure can slip in between reading
    // the log and reading fired.
    first.stop();
    second.stop();
    EXPECT_EQ(most_open, 1);
    EXPECT_GE(shown, 1);
    // Fewer boxes than failures shows that some were held back, while the next line shows that
    // each of them was still logged.
    EXPECT_LT(shown, fired);
    EXPECT_EQ(log().count(QStringLiteral("unhandled: ValueError: снова")), fired);
}
