#pragma once
// The context every job runs with: a stop token, an interruptible sleep and
// forward() to whoever started the job. Plain on purpose: the UI bridge runs
// jobs on its threads and supplies the token and the receiver; tests run jobs
// directly with a stop source of their own.

#include "kalivra/errors.h"

#include <QVariant>

#include <functional>
#include <stop_token>

namespace kalivra {

// A job ended because its stop token was set. Thrown by sleep(), check_stop()
// and by transfers aborted for the stop; nobody reports it to the user.
KALIVRA_DECLARE_ERROR(Cancelled, Error);

class JobContext {
public:
    using Forward = std::function<void(const QVariant&)>;

    // A context that is never stopped and forwards nowhere.
    JobContext() = default;
    explicit JobContext(std::stop_token stop, Forward forward = {});

    const std::stop_token& stop_token() const noexcept { return stop_; }
    bool stop_requested() const noexcept { return stop_.stop_requested(); }
    // Throws Cancelled once a stop was requested.
    void check_stop() const;
    // Waits `seconds` (nothing for <= 0 or NaN), woken at once by a stop, which
    // throws Cancelled.
    void sleep(double seconds) const;
    // Hands a value to the receiver; does nothing when there is none.
    void forward(const QVariant& value) const;

private:
    std::stop_token stop_;
    Forward forward_;
};

// The default context for a call that is not part of a job.
const JobContext& no_job();

}  // namespace kalivra
