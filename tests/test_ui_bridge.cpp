// The thread bridge: jobs on worker threads, deliveries in order on the UI
// thread, stop, run_sync and its time-out.
#include "kalivra/logs.h"
#include "kalivra/ui/bridge.h"
#include "support/common.h"
#include "support/temp_env.h"
#include "support/ui_fixture.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>

using namespace kalivra;
using namespace kalivra::ui;
using kalivra::testing::read_all;
using kalivra::testing::seconds_since;
using kalivra::testing::TempEnv;
using kalivra::testing::threads_named;

namespace {

// Submits jobs to an AsyncBridge and checks what comes back, on which thread and in what order. A
// job runs on a worker, and its forwarded values and its outcome return through the Qt event loop,
// so a test has to run that loop, mostly with QTest::qWaitFor, before it can see them. Flags
// written inside jobs are atomic, while counters touched by callbacks stay plain because callbacks
// run on the test's own thread. The fixture directs logging to a temporary directory, and one test
// reads that log back.
class Bridge : public ::testing::Test {
protected:
    TempEnv env;
    void SetUp() override { logs::setup_logging(env.path(QStringLiteral("logs"))); }
    // gtest calls TearDown before it destroys the fixture, so the log is closed while env still
    // exists.
    void TearDown() override { logs::close_logging(); }
    QString log() const { return QString::fromUtf8(read_all(env.path(QStringLiteral("logs/app.log")))); }
};

// Worker threads are counted under this name and compared with a count taken earlier in the same
// test.
const QString ASYNC = QStringLiteral("kalivra-async");

}  // namespace

TEST_F(Bridge, ForwardedValuesComeBeforeTheCompletionAndNothingRunsInsideSubmit) {
    AsyncBridge bridge;
    QStringList seen;
    QThread* ui = QThread::currentThread();
    // Written by the worker and read by the test thread, hence atomic.
    std::atomic<QThread*> job_thread{nullptr};
    // The arguments are the job, the success callback, the failure callback and the callback for
    // forwarded values. The empty braces leave the failure unhandled.
    bridge.submit(
        [&](const JobContext& ctx) {
            job_thread = QThread::currentThread();
            for (int i = 0; i < 200; ++i) ctx.forward(i);
            return QVariant(QStringLiteral("done"));
        },
        [&](const QVariant& v) {
            EXPECT_EQ(QThread::currentThread(), ui);
            seen << v.toString();
        },
        {},
        [&](const QVariant& v) {
            EXPECT_EQ(QThread::currentThread(), ui);
            seen << QString::number(v.toInt());
        });
    // No event has been processed since submit, so this holds even if the worker has already
    // finished.
    EXPECT_TRUE(seen.isEmpty());
    // The count still includes a job whose completion has not been delivered, however fast the
    // worker was.
    EXPECT_EQ(bridge.pending(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.pending() == 0; }, 5000));
    // 200 forwarded values plus one completion make 201. The assertion also guards the indexing
    // below.
    ASSERT_EQ(seen.size(), 201);
    // seen[0] is "0" and seen[199] is "199", which leaves seen[200] for "done".
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], QString::number(i));
    EXPECT_EQ(seen.last(), QStringLiteral("done"));
    EXPECT_NE(job_thread.load(), ui);

    // ui_call is queued even on the UI thread, behind what is already posted.
    QStringList order;
    bridge.ui_call([&](const QVariant& v) { order << v.toString(); }, QStringLiteral("a"));
    bridge.ui_call([&](const QVariant& v) { order << v.toString(); }, QStringLiteral("b"));
    EXPECT_TRUE(order.isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 2; }, 5000));
    EXPECT_EQ(order, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
}

