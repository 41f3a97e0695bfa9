/*
 * Edits one reminder and works out which fields have to be written, without writing them itself.
 * The constructor fills the widgets from `row` or from defaults, _ok() checks the title and the
 * date before accepting, and the caller then takes the result from values(). For a stored reminder
 * values() compares the form with `row`, so the announcement mark is cleared when the due time or
 * repeat rule differs, not on an edit of the note alone.
 */
#include "kalivra/ui/dialogs/reminder_dialog.h"

#include "kalivra/repo.h"
#include "kalivra/text.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/date_fields.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

namespace kalivra::ui {

const QList<std::pair<QString, QString>> REMINDER_KINDS = {
    {QStringLiteral("visit"), QStringLiteral("визит")},
    {QStringLiteral("medication"), QStringLiteral("лекарство")},
    {QStringLiteral("lab"), QStringLiteral("анализ / обследование")},
    {QStringLiteral("other"), QStringLiteral("другое")},
};

const QList<std::pair<QString, QString>> REMINDER_REPEAT = {
    {QStringLiteral("none"), QStringLiteral("однократно")},
    {QStringLiteral("daily"), QStringLiteral("ежедневно")},
    {QStringLiteral("weekly"), QStringLiteral("еженедельно")},
    {QStringLiteral("monthly"), QStringLiteral("ежемесячно")},
};

namespace {

// The code travels as item data, so findData() and currentData() work with codes and a label can
// be reworded freely. QComboBox makes the first added item current.
QComboBox* code_combo(const QList<std::pair<QString, QString>>& table) {
    auto* box = new QComboBox;
    for (const auto& [code, label] : table) box->addItem(label, code);
    return box;
}

// The item of `code` (`fallback` when the stored value is empty); the first
// item when the code is unknown.
void select_code(QComboBox* box, const QVariant& stored, const QString& fallback) {
    QString code = stored.isValid() ? stored.toString() : QString();
    if (code.isEmpty()) code = fallback;
    // findData() gives -1 for an unknown code; passing that on would leave no current item, and
    // currentData() would then have no value to save.
    const int i = box->findData(code);
    box->setCurrentIndex(i >= 0 ? i : 0);
}

// An absent rule and "none" count as the same. A row with an empty repeat opens as "none", and
// without this values() would see a change and clear the announcement mark.
QString repeat_code(const QVariant& v) {
    const QString s = v.isValid() ? v.toString() : QString();
    return s.isEmpty() ? QStringLiteral("none") : s;
}

}  // namespace

ReminderDialog::ReminderDialog(AppContext& ctx, std::optional<repo::Record> row_,
                               std::optional<qint64> default_patient, QWidget* parent)
    : QDialog(parent), row(std::move(row_)) {
    setWindowTitle(QStringLiteral("Напоминание"));
    setMinimumWidth(480);
    auto* form = new QFormLayout(this);

    title_e = new QLineEdit;
    patient = fit_combo(new QComboBox, 26);
    when = make_datetime_edit();
    kind = code_combo(REMINDER_KINDS);
    repeat = code_combo(REMINDER_REPEAT);
    notes = new QPlainTextEdit;
    notes->setFixedHeight(60);
    notes->setTabChangesFocus(true);

    storage::Database& db = ctx.db();
    patient->addItem(QStringLiteral("— общее —"), QVariant());
    for (const auto& p : repo::list_patients(db)) patient->addItem(repo::full_name(p), p.value("id"));

    // "Now" is the repository's clock, so the editor follows a fixed clock in tests.
    when->setDateTime(repo::current_time().toLocalTime().addSecs(3600));

    // A stored reminder overrides `default_patient` even when it has no patient of its own, so a
    // general reminder stays general.
    std::optional<qint64> preselect = default_patient;
    if (row) {
        const repo::Record& r = *row;
        title_e->setText(r.value("title").toString());
        const QVariant pid = r.value("patient_id");
        preselect = pid.isValid() ? std::optional<qint64>(pid.toLongLong()) : std::nullopt;
        // A stored time not of the stored form keeps the new-reminder default,
        // which a save then writes as a new due time.
        due_kept_.load(when, r.value("due_at").toString().left(16), false);
        select_code(kind, r.value("kind"), QStringLiteral("other"));
        select_code(repeat, r.value("repeat"), QStringLiteral("none"));
        notes->setPlainText(r.value("notes").toString());
    }
    if (preselect) {
        int i = patient->findData(*preselect);
        if (i < 0) {
            // An archived patient is not listed; keep the link visible and intact.
            if (const auto p = repo::get_patient(db, *preselect)) {
                patient->addItem(repo::full_name(*p) + QStringLiteral(" (архив)"), *preselect);
                i = patient->count() - 1;
            }
        }
        // When the patient is not found in the database either, the general item is chosen.
        patient->setCurrentIndex(i >= 0 ? i : 0);
    }

    form->addRow(QStringLiteral("Что*"), title_e);
    form->addRow(QStringLiteral("Пациент"), patient);
    form->addRow(QStringLiteral("Когда"), when);
    form->addRow(QStringLiteral("Тип"), kind);
    form->addRow(QStringLiteral("Повтор"), repeat);
    form->addRow(QStringLiteral("Заметка"), notes);
    QPushButton* save = button(QStringLiteral("Сохранить"),
                               {.primary = true, .is_default = true, .slot = [this] { _ok(); }});
    form->addRow(hrow({nullptr, button(QStringLiteral("Отмена"), {.slot = [this] { reject(); }}), save}));
    title_e->setFocus();
}

void ReminderDialog::_ok() {
    if (text::strip(title_e->text()).isEmpty()) {
        warn(this, QStringLiteral("Укажите, о чём напомнить."));
        return;
    }
    if (!typed_dates_ok(this, {when})) return;
    accept();
}

repo::Record ReminderDialog::values() const {
    const QString note = text::strip(notes->toPlainText());
    repo::Record v{
        {"title", text::strip(title_e->text())},
        {"patient_id", patient->currentData()},
        {"due_at", due_kept_.value(when)},
        {"kind", kind->currentData()},
        {"repeat", repeat->currentData()},
        {"notes", note.isEmpty() ? QVariant() : QVariant(note)},
    };
    if (!row) {
        v.insert("done", 0);
        v.insert("notified_at", QVariant());
        return v;
    }
    const repo::Record& r = *row;
    // The constructor loaded the same first 16 characters into the field, so the comparison uses
    // the same cut: a stored text of 19 characters could otherwise count as changed though nobody
    // touched it.
    const QString stored_due = r.value("due_at").isValid() ? r.value("due_at").toString().left(16) : QString();
    // The due time is compared as text, below also with repo::local_now(). That follows the order
    // of time only while both have one fixed-width layout, from year down to minute.
    const QString due = v.value("due_at").toString();
    const bool due_changed = due != stored_due;
    const bool repeat_changed = repeat_code(v.value("repeat")) != repeat_code(r.value("repeat"));
    // A due time that did not move is left out of the fields to write, which keeps the stored text
    // with whatever follows its sixteenth character.
    if (!due_changed) v.remove("due_at");
    // Turning a weekly reminder monthly at the same time gives "monthly" as `repeat`, no value for
    // `repeat_day` and `notified_at`, and no `due_at` entry.
    if (repeat_changed && !due_changed) v.insert("repeat_day", QVariant());
    if (due_changed || repeat_changed) v.insert("notified_at", QVariant());
    // A closed reminder moved into the future is open again; into the past it stays closed.
    if (truthy(r.value("done")) && due_changed && due > repo::local_now()) v.insert("done", 0);
    return v;
}

}  // namespace kalivra::ui
