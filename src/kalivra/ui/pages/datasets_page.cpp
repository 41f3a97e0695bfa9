/*
 * Lists the connected spreadsheets in one table and previews the stored rows of the selected one
 * beside it. The preview and the actions on an existing entry start from _current(), which reads
 * the selected record from the database afresh, so the widgets hold only what was last painted.
 * Adding an entry saves it, selects it and then downloads it, because the download works on the
 * selection. The download runs as a background job with its own HTTP client; its callbacks lower
 * the busy counter and repaint the page if it still exists. Patient import reads the rows already
 * stored, so a table has to be downloaded before it can be imported.
 */
#include "kalivra/ui/pages/datasets_page.h"

#include "kalivra/core.h"
#include "kalivra/datasets.h"
#include "kalivra/json.h"
#include "kalivra/repo.h"
#include "kalivra/text.h"
#include "kalivra/ui/bridge.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/dialogs/dataset_dialog.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace kalivra::ui {

const QString DATASETS_HELP = QStringLiteral(
    "Как подключить Google Таблицу: откройте таблицу → «Файл» → «Поделиться» → «Опубликовать в интернете» → "
    "выберите лист и формат CSV → скопируйте ссылку сюда. Либо дайте доступ «всем, у кого есть ссылка» и "
    "вставьте обычную ссылку на лист. Справочник: первая строка — заголовки столбцов; строки, подходящие по "
    "словам из вопроса, videdovud получит как ориентир. Импорт пациентов: столбцы «Фамилия», «Имя», "
    "«Отчество», «Дата рождения», «Пол», «Телефон», «Аллергии», «Хронические», «Лекарства», «Анамнез».");

namespace {

const QString DATASET = QStringLiteral("dataset");

// A code that is not in DATASET_KINDS is shown as it is stored, so an unfamiliar kind still has
// something in its cell.
QString kind_word(const QVariant& code) {
    for (const DatasetKind& k : DATASET_KINDS)
        if (k.code == code.toString()) return k.word;
    return code.toString();
}

// The error is tested before synced_at, so a table that was loaded once and then got an error
// reads as failed, not as ready.
QString state_text(const QVariantMap& d) {
    const QString err = d.value("error").toString();
    if (!err.isEmpty()) return QStringLiteral("ошибка: ") + err;
    if (truthy(d.value("synced_at"))) return QStringLiteral("готово");
    return QStringLiteral("не загружено");
}

// The stored column names; empty when the table was never loaded.
QStringList stored_columns(const QVariantMap& d) {
    const QString raw = d.value("columns_json").toString();
    if (raw.isEmpty()) return {};
    // Text that is not JSON, or JSON that is not an array, gives an empty list, which callers
    // treat like a table that was never loaded.
    const auto parsed = json::try_parse(raw);
    QStringList out;
    if (!parsed || !parsed->is_array()) return out;
    // A name that is not a string is kept as its JSON text, 2024 becoming "2024", rather than
    // skipped: dropping it would shift the later names against the cells of the rows.
    for (const json::Json& v : *parsed) out << (v.is_string() ? json::str(v) : QString::fromStdString(v.dump()));
    return out;
}

void set_headers(QTableWidget* t, const QStringList& headers) {
    // The old rows go first so that none stay under the new headers, and the column count comes
    // before the labels because Qt ignores labels beyond the existing columns.
    t->setRowCount(0);
    t->setColumnCount(int(headers.size()));
    t->setHorizontalHeaderLabels(headers);
}

}  // namespace

DatasetsPage::DatasetsPage(AppContext& ctx_, QWidget* parent) : QWidget(parent), ctx(ctx_) {
    QVBoxLayout* lay = page_layout(this);
    lay->addWidget(title(QStringLiteral("Данные из Google Таблиц"),
                         QStringLiteral("Подключите опубликованный лист или CSV по ссылке: справочники (референсы "
                                        "анализов, протоколы клиники, препараты) учитываются ардексулем, таблица "
                                        "пациентов импортируется в карточки.")));
    auto* help = new QLabel(DATASETS_HELP);
    help->setWordWrap(true);
    help->setObjectName(QStringLiteral("PageHint"));
    lay->addWidget(help);

    btn_add = button(QStringLiteral("Подключить таблицу"), {.primary = true, .slot = [this] { add(); }});
    lay->addLayout(hrow({btn_add, button(QStringLiteral("Обновить данные"), {.slot = [this] { sync(); }}),
                         button(QStringLiteral("Изменить"), {.slot = [this] { edit(); }}),
                         button(QStringLiteral("Импортировать пациентов"), {.slot = [this] { import_patients(); }}),
                         button(QStringLiteral("Отключить"), {.danger = true, .slot = [this] { delete_(); }}),
                         nullptr}));

    table = make_table({QStringLiteral("Название"), QStringLiteral("Тип"), QStringLiteral("Строк"),
                        QStringLiteral("Обновлено"), QStringLiteral("В запросах"), QStringLiteral("Состояние")},
                       0);
    preview = make_table({QStringLiteral("…")});
    auto* split = new QSplitter;
    split->addWidget(table);
    split->addWidget(preview);
    split->setSizes({560, 600});
    lay->addWidget(split, 1);

    status = new QLabel;
    status->setObjectName(QStringLiteral("PageHint"));
    lay->addWidget(status);

    connect(table, &QTableWidget::itemSelectionChanged, this, guard([this] { _preview(); }));
    refresh();
}

