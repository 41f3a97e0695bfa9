/*
 * Runs jobs on lazily started threads that take work from one locked queue, and returns outcomes
 * to the UI thread as queued Qt calls. submit keeps the callbacks in entries_ under an id and
 * queues only the job and that id; the worker answers through Shared::post, and deliver_value or
 * deliver_done looks the id up. run_sync uses the same queue but waits on a condition variable of
 * its own. stop sets a flag that submitting, posting and the workers check under mu, and that
 * deliveries already queued check again when they run.
 */
#include "kalivra/ui/bridge.h"

#include "kalivra/logs.h"
#include "kalivra/ui/errors.h"

#include <QMetaObject>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace kalivra::ui {

namespace {
const QString STOPPED_TEXT = QStringLiteral("Операция отменена.");
const QString TIMEOUT_TEXT = QStringLiteral("Операция не завершилась вовремя.");

QString failure_type(const std::exception_ptr& error) {
    return visit_exception(error, QStringLiteral("unknown"),
                           [](const std::exception& e) { return logs::type_name_of(e); });
}
}  // namespace

// State shared by the bridge and its workers; outlives the bridge while a
// worker left behind by stop() still runs.
struct AsyncBridge::Shared {
    std::mutex mu;
    std::condition_variable work_cv;
    std::condition_variable exit_cv;
    std::deque<std::function<void(const std::stop_token&)>> queue;
    // Entry i belongs to threads_[i]: both grow together in spawn_worker_locked, and stop() relies
    // on that to choose between join and detach.
    std::vector<bool> exited;  // by worker index
    // Workers waiting for a job, including one already notified but not yet awake, so it is
    // compared with the queue's length.
    int idle = 0;
    bool stopped = false;
    AsyncBridge* receiver = nullptr;  // valid while !stopped
    std::stop_source stop;

    // Queues fn to run on the UI thread with the bridge; false once stopped.
    bool post(std::function<void(AsyncBridge&)> fn) {
        // Held across the posting so that stop() cannot set the flag between the check and the use
        // of receiver. The queued connection makes fn run later from the event loop, not under
        // this lock.
        std::lock_guard lock(mu);
        if (stopped) return false;
        AsyncBridge* target = receiver;
        QMetaObject::invokeMethod(
            target, [target, fn = std::move(fn)] { fn(*target); }, Qt::QueuedConnection);
        return true;
    }

    bool is_stopped() {
        std::lock_guard lock(mu);
        return stopped;
    }
};

AsyncBridge::AsyncBridge(QObject* parent) : QObject(parent), shared_(std::make_shared<Shared>()) {
    shared_->receiver = this;
}

AsyncBridge::~AsyncBridge() { stop(); }

void AsyncBridge::spawn_worker_locked() {
    const std::size_t index = shared_->exited.size();
    shared_->exited.push_back(false);
    threads_.emplace_back([sh = shared_, index] {
        // Linux limits a thread name to 15 characters; this one has 13.
        pthread_setname_np(pthread_self(), "kalivra-async");
        std::unique_lock lock(sh->mu);
        for (;;) {
            ++sh->idle;
            sh->work_cv.wait(lock, [&] { return sh->stopped || !sh->queue.empty(); });
            --sh->idle;
            if (sh->stopped) break;
            auto task = std::move(sh->queue.front());
            sh->queue.pop_front();
            lock.unlock();
            task(sh->stop.get_token());
            task = nullptr;  // the job's captures go here, not under the lock
            lock.lock();
        }
        // Set under mu after the last job, so once stop() sees it, join() waits only for the
        // thread function to return.
        sh->exited[index] = true;
        sh->exit_cv.notify_all();
    });
}

void AsyncBridge::submit(Job job, OkCb on_ok, ErrCb on_err, ValueCb on_value) {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopped) return;
    const quint64 id = ++next_id_;
    entries_.emplace(id, Entry{std::move(on_ok), std::move(on_err), std::move(on_value)});
    // Weak, because the closure sits in Shared's own queue: a strong pointer would form a cycle
    // that keeps both alive.
    std::weak_ptr<Shared> weak = shared_;
    shared_->queue.push_back([weak, id, job = std::move(job)](const std::stop_token& token) {
        auto forward = [weak, id](const QVariant& value) {
            if (auto sh = weak.lock())
                sh->post([id, value](AsyncBridge& b) { b.deliver_value(id, value); });
        };
        QVariant result;
        std::exception_ptr error;
        try {
            result = job(JobContext(token, forward));
        } catch (...) {
            error = std::current_exception();
        }
        if (auto sh = weak.lock())
            sh->post([id, result = std::move(result), error](AsyncBridge& b) { b.deliver_done(id, result, error); });
    });
    // A worker is added only when the waiting ones cannot cover the queue: with one idle worker
    // whose job is still queued, a second submit gives 2 > 1 and starts another. At 16 workers the
    // job stays queued.
    if (int(shared_->queue.size()) > shared_->idle && int(threads_.size()) < MAX_WORKERS) spawn_worker_locked();
    shared_->work_cv.notify_one();
}

