// The files page and its list: the table of documents with their detail
// view, the patient filter, reloading and deletion.

#include "kalivra/ui/pages/files_page.h"
#include "kalivra/ui/pages/files_page_shared.h"

#include "kalivra/core.h"
#include "kalivra/logs.h"
#include "kalivra/platform/files_io.h"
#include "kalivra/repo.h"
#include "kalivra/text.h"
#include "kalivra/ui/ai_runner.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/dialogs/add_file_dialog.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/markdown.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QComboBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <set>

namespace kalivra::ui {

using namespace files_detail;

namespace {

// Empty name parts are left out before joining, so a record with just one of them gets no stray
// space and a record with neither gives an empty cell.
QString patient_cell(const repo::Record& r) {
    QStringList parts;
    for (const char* key : {"last_name", "first_name"}) {
        const QString s = r.value(key).toString();
        if (!s.isEmpty()) parts << s;
    }
    return parts.join(u' ');
}

// Turns the stored text_source into the label of the text column. The value "none", which
// new_file_record writes for a document without text, has no branch of its own and reaches the
// last return together with null and unknown values.
QString source_label(const QVariant& source) {
    const QString s = source.toString();
    if (s == QStringLiteral("layer")) return QStringLiteral("есть");
    if (s == QStringLiteral("ocr")) return QStringLiteral("распознан");
    if (s == QStringLiteral("manual")) return QStringLiteral("вручную");
    return QStringLiteral("нет");
}

// An empty or missing taken_at falls back to created_at. The cut keeps at most the first ten
// characters of the formatted value.
QString date_cell(const repo::Record& r) {
    const QString taken = r.value("taken_at").toString();
    return fmt_dt(taken.isEmpty() ? r.value("created_at") : r.value("taken_at")).left(10);
}

}  // namespace

// ---- list and detail -------------------------------------------------------------

FilesPage::FilesPage(AppContext& ctx_, QWidget* parent) : QWidget(parent), ctx(ctx_) {
    runner = new AiRunner(&ctx, this);

    QVBoxLayout* lay = page_layout(this);
    lay->addWidget(title(QStringLiteral("Анализы и документы"),
                         QStringLiteral("PDF, Word, фото и сканы анализов, выписок и заключений. Текст читается на "
                                        "вашем ПК; сканы распознаются ардексулем только после вашего согласия.")));

    filter = fit_combo(new QComboBox, 28);
    // Connected while table is still null. That works because the combo gets its entries from
    // _fill_filter at the end of the constructor, which blocks the filter's signals; adding
    // entries right here would run refresh too early.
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
    // One click can raise both signals below and run this twice. The second run finds _shown
    // already equal to the document, so it does not move the analysis back to the top.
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
    // Since the view keeps its position when its text is set again, _show has to scroll to the top
    // itself when another document comes up.
    analysis->set_keep_scroll(true);
    text = new MarkdownView;
    tabs->addTab(analysis, QStringLiteral("Расшифровка"));
    tabs->addTab(text, QStringLiteral("Текст документа"));
    right_lay->addWidget(tabs, 1);
    stage = new QLabel;
    stage->setObjectName(QStringLiteral("PageHint"));
    // analyze_folder puts file names into this label, and QLabel by default guesses whether a text
    // is rich; a name with markup in it has to appear as written.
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
    // The handler through which adding and deleting reach the table: those methods emit FILES and
    // do not call refresh themselves. The filter is refilled first because refresh reads the
    // patient from it, and refresh is called explicitly because _fill_filter keeps the filter's
    // signal from doing so.
    connect(&ctx, &AppContext::data_changed, this, guard([this](const QString& topic) {
                if (topic == QStringLiteral("patients") || topic == FILES) {
                    _fill_filter();
                    refresh();
                }
            }));
    // The first fill comes last because refresh ends in _show, which writes to sel_info, analysis
    // and text.
    _fill_filter();
    refresh();
}

// The entry for all patients carries an invalid QVariant, and an empty combo returns one too, so
// both give no patient. The very first _fill_filter relies on the second case.
std::optional<qint64> FilesPage::_filter_patient() const {
    const QVariant d = filter->currentData();
    if (!d.isValid()) return std::nullopt;
    return d.toLongLong();
}

// The patient given to set_patient takes precedence; the filter's patient is used while none has
// been given.
std::optional<qint64> FilesPage::_dialog_patient() const {
    return default_patient ? default_patient : _filter_patient();
}

void FilesPage::_fill_filter() {
    const std::optional<qint64> keep = _filter_patient();
    // Clearing and adding entries moves the current index, and without the block this could reload
    // the table from a half-filled filter. Callers therefore refresh afterwards themselves.
    const QSignalBlocker block(filter);
    filter->clear();
    filter->addItem(QStringLiteral("Все пациенты"), QVariant());
    for (const auto& p : repo::list_patients(ctx.db())) filter->addItem(repo::full_name(p), p.value("id"));
    // The choice is kept by patient id, since positions shift when the list changes. If patient 7
    // is no longer listed, findData gives -1 and the filter returns to entry 0, all patients.
    const int i = keep ? filter->findData(*keep) : 0;
    filter->setCurrentIndex(i >= 0 ? i : 0);
}

// The table reloads through the filter's signal, which fires when the index really changes;
// setting the patient already chosen leaves the table as it is. An id missing from the filter
// shows all patients but still becomes the default of the dialogs.
void FilesPage::set_patient(qint64 pid) {
    default_patient = pid;
    const int i = filter->findData(pid);
    filter->setCurrentIndex(i >= 0 ? i : 0);
}

void FilesPage::refresh() {
    // Read before the table is refilled, because the selection is carried over by document id and
    // not by row. Of a multiple selection one document comes back.
    const std::optional<qint64> keep = selected_id(table);
    const std::optional<qint64> pid = _filter_patient();
    const repo::Records rows = repo::list_files(ctx.db(), pid);
    QList<QVariantList> cells;
    // Runs parallel to cells: ids[i] belongs to the row cells[i]. The id is later read back from
    // the UserRole data of column 0.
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
        // The guard restores the flag at the end of the block, also when an exception leaves it.
        const QScopedValueRollback quiet(_refilling, true);
        // The first row is requested when nothing was selected before. Otherwise the loop below
        // looks for the earlier document, and finds no row if it was deleted or filtered out.
        fill_table(table, cells, ids, {.select_first = !keep});
        if (keep) {
            for (int row = 0; row < table->rowCount(); ++row)
                if (table->item(row, 0)->data(Qt::UserRole).toLongLong() == *keep) table->selectRow(row);
        }
    }
    // With one patient chosen the column would repeat the same name in every row.
    table->setColumnHidden(1, pid.has_value());
    _show();
}

