#include "kalivra/ui/pages/files_page.h"

#include "kalivra/core.h"
#include "kalivra/docx/exports.h"
#include "kalivra/docx/writer.h"
#include "kalivra/files/folder_scan.h"
#include "kalivra/logs.h"
#include "kalivra/platform/files_io.h"
#include "kalivra/repo.h"
#include "kalivra/tasks.h"
#include "kalivra/text.h"
#include "kalivra/ui/ai_runner.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/dialogs/add_file_dialog.h"
#include "kalivra/ui/dialogs/consent.h"
#include "kalivra/ui/dialogs/folder_import_dialog.h"
#include "kalivra/ui/dialogs/multi_ask_dialog.h"
#include "kalivra/ui/dialogs/question_dialog.h"
#include "kalivra/ui/dialogs/result.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/markdown.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <set>
#include <stdexcept>

namespace kalivra::ui {
namespace {

const QString FILES = QStringLiteral("files");
const QString FILE_TABLE = QStringLiteral("file");

// The error's own message, not the general text of error_text.
QString own_message(const std::exception& e) {
    if (const auto* err = dynamic_cast<const Error*>(&e)) return err->message();
    return QString::fromUtf8(e.what());
}

QString patient_cell(const repo::Record& r) {
    QStringList parts;
    for (const char* key : {"last_name", "first_name"}) {
        const QString s = r.value(key).toString();
        if (!s.isEmpty()) parts << s;
    }
    return parts.join(u' ');
}

QString source_label(const QVariant& source) {
    const QString s = source.toString();
    if (s == QStringLiteral("layer")) return QStringLiteral("есть");
    if (s == QStringLiteral("ocr")) return QStringLiteral("распознан");
    if (s == QStringLiteral("manual")) return QStringLiteral("вручную");
    return QStringLiteral("нет");
}

QString date_cell(const repo::Record& r) {
    const QString taken = r.value("taken_at").toString();
    return fmt_dt(taken.isEmpty() ? r.value("created_at") : r.value("taken_at")).left(10);
}

bool blank(const QVariant& v) { return text::strip(v.toString()).isEmpty(); }

QString kind_or_other(const repo::Record& r) {
    const QString k = r.value("kind").toString();
    return k.isEmpty() ? QStringLiteral("other") : k;
}

std::optional<repo::Record> patient_of(storage::Database& db, const repo::Record& doc) {
    if (!truthy(doc.value("patient_id"))) return std::nullopt;
    return repo::get_patient(db, doc.value("patient_id").toLongLong());
}

QVariant id_or_null(const std::optional<qint64>& id) { return id ? QVariant(*id) : QVariant(); }

// The new document record of a file just read and stored.
repo::Record new_file_record(const QString& name, const files::Extracted& ex, const QString& stored) {
    const QString t = ex.text();
    return {
        {QStringLiteral("original_name"), name},
        {QStringLiteral("mime"), ex.mime},
        {QStringLiteral("size"), ex.size},
        {QStringLiteral("sha256"), ex.sha256},
        {QStringLiteral("stored_name"), stored},
        {QStringLiteral("pages"), qint64(ex.pages.size())},
        {QStringLiteral("text"), t.isEmpty() ? QVariant() : QVariant(t)},
        {QStringLiteral("text_source"), t.isEmpty() ? QStringLiteral("none") : QStringLiteral("layer")},
    };
}

int ocr_count(const QList<OcrItem>& items) {
    int n = 0;
    for (const OcrItem& it : items) n += int(it.ex.ocr_pages().size());
    return n;
}

// On a worker: recognises the document's page images and writes each text
// back into the page of the same number, so that text() holds every page in
// page order.
void recognise(const JobContext& c, const tasks::Env& env, files::Extracted& ex, const QString& hint,
               const tasks::OnProgress& progress) {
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

QString ocr_hint(const QString& kind) {
    if (kind == QStringLiteral("lab") || kind == QStringLiteral("discharge") || kind == QStringLiteral("prescription"))
        return kind;
    return QStringLiteral("other");
}

std::optional<OcrConsent> OcrConsent::ask(AppContext& ctx, int pages, QWidget* parent) {
    const json::Json ui = ctx.ui_settings();
    const auto url = ui.find("policy_url");
    ConsentDialog dlg(pages, url != ui.end() && url->is_string() ? json::str(*url) : QString(), parent);
    if (run_modal(&dlg) != QDialog::Accepted) return std::nullopt;
    ctx.db().insert(QStringLiteral("consent_log"), {{QStringLiteral("kind"), QStringLiteral("ocr")},
                                                    {QStringLiteral("pages"), pages}});
    return OcrConsent(pages);
}

// ---- list and detail -------------------------------------------------------------

FilesPage::FilesPage(AppContext& ctx_, QWidget* parent) : QWidget(parent), ctx(ctx_) {
    runner = new AiRunner(&ctx, this);

    QVBoxLayout* lay = page_layout(this);
    lay->addWidget(title(QStringLiteral("Анализы и документы"),
                         QStringLiteral("PDF, Word, фото и сканы анализов, выписок и заключений. Текст читается на "
                                        "вашем ПК; сканы распознаются ардексулем только после вашего согласия.")));

    filter = fit_combo(new QComboBox, 28);
    connect(filter, &QComboBox::currentIndexChanged, this, guard([this] { refresh(); }));
    lay->addLayout(hrow({new QLabel(QStringLiteral("Пациент:")), filter, nullptr,
                         button(QStringLiteral("Добавить файлы…"), {.slot = [this] { add_files(); }}),
                         button(QStringLiteral("Анализ папки…"),
                                {.primary = true,
                                 .slot = [this] { analyze_folder(); },
                                 .tooltip = QStringLiteral("Загрузить все документы из папки и задать вопрос "
                                                           "riruzerud по всем сразу")}),
                         button(QStringLiteral("Вопрос по документам…"),
                                {.slot = [this] { ask_many(); },
                                 .tooltip = QStringLiteral("Вопрос riruzerud по нескольким уже загруженным документам")})}));

    auto* split = new QSplitter;
    table = make_table({QStringLiteral("Название"), QStringLiteral("Пациент"), QStringLiteral("Тип"),
                        QStringLiteral("Дата"), QStringLiteral("Текст"), QStringLiteral("Разбор")},
                       0);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    const auto follow = guard([this] {
        if (!_refilling) _show();
    });
    connect(table, &QTableWidget::itemSelectionChanged, this, follow);
    // Ctrl+arrow keys move the current row without changing the selection.
    connect(table->selectionModel(), &QItemSelectionModel::currentRowChanged, this, follow);

    auto* left = new QWidget;
    auto* left_lay = new QVBoxLayout(left);
    left_lay->setContentsMargins(0, 0, 0, 0);
    left_lay->addWidget(table, 1);
    sel_info = new QLabel;
    sel_info->setObjectName(QStringLiteral("PageHint"));
    left_lay->addLayout(hrow({button(QStringLiteral("Выделить все"),
                                     {.slot = [this] { table->selectAll(); },
                                      .tooltip = QStringLiteral("Ctrl+A; отдельные строки — Ctrl+клик, диапазон — "
                                                                "Shift+клик")}),
                              button(QStringLiteral("Распознать выделенные"),
                                     {.slot = [this] { recognize_selected(); },
                                      .tooltip = QStringLiteral("Распознать сканы без текста среди выделенных "
                                                                "документов")}),
                              sel_info, nullptr}));
    split->addWidget(left);

    auto* right = new QWidget;
    auto* right_lay = new QVBoxLayout(right);
    right_lay->setContentsMargins(0, 0, 0, 0);
    tabs = new QTabWidget;
    analysis = new MarkdownView;
    analysis->set_keep_scroll(true);
    text = new MarkdownView;
    tabs->addTab(analysis, QStringLiteral("Расшифровка"));
    tabs->addTab(text, QStringLiteral("Текст документа"));
    right_lay->addWidget(tabs, 1);
    stage = new QLabel;
    stage->setObjectName(QStringLiteral("PageHint"));
    stage->setTextFormat(Qt::PlainText);
    right_lay->addWidget(stage);
    btn_analyze = button(QStringLiteral("Расшифровать ардексулем"), {.primary = true, .slot = [this] { analyze(); }});
    right_lay->addLayout(hrow({btn_analyze,
                               button(QStringLiteral("Спросить по документу"), {.slot = [this] { ask(); }}),
                               button(QStringLiteral("В Word"), {.slot = [this] { export_(); }}),
                               button(QStringLiteral("Удалить"), {.danger = true, .slot = [this] { delete_(); }}),
                               nullptr}));
    split->addWidget(right);
    split->setSizes({640, 560});
    lay->addWidget(split, 1);

    connect(runner, &AiRunner::stage_changed, stage, &QLabel::setText);
    connect(&ctx, &AppContext::data_changed, this, guard([this](const QString& topic) {
                if (topic == QStringLiteral("patients") || topic == FILES) {
                    _fill_filter();
                    refresh();
                }
            }));
    _fill_filter();
    refresh();
}

std::optional<qint64> FilesPage::_filter_patient() const {
    const QVariant d = filter->currentData();
    if (!d.isValid()) return std::nullopt;
    return d.toLongLong();
}

std::optional<qint64> FilesPage::_dialog_patient() const {
    return default_patient ? default_patient : _filter_patient();
}

void FilesPage::_fill_filter() {
    const std::optional<qint64> keep = _filter_patient();
    const QSignalBlocker block(filter);
    filter->clear();
    filter->addItem(QStringLiteral("Все пациенты"), QVariant());
    for (const auto& p : repo::list_patients(ctx.db())) filter->addItem(repo::full_name(p), p.value("id"));
    const int i = keep ? filter->findData(*keep) : 0;
    filter->setCurrentIndex(i >= 0 ? i : 0);
}

void FilesPage::set_patient(qint64 pid) {
    default_patient = pid;
    const int i = filter->findData(pid);
    filter->setCurrentIndex(i >= 0 ? i : 0);
}

void FilesPage::refresh() {
    const std::optional<qint64> keep = selected_id(table);
    const std::optional<qint64> pid = _filter_patient();
    const repo::Records rows = repo::list_files(ctx.db(), pid);
    QList<QVariantList> cells;
    QList<qint64> ids;
    for (const repo::Record& r : rows) {
        cells << QVariantList{r.value("title"),
                              patient_cell(r),
                              file_kind_label(r.value("kind").toString()),
                              date_cell(r),
                              source_label(r.value("text_source")),
                              truthy(r.value("analyzed")) ? QStringLiteral("готов") : QStringLiteral("—")};
        ids << r.value("id").toLongLong();
    }
    {
        const QScopedValueRollback quiet(_refilling, true);
        fill_table(table, cells, ids, {.select_first = !keep});
        if (keep) {
            for (int row = 0; row < table->rowCount(); ++row)
                if (table->item(row, 0)->data(Qt::UserRole).toLongLong() == *keep) table->selectRow(row);
        }
    }
    table->setColumnHidden(1, pid.has_value());
    _show();
}

std::optional<repo::Record> FilesPage::_current() {
    const std::optional<qint64> id = selected_id(table);
    if (!id) return std::nullopt;
    return ctx.db().get(FILE_TABLE, *id);
}

QList<qint64> FilesPage::selected_ids() const {
    std::set<int> rows;
    for (const QModelIndex& ix : table->selectionModel()->selectedIndexes()) rows.insert(ix.row());
    QList<qint64> ids;
    for (int row : rows)
        if (const QTableWidgetItem* it = table->item(row, 0)) ids << it->data(Qt::UserRole).toLongLong();
    return ids;
}

void FilesPage::_show() {
    const qsizetype n = selected_ids().size();
    sel_info->setText(n > 1 ? QStringLiteral("Выделено: ") + QString::number(n) : QString());
    const std::optional<repo::Record> rec = _current();
    if (!rec) {
        _shown.reset();
        analysis->set_markdown(QString());
        text->set_markdown(QString());
        return;
    }
    const qint64 id = rec->value("id").toLongLong();
    const bool other = _shown != id;
    _shown = id;
    const QString a = rec->value("analysis").toString();
    analysis->set_markdown(a.isEmpty() ? QStringLiteral("_Нажмите «Расшифровать ардексулем»._") : a);
    if (other) analysis->verticalScrollBar()->setValue(0);
    const QString t = rec->value("text").toString();
    text->set_markdown(t.isEmpty() ? QStringLiteral("_Текст не извлечён (скан без распознавания)._") : t);
}

bool FilesPage::_select(qint64 fid) {
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0)->data(Qt::UserRole).toLongLong() != fid) continue;
        table->clearSelection();
        table->selectRow(row);
        return true;
    }
    return false;
}

