/*
 * Carries one AI request from its preview to its end on the UI thread. The preview edits the
 * prepared requests in place, so what was confirmed is what the caller goes on to send. A run
 * starts with _begin, which marks the runner active and raises the context's busy counter, and
 * closes through Ending::finish, which undoes both. In between, the worker only forwards numbers
 * and texts, and _receiver turns them into stage signals or calls of the text handler. Guarded
 * pointers let the runner or its owner disappear while a job is still running.
 */
#include "kalivra/ui/ai_runner.h"

#include "kalivra/api/errors.h"
#include "kalivra/api/sse.h"
#include "kalivra/core.h"
#include "kalivra/logs.h"
#include "kalivra/text.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/msg.h"

#include <algorithm>
#include <mutex>

namespace kalivra::ui {

namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

// What a job forwards: the answer so far as a text, a stage as its number.
enum Stage { THINKING = 1, ANSWERING = 2 };

// An exception_ptr can be examined only by throwing it again, so `e` must not be null.
bool is_api_error(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const api::ApiError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Something thrown that is not a std::exception has no details to give, so only the message is
// logged.
void log_failure(const std::exception_ptr& e) {
    const logs::Logger log = logs::get_logger(S("ai"));
    const QString msg = S("задача ардексуля завершилась ошибкой");
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log.exception(msg, ex);
    } catch (...) {
        log.error(msg);
    }
}

}  // namespace

const QString AiRunner::STAGE_SENDING = QString::fromUtf8("Отправляем запрос…");
const QString AiRunner::STAGE_THINKING = QString::fromUtf8("Videdovud размышляет…");
const QString AiRunner::STAGE_ANSWERING = QString::fromUtf8("Videdovud отвечает…");

AiRunner::AiRunner(AppContext* ctx_, QObject* parent) : QObject(parent), ctx(ctx_) {}

bool AiRunner::busy_warn(QWidget* parent) {
    if (!active_) return false;
    warn(parent, S("Дождитесь завершения текущего запроса к riruzerud."));
    return true;
}

bool AiRunner::_preview(const QString& text, const QStringList& leaks, const QString& title, QWidget* parent,
                        const QString& info, HideFn hide) {
    auto* dlg = new PreviewDialog(text, leaks, title, parent, info, std::move(hide));
    // Released after the modal run also when an error leaves it.
    struct Release {
        PreviewDialog* d;
        ~Release() { d->deleteLater(); }
    } release{dlg};
    // The result is worked out before `release` is destroyed, and deleteLater leaves the deletion
    // to the event loop.
    return run_modal(dlg) == QDialog::Accepted;
}

bool AiRunner::confirm(tasks::Prepared& prep, QWidget* parent, const QString& title, const QString& info) {
    // Holding `prep` by reference works because the dialog is modal: _preview returns before
    // confirm does.
    HideFn hide = [this, &prep](const QString& fragment, bool remember) {
        // Hiding comes first, so a fragment that hide_text refuses by throwing is not put on the
        // stop-list.
        prep.hide_text(fragment);
        if (remember) _remember(fragment);
        return std::pair{prep.preview_text(), prep.leaks};
    };
    return _preview(prep.preview_text(), prep.leaks, title, parent, info, std::move(hide));
}

bool AiRunner::confirm_many(Batch& preps, QWidget* parent, const QString& info) {
    // Built anew on every call, because hiding a fragment changes the requests underneath; the
    // numbering starts at 1 each time.
    auto text = [&preps] {
        QStringList sections;
        int n = 0;
        for (const auto& [name, prep] : preps)
            sections << S("═══ ") + QString::number(++n) + S(". ") + name + S(" ═══\n") + prep.preview_text();
        return sections.join(S("\n\n"));
    };
    auto leaks = [&preps] {
        QStringList all;
        for (const auto& [name, prep] : preps)
            for (const QString& leak : prep.leaks)
                if (!all.contains(leak)) all << leak;
        // QString's own order compares UTF-16 units, which would put U+1F600, stored as D83D DE00,
        // before U+FF01. Comparing UCS-4 sorts by code point.
        std::sort(all.begin(), all.end(), [](const QString& a, const QString& b) { return a.toUcs4() < b.toUcs4(); });
        return all;
    };
    HideFn hide = [this, &preps, text, leaks](const QString& fragment, bool remember) {
        // hide_text refuses a fragment before it changes anything, the same
        // way for every request: a refusal leaves the whole batch untouched.
        for (auto& item : preps) item.second.hide_text(fragment);
        if (remember) _remember(fragment);
        return std::pair{text(), leaks()};
    };
    const QString title = S("Проверьте данные: ") + QString::number(preps.size()) + S(" документов");
    return _preview(text(), leaks(), title, parent, info, std::move(hide));
}

