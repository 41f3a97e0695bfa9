/*
 * Lists visits, optionally for one patient, and opens the visit dialog for new or existing ones.
 * The patient filter drives both the list and the default patient of a new visit. Patient changes
 * rebuild the filter and then the list, while visit changes reload only the list. A dialog can
 * outlive its modal run while its runner is busy or a result window is open, so _open and _dispose
 * delay its deletion until both have finished.
 */
#include "kalivra/ui/pages/visits_page.h"

#include "kalivra/repo.h"
#include "kalivra/text.h"
#include "kalivra/ui/ai_runner.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/dialogs/result.h"
#include "kalivra/ui/dialogs/visit_dialog.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace kalivra::ui {
namespace {

using text::cp_left;

QString S(const char* s) { return QString::fromUtf8(s); }

// A null code is looked up as an empty string, and a code absent from the table is returned as it
// is.
QString label_of(const VisitDialog::Codes& table, const QVariant& code) {
    const QString c = code.isNull() ? QString() : code.toString();
    for (const auto& [k, label] : table)
        if (k == c) return label;
    return c;
}

// Complaints stand in only when the diagnosis is empty, so an undiagnosed visit can still be told
// apart in the list. The text is cut with a limit of 80.
QString summary(const repo::Row& r) {
    QString s = r.value(QStringLiteral("diagnosis")).toString();
    if (s.isEmpty()) s = r.value(QStringLiteral("complaints")).toString();
    return cp_left(s, 80);
}

// The result windows of a dialog that still exist.
QList<ResultDialog*> result_windows(VisitDialog* dlg) {
    // Only direct children count, so a result window must have the dialog itself as parent to keep
    // it from being disposed of.
    return dlg->findChildren<ResultDialog*>(QString(), Qt::FindDirectChildrenOnly);
}

// Waits for the event loop, so the signal that triggered it has finished before the dialog is
// examined. The QPointer copy turns null if the dialog dies in between.
void dispose_later(const QPointer<VisitDialog>& dlg) {
    QTimer::singleShot(0, [dlg] { run_guarded([&] { VisitsPage::_dispose(dlg); }); });
}

}  // namespace

VisitsPage::VisitsPage(AppContext& ctx_, QWidget* parent) : QWidget(parent), ctx(ctx_) {
    QVBoxLayout* lay = page_layout(this);
    lay->addWidget(title(S("Записи приёмов"), S("Жалобы, анамнез, осмотр, диагноз, назначения и план. Свободный "
                                               "текст videdovud разложит по полям.")));
    filter = fit_combo(new QComboBox, 28);
    btn_new = button(S("Новый приём"), {.primary = true, .slot = [this] { add(); }});
    lay->addLayout(hrow({new QLabel(S("Пациент:")), filter, nullptr, btn_new}));
    // Connected before the table exists, so the filter's index must not change until the table is
    // built below.
    connect(filter, &QComboBox::currentIndexChanged, this, guard([this] { refresh(); }));

    table = make_table({S("Дата"), S("Пациент"), S("Вид"), S("Диагноз / жалобы"), S("Статус")}, 3);
    connect(table, &QTableWidget::cellDoubleClicked, this, guard([this] { edit(); }));
    lay->addWidget(table, 1);

    lay->addLayout(hrow({button(S("Открыть"), {.slot = [this] { edit(); }}),
                         button(S("Удалить"), {.danger = true, .slot = [this] { delete_(); }}), nullptr}));

    // The filter lists patients only: a saved visit leaves it as it is, which
    // spares a large practice a read of the whole card file per save.
    connect(&ctx, &AppContext::data_changed, this, guard([this](const QString& topic) {
                // The filter comes first because refresh reads its current patient, which may have
                // just been removed.
                if (topic == QStringLiteral("patients")) _fill_filter();
                if (topic == QStringLiteral("patients") || topic == QStringLiteral("visits")) refresh();
            }));
    _fill_filter();
    refresh();
}

// Rebuilds the patient list while keeping the selection by id, not by position. If the selected
// patient is gone, findData gives -1 and the filter falls back to entry 0, all patients.
void VisitsPage::_fill_filter() {
    const QVariant remembered = filter->currentData();
    // Clearing and refilling would otherwise fire currentIndexChanged and reload the table midway.
    // Since signals are blocked, callers must call refresh themselves.
    const QSignalBlocker block(filter);
    filter->clear();
    filter->addItem(S("Все пациенты"));
    for (const auto& p : repo::list_patients(ctx.db()))
        filter->addItem(repo::full_name(p), p.value(QStringLiteral("id")).toLongLong());
    const int i = remembered.isValid() ? filter->findData(remembered) : 0;
    filter->setCurrentIndex(i < 0 ? 0 : i);
}

