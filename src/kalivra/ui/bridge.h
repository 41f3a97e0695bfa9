#pragma once
// Runs blocking jobs on worker threads named "kalivra-async" and brings their
// results, errors and forwarded values back to the UI thread through one
// queued path: a job's forwarded values arrive before its completion, exactly
// one of on_ok/on_err runs, and nothing runs after stop(). Callbacks never
// leave the UI thread: workers only see the job and an id.

#include "kalivra/job.h"

#include <QObject>
#include <QVariant>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace kalivra::ui {

// A job: a blocking function run on a worker thread. It should poll or wait
// through its context so that stop() ends it; it owns no QObject.
using Job = std::function<QVariant(const JobContext&)>;
using OkCb = std::function<void(const QVariant&)>;
using ErrCb = std::function<void(const std::exception_ptr&)>;
using ValueCb = std::function<void(const QVariant&)>;
using UiCb = std::function<void(const QVariant&)>;
// ui_call as a value: thread-safe, stays usable after the bridge is gone and
// posts nothing once the bridge has stopped.
using UiPoster = std::function<void(UiCb, QVariant)>;

class AsyncBridge : public QObject {
    Q_OBJECT
public:
    // Most jobs running at once; further ones wait for a free worker.
    static constexpr int MAX_WORKERS = 16;

    explicit AsyncBridge(QObject* parent = nullptr);
    // Stops the bridge (see stop()).
    ~AsyncBridge() override;
    AsyncBridge(const AsyncBridge&) = delete;
    AsyncBridge& operator=(const AsyncBridge&) = delete;

    // UI thread. Runs `job` on a worker; later, on the UI thread, every value
    // the job forwards goes to on_value, then its result to on_ok or its
    // error to on_err. No callback runs inside submit. A failure without
    // on_err logs "background job failed: <type>". After stop() the job never runs.
    void submit(Job job, OkCb on_ok = {}, ErrCb on_err = {}, ValueCb on_value = {});

    // UI thread. Runs `job` on a worker and waits at most `timeout` seconds:
    // its result, or its error rethrown; TimeoutError when it takes longer
    // (the job goes on alone, its result dropped); Cancelled after stop().
    QVariant run_sync(Job job, double timeout = 30.0);

    // Any thread. Calls cb(value) on the UI thread, always queued, in order
    // with the deliveries posted by the same thread. Dropped after stop().
    void ui_call(UiCb cb, QVariant value = {});
    UiPoster ui_poster() const;

    // UI thread. Sets the stop token of every job, drops every delivery not
    // made yet, waits at most `join_timeout` seconds for the workers; workers
    // still busy then are left to finish alone. Later calls do nothing.
    void stop(double join_timeout = 5.0);
    bool stopped() const;

    // Jobs submitted whose completion has not been delivered yet. UI thread.
    int pending() const { return int(entries_.size()); }
    // Worker threads started and not yet joined or left behind.
    int workers() const { return int(threads_.size()); }

    struct Shared;

private:
    struct Entry {
        OkCb on_ok;
        ErrCb on_err;
        ValueCb on_value;
    };

    void spawn_worker_locked();
    void deliver_value(quint64 id, const QVariant& value);
    void deliver_done(quint64 id, const QVariant& result, const std::exception_ptr& error);

    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
    std::map<quint64, Entry> entries_;
    quint64 next_id_ = 0;
};

}  // namespace kalivra::ui
