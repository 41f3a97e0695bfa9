// Questions and analysis on the files page: a question about one document or
// across several, the analysis of one or of the selected documents, and the
// Word export of an analysis.

#include "kalivra/ui/pages/files_page.h"
#include "kalivra/ui/pages/files_page_shared.h"

#include "kalivra/core.h"
#include "kalivra/docx/exports.h"
#include "kalivra/docx/writer.h"
#include "kalivra/repo.h"
#include "kalivra/tasks.h"
#include "kalivra/text.h"
#include "kalivra/ui/ai_runner.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/dialogs/multi_ask_dialog.h"
#include "kalivra/ui/dialogs/question_dialog.h"
#include "kalivra/ui/dialogs/result.h"
#include "kalivra/ui/markdown.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QTabWidget>

namespace kalivra::ui {

using namespace files_detail;

namespace {

// An unassigned document gives nullopt without a query. The callers pass that on as it is, so a
// document can be analysed or exported without a patient card.
std::optional<repo::Record> patient_of(storage::Database& db, const repo::Record& doc) {
    if (!truthy(doc.value("patient_id"))) return std::nullopt;
    return repo::get_patient(db, doc.value("patient_id").toLongLong());
}

}  // namespace

// ---- questions and analysis ---------------------------------------------------------------

void FilesPage::ask_many(std::optional<QSet<qint64>> preselect, const QString& intro, bool skip_ocr) {
    // Gathers the listed documents, offers recognition for those without text, lets the user tick
    // some and write a question, then checks, prepares, confirms and runs. A set from the caller
    // wins over the table selection, and a single selected row leaves preselect empty.
    if (!preselect) {
        const QList<qint64> sel = selected_ids();
        if (sel.size() > 1) preselect = QSet<qint64>(sel.begin(), sel.end());
    }
    const std::optional<qint64> list_patient = _filter_patient();
    QList<repo::Record> listed;
    for (const repo::Record& r : repo::list_files(ctx.db(), list_patient))
        if (auto row = ctx.db().get(FILE_TABLE, r.value("id").toLongLong())) listed << *row;
    if (listed.isEmpty()) {
        warn(this, QStringLiteral("Сначала добавьте документы (файлы или папку)."));
        return;
    }
    if (!intro.isEmpty()) info(this, intro);
    if (runner->busy_warn(this)) return;

    QList<repo::Record> without_text;
    for (const repo::Record& r : listed)
        if (blank(r.value("text")) && !r.value("stored_name").toString().isEmpty()) without_text << r;
    // skip_ocr is tested before the question is shown, so the second pass after recognition goes
    // on to the dialog and cannot ask in a loop.
    if (!without_text.isEmpty() && !skip_ocr &&
        ui::ask(this,
                QStringLiteral("Документов без текста (сканы, фото): ") + QString::number(without_text.size()) +
                    QStringLiteral(". Распознать их сейчас, чтобы включить в анализ?"),
                APP_TITLE, QStringLiteral("Распознать"), QStringLiteral("Без них"))) {
        QList<OcrItem> items;
        // A document that can be read takes one of three ways: with page images it joins the
        // recognition batch; with a text layer alone the text is saved as "layer" and nothing is
        // sent; with neither it stays without text.
        for (const repo::Record& r : without_text) {
            files::Extracted ex;
            try {
                ex = _reread(r);
            } catch (const std::exception&) {
                continue;  // left out of the recognition without a word
            }
            const qint64 id = r.value("id").toLongLong();
            if (!ex.ocr_pages().isEmpty())
                items << OcrItem{id, ex, kind_or_other(r)};
            else if (!ex.text().isEmpty())
                repo::save_file(ctx.db(),
                                {{QStringLiteral("text"), ex.text()}, {QStringLiteral("text_source"), "layer"}}, id);
        }
        if (!items.isEmpty()) {
            if (const auto consent = OcrConsent::ask(ctx, ocr_count(items), this)) {
                // The second pass starts with the whole list preselected, joined to any earlier
                // set: {3, 5} with documents 3, 5 and 8 listed becomes {3, 5, 8}.
                QSet<qint64> ids = preselect.value_or(QSet<qint64>());
                for (const repo::Record& r : listed) ids.insert(r.value("id").toLongLong());
                QPointer<FilesPage> self(this);
                // The rest of the work moves to the completion, which calls ask_many() afresh so
                // that the records are read again with their new text. The empty intro shows no
                // message, and true skips the recognition offer. The outcome is ignored: a
                // document whose save failed is simply listed without text.
                _ocr_many(*consent, items, [self, ids](const OcrOutcome&) {
                    if (self) self->ask_many(ids, QString(), true);
                });
                return;
            }
        }
    }

    MultiAskDialog dlg(ctx, listed, preselect, this);
    if (run_modal(&dlg) != QDialog::Accepted) return;
    const QList<qint64> ticked = dlg.selected_ids();
    QList<repo::Record> chosen;
    // Walking the list rather than the ticked ids keeps the documents in list order, whatever
    // order the dialog returns.
    for (const repo::Record& r : listed)
        if (ticked.contains(r.value("id").toLongLong())) chosen << r;

    // The set counts distinct patients and leaves unassigned documents out: patients 7, 7 and none
    // give one entry and pass, while 7 and 9 give two and are refused, so one request does not mix
    // patients.
    QSet<qint64> patients;
    for (const repo::Record& r : chosen)
        if (truthy(r.value("patient_id"))) patients.insert(r.value("patient_id").toLongLong());
    if (patients.size() > 1) {
        warn(this, QStringLiteral("Отмеченные документы относятся к разным пациентам. Выберите пациента в фильтре "
                                  "или отметьте документы одного пациента."));
        return;
    }
    // With "Все пациенты" a mix of one patient's documents and unassigned ones
    // is asked without a patient.
    bool unassigned = false;
    for (const repo::Record& r : chosen) unassigned = unassigned || !truthy(r.value("patient_id"));
    std::optional<repo::Record> patient;
    // The filter's patient comes first. Without a filter, two documents of patient 7 take that
    // card, while one of 7 and an unassigned one take none. Reading patients.begin() relies on the
    // size test before it.
    if (list_patient)
        patient = repo::get_patient(ctx.db(), *list_patient);
    else if (patients.size() == 1 && !unassigned)
        patient = repo::get_patient(ctx.db(), *patients.begin());

    // Optional so that the prepared request outlives the try block. NoDocumentText ends the work
    // here, before a conversation or a result window exists.
    std::optional<tasks::Prepared> prep;
    try {
        prep.emplace(tasks::prepare_documents_qa(tasks::env_of(*ctx.core()), chosen, patient, dlg.text()));
    } catch (const tasks::NoDocumentText& e) {
        warn(this, e.message());
        return;
    }
    const QString n = QString::number(chosen.size());
    if (!runner->confirm(*prep, this, DEFAULT_PREVIEW_TITLE,
                         QStringLiteral("Videdovud получит обезличенный текст ") + n +
                             QStringLiteral(" документов и карточку пациента.")))
        return;
    const std::optional<qint64> conv_patient =
        patient ? std::optional<qint64>(patient->value("id").toLongLong()) : std::nullopt;
    // Created after the confirmation, so a refusal leaves no empty conversation behind, and before
    // the job, which needs its id.
    const qint64 conv = repo::create_conversation(
        ctx.db(), conv_patient,
        QStringLiteral("Вопрос по ") + n + QStringLiteral(" документам: ") + text::cp_left(prep->user_text, 70),
        QStringLiteral("docs"));
    auto* dlg_result = new ResultDialog(&ctx, QStringLiteral("Анализ ") + n + QStringLiteral(" документов"),
                                        QStringLiteral("_Videdovud читает документы…_"), patient, this);
    dlg_result->show();
    const QPointer<ResultDialog> result(dlg_result);
    QPointer<AppContext> context(&ctx);
    // The first function makes the job: it uses the page to take the settings, and the lambda it
    // returns holds values alone, so the running job does not touch the page. The callbacks hold
    // guarded pointers because the window may be closed before the answer is complete.
    runner->run(
        [this, prep = *prep, conv] {
            return [env = tasks::env_of(*ctx.core()), prep, conv](const JobContext& c, const tasks::OnDelta& d,
                                                                   const tasks::OnEvent& e) {
                return tasks::run_documents_qa(c, env, prep, conv, d, e);
            };
        },
        [result, context](const QString& answer) {
            ResultDialog::set_markdown(result, answer);
            if (context) Q_EMIT context->data_changed(QStringLiteral("conversations"));
        },
        [result](const QString& t) { ResultDialog::stream_markdown(result, t); }, {}, this);
}

// An empty question means a plain analysis, and with several rows selected that goes to the batch.
// Otherwise the current document is handled. Its text must exist first, so a missing one is read
// from the stored copy or recognised before a request is prepared.
void FilesPage::analyze(const QString& question) {
    if (question.isEmpty() && selected_ids().size() > 1) {
        analyze_selected();
        return;
    }
    std::optional<repo::Record> doc = _current();
    if (!doc) return;
    const qint64 fid = doc->value("id").toLongLong();
    if (doc->value("text").toString().isEmpty()) {
        files::Extracted ex;
        try {
            ex = _reread(*doc);
        } catch (const std::exception& e) {
            error(this, QStringLiteral("Не удалось прочитать копию файла: ") + message_of(e));
            return;
        }
        if (!ex.ocr_pages().isEmpty()) {
            // Recognition takes over and this call ends. Once the text is stored, its completion
            // offers to start analyze() again, which then finds the text and passes this block.
            _ocr(fid, ex, kind_or_other(*doc));
            return;
        }
        // A text layer needs no consent, as nothing is sent to get it. The record is fetched again
        // after the save because doc still holds the empty text, and the request is prepared from
        // doc.
        repo::save_file(ctx.db(), {{QStringLiteral("text"), ex.text()}, {QStringLiteral("text_source"), "layer"}},
                        fid);
        doc = _current();
        if (!doc) return;
    }
    if (runner->busy_warn(this)) return;
    const std::optional<repo::Record> patient = patient_of(ctx.db(), *doc);
    tasks::Prepared prep = tasks::prepare_file_analysis(tasks::env_of(*ctx.core()), *doc, patient, question);
    if (!runner->confirm(prep, this, DEFAULT_PREVIEW_TITLE,
                         QStringLiteral("Videdovud получит обезличенный текст документа и карточку пациента (возраст, "
                                        "диагнозы, аллергии, лекарства) — так расшифровка учитывает контекст.")))
        return;
    // The id is fixed now because the selection may move while the answer arrives. The callbacks
    // compare the selected row with it, so the answer for document 12 is not written into the view
    // while document 15 is selected.
    const qint64 run_id = doc->value("id").toLongLong();
    tabs->setCurrentIndex(0);
    analysis->set_markdown(QStringLiteral("_Videdovud анализирует документ…_"));
    QPointer<FilesPage> self(this);
    // The stream writes only while its own document is the current row.
    auto current = [self, run_id] { return self && selected_id(self->table) == run_id; };
    runner->run(
        [this, prep, run_id] {
            return [env = tasks::env_of(*ctx.core()), prep, run_id](const JobContext& c, const tasks::OnDelta& d,
                                                                     const tasks::OnEvent& e) {
                return tasks::run_file_analysis(c, env, prep, run_id, d, e);
            };
        },
        [self, current](const QString& answer) {
            // The view is written for the current row alone, but the change is announced whichever
            // row is selected. current() already covers a destroyed page; the signal needs its own
            // test.
            if (current()) self->analysis->set_markdown(answer);
            if (self) Q_EMIT self->ctx.data_changed(FILES);
        },
        [self, current](const QString& t) {
            if (current()) self->analysis->stream_markdown(t);
        },
        {}, this);
}

void FilesPage::ask() {
    const QList<qint64> sel = selected_ids();
    if (sel.size() > 1) {
        ask_many(QSet<qint64>(sel.begin(), sel.end()));
        return;
    }
    if (!_current()) return;
    QuestionDialog dlg(QStringLiteral("Вопрос по документу"),
                       QStringLiteral("Что уточнить у ардексуля по этому документу? Ответ учтёт карточку пациента и "
                                      "уже готовую расшифровку."),
                       this, QStringLiteral("Например: что означает TIRADS III и нужно ли повторное УЗИ?"));
    if (run_modal(&dlg) != QDialog::Accepted) return;
    const QString q = dlg.text();
    // An empty question is dropped here, since analyze() would take it as a request for a plain
    // analysis.
    if (!q.isEmpty()) analyze(q);
}

// Analyses the selected documents one after another in a single job under a single confirmation.
// Those without text are left out and counted in the hint; with no text in any of them the user is
// warned and nothing starts.
void FilesPage::analyze_selected() {
    QList<repo::Record> docs;
    QStringList without_text;
    for (qint64 id : selected_ids()) {
        const auto row = ctx.db().get(FILE_TABLE, id);
        if (!row) continue;
        if (blank(row->value("text")))
            without_text << row->value("title").toString();
        else
            docs << *row;
    }
    if (docs.isEmpty()) {
        warn(this, QStringLiteral("У выделенных документов нет текста — сначала «Распознать выделенные»."));
        return;
    }
    if (runner->busy_warn(this)) return;
    // One snapshot of the settings for the whole batch.
    const tasks::Env env = tasks::env_of(*ctx.core());
    // batch and ids grow in the same loop and match by index. The job passes ids[i] along with
    // batch[i], so a document must be added to both or to neither.
    AiRunner::Batch batch;
    QList<qint64> ids;
    for (const repo::Record& d : docs) {
        batch.emplace_back(d.value("title").toString(),
                           tasks::prepare_file_analysis(env, d, patient_of(ctx.db(), d)));
        ids << d.value("id").toLongLong();
    }
    const int n = int(batch.size());
    QString hint = QStringLiteral("Будет расшифровано документов: ") + QString::number(n) + QStringLiteral(", по очереди.");
    if (!without_text.isEmpty())
        hint += QStringLiteral(" Без текста (пропущены): ") + QString::number(without_text.size()) + u'.';
    hint += QStringLiteral(" Ниже — всё, что уйдёт riruzerud.");
    if (!runner->confirm_many(batch, this, hint)) return;

    // Widgets belong to the UI thread, so the job hands its updates to this poster. The label
    // pointer is tested when the posted call runs, as the page may have closed since it was
    // posted.
    const UiPoster post = ctx.bridge().ui_poster();
    const QPointer<QLabel> label(stage);
    const QPointer<AppContext> context(&ctx);
    QPointer<FilesPage> self(this);
    runner->run(
        [this, batch, ids, post, label, context] {
            return [env = tasks::env_of(*ctx.core()), batch, ids, post, label, context](
                       const JobContext& c, const tasks::OnDelta&, const tasks::OnEvent& on_event) {
                int done = 0;
                const int total = int(batch.size());
                for (int i = 0; i < total; ++i) {
                    post([label](const QVariant& v) { if (label) label->setText(v.toString()); },
                         QStringLiteral("Расшифровка ") + QString::number(i + 1) + QStringLiteral(" из ") +
                             QString::number(total) + QStringLiteral(": ") + batch[size_t(i)].first);
                    // The empty delta handler means partial text is not shown; the label names the
                    // document in progress, as "2 из 5" for i = 1. An exception leaves the loop,
                    // so the remaining documents are not started, while the finished ones have
                    // already been announced.
                    tasks::run_file_analysis(c, env, batch[size_t(i)].second, ids[i], {}, on_event);
                    ++done;
                    post([context](const QVariant&) {
                             if (context && !context->closed()) Q_EMIT context->data_changed(FILES);
                         },
                         QVariant());
                }
                return done;
            };
        },
        [self](int count) {
            if (!self) return;
            self->refresh();
            info(self, QStringLiteral("Расшифровано документов: ") + QString::number(count) + u'.');
        },
        {}, {}, this);
}

// ---- Word ------------------------------------------------------------------------------------

void FilesPage::export_() {
    const std::optional<repo::Record> rec = _current();
    // The analysis is taken from the record and not from the view, so a document without one has
    // nothing to export.
    if (!rec || rec->value("analysis").toString().isEmpty()) {
        warn(this, QStringLiteral("Сначала получите расшифровку."));
        return;
    }
    const std::optional<repo::Record> patient = patient_of(ctx.db(), *rec);
    const QString doc_title = rec->value("title").toString();
    const QString proposed = QDir(ctx.core()->paths.exports_dir())
                                 .filePath(docx::safe_name(QStringLiteral("Расшифровка — ") + doc_title) +
                                           QStringLiteral(".docx"));
    const QString path = get_save_file_name(this, QStringLiteral("Сохранить в Word"), QDir::toNativeSeparators(proposed),
                                            QStringLiteral("Документ Word (*.docx)"));
    if (path.isEmpty()) return;
    // An invalid value becomes nullopt, meaning no source text, while an empty string is still
    // passed on as text.
    const QVariant src = rec->value("text");
    // An OSError is reported and returns before the success message; other exceptions pass to the
    // caller.
    try {
        docx::analysis_export(QStringLiteral("Расшифровка: ") + doc_title, rec->value("analysis").toString(),
                              src.isValid() ? std::optional<QString>(src.toString()) : std::nullopt, patient,
                              repo::get_profile(ctx.db()), path, true);
    } catch (const OSError& e) {
        error(this, QStringLiteral("Не удалось сохранить: ") + e.message());
        return;
    }
    info(this, QStringLiteral("Сохранено: ") + path);
}

}  // namespace kalivra::ui