QVariant AsyncBridge::run_sync(Job job, double timeout) {
    struct Outcome {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        QVariant result;
        std::exception_ptr error;
    };
    // Shared with the job, which may finish after a timeout has ended this call and still needs
    // somewhere to write.
    auto outcome = std::make_shared<Outcome>();
    {
        std::lock_guard lock(shared_->mu);
        if (shared_->stopped) throw Cancelled(STOPPED_TEXT);
        shared_->queue.push_back([outcome, job = std::move(job)](const std::stop_token& token) {
            QVariant result;
            std::exception_ptr error;
            try {
                result = job(JobContext(token));
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(outcome->mu);
            outcome->result = std::move(result);
            outcome->error = error;
            outcome->done = true;
            outcome->cv.notify_all();
        });
        if (int(shared_->queue.size()) > shared_->idle && int(threads_.size()) < MAX_WORKERS) spawn_worker_locked();
        shared_->work_cv.notify_one();
    }
    std::unique_lock lock(outcome->mu);
    // A negative timeout counts as 0. Time in the queue counts too, so with all 16 workers busy
    // the call can time out before the job starts; the job stays queued and may still run later.
    const auto wait = std::chrono::duration<double>(std::max(0.0, timeout));
    if (!outcome->cv.wait_for(lock, wait, [&] { return outcome->done; })) throw TimeoutError(TIMEOUT_TEXT);
    if (outcome->error) std::rethrow_exception(outcome->error);
    return outcome->result;
}

void AsyncBridge::ui_call(UiCb cb, QVariant value) { ui_poster()(std::move(cb), std::move(value)); }

UiPoster AsyncBridge::ui_poster() const {
    return [weak = std::weak_ptr<Shared>(shared_)](UiCb cb, QVariant value) {
        auto sh = weak.lock();
        if (!sh || !cb) return;
        sh->post([cb = std::move(cb), value = std::move(value)](AsyncBridge& b) {
            // stop() may have run between the posting and this call, so the flag is checked again.
            if (b.stopped()) return;
            run_guarded([&] { cb(value); });
        });
    };
}

void AsyncBridge::stop(double join_timeout) {
    std::unique_lock lock(shared_->mu);
    if (shared_->stopped) return;
    shared_->stopped = true;
    shared_->queue.clear();
    shared_->stop.request_stop();
    shared_->work_cv.notify_all();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::max(0.0, join_timeout)));
    auto all_exited = [&] {
        for (bool e : shared_->exited)
            if (!e) return false;
        return true;
    };
    shared_->exit_cv.wait_until(lock, deadline, all_exited);
    // Copied under mu, since workers still running may set their flags once it is released; one
    // that finishes after the copy is detached, not joined.
    std::vector<bool> exited = shared_->exited;
    lock.unlock();
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (exited[i])
            threads_[i].join();
        else
            threads_[i].detach();  // keeps only the shared state alive
    }
    threads_.clear();
    // Callbacks are destroyed here, on the UI thread.
    std::map<quint64, Entry> dropped;
    dropped.swap(entries_);
}

bool AsyncBridge::stopped() const { return shared_->is_stopped(); }

void AsyncBridge::deliver_value(quint64 id, const QVariant& value) {
    if (stopped()) return;
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.on_value) return;
    ValueCb cb = it->second.on_value;  // the callback may submit or stop
    run_guarded([&] { cb(value); });
}

void AsyncBridge::deliver_done(quint64 id, const QVariant& result, const std::exception_ptr& error) {
    if (stopped()) return;
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // Taken out of the map before a callback runs, so pending() no longer counts this job and the
    // callback may submit another or stop the bridge, which empties entries_.
    Entry entry = std::move(it->second);
    entries_.erase(it);
    if (error) {
        if (entry.on_err)
            run_guarded([&] { entry.on_err(error); });
        else
            logs::get_logger(QStringLiteral("ui")).warning(
                QStringLiteral("background job failed: %1").arg(failure_type(error)));
    } else if (entry.on_ok) {
        run_guarded([&] { entry.on_ok(result); });
    }
}

}  // namespace kalivra::ui
