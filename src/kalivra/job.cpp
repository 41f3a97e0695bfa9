#include "kalivra/job.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace kalivra {

namespace {
const QString STOPPED = QStringLiteral("Операция отменена.");
}

JobContext::JobContext(std::stop_token stop, Forward forward)
    : stop_(std::move(stop)), forward_(std::move(forward)) {}

void JobContext::check_stop() const {
    if (stop_.stop_requested()) throw Cancelled(STOPPED);
}

void JobContext::sleep(double seconds) const {
    check_stop();
    if (!(seconds > 0)) return;
    // Whole days are more than any wait of the program; keeps the duration finite.
    const double capped = std::min(seconds, 86400.0);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(capped));
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Woken only by the stop token (its callback notifies cv) or the deadline.
    cv.wait_until(lock, stop_, until, [] { return false; });
    check_stop();
}

void JobContext::forward(const QVariant& value) const {
    if (forward_) forward_(value);
}

const JobContext& no_job() {
    static const JobContext ctx;
    return ctx;
}

}  // namespace kalivra