// Rebuilds the table from the database. rows and ids are filled in step, one id for each row, and
// selected_id() later gives that id back for the selected row.
void DatasetsPage::refresh() {
    const repo::Records all = repo::list_datasets(ctx.db());
    QList<QVariantList> rows;
    QList<qint64> ids;
    for (const repo::Record& d : all) {
        const QString synced = d.value("synced_at").toString();
        rows << QVariantList{d.value("title"), kind_word(d.value("kind")), d.value("rows_count"),
                             synced.isEmpty() ? QStringLiteral("—") : repo::fmt_dt(synced),
                             truthy(d.value("use_in_ai")) ? QStringLiteral("да") : QStringLiteral("нет"),
                             state_text(d)};
        ids << d.value("id").toLongLong();
    }
    {
        // The preview follows once, below, rather than at every selection step.
        const QSignalBlocker block(table);
        fill_table(table, rows, ids);
    }
    _preview();
}

// Returns nothing both when no row is selected and when the selected record is no longer in the
// database, so callers need a single check.
std::optional<QVariantMap> DatasetsPage::_current() {
    const std::optional<qint64> id = selected_id(table);
    if (!id) return std::nullopt;
    return ctx.db().get(DATASET, *id);
}

void DatasetsPage::_preview() {
    const auto d = _current();
    const QStringList columns = d ? stored_columns(*d) : QStringList();
    // No selection and a table without stored columns end the same way: one placeholder header and
    // no rows left from the previous selection.
    if (columns.isEmpty()) {
        set_headers(preview, {QStringLiteral("Предпросмотр")});
        return;
    }
    set_headers(preview, columns);
    // d is certainly set here, since without it the column list would have been empty. At most 200
    // rows are requested, which keeps a change of selection quick for large tables.
    fill_table(preview, repo::dataset_rows(ctx.db(), d->value("id").toLongLong(), 200), {}, {.select_first = false});
}

// Finds the row by the id held under Qt::UserRole in its first cell, not by position, because a
// refresh may reorder the table. An id that is not listed leaves the selection alone.
void DatasetsPage::_select(qint64 id) {
    for (int r = 0; r < table->rowCount(); ++r) {
        const QTableWidgetItem* it = table->item(r, 0);
        if (it && it->data(Qt::UserRole).toLongLong() == id) table->selectRow(r);
    }
}

void DatasetsPage::add() {
    DatasetDialog dlg(std::nullopt, this);
    if (run_modal(&dlg) != QDialog::Accepted) return;
    // The order matters: refresh() brings the new record into the table, _select() makes it
    // current, and sync() then downloads whatever is current. Without the selection step another
    // table could be downloaded.
    const qint64 id = repo::save_dataset(ctx.db(), dlg.values());
    refresh();
    _select(id);
    sync();
}

void DatasetsPage::edit() {
    const auto d = _current();
    if (!d) return;
    DatasetDialog dlg(*d, this);
    if (run_modal(&dlg) != QDialog::Accepted) return;
    // The id comes from the record read before the dialog opened, and passing it is what separates
    // this call from the one in add(), which has no id yet.
    repo::save_dataset(ctx.db(), dlg.values(), d->value("id").toLongLong());
    refresh();
}