void VisitsPage::refresh() {
    const QVariant pid = filter->currentData();
    // The "all patients" entry carries no data, so its invalid variant becomes an empty id and the
    // list is not narrowed.
    const repo::Rows rows = repo::list_visits(ctx.db(), pid.isValid() ? repo::Id(pid.toLongLong()) : std::nullopt);
    QList<QVariantList> cells;
    QList<qint64> ids;
    for (const repo::Row& r : rows) {
        cells << QVariantList{repo::fmt_dt(r.value(QStringLiteral("visited_at"))), repo::full_name(r),
                              label_of(VisitDialog::KIND, r.value(QStringLiteral("kind"))), summary(r),
                              label_of(VisitDialog::STATUS, r.value(QStringLiteral("status")))};
        ids << r.value(QStringLiteral("id")).toLongLong();
    }
    fill_table(table, cells, ids);
}

// A patient missing from the filter leaves it unchanged. Otherwise moving to a different entry
// reloads the table through currentIndexChanged.
void VisitsPage::set_patient(qint64 pid) {
    const int i = filter->findData(pid);
    if (i >= 0) filter->setCurrentIndex(i);
}

void VisitsPage::new_for(qint64 pid) {
    set_patient(pid);
    // The id is passed on explicitly, so the visit goes to this patient even if the filter has no
    // entry for them.
    add(pid);
}

// Picks the patient in order: the argument, then the filter, then a choice dialog. Cancelling the
// choice, or a patient no longer in the database, ends without opening anything.
void VisitsPage::add(std::optional<qint64> pid) {
    if (!pid) {
        const QVariant data = filter->currentData();
        if (data.isValid()) pid = data.toLongLong();
    }
    if (!pid) {
        const repo::Rows patients = repo::list_patients(ctx.db());
        if (patients.isEmpty()) {
            warn(this, S("Сначала создайте карточку пациента."));
            return;
        }
        QStringList names;
        for (const auto& p : patients) names << repo::full_name(p);
        QInputDialog choice(this);
        choice.setWindowTitle(S("Пациент"));
        choice.setLabelText(S("Для кого приём:"));
        choice.setComboBoxItems(names);
        choice.setComboBoxEditable(false);
        choice.setTextValue(names.first());
        if (run_modal(&choice) != QDialog::Accepted) return;
        // Two patients of the same name are two entries: go by the position.
        auto* box = choice.findChild<QComboBox*>();
        // Names were added in the order of patients, so the index maps straight back. With equal
        // names at positions 1 and 2, picking the second gives 2 from the combo box, while the
        // text lookup used as fallback would give 1.
        const int i = box ? box->currentIndex() : int(names.indexOf(choice.textValue()));
        if (i < 0 || i >= patients.size()) return;
        pid = patients[i].value(QStringLiteral("id")).toLongLong();
    }
    const std::optional<repo::Record> patient = repo::get_patient(ctx.db(), *pid);
    if (!patient) return;
    _open(new VisitDialog(ctx, *patient, std::nullopt, this));
}

void VisitsPage::edit() {
    const std::optional<qint64> id = selected_id(table);
    if (!id) return;
    const std::optional<repo::Record> row = ctx.db().get(QStringLiteral("visit"), *id);
    if (!row) return;
    // The patient comes from the visit itself, since the filter may stand on all patients.
    const std::optional<repo::Record> patient =
        repo::get_patient(ctx.db(), row->value(QStringLiteral("patient_id")).toLongLong());
    if (!patient) return;
    _open(new VisitDialog(ctx, *patient, row, this));
}

// Runs the dialog modally, then arranges its deletion. The dialog must be heap-allocated, as it is
// released with deleteLater.
void VisitsPage::_open(VisitDialog* dlg) {
    const QPointer<VisitDialog> guarded = dlg;
    run_modal(dlg);
    // The modal run spins an event loop in which the dialog may be destroyed, so the raw pointer
    // is used again only after this check.
    if (!alive(guarded)) return;
    // A closed dialog may still be asking the service or showing an answer:
    // it goes once the last of these has ended.
    connect(dlg->runner, &AiRunner::stage_changed, dlg, [guarded](const QString& stage) {
        if (stage.isEmpty()) dispose_later(guarded);
    });
    for (ResultDialog* win : result_windows(dlg))
        connect(win, &QObject::destroyed, dlg, [guarded] { dispose_later(guarded); });
    // Handles the usual case at once: with no request running and no result window visible, no
    // later signal would come to trigger the disposal.
    _dispose(guarded);
}

// May run several times for one dialog, once per ending request or window. Each call rechecks all
// conditions and leaves the dialog alone until the last one clears.
void VisitsPage::_dispose(const QPointer<VisitDialog>& dlg) {
    if (!alive(dlg) || dlg->isVisible() || dlg->runner->active()) return;
    for (ResultDialog* win : result_windows(dlg))
        if (win->isVisible()) return;
    dlg->deleteLater();
}

void VisitsPage::delete_() {
    // The id is taken before the question, so the answer applies to the row selected when the user
    // pressed delete.
    const std::optional<qint64> id = selected_id(table);
    if (!id) return;
    if (!ask(this, S("Удалить запись приёма?"), APP_TITLE, S("Удалить"), ASK_NO, true)) return;
    ctx.db().delete_(QStringLiteral("visit"), *id);
    Q_EMIT ctx.data_changed(QStringLiteral("visits"));
}

}  // namespace kalivra::ui
