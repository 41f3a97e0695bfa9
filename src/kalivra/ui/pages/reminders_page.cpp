/*
 * Shows reminders in a table and lets the user add, edit, complete or delete them. Refreshing
 * reads the rows from the database and hands the table their ids, which the row actions later read
 * back through the selection. The actions don't touch the table themselves: each writes to the
 * database and emits data_changed, and the constructor's handler for that signal reloads the list.
 * Renamed patients reach the table the same way.
 */
#include "kalivra/ui/pages/reminders_page.h"

#include "kalivra/repo.h"
#include "kalivra/text.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/dialogs/reminder_dialog.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace kalivra::ui {
namespace {

const QString TOPIC = QStringLiteral("reminders");

// Unknown codes come back unchanged, so a row with an unlisted kind still shows something in its
// cell.
QString label_of(const QList<std::pair<QString, QString>>& table, const QVariant& code) {
    const QString c = code.toString();
    for (const auto& [k, label] : table)
        if (k == c) return label;
    return c;
}

// Empty name parts are dropped before joining, so a lone last name gets no stray space and a
// reminder without a patient gives an empty cell.
QString patient_text(const repo::Record& r) {
    QStringList parts;
    for (const char* key : {"last_name", "first_name"}) {
        const QString s = r.value(key).toString();
        if (!s.isEmpty()) parts << s;
    }
    return parts.join(u' ');
}

// The done flag wins over the date, so a completed reminder never reads as overdue. Times are
// compared as text, which needs due_at and now in the same sortable format. A due_at equal to now
// is still pending, and an empty one sorts first and counts as overdue.
QString status_text(const repo::Record& r, const QString& now) {
    if (truthy(r.value("done"))) return QStringLiteral("выполнено");
    if (r.value("due_at").toString() < now) return QStringLiteral("просрочено");
    return QStringLiteral("ожидает");
}

}  // namespace

RemindersPage::RemindersPage(AppContext& ctx_, QWidget* parent) : QWidget(parent), ctx(ctx_) {
    QVBoxLayout* lay = page_layout(this);
    lay->addWidget(title(QStringLiteral("Напоминания"),
                         QStringLiteral("Визиты, приём лекарств, контрольные анализы. Уведомление появится в "
                                        "Windows в назначенное время (программа должна быть запущена или "
                                        "свёрнута в трей).")));
    show_done = button(QStringLiteral("Показать выполненные"));
    show_done->setCheckable(true);
    // The button has already toggled when clicked arrives, so refresh reads the new state.
    connect(show_done, &QPushButton::clicked, this, guard([this] { refresh(); }));
    lay->addLayout(hrow({button(QStringLiteral("Добавить"), {.primary = true, .slot = [this] { add(); }}),
                         show_done, nullptr}));

    table = make_table({QStringLiteral("Когда"), QStringLiteral("Что"), QStringLiteral("Пациент"),
                        QStringLiteral("Тип"), QStringLiteral("Повтор"), QStringLiteral("Статус")},
                       1);
    connect(table, &QTableWidget::cellDoubleClicked, this, guard([this] { edit(); }));
    lay->addWidget(table);

    lay->addLayout(hrow({button(QStringLiteral("Выполнено"), {.primary = true, .slot = [this] { done(); }}),
                         button(QStringLiteral("Изменить"), {.slot = [this] { edit(); }}),
                         button(QStringLiteral("Удалить"), {.danger = true, .slot = [this] { delete_(); }}),
                         nullptr}));

    connect(&ctx, &AppContext::data_changed, this, guard([this](const QString& topic) {
                if (topic == TOPIC || topic == QStringLiteral("patients")) refresh();
            }));
    // Must come last: refresh uses both show_done and table.
    refresh();
}

void RemindersPage::refresh() {
    const repo::Records rows = repo::list_reminders(ctx.db(), show_done->isChecked());
    // Read once, so all rows are judged against the same moment.
    const QString now = repo::local_now();
    QList<QVariantList> cells;
    QList<qint64> ids;
    for (const repo::Record& r : rows) {
        cells << QVariantList{repo::fmt_dt(r.value("due_at")), r.value("title"), patient_text(r),
                              label_of(REMINDER_KINDS, r.value("kind")), label_of(REMINDER_REPEAT, r.value("repeat")),
                              status_text(r, now)};
        // Ids go in the same order as the cells, one per row; the row actions depend on that
        // pairing.
        ids << r.value("id").toLongLong();
    }
    fill_table(table, cells, ids);
}

void RemindersPage::add(std::optional<qint64> default_patient) {
    ReminderDialog dlg(ctx, std::nullopt, default_patient, this);
    if (run_modal(&dlg) != QDialog::Accepted) return;
    repo::save_reminder(ctx.db(), dlg.values());
    Q_EMIT ctx.data_changed(TOPIC);
}

void RemindersPage::edit() {
    const std::optional<qint64> id = selected_id(table);
    // Without a selected row there is nothing to edit.
    if (!id) return;
    const auto row = ctx.db().get(QStringLiteral("reminder"), *id);
    // The table can lag behind the database, so the row is read afresh and a vanished one ends the
    // action quietly.
    if (!row) return;
    ReminderDialog dlg(ctx, row, std::nullopt, this);
    if (run_modal(&dlg) != QDialog::Accepted) return;
    // Passing the id directs the save at this row; add() leaves it out for a new reminder.
    repo::save_reminder(ctx.db(), dlg.values(), *id);
    Q_EMIT ctx.data_changed(TOPIC);
}

void RemindersPage::done() {
    const std::optional<qint64> id = selected_id(table);
    if (!id) return;
    const auto row = ctx.db().get(QStringLiteral("reminder"), *id);
    if (!row) return;
    // Takes the whole row and the current time rather than just the id, so the freshly read record
    // is used, not the table's text.
    repo::complete_reminder(ctx.db(), *row, repo::local_now());
    Q_EMIT ctx.data_changed(TOPIC);
}

void RemindersPage::delete_() {
    const std::optional<qint64> id = selected_id(table);
    if (!id) return;
    if (!ask(this, QStringLiteral("Удалить напоминание?"), APP_TITLE, QStringLiteral("Удалить"), ASK_NO, true))
        return;
    ctx.db().delete_(QStringLiteral("reminder"), *id);
    Q_EMIT ctx.data_changed(TOPIC);
}

}  // namespace kalivra::ui
