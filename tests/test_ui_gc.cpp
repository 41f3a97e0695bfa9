// The release guard: what other threads let go of is destroyed on the UI
// thread at the next release point.
#include "kalivra/ui/gc_guard.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>

using namespace kalivra::ui;

namespace {

// A UI object whose destruction records the thread it happened on.
std::shared_ptr<QObject> probe(std::atomic<QThread*>& where) {
    auto obj = std::make_shared<QObject>();
    QObject::connect(obj.get(), &QObject::destroyed, [&where] { where = QThread::currentThread(); });
    return obj;
}

void release_on_worker(GcGuard& guard, std::shared_ptr<QObject> obj) {
    std::thread([&guard, obj = std::move(obj)]() mutable { guard.release(std::move(obj)); }).join();
}

}  // namespace

TEST(GcGuard, AnObjectLetGoOfOnAWorkerGoesOnTheUiThreadAtTheNextTick) {
    GcGuard guard(nullptr, 200);
    EXPECT_EQ(guard.interval_ms(), 200);
    EXPECT_TRUE(guard.active());
    std::atomic<QThread*> where{nullptr};
    QElapsedTimer clock;
    clock.start();
    release_on_worker(guard, probe(where));
    EXPECT_EQ(where.load(), nullptr);
    EXPECT_EQ(guard.queued(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return where.load() != nullptr; }, 2000));
    EXPECT_EQ(where.load(), QThread::currentThread());
    EXPECT_LT(clock.elapsed(), 1500);  // the given interval, not the default
    EXPECT_EQ(guard.queued(), 0);

    GcGuard by_default;
    EXPECT_EQ(by_default.interval_ms(), 5000);
}

TEST(GcGuard, AfterStopWhatWaitsGoesOnTheUiThreadAndReleasesAreImmediate) {
    GcGuard guard(nullptr, 60000);
    std::atomic<QThread*> waiting{nullptr}, later{nullptr};
    release_on_worker(guard, probe(waiting));
    EXPECT_EQ(waiting.load(), nullptr);
    guard.stop();
    EXPECT_FALSE(guard.active());
    EXPECT_EQ(waiting.load(), QThread::currentThread());

    auto obj = probe(later);
    guard.release(std::move(obj));
    EXPECT_EQ(later.load(), QThread::currentThread());
    EXPECT_EQ(guard.queued(), 0);
}
