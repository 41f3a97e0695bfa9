#pragma once
// Keeps UI objects from being destroyed away from the UI thread: whatever is
// handed to release() is destroyed on the UI thread at the next release
// point, a UI timer firing every interval. Jobs own no QObject and the
// bridge keeps callbacks on the UI thread; this catches the rest.

#include <QObject>
#include <QTimer>

#include <memory>
#include <mutex>
#include <vector>

namespace kalivra::ui {

class GcGuard : public QObject {
    Q_OBJECT
public:
    static constexpr int DEFAULT_INTERVAL_MS = 5000;

    // UI thread; the timer starts at once.
    explicit GcGuard(QObject* parent = nullptr, int interval_ms = DEFAULT_INTERVAL_MS);
    ~GcGuard() override;

    // Any thread. Takes this reference; the object goes at the next release
    // point, or here at once after stop().
    void release(std::shared_ptr<void> object);
    // UI thread. Stops the timer and destroys what is still queued; releases
    // happen at once from then on.
    void stop();

    int interval_ms() const { return timer_->interval(); }
    bool active() const { return timer_->isActive(); }
    // Objects waiting for the next release point.
    int queued() const;

public Q_SLOTS:
    // The release point: destroys everything queued, on the UI thread.
    void collect();

private:
    QTimer* timer_;
    mutable std::mutex mu_;
    bool stopped_ = false;
    std::vector<std::shared_ptr<void>> queue_;
};

}  // namespace kalivra::ui
