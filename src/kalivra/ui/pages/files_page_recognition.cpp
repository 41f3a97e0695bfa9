// Recognition on the files page: the logged consent, then the page images of
// one document or of several sent to the service and their texts saved.

#include "kalivra/ui/pages/files_page.h"
#include "kalivra/ui/pages/files_page_shared.h"

#include "kalivra/core.h"
#include "kalivra/logs.h"
#include "kalivra/repo.h"
#include "kalivra/tasks.h"
#include "kalivra/ui/ai_runner.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/dialogs/consent.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QComboBox>
#include <QLabel>
#include <QPointer>

#include <stdexcept>

namespace kalivra::ui {

using namespace files_detail;

namespace {

// On a worker: recognises the document's page images and writes each text
// back into the page of the same number, so that text() holds every page in
// page order.
void recognise(const JobContext& c, const tasks::Env& env, files::Extracted& ex, const QString& hint,
               const tasks::OnProgress& progress) {
    // This list is separate from ex.pages, so recognised pages must be copied back. They are
    // matched by n and not by position: if pages 2 and 4 need recognition, they stand at 0 and 1
    // here.
    QList<files::Page> pages = ex.ocr_pages();
    tasks::ocr_pages(c, env, pages, hint, progress);
    for (const files::Page& done : pages)
        for (files::Page& p : ex.pages)
            if (p.n == done.n) p = done;
}

QString pages_done_text(int done, int total) {
    return QStringLiteral("Распознано страниц: ") + QString::number(done) + QStringLiteral(" из ") +
           QString::number(total);
}

}  // namespace

// Three kinds pass through as the hint; the rest, an empty kind included, become "other".
QString ocr_hint(const QString& kind) {
    if (kind == QStringLiteral("lab") || kind == QStringLiteral("discharge") || kind == QStringLiteral("prescription"))
        return kind;
    return QStringLiteral("other");
}

// Turns a yes in the dialog into an object carrying the agreed page count, which the recognition
// methods compare with the pages at hand. The log row is written before the object is returned,
// and a refusal leaves no row.
std::optional<OcrConsent> OcrConsent::ask(AppContext& ctx, int pages, QWidget* parent) {
    const json::Json ui = ctx.ui_settings();
    const auto url = ui.find("policy_url");
    ConsentDialog dlg(pages, url != ui.end() && url->is_string() ? json::str(*url) : QString(), parent);
    if (run_modal(&dlg) != QDialog::Accepted) return std::nullopt;
    ctx.db().insert(QStringLiteral("consent_log"), {{QStringLiteral("kind"), QStringLiteral("ocr")},
                                                    {QStringLiteral("pages"), pages}});
    return OcrConsent(pages);
}

// ---- recognition ---------------------------------------------------------------------

void FilesPage::_ocr(qint64 fid, const files::Extracted& ex, const QString& kind) {
    // Tested before the consent dialog, so that no consent is logged for a request that cannot
    // start.
    if (runner->active()) {
        info(this, QStringLiteral("Идёт другой запрос к riruzerud. Распознать скан можно после его завершения — "
                                  "кнопкой «Расшифровать»."));
        return;
    }
    const auto consent = OcrConsent::ask(ctx, int(ex.ocr_pages().size()), this);
    if (!consent) {
        info(this, QStringLiteral("Файл сохранён без распознавания. Распознать можно позже кнопкой «Расшифровать»."));
        return;
    }
    _ocr_one(*consent, fid, ex, kind);
}

void FilesPage::_ocr_one(const OcrConsent& consent, qint64 fid, const files::Extracted& ex, const QString& kind) {
    // A consent holds for the page count it was given for: one for 3 pages does not start a
    // document with 4. The caller counts the same document, so a mismatch is a programming error
    // and throws.
    if (consent.pages() != int(ex.ocr_pages().size())) throw std::logic_error("the consent does not cover this document");
    const QString hint = ocr_hint(kind);
    const UiPoster post = ctx.bridge().ui_poster();
    const QPointer<QLabel> label(stage);
    QPointer<FilesPage> self(this);
    runner->run(
        [this, ex, hint, post, label] {
            // recognise() writes into the pages, so the job needs a copy it may change. A plain
            // capture would keep the const of the parameter; ex = ex makes a non-const copy, and
            // mutable lets the job alter it.
            return [env = tasks::env_of(*ctx.core()), ex = ex, hint, post, label](
                       const JobContext& c, const tasks::OnDelta&, const tasks::OnEvent&) mutable {
                recognise(c, env, ex, hint, [post, label](int done, int total) {
                    post([label](const QVariant& v) { if (label) label->setText(v.toString()); },
                         pages_done_text(done, total));
                });
                return ex.text();
            };
        },
        [self, fid](const QString& result) {
            if (!self) return;
            repo::save_file(self->ctx.db(), {{QStringLiteral("text"), result}, {QStringLiteral("text_source"), "ocr"}},
                            fid);
            Q_EMIT self->ctx.data_changed(FILES);
            // The signal's handlers and the modal question both run other code that may destroy
            // the page, so self is tested again after each. The text is already saved, so
            // answering "Позже" loses nothing.
            if (!self || !ui::ask(self, QStringLiteral("Страницы распознаны. Расшифровать документ ардексулем сейчас?"),
                                  APP_TITLE, QStringLiteral("Расшифровать"), QStringLiteral("Позже")))
                return;
            if (!self) return;
            // analyze() works on the current row, so the document must be selected first. The
            // filter may hide it; then the first filter entry is set and the selection is tried
            // once more.
            if (!self->_select(fid)) {
                self->filter->setCurrentIndex(0);
                if (!self->_select(fid)) return;
            }
            self->analyze();
        },
        {}, {}, this);
}

// With no selection the whole filtered list is taken. Documents that have text or lack a stored
// copy are left out, so finished ones are not sent again.
void FilesPage::recognize_selected() {
    QList<qint64> ids = selected_ids();
    if (ids.isEmpty())
        for (const repo::Record& r : repo::list_files(ctx.db(), _filter_patient())) ids << r.value("id").toLongLong();
    QList<repo::Record> candidates;
    for (qint64 id : ids) {
        const auto row = ctx.db().get(FILE_TABLE, id);
        if (row && blank(row->value("text")) && !row->value("stored_name").toString().isEmpty()) candidates << *row;
    }
    if (candidates.isEmpty()) {
        info(this, QStringLiteral("У выделенных документов текст уже есть — распознавать нечего."));
        return;
    }
    if (runner->busy_warn(this)) return;
    QList<OcrItem> batch;
    // A document that cannot be read is reported and skipped while the rest go on. A text layer
    // found without page images is saved at once, so the batch holds just the documents that need
    // the service.
    for (const repo::Record& row : candidates) {
        files::Extracted ex;
        try {
            ex = _reread(row);
        } catch (const std::exception& e) {
            warn(this, row.value("title").toString() + QStringLiteral(": ") + message_of(e));
            continue;
        }
        const qint64 id = row.value("id").toLongLong();
        if (!ex.ocr_pages().isEmpty())
            batch << OcrItem{id, ex, kind_or_other(row)};
        else if (!ex.text().isEmpty())
            repo::save_file(ctx.db(), {{QStringLiteral("text"), ex.text()}, {QStringLiteral("text_source"), "layer"}},
                            id);
    }
    // Nothing is left to send, but text layers may have been saved above, so the change is
    // announced before leaving.
    if (batch.isEmpty()) {
        Q_EMIT ctx.data_changed(FILES);
        return;
    }
    const auto consent = OcrConsent::ask(ctx, ocr_count(batch), this);
    if (!consent) return;
    QPointer<FilesPage> self(this);
    _ocr_many(*consent, batch, [self](const OcrOutcome& done) {
        if (!self) return;
        QString text = QStringLiteral("Распознано документов: ") + QString::number(done.saved);
        if (done.failed > 0)
            text += QStringLiteral(", не сохранено: ") + QString::number(done.failed) +
                    QStringLiteral(" (подробности в журнале)");
        info(self, text + QStringLiteral(". Теперь можно задать вопрос по ним."));
    });
}

// Recognises the batch in one job and posts a save as soon as a document's pages are done, so an
// error in a later document does not undo the earlier ones. on_done runs from the completion, if
// the page still exists.
void FilesPage::_ocr_many(const OcrConsent& consent, QList<OcrItem> items,
                          std::function<void(const OcrOutcome&)> on_done) {
    const int total = ocr_count(items);
    if (consent.pages() != total) throw std::logic_error("the consent does not cover this batch");
    const UiPoster post = ctx.bridge().ui_poster();
    // Touched on the UI thread only: by the saves and then the completion.
    auto outcome = std::make_shared<OcrOutcome>();
    const QPointer<QLabel> label(stage);
    QPointer<FilesPage> self(this);
    runner->run(
        [this, items = std::move(items), total, post, label, outcome] {
            return [env = tasks::env_of(*ctx.core()), items = items, total, post, label, outcome](
                       const JobContext& c, const tasks::OnDelta&, const tasks::OnEvent&) mutable {
                int done = 0;
                for (OcrItem& it : items) {
                    // Counted before recognise() rewrites the pages, so the total does not depend
                    // on what ocr_pages() returns afterwards. done is captured by value as an
                    // offset: with documents of 3 and 2 pages the label runs from 1 to 3 of 5,
                    // then 4 and 5 of 5.
                    const int mine = int(it.ex.ocr_pages().size());
                    recognise(c, env, it.ex, ocr_hint(it.kind), [post, label, done, total](int k, int) {
                        post([label](const QVariant& v) { if (label) label->setText(v.toString()); },
                             pages_done_text(done + k, total));
                    });
                    done += mine;
                    // Saved on the UI thread, before the completion, while the
                    // job goes on with the next document. A failed save is
                    // counted and logged; the batch goes on.
                    post([db = env.db, id = it.id, outcome](const QVariant& v) {
                             try {
                                 // Goes through the database handle and not the page, so the save
                                 // does not depend on the page still being open. saved grows after
                                 // this call, so a save that throws is counted once, as failed.
                                 repo::save_file(*db, {{QStringLiteral("text"), v}, {QStringLiteral("text_source"), "ocr"}},
                                                 id);
                                 ++outcome->saved;
                             } catch (...) {
                                 ++outcome->failed;
                                 logs::get_logger(QStringLiteral("ui")).log(
                                     logs::Level::Error, QStringLiteral("recognised text not saved: file %1").arg(id),
                                     unhandled_report(std::current_exception()));
                             }
                         },
                         it.ex.text());
                }
                return true;
            };
        },
        [self, on_done = std::move(on_done), outcome](bool) {
            if (!self) return;
            self->stage->clear();
            Q_EMIT self->ctx.data_changed(FILES);
            if (self && on_done) on_done(*outcome);
        },
        {}, {}, this);
}

}  // namespace kalivra::ui