TEST_F(Bridge, ExactlyOneCallbackAndTheWarningOnlyForAnUnhandledFailure) {
    AsyncBridge bridge;
    int oks = 0, errs = 0;
    QString err_type;
    // The message carries digits that are searched for in the log at the end, to show that only
    // the type of an error is written there.
    auto failing = [](const JobContext&) -> QVariant { throw ValueError(QStringLiteral("Иванов 12345")); };
    bridge.submit(failing, [&](const QVariant&) { ++oks; },
                  [&](const std::exception_ptr& e) {
                      ++errs;
                      // An exception_ptr can be inspected only by rethrowing it. Catching the base
                      // Error and asking for type_name() shows that the concrete type survived the
                      // trip between threads.
                      try {
                          std::rethrow_exception(e);
                      } catch (const Error& x) {
                          err_type = QString::fromLatin1(x.type_name());
                      }
                  });
    bridge.submit([](const JobContext&) { return QVariant(1); });  // success without on_ok: silent
    bridge.submit(failing);                                           // failure without on_err: the warning
    // An exception from outside the Error family takes the same path and is logged under its C++
    // type name.
    bridge.submit([](const JobContext&) -> QVariant { throw std::runtime_error("x"); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.pending() == 0; }, 5000));
    // The one job that was given a success callback is the one that fails into its error callback,
    // so oks stays 0 and errs becomes 1.
    EXPECT_EQ(oks, 0);
    EXPECT_EQ(errs, 1);
    EXPECT_EQ(err_type, QStringLiteral("ValueError"));
    const QString text = log();
    // Of four jobs three fail, and one of those has an error callback, so two warnings remain. The
    // log text is printed if the count is wrong.
    EXPECT_EQ(text.count(QStringLiteral("background job failed")), 2) << text.toStdString();
    // The line break right after the type name shows that no message text follows it.
    EXPECT_TRUE(text.contains(QStringLiteral("WARNING kalivra.ui background job failed: ValueError\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("background job failed: std::runtime_error\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("12345")));
}

TEST_F(Bridge, StopEndsWaitingJobsDropsTheirCallbacksAndRefusesNewOnes) {
    // Taken as a baseline, so threads of that name from elsewhere in the process do not upset the
    // comparison.
    const int before = threads_named(ASYNC);
    auto bridge = std::make_unique<AsyncBridge>();
    std::atomic<int> started{0};
    int callbacks = 0;
    for (int i = 0; i < 3; ++i)
        bridge->submit(
            [&](const JobContext& ctx) {
                ++started;
                ctx.forward(1);
                // Far longer than the two seconds allowed below, so stop() has to wake the
                // sleeping job rather than wait for it.
                ctx.sleep(60);
                return QVariant();
            },
            [&](const QVariant&) { ++callbacks; }, [&](const std::exception_ptr&) { ++callbacks; },
            [&](const QVariant&) { ++callbacks; });
    // Waits without running events, so the forwarded values stay queued.
    for (int i = 0; i < 500 && started < 3; ++i) QThread::msleep(10);
    ASSERT_EQ(started, 3);
    // Three jobs asleep at once need three threads, since none of them can give its thread back.
    EXPECT_EQ(threads_named(ASYNC), before + 3);
    const auto t0 = std::chrono::steady_clock::now();
    bridge->stop();
    EXPECT_LT(seconds_since(t0), 2.0);
    // Read before any event is processed, so stop() itself brings the count to zero.
    EXPECT_EQ(bridge->pending(), 0);
    EXPECT_EQ(threads_named(ASYNC), before);  // joined, none left behind

    std::atomic<bool> ran{false};
    // After stop() a submitted job is dropped without a callback, and so is a ui_call. run_sync
    // has a caller waiting for a value, so it throws Cancelled instead.
    bridge->submit([&](const JobContext&) {
        ran = true;
        return QVariant();
    }, [&](const QVariant&) { ++callbacks; });
    bridge->ui_call([&](const QVariant&) { ++callbacks; });
    EXPECT_THROW(bridge->run_sync([&](const JobContext&) {
        ran = true;
        return QVariant();
    }),
                 Cancelled);
    // Runs the event loop for a while. Without it a wrongly kept delivery would stay queued and
    // the zero below would prove nothing.
    QTest::qWait(200);
    EXPECT_FALSE(ran);
    EXPECT_EQ(callbacks, 0);  // the forwarded values already queued were dropped too
    bridge.reset();
}

