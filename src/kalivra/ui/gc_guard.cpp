/*
 * Queues references under a mutex and drops them in batches from a timer; after stop() each is
 * dropped by its releasing thread.
 */
#include "kalivra/ui/gc_guard.h"

#include "kalivra/ui/errors.h"

namespace kalivra::ui {

GcGuard::GcGuard(QObject* parent, int interval_ms) : QObject(parent), timer_(new QTimer(this)) {
    timer_->setInterval(interval_ms);
    connect(timer_, &QTimer::timeout, this, guard([this] { collect(); }));
    timer_->start();
}

GcGuard::~GcGuard() { stop(); }

void GcGuard::release(std::shared_ptr<void> object) {
    {
        std::lock_guard lock(mu_);
        if (!stopped_) {
            queue_.push_back(std::move(object));
            return;
        }
    }
    object.reset();
}

void GcGuard::stop() {
    timer_->stop();
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    // Collects after the flag is set: a reference queued before it is in this batch, a later one
    // never enters the queue.
    collect();
}

int GcGuard::queued() const {
    std::lock_guard lock(mu_);
    return int(queue_.size());
}

void GcGuard::collect() {
    std::vector<std::shared_ptr<void>> batch;
    {
        std::lock_guard lock(mu_);
        batch.swap(queue_);
    }
    batch.clear();  // outside the lock: a destructor may release more
}

}  // namespace kalivra::ui
