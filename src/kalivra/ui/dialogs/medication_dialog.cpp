/*
 * Edits one medication through text fields and a combo with two states. The constructor copies the
 * optional row into the widgets, _ok accepts only when the name has text, and values builds a new
 * record from what the widgets hold. The state is stored as the combo's item data, 1 or 0, and a
 * stored state is read back through truthy, as medication_state_text does.
 */
#include "kalivra/ui/dialogs/medication_dialog.h"

#include "kalivra/text.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

namespace kalivra::ui {

QString medication_state_text(const QVariant& active) {
    return truthy(active) ? QStringLiteral("принимает") : QStringLiteral("отменён");
}

MedicationDialog::MedicationDialog(std::optional<Record> row, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Препарат"));
    setMinimumWidth(480);
    auto* form = new QFormLayout(this);
    const Record r = row.value_or(Record());
    auto stored = [&](const char* key) { return text_of(r.value(QString::fromLatin1(key))); };

    name = new QLineEdit(stored("name"));
    dose = new QLineEdit(stored("dose"));
    schedule = new QLineEdit(stored("schedule"));
    schedule->setPlaceholderText(QStringLiteral("1 раз в день утром"));
    active = new QComboBox;
    // The order matters: the constructor picks the cancelled state by position 1, while values
    // reads the item data. A new row stays on the first entry.
    active->addItem(QStringLiteral("принимает"), 1);
    active->addItem(QStringLiteral("отменён"), 0);
    // A row without the column counts as taken.
    const QVariant taken = r.value(QStringLiteral("active"));
    if (row && taken.isValid() && !truthy(taken)) active->setCurrentIndex(1);
    notes = new QPlainTextEdit(stored("notes"));
    notes->setFixedHeight(60);
    // Tab moves on to the next field instead of inserting a tab into the note.
    notes->setTabChangesFocus(true);

    form->addRow(QStringLiteral("Название*"), name);
    form->addRow(QStringLiteral("Доза"), dose);
    form->addRow(QStringLiteral("Схема приёма"), schedule);
    form->addRow(QStringLiteral("Статус"), active);
    form->addRow(QStringLiteral("Примечание"), notes);
    QPushButton* cancel = button(QStringLiteral("Отмена"), {.slot = [this] { reject(); }});
    QPushButton* save = button(QStringLiteral("Сохранить"),
                               {.primary = true, .is_default = true, .slot = [this] { _ok(); }});
    form->addRow(hrow({nullptr, cancel, save}));
    name->setFocus();
}

void MedicationDialog::_ok() {
    // A name of blanks alone is refused, so the stripped name in values is not empty after an
    // accept.
    if (text::strip(name->text()).isEmpty()) {
        warn(this, QStringLiteral("Укажите название препарата."));
        return;
    }
    accept();
}

Record MedicationDialog::values() const {
    Record r;
    r.insert(QStringLiteral("name"), text::strip(name->text()));
    r.insert(QStringLiteral("dose"), text_or_none(dose->text()));
    r.insert(QStringLiteral("schedule"), text_or_none(schedule->text()));
    // The cast makes the record hold a 64-bit integer, 1 or 0, and not a bool or the shown text.
    r.insert(QStringLiteral("active"), qint64(active->currentData().toInt()));
    r.insert(QStringLiteral("notes"), text_or_none(notes->toPlainText()));
    return r;
}

}  // namespace kalivra::ui