// ---- adding and deleting ---------------------------------------------------------

files::Extracted FilesPage::_read(const QString& path, QByteArray& bytes) {
    // One byte over the limit is enough to refuse a larger file without
    // reading all of it.
    bytes = platform::read_file(path, files::MAX_FILE_BYTES + 1);
    return files::extract(path, bytes);
}

files::Extracted FilesPage::_reread(const repo::Record& row) {
    const QByteArray bytes = ctx.core()->read_file(row.value("stored_name").toString());
    const QString name = row.value("original_name").toString();
    return files::extract(name.isEmpty() ? QStringLiteral("scan.png") : name, bytes);
}

void FilesPage::add_files() {
    const QStringList paths =
        get_open_file_names(this, QStringLiteral("Добавить документы"), QString(), files::FILE_FILTER);
    for (const QString& p : paths) _add_one(p);
}

void FilesPage::_add_one(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    QByteArray bytes;
    files::Extracted ex;
    try {
        ex = _read(path, bytes);
    } catch (const std::exception& e) {
        warn(this, name + QStringLiteral(": ") + own_message(e));
        return;
    }
    AddFileDialog dlg(ctx, path, ex, _dialog_patient(), this);
    if (run_modal(&dlg) != QDialog::Accepted) return;
    repo::Record values = dlg.values();
    const QString stored = ctx.core()->store_file(name, bytes);
    values.insert(new_file_record(name, ex, stored));
    const qint64 fid = repo::save_file(ctx.db(), values);
    Q_EMIT ctx.data_changed(FILES);
    if (!ex.ocr_pages().isEmpty()) _ocr(fid, ex, values.value("kind").toString());
}

