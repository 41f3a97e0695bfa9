#pragma once
// What the user reads when something fails: error_text for reported
// failures, open_with_recovery for the failures expected at start-up, and the
// global hook for failures nothing else caught. No exception may unwind
// through Qt's frames: slots and callbacks run through run_guarded/guard,
// and Application::notify is the backstop.

#include "kalivra/config.h"

#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kalivra::ui {

class AppContext;

extern const QString DB_LOCKED_TEXT;
// Appended, after two line breaks, to the question about a missing document key.
extern const QString SET_ASIDE_TEXT;
extern const QString SET_ASIDE_YES;
extern const QString SET_ASIDE_NO;
// Followed by a line break and the folder's full path.
extern const QString SET_ASIDE_DONE;
extern const QString UNHANDLED_TEXT;
// Longest report the global hook logs; its end (kind and message) is kept.
constexpr int REPORT_LIMIT = 1500;

// The Russian text for the user; never empty, shows nothing.
QString error_text(const std::exception& e);
QString error_text(const std::exception_ptr& e);

// Calls open_ctx. A missing document key is offered once to be set aside
// (the documents folder is moved, never deleted) and the context opened again;
// a missing key otherwise, or a database that does not open, is told in a box.
// Nothing is returned then, and after the user's refusal (without a box). Any
// other failure passes unchanged.
std::unique_ptr<AppContext> open_with_recovery(const std::function<std::unique_ptr<AppContext>()>& open_ctx,
                                               std::optional<config::AppPaths> paths = std::nullopt);

// The global hook: logs "unhandled: <report>" on "kalivra.ui" (causes first,
// type name and message last, at most REPORT_LIMIT characters) and, on the UI
// thread of a live application, shows UNHANDLED_TEXT. Never throws.
void handle_unhandled(std::exception_ptr e) noexcept;
// The report handle_unhandled logs.
QString unhandled_report(const std::exception_ptr& e);

// Makes the process's terminate handler report through the hook before the
// program ends. Exceptions in slots and events reach the hook without it.
void install_excepthook();

// f(the failure held by e); `fallback` for none or one that is no std::exception.
template <class R, class F>
R visit_exception(const std::exception_ptr& e, R fallback, F&& f) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return f(x);
    } catch (...) {
    }
    return fallback;
}

// Runs fn; an exception goes to the hook instead of the caller.
template <class F>
void run_guarded(F&& fn) noexcept {
    try {
        std::forward<F>(fn)();
    } catch (...) {
        handle_unhandled(std::current_exception());
    }
}

// Wraps a slot for QObject::connect: its exceptions go to the hook.
//   connect(button, &QPushButton::clicked, this, guard([this] { save(); }));
template <class F>
auto guard(F fn) {
    // Signals with arguments the slot does not take (a private-signal tag
    // among them) call it without any.
    return [fn = std::move(fn)](auto&&... args) mutable {
        run_guarded([&] {
            if constexpr (std::is_invocable_v<F&, decltype(args)...>)
                fn(std::forward<decltype(args)>(args)...);
            else
                fn();
        });
    };
}

}  // namespace kalivra::ui
