/*
 * Shows an answer that may still be growing, and hands its Markdown to the clipboard or to a Word
 * export. The window destroys itself on closing, so code that fills it later holds a QPointer and
 * goes through the static functions, which check it first. Copy and save ask the view for its text
 * at the moment of the click, so neither waits for the answer to be complete.
 */
#include "kalivra/ui/dialogs/result.h"

#include "kalivra/core.h"
#include "kalivra/docx/exports.h"
#include "kalivra/docx/writer.h"
#include "kalivra/errors.h"
#include "kalivra/repo.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kalivra::ui {

namespace {
QString S(const char* s) { return QString::fromUtf8(s); }
}  // namespace

ResultDialog::ResultDialog(AppContext* ctx_, const QString& title, const QString& markdown,
                           std::optional<QVariantMap> patient_, QWidget* parent)
    : QDialog(parent), ctx(ctx_), patient(std::move(patient_)), _title(title) {
    // `_title` keeps the title without this suffix, for the file name and the exported document.
    setWindowTitle(title + S(" — Вельмора"));
    setMinimumSize(760, 560);
    setAttribute(Qt::WA_DeleteOnClose, true);

    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(24, 20, 24, 18);
    auto* heading = new QLabel(title);
    heading->setObjectName(S("PageTitle"));
    heading->setTextFormat(Qt::PlainText);
    lay->addWidget(heading);

    view = new MarkdownView;
    // The doctor may read on while the answer grows.
    view->set_keep_scroll(true);
    view->set_markdown(markdown);
    lay->addWidget(view, 1);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(button(S("Скопировать"), {.slot = [this] { _copy(); }}));
    row->addWidget(button(S("Сохранить в Word…"), {.slot = [this] { _save(); }}));
    row->addStretch(1);
    QPushButton* done_btn = button(S("Закрыть"), {.primary = true, .is_default = true, .slot = [this] { accept(); }});
    row->addWidget(done_btn);
    lay->addLayout(row);
}

// Static, because a member call on a destroyed window would already be invalid before a check
// inside it could run.
void ResultDialog::set_markdown(const QPointer<ResultDialog>& dlg, const QString& markdown) {
    if (!alive(dlg) || !dlg->view) return;
    dlg->view->set_markdown(markdown);
}

void ResultDialog::stream_markdown(const QPointer<ResultDialog>& dlg, const QString& markdown) {
    if (!alive(dlg) || !dlg->view) return;
    dlg->view->stream_markdown(markdown);
}

void ResultDialog::close_safe(const QPointer<ResultDialog>& dlg) {
    if (!alive(dlg)) return;
    // Closing also destroys the window through WA_DeleteOnClose, after which `dlg` is null.
    dlg->close();
}

void ResultDialog::_copy() {
    QApplication::clipboard()->setText(view->markdown());
}

void ResultDialog::_save() {
    const QString proposed = QDir::toNativeSeparators(ctx->core()->paths.exports_dir() + u'/' +
                                                      docx::safe_name(_title) + S(".docx"));
    const QString path = get_save_file_name(this, S("Сохранить в Word"), proposed, S("Документ Word (*.docx)"));
    if (path.isEmpty()) return;
    // An OSError is turned into a message here; an exception of another type leaves the function.
    // The success message is reached only once the export has returned.
    try {
        docx::analysis_export(_title, view->markdown(), std::nullopt, patient, repo::get_profile(ctx->db()), path);
    } catch (const OSError& e) {
        error(this, S("Не удалось сохранить файл: ") + e.message());
        return;
    }
    info(this, S("Сохранено: ") + path);
}

}  // namespace kalivra::ui