TEST_F(Bridge, AStragglerIsLeftBehindAfterTheJoinTimeout) {
    auto bridge = std::make_unique<AsyncBridge>();
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    int callbacks = 0;
    // A job that ignores its stop token.
    bridge->submit(
        [&](const JobContext&) {
            started = true;
            while (!release) QThread::msleep(5);
            return QVariant();
        },
        [&](const QVariant&) { ++callbacks; });
    // The job must be inside its loop before stop() is called, or there would be no straggler to
    // wait for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, 5000));
    const auto t0 = std::chrono::steady_clock::now();
    bridge->stop(0.3);
    const double took = seconds_since(t0);
    // The lower bound shows that stop() used its 0.3 s allowance, with a little slack for the
    // clock. The upper one shows that it then gave up, although the job was still running.
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 2.0);
    bridge.reset();  // the straggler keeps only the shared state
    // Ends the job, which polls every 5 ms. It refers to locals of this test, so the wait that
    // follows also gives it time to return before they go out of scope.
    release = true;
    QTest::qWait(200);
    EXPECT_EQ(callbacks, 0);
}

TEST_F(Bridge, RunSyncGivesTheResultTheErrorOrTimesOut) {
    AsyncBridge bridge;
    EXPECT_EQ(bridge.run_sync([](const JobContext&) { return QVariant(42); }).toInt(), 42);
    // The error reaches the caller with its own type, not wrapped in another one.
    EXPECT_THROW(bridge.run_sync([](const JobContext&) -> QVariant { throw KeyError(QStringLiteral("k")); }),
                 KeyError);
    const auto t0 = std::chrono::steady_clock::now();
    // The limit of 0.3 s is the second argument, against a job that would sleep for 30 s.
    EXPECT_THROW(bridge.run_sync(
                     [](const JobContext& ctx) {
                         ctx.sleep(30);
                         return QVariant();
                     },
                     0.3),
                 TimeoutError);
    const double took = seconds_since(t0);
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 2.0);
    // A job that timed out no longer counts as pending, even though its result was never
    // collected.
    EXPECT_EQ(bridge.pending(), 0);
}

TEST_F(Bridge, TheUiKeepsRunningDuringALongJob) {
    AsyncBridge bridge;
    QPushButton button(QStringLiteral("Нажать"));
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    int clicks = 0, ticks = 0;
    bool done = false;
    QObject::connect(&button, &QPushButton::clicked, [&] { ++clicks; });
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // Ticks arrive only while the event loop runs, so they measure how responsive the UI
        // thread is during the job.
        ++ticks;
        if (ticks % 5 == 0) QTest::mouseClick(&button, Qt::LeftButton);
    });
    timer.start(50);
    const auto t0 = std::chrono::steady_clock::now();
    bridge.submit(
        [](const JobContext& ctx) {
            ctx.sleep(3);
            return QVariant();
        },
        [&](const QVariant&) { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
    EXPECT_GE(seconds_since(t0), 2.9);
    // Three seconds at 50 ms would give about 60 ticks, and half of that is required. Every fifth
    // tick clicks, so 30 ticks make 6 clicks.
    EXPECT_GE(ticks, 30);
    EXPECT_GE(clicks, 6);
}

TEST_F(Bridge, ShortJobsAreNotHeldBehindLongOnes) {
    AsyncBridge bridge;
    // Four jobs hold their threads for 30 s each. A pool limited to four threads would keep the
    // quick job waiting far beyond its 2 s.
    for (int i = 0; i < 4; ++i)
        bridge.submit([](const JobContext& ctx) {
            ctx.sleep(30);
            return QVariant();
        });
    bool quick = false;
    bridge.submit([](const JobContext&) { return QVariant(); }, [&](const QVariant&) { quick = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return quick; }, 2000));
}
