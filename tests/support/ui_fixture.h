#pragma once
// Fixtures for tests of windows: a recorder that answers every box, modal
// dialog and file chooser from a script, and an opened application context
// over a temporary data folder pointed at the fake AI service.

#include "support/fake_service.h"
#include "support/temp_env.h"

#include "kalivra/ui/context.h"
#include "kalivra/ui/msg.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace kalivra::testing {

// Threads of this process whose name is `name` right now.
int threads_named(const QString& name);

// Installs itself as the prompt seam for its lifetime. Without a scripted
// answer: ask answers no, dialogs are rejected, choosers are cancelled.
class PromptRecorder {
public:
    struct Shown {
        ui::PromptKind kind;
        QString title;  // box title, dialog window title, chooser caption
        QString text;
        QString yes, no;
        bool danger = false;
        QString dialog_class;  // Modal: the dialog's class name
        QString dir, filter;
    };
    // Drives a shown dialog (clicks, keys); the dialog's result is the answer.
    using Drive = std::function<void(QDialog&)>;

    PromptRecorder();
    ~PromptRecorder();
    PromptRecorder(const PromptRecorder&) = delete;
    PromptRecorder& operator=(const PromptRecorder&) = delete;

    const std::vector<Shown>& shown() const { return shown_; }
    std::vector<Shown> of(ui::PromptKind kind) const;
    int count(ui::PromptKind kind) const { return int(of(kind).size()); }
    // The texts of info/warn/error boxes, in order.
    QStringList box_texts() const;
    void clear() { shown_.clear(); }

    // Answers used in order, one queue for each of ask, dialogs and choosers.
    void answer_ask(bool yes) { asks_.push_back(yes); }
    void answer_modal(int code);
    void answer_modal(Drive drive) { modals_.push_back(std::move(drive)); }
    void answer_paths(QStringList paths) { paths_.push_back(std::move(paths)); }

private:
    ui::PromptReply reply(const ui::Prompt& p);

    std::vector<Shown> shown_;
    std::deque<bool> asks_;
    std::deque<Drive> modals_;
    std::deque<QStringList> paths_;
    ui::PromptSeam previous_;
};

// An opened context for one test, over its own data folder, talking to its
// own fake service, with every prompt recorded.
class UiEnv {
public:
    // signed_in: a session the fake service accepts is stored before opening.
    explicit UiEnv(bool signed_in = true);
    ~UiEnv();
    UiEnv(const UiEnv&) = delete;
    UiEnv& operator=(const UiEnv&) = delete;

    ui::AppContext& ctx() { return *ctx_; }
    core::Core& core() { return *ctx_->core(); }
    storage::Database& db() { return ctx_->db(); }
    // Closes the context now (the destructor does it otherwise).
    void shutdown();
    // The program's log so far.
    QString log_text() const;

    TempEnv env;
    FakeService service;
    PromptRecorder prompts;

private:
    std::unique_ptr<ui::AppContext> ctx_;
};

}  // namespace kalivra::testing