void DatasetsPage::sync() {
    const auto d = _current();
    if (!d) return;
    status->setText(QStringLiteral("Загружаем таблицу…"));
    ctx.busy(true);
    // The download's own client: no shared connections or cookies, and the
    // trusted certificates the context's transport was given.
    api::HttpOptions options = datasets::client_options();
    if (const auto& transport = ctx.open_options().transport) options.ca_file = transport->ca_file;
    // The job gets its own database handle, a copy of the record and a copy of the options, so it
    // touches neither the page nor its widgets while it runs.
    const storage::DatabasePtr db = ctx.core()->db;
    const QVariantMap record = *d;
    // The counter goes down once per job, also when the page is gone by then.
    AppContext* c = &ctx;
    QPointer<DatasetsPage> self(this);
    ctx.bridge().submit(
        [db, record, options](const JobContext& job) -> QVariant {
            api::HttpClient client(options);
            const datasets::Fetched f = datasets::sync(job, *db, record, &client);
            // Only the two counts travel back to the page; the cells themselves are read from the
            // database by refresh().
            return QVariantList{qint64(f.rows.size()), qint64(f.columns.size())};
        },
        [c, self](const QVariant& result) {
            // The counter is lowered before the page is checked, and through c rather than the
            // page, so closing the page during a download does not leave the program marked as
            // busy.
            c->busy(false);
            if (!self) return;
            const QVariantList n = result.toList();
            self->status->setText(QStringLiteral("Загружено строк: ") + QString::number(n.value(0).toLongLong()) +
                            QStringLiteral(", столбцов: ") + QString::number(n.value(1).toLongLong()) + u'.');
            self->refresh();
        },
        [c, self](const std::exception_ptr& e) {
            c->busy(false);
            if (!self) return;
            self->status->clear();
            // The table is repainted after a failure too, because the state column is built from
            // the stored record and its error text.
            self->refresh();
            error(self, error_text(e));
        });
}

void DatasetsPage::import_patients() {
    const auto d = _current();
    if (!d) return;
    const QStringList columns = stored_columns(*d);
    if (columns.isEmpty()) {
        warn(this, QStringLiteral("Сначала загрузите данные («Обновить данные»)."));
        return;
    }
    // Rebuilds the shape a download would have, headers plus text cells, from the stored rows, so
    // the import needs no network access.
    datasets::Fetched data{columns, {}};
    for (const QVariantList& row : repo::dataset_rows(ctx.db(), d->value("id").toLongLong(), datasets::MAX_ROWS)) {
        QStringList cells;
        for (const QVariant& v : row) cells << v.toString();
        data.rows << cells;
    }
    const QMap<QString, int> mapping = datasets::map_patient_columns(columns);
    if (mapping.isEmpty()) {
        warn(this, QStringLiteral("В таблице не найдены столбцы пациентов (Фамилия, Имя, Дата рождения…)."));
        return;
    }
    // The fields in the order of the table's columns.
    QStringList fields = mapping.keys();
    // QMap returns its keys in key order: a mapping of a to column 2 and b to column 0 starts as
    // "a, b" and becomes "b, a" here.
    std::stable_sort(fields.begin(), fields.end(),
                     [&](const QString& a, const QString& b) { return mapping.value(a) < mapping.value(b); });
    const QString question = QStringLiteral("Создать карточки из ") + QString::number(data.rows.size()) +
                             QStringLiteral(" строк? Найдены столбцы: ") + fields.join(QStringLiteral(", ")) +
                             QStringLiteral(". Дубликаты по ФИО и дате рождения будут пропущены.");
    if (!ask(this, question, APP_TITLE, QStringLiteral("Импортировать"), ASK_NO)) return;
    std::pair<int, int> counts;
    try {
        counts = datasets::import_patients(ctx.db(), data);
    } catch (const datasets::DatasetError& e) {
        error(this, e.message());
        return;
    }
    // Tells the other pages to reload their patients; the documents page, for one, refills its
    // patient list on this topic.
    Q_EMIT ctx.data_changed(QStringLiteral("patients"));
    info(this, QStringLiteral("Создано карточек: ") + QString::number(counts.first) + QStringLiteral(", пропущено: ") +
                   QString::number(counts.second) + u'.');
}

void DatasetsPage::delete_() {
    const auto d = _current();
    if (!d) return;
    const QString question = QStringLiteral("Отключить таблицу «") + d->value("title").toString() +
                             QStringLiteral("»? Загруженные строки будут удалены из программы.");
    if (!ask(this, question, APP_TITLE, QStringLiteral("Отключить"), ASK_NO, true)) return;
    // The id was read before the question was asked, so the record named in the question is the
    // one deleted.
    ctx.db().delete_(DATASET, d->value("id").toLongLong());
    refresh();
}

}  // namespace kalivra::ui