void FilesPage::delete_() {
    QList<repo::Record> rows;
    for (qint64 id : selected_ids())
        if (auto row = ctx.db().get(FILE_TABLE, id)) rows << *row;
    if (rows.isEmpty()) return;
    const QString question =
        rows.size() == 1
            ? QStringLiteral("Удалить документ «") + rows[0].value("title").toString() + QStringLiteral("»?")
            : QStringLiteral("Удалить выделенные документы: ") + QString::number(rows.size()) + u'?';
    if (!ui::ask(this, question, APP_TITLE, QStringLiteral("Удалить"), ASK_NO, true)) return;
    for (const repo::Record& row : rows) {
        const QVariant stored = row.value("stored_name");
        ctx.core()->delete_file(stored.isValid() ? std::optional<QString>(stored.toString()) : std::nullopt);
        ctx.db().delete_(FILE_TABLE, row.value("id").toLongLong());
    }
    Q_EMIT ctx.data_changed(FILES);
}

// ---- folder import -------------------------------------------------------------------

void FilesPage::analyze_folder() {
    const QString folder = get_existing_directory(this, QStringLiteral("Папка с медицинскими документами"));
    if (folder.isEmpty()) return;
    const auto [paths, skipped] = files::scan_folder(folder);
    if (paths.isEmpty()) {
        warn(this, QStringLiteral("В папке нет поддерживаемых файлов (PDF, Word, TXT, RTF, ODT, изображения)."));
        return;
    }
    FolderImportDialog dlg(ctx, folder, paths, skipped, _dialog_patient(), this);
    if (run_modal(&dlg) != QDialog::Accepted) return;
    const FolderChoice choice = dlg.values();

    QList<qint64> imported;
    QList<OcrItem> need_ocr;
    QStringList errors;
    int dup = 0;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QString& path = paths[i];
        const QString name = QFileInfo(path).fileName();
        stage->setText(QStringLiteral("Читаю файлы: ") + QString::number(i + 1) + QStringLiteral(" из ") +
                       QString::number(paths.size()) + QStringLiteral(" — ") + name);
        QApplication::processEvents();
        QByteArray bytes;
        files::Extracted ex;
        try {
            ex = _read(path, bytes);
        } catch (const std::exception& e) {
            errors << name + QStringLiteral(": ") + own_message(e);
            continue;
        }
        if (const auto found = repo::find_file_by_sha(ctx.db(), ex.sha256, choice.patient_id)) {
            ++dup;
            imported << found->value("id").toLongLong();
            continue;
        }
        const QString kind =
            choice.kind == QStringLiteral("auto") ? files::guess_kind(path, ex.text()) : choice.kind;
        const QString stored = ctx.core()->store_file(name, bytes);
        repo::Record rec = new_file_record(name, ex, stored);
        rec.insert(QStringLiteral("patient_id"), id_or_null(choice.patient_id));
        rec.insert(QStringLiteral("title"), ex.title.isEmpty() ? QFileInfo(path).completeBaseName() : ex.title);
        rec.insert(QStringLiteral("kind"), kind);
        const qint64 id = repo::save_file(ctx.db(), rec);
        imported << id;
        if (!ex.ocr_pages().isEmpty()) need_ocr << OcrItem{id, ex, kind};
    }
    stage->clear();
    Q_EMIT ctx.data_changed(FILES);
    if (choice.patient_id)
        set_patient(*choice.patient_id);
    else
        filter->setCurrentIndex(0);

    QString summary = QStringLiteral("Загружено документов: ") + QString::number(imported.size() - dup);
    if (dup != 0) summary += QStringLiteral(", уже были: ") + QString::number(dup);
    if (!errors.isEmpty()) summary += QStringLiteral(", не прочитано: ") + QString::number(errors.size());
    summary += u'.';
    if (!errors.isEmpty()) summary += u'\n' + errors.mid(0, 8).join(u'\n');

    const QSet<qint64> ids(imported.begin(), imported.end());
    if (!need_ocr.isEmpty() && choice.ocr && !runner->active()) {
        if (const auto consent = OcrConsent::ask(ctx, ocr_count(need_ocr), this)) {
            QPointer<FilesPage> self(this);
            _ocr_many(*consent, need_ocr, [self, ids, summary](const OcrOutcome&) {
                if (self) self->ask_many(ids, summary);
            });
            return;
        }
        summary += QStringLiteral("\nСканы без распознавания: ") + QString::number(need_ocr.size()) +
                   QStringLiteral(" (распознать позже — «Расшифровать»).");
    } else if (!need_ocr.isEmpty()) {
        summary += QStringLiteral("\nСканы без распознавания: ") + QString::number(need_ocr.size()) +
                   (choice.ocr ? QString() : QStringLiteral(" (распознавание отключено)")) + u'.';
    }
    ask_many(ids, summary);
}

