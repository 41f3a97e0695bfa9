/*
 * Answers the prompts of windows from scripted queues and opens an application context over a
 * temporary folder and a fake service. A prompt arrives at reply(), which records it and then
 * takes the front of the queue for its kind, so an answer must be queued before the code under
 * test asks. UiEnv prepares the environment and the session first, because the context is opened
 * over them.
 */
#include "support/ui_fixture.h"

#include "kalivra/api/auth.h"
#include "kalivra/logs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>

namespace kalivra::testing {

int threads_named(const QString& name) {
    int n = 0;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        // A thread may end after the folder was listed; its file then fails to open and it is not
        // counted. Linux keeps at most 15 characters of a thread name, so a longer `name` matches
        // nothing.
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll()).trimmed() == name) ++n;
    }
    return n;
}

PromptRecorder::PromptRecorder() {
    previous_ = ui::set_prompt_seam([this](const ui::Prompt& p) { return reply(p); });
}

PromptRecorder::~PromptRecorder() { ui::set_prompt_seam(std::move(previous_)); }

std::vector<PromptRecorder::Shown> PromptRecorder::of(ui::PromptKind kind) const {
    std::vector<Shown> out;
    for (const Shown& s : shown_)
        if (s.kind == kind) out.push_back(s);
    return out;
}

QStringList PromptRecorder::box_texts() const {
    QStringList out;
    for (const Shown& s : shown_)
        if (s.kind == ui::PromptKind::Info || s.kind == ui::PromptKind::Warn || s.kind == ui::PromptKind::Error)
            out << s.text;
    return out;
}

void PromptRecorder::answer_modal(int code) {
    modals_.push_back([code](QDialog& d) { d.done(code); });
}

ui::PromptReply PromptRecorder::reply(const ui::Prompt& p) {
    Shown s{p.kind, p.title, p.text, p.yes, p.no, p.danger, {}, p.dir, p.filter};
    if (p.dialog) s.dialog_class = QString::fromLatin1(p.dialog->metaObject()->className());
    shown_.push_back(s);

    ui::PromptReply r;
    switch (p.kind) {
    case ui::PromptKind::Ask:
        if (!asks_.empty()) {
            r.yes = asks_.front();
            asks_.pop_front();
        }
        break;
    case ui::PromptKind::Modal: {
        QDialog& dlg = *p.dialog;
        // Clears a result left from an earlier run of the same dialog object, so that a dialog
        // without a script, or one its script leaves open, counts as rejected.
        dlg.setResult(QDialog::Rejected);
        if (!modals_.empty()) {
            Drive drive = std::move(modals_.front());
            // The entry leaves the queue before it runs: a drive may open another dialog, which
            // comes back into reply() and must find the next entry, not this one.
            modals_.pop_front();
            dlg.show();
            (void)QTest::qWaitForWindowExposed(&dlg);
            drive(dlg);
            QCoreApplication::processEvents();
        }
        r.code = dlg.result();
        dlg.hide();
        break;
    }
    case ui::PromptKind::OpenFile:
    case ui::PromptKind::OpenFiles:
    case ui::PromptKind::SaveFile:
    case ui::PromptKind::Directory:
        if (!paths_.empty()) {
            r.paths = paths_.front();
            paths_.pop_front();
        }
        break;
    default:
        break;
    }
    return r;
}

UiEnv::UiEnv(bool signed_in) {
    env.set("KALIVRA_API_URL", service.url().toUtf8());
    if (signed_in) {
        // The token file the core reads at open.
        const config::AppPaths paths = config::AppPaths::default_();
        paths.ensure();
        api::TokenStore(paths.auth_file()).update(api::AuthInfo{std::nullopt, service.issue_session()});
    }
    ctx_ = ui::AppContext::open();
}

UiEnv::~UiEnv() {
    // Runs while the service, the prompt recorder and the temporary folder still exist, since
    // members are destroyed only after this body. The log is closed after the context.
    shutdown();
    logs::close_logging();
}

void UiEnv::shutdown() {
    // Lets a test close the context itself: the destructor's second call then does nothing.
    if (ctx_ && !ctx_->closed()) ctx_->shutdown();
}

QString UiEnv::log_text() const {
    return QString::fromUtf8(read_all(config::AppPaths::default_().logs_dir() + QStringLiteral("/app.log")));
}

}  // namespace kalivra::testing