void AiRunner::_remember(const QString& fragment) {
    // A selection across a line break holds U+2028, which no later request
    // contains: the entry keeps its capitals, with its white space as blanks.
    const QString entry = text::split_ws(fragment).join(u' ');
    core::Core& core = *ctx->core();
    {
        // The search and the append happen under one lock, so two holders of it cannot both add
        // the same entry. The block ends before saving and before the signal, whose receivers then
        // run without this lock held.
        std::lock_guard guard(core.settings_lock);
        // With "Иванов" on the list, "ИВАНОВ" leaves the whole function here, with nothing saved
        // or broadcast.
        const QString folded = entry.toLower();
        for (const QString& known : core.settings.stoplist)
            if (known.toLower() == folded) return;
        core.settings.stoplist << entry;
    }
    core.save_settings();
    Q_EMIT ctx->data_changed(S("settings"));
}

// Each true result has to be matched by one Ending::finish, or the busy counter stays raised; a
// refusal changes nothing.
bool AiRunner::_begin(QWidget* parent) {
    if (busy_warn(parent)) return false;
    // Set before the signal, so a stage receiver that tries to start another run on this runner is
    // refused.
    active_ = true;
    ctx->busy(true);
    Q_EMIT stage_changed(STAGE_SENDING);
    return true;
}

// The QPointers become null when their objects are destroyed, which is what finish and fail test
// later.
AiRunner::Ending AiRunner::_ending(ErrorFn on_error, QWidget* parent) {
    return Ending{QPointer<AiRunner>(this), QPointer<AppContext>(ctx), std::move(on_error), QPointer<QWidget>(parent)};
}

bool AiRunner::Ending::finish() const {
    // The counter belongs to the context and not to the runner, so it must come down even when the
    // runner is gone.
    if (ctx) ctx->busy(false);
    if (!runner) return false;
    // Cleared before the signal and the owner's handler, so that either may start the next run.
    runner->active_ = false;
    // An empty stage tells receivers that no request is running.
    Q_EMIT runner->stage_changed(QString());
    // The runner may be gone now if a stage receiver deleted its owner.
    return runner && ctx && !ctx->closed();
}

void AiRunner::Ending::fail(std::exception_ptr e) const {
    // Resetting comes first and also decides the rest: with the runner gone or the context closed,
    // the failure is neither logged nor shown.
    if (!finish()) return;
    // Errors reported by the API reach the user but not this log; everything else is recorded as
    // well.
    if (!is_api_error(e)) log_failure(e);
    if (on_error)
        on_error(e);
    else
        runner->show_error(e, parent.data());
}

void AiRunner::show_error(std::exception_ptr e, QWidget* parent) {
    if (ctx->revoked_error(e)) return;
    error(parent, error_text(e));
}

tasks::OnDelta AiRunner::_forward_text(const JobContext& job, bool wanted) {
    // A callable that does nothing, not an empty std::function, lets the job call it without a
    // check; calling an empty one would throw.
    if (!wanted) return [](const QString&) {};
    // `job` is held by reference, so neither this callback nor the stage one may be kept beyond
    // the job's own call.
    return [&job](const QString& text) { job.forward(QVariant(text)); };
}

tasks::OnEvent AiRunner::_forward_stage(const JobContext& job) {
    // Other events are ignored. A stage is sent as an int so that _receiver can tell it from text,
    // and it repeats with every matching event.
    return [&job](const api::StreamEvent& ev) {
        if (ev.event == u"progress")
            job.forward(QVariant(int(THINKING)));
        else if (ev.event == u"delta")
            job.forward(QVariant(int(ANSWERING)));
    };
}

std::function<void(const QVariant&)> AiRunner::_receiver(TextFn on_text) {
    return [self = QPointer<AiRunner>(this), on_text = std::move(on_text)](const QVariant& value) {
        // Late values for a destroyed runner are dropped before `on_text` is touched, as it may
        // refer to the owner.
        if (!self) return;
        // The type picks the route: 1 gives the thinking text, any other int the answering text,
        // and a string goes to `on_text` if there is one.
        if (value.typeId() == QMetaType::Int)
            Q_EMIT self->stage_changed(value.toInt() == THINKING ? STAGE_THINKING : STAGE_ANSWERING);
        else if (on_text)
            on_text(value.toString());
    };
}

}  // namespace kalivra::ui