// ---- recognition ---------------------------------------------------------------------

void FilesPage::_ocr(qint64 fid, const files::Extracted& ex, const QString& kind) {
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
    if (consent.pages() != int(ex.ocr_pages().size())) throw std::logic_error("the consent does not cover this document");
    const QString hint = ocr_hint(kind);
    const UiPoster post = ctx.bridge().ui_poster();
    const QPointer<QLabel> label(stage);
    QPointer<FilesPage> self(this);
    runner->run(
        [this, ex, hint, post, label] {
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
            if (!self || !ui::ask(self, QStringLiteral("Страницы распознаны. Расшифровать документ ардексулем сейчас?"),
                                  APP_TITLE, QStringLiteral("Расшифровать"), QStringLiteral("Позже")))
                return;
            if (!self) return;
            if (!self->_select(fid)) {
                self->filter->setCurrentIndex(0);
                if (!self->_select(fid)) return;
            }
            self->analyze();
        },
        {}, {}, this);
}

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
    for (const repo::Record& row : candidates) {
        files::Extracted ex;
        try {
            ex = _reread(row);
        } catch (const std::exception& e) {
            warn(this, row.value("title").toString() + QStringLiteral(": ") + own_message(e));
            continue;
        }
        const qint64 id = row.value("id").toLongLong();
        if (!ex.ocr_pages().isEmpty())
            batch << OcrItem{id, ex, kind_or_other(row)};
        else if (!ex.text().isEmpty())
            repo::save_file(ctx.db(), {{QStringLiteral("text"), ex.text()}, {QStringLiteral("text_source"), "layer"}},
                            id);
    }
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

