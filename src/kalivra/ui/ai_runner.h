#pragma once
// One AI request at a time for the page or dialog that owns the runner:
// refuses a second one while its own runs, shows the de-identified request for
// confirmation, runs the confirmed one on the bridge's workers and hands the
// streamed text, the stage texts, the result or the error back on the UI thread.
//
// An owner, in this order: busy_warn() (stop when true) → prepare the request →
// confirm() or confirm_many() (stop when false) → make a record or a result
// window if needed → run().

#include "kalivra/job.h"
#include "kalivra/tasks.h"
#include "kalivra/ui/bridge.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/dialogs/preview.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace kalivra::ui {

class AiRunner : public QObject {
    Q_OBJECT
public:
    using TextFn = std::function<void(const QString&)>;
    using ErrorFn = std::function<void(std::exception_ptr)>;
    // Prepared requests of a batch with the name of each section.
    using Batch = std::vector<std::pair<QString, tasks::Prepared>>;

    // The stage texts.
    static const QString STAGE_SENDING;    // "Отправляем запрос…"
    static const QString STAGE_THINKING;   // "Videdovud размышляет…"
    static const QString STAGE_ANSWERING;  // "Videdovud отвечает…"

    explicit AiRunner(AppContext* ctx, QObject* parent = nullptr);

    AppContext* const ctx;
    // From an accepted run until its handlers reset the runner. Read only.
    bool active() const { return active_; }

    // True, after a warning, while a request of this runner runs.
    bool busy_warn(QWidget* parent = nullptr);
    // The preview of one request; true when "Отправить" was pressed. Hiding by
    // hand changes `prep`.
    bool confirm(tasks::Prepared& prep, QWidget* parent, const QString& title = DEFAULT_PREVIEW_TITLE,
                 const QString& info = {});
    // One preview for a whole batch; hiding changes every request of it.
    bool confirm_many(Batch& preps, QWidget* parent, const QString& info = {});

    // `factory`, called here on the UI thread, returns the job: a callable
    // R(const JobContext&, const tasks::OnDelta&, const tasks::OnEvent&) that
    // runs on a worker and must not use anything of the owner's (take an Env
    // with tasks::env_of and copies of the request). `on_done(R)` gets the
    // result, `on_text` every streamed text, `on_error` the failure in place of
    // the runner's own error box.
    template <class Factory, class Done>
    void run(Factory factory, Done on_done, TextFn on_text = {}, ErrorFn on_error = {}, QWidget* parent = nullptr);

    // The error box for a failure, unless it only follows from a revoked session.
    void show_error(std::exception_ptr e, QWidget* parent = nullptr);

    // Adds a fragment to the stop-list of the settings, unless it is already
    // there in any capitals; saves and broadcasts "settings" when it was added.
    void _remember(const QString& fragment);

Q_SIGNALS:
    void stage_changed(const QString& stage);

private:
    // What the end of one run needs; copied into the bridge's callbacks, so
    // that it holds neither the runner nor its owner alive.
    struct Ending {
        QPointer<AiRunner> runner;
        QPointer<AppContext> ctx;
        ErrorFn on_error;
        QPointer<QWidget> parent;
        // Lowers the busy counter always; resets a living runner. True when
        // the owner's handler may run.
        bool finish() const;
        void fail(std::exception_ptr e) const;
    };

    bool _begin(QWidget* parent);
    Ending _ending(ErrorFn on_error, QWidget* parent);
    bool _preview(const QString& text, const QStringList& leaks, const QString& title, QWidget* parent,
                  const QString& info, HideFn hide);
    // The job's callbacks: on the worker they only forward; on the UI thread
    // the forwarded value becomes a stage or a text.
    static tasks::OnDelta _forward_text(const JobContext& job, bool wanted);
    static tasks::OnEvent _forward_stage(const JobContext& job);
    std::function<void(const QVariant&)> _receiver(TextFn on_text);

    bool active_ = false;
};

template <class Factory, class Done>
void AiRunner::run(Factory factory, Done on_done, TextFn on_text, ErrorFn on_error, QWidget* parent) {
    using JobFn = std::decay_t<std::invoke_result_t<Factory&>>;
    using R = std::decay_t<std::invoke_result_t<JobFn&, const JobContext&, const tasks::OnDelta&, const tasks::OnEvent&>>;
    if (!_begin(parent)) return;
    const Ending end = _ending(std::move(on_error), parent);
    std::optional<JobFn> job;
    try {
        job.emplace(factory());
    } catch (...) {
        end.fail(std::current_exception());
        return;
    }
    const bool wants_text = static_cast<bool>(on_text);
    // The result travels beside the bridge's queued delivery, which orders the
    // worker's write before the UI thread's read.
    auto slot = std::make_shared<std::optional<R>>();
    Job work = [job = std::make_shared<JobFn>(std::move(*job)), wants_text, slot](const JobContext& c) {
        slot->emplace((*job)(c, _forward_text(c, wants_text), _forward_stage(c)));
        return QVariant();
    };
    OkCb ok = [end, slot, on_done = std::make_shared<Done>(std::move(on_done))](const QVariant&) {
        if (end.finish()) (*on_done)(std::move(**slot));
    };
    ErrCb err = [end](const std::exception_ptr& e) { end.fail(e); };
    ctx->bridge().submit(std::move(work), std::move(ok), std::move(err), _receiver(std::move(on_text)));
}

}  // namespace kalivra::ui