// Reads the record from the database and not from the table cells, so an analysis or text saved
// since the last reload is included.
std::optional<repo::Record> FilesPage::_current() {
    const std::optional<qint64> id = selected_id(table);
    if (!id) return std::nullopt;
    return ctx.db().get(FILE_TABLE, *id);
}

// The selection model lists cells, so a selected row turns up several times. The set reduces them
// to rows in ascending order: clicking row 4 and then row 1 gives the ids of rows 1 and 4, in
// table order.
QList<qint64> FilesPage::selected_ids() const {
    std::set<int> rows;
    for (const QModelIndex& ix : table->selectionModel()->selectedIndexes()) rows.insert(ix.row());
    QList<qint64> ids;
    for (int row : rows)
        if (const QTableWidgetItem* it = table->item(row, 0)) ids << it->data(Qt::UserRole).toLongLong();
    return ids;
}

// With several rows selected the label gives their number, while the detail view still shows the
// one document of _current.
void FilesPage::_show() {
    const qsizetype n = selected_ids().size();
    sel_info->setText(n > 1 ? QStringLiteral("Выделено: ") + QString::number(n) : QString());
    const std::optional<repo::Record> rec = _current();
    if (!rec) {
        // Forgetting the document makes its next display count as a new one, which starts at the
        // top.
        _shown.reset();
        analysis->set_markdown(QString());
        text->set_markdown(QString());
        return;
    }
    const qint64 id = rec->value("id").toLongLong();
    // Has to be compared before _shown is overwritten. An empty _shown is unequal to any id, so
    // the first document counts as another one.
    const bool other = _shown != id;
    _shown = id;
    const QString a = rec->value("analysis").toString();
    analysis->set_markdown(a.isEmpty() ? QStringLiteral("_Нажмите «Расшифровать ардексулем»._") : a);
    if (other) analysis->verticalScrollBar()->setValue(0);
    const QString t = rec->value("text").toString();
    text->set_markdown(t.isEmpty() ? QStringLiteral("_Текст не извлечён (скан без распознавания)._") : t);
}

// Leaves only this document selected, dropping a multiple selection. If the table does not hold
// it, for example because of the patient filter, the result is false and the selection stays
// untouched.
bool FilesPage::_select(qint64 fid) {
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0)->data(Qt::UserRole).toLongLong() != fid) continue;
        table->clearSelection();
        table->selectRow(row);
        return true;
    }
    return false;
}


// ---- deleting ------------------------------------------------------------------------

void FilesPage::delete_() {
    // Records are fetched before the question, so an id without a record is left out of both the
    // count and the deletion.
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
        // A null stored_name is passed on as no name, distinct from an empty string. The file goes
        // before its record: if delete_file throws, the record remains and still names the file.
        const QVariant stored = row.value("stored_name");
        ctx.core()->delete_file(stored.isValid() ? std::optional<QString>(stored.toString()) : std::nullopt);
        ctx.db().delete_(FILE_TABLE, row.value("id").toLongLong());
    }
    // Emitted once after the loop, so a batch reloads the table a single time.
    Q_EMIT ctx.data_changed(FILES);
}

}  // namespace kalivra::ui