// ---- questions and analysis ---------------------------------------------------------------

void FilesPage::ask_many(std::optional<QSet<qint64>> preselect, const QString& intro, bool skip_ocr) {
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
    if (!without_text.isEmpty() && !skip_ocr &&
        ui::ask(this,
                QStringLiteral("Документов без текста (сканы, фото): ") + QString::number(without_text.size()) +
                    QStringLiteral(". Распознать их сейчас, чтобы включить в анализ?"),
                APP_TITLE, QStringLiteral("Распознать"), QStringLiteral("Без них"))) {
        QList<OcrItem> items;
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
                QSet<qint64> ids = preselect.value_or(QSet<qint64>());
                for (const repo::Record& r : listed) ids.insert(r.value("id").toLongLong());
                QPointer<FilesPage> self(this);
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
    for (const repo::Record& r : listed)
        if (ticked.contains(r.value("id").toLongLong())) chosen << r;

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
    if (list_patient)
        patient = repo::get_patient(ctx.db(), *list_patient);
    else if (patients.size() == 1 && !unassigned)
        patient = repo::get_patient(ctx.db(), *patients.begin());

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
    const qint64 conv = repo::create_conversation(
        ctx.db(), conv_patient,
        QStringLiteral("Вопрос по ") + n + QStringLiteral(" документам: ") + text::cp_left(prep->user_text, 70),
        QStringLiteral("docs"));
    auto* dlg_result = new ResultDialog(&ctx, QStringLiteral("Анализ ") + n + QStringLiteral(" документов"),
                                        QStringLiteral("_Videdovud читает документы…_"), patient, this);
    dlg_result->show();
    const QPointer<ResultDialog> result(dlg_result);
    QPointer<AppContext> context(&ctx);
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
            error(this, QStringLiteral("Не удалось прочитать копию файла: ") + own_message(e));
            return;
        }
        if (!ex.ocr_pages().isEmpty()) {
            _ocr(fid, ex, kind_or_other(*doc));
            return;
        }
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
    if (!q.isEmpty()) analyze(q);
}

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
    const QVariant src = rec->value("text");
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
