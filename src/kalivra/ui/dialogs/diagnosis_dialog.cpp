/*
 * Fills a small form from an optional stored row, checks it on save and hands the fields back as a
 * new record. The constructor builds the widgets, _ok accepts only when the title has text and the
 * typed date passes its check, and values reads the widgets at the moment it is called. One table
 * of status codes feeds both the combo and diag_status_text, so the form and the shown texts
 * agree.
 */
#include "kalivra/ui/dialogs/diagnosis_dialog.h"

#include "kalivra/text.h"
#include "kalivra/ui/date_fields.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QComboBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

namespace kalivra::ui {

const QList<std::pair<QString, QString>> DIAG_STATUS = {
    {QStringLiteral("active"), QStringLiteral("текущий")},
    {QStringLiteral("chronic"), QStringLiteral("хронический")},
    {QStringLiteral("suspected"), QStringLiteral("под вопросом")},
    {QStringLiteral("resolved"), QStringLiteral("разрешён")},
};

QString diag_status_text(const QString& status) {
    for (const auto& [value, shown] : DIAG_STATUS)
        if (value == status) return shown;
    return status;
}

DiagnosisDialog::DiagnosisDialog(std::optional<Record> row, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Диагноз"));
    setMinimumWidth(480);
    auto* form = new QFormLayout(this);
    const Record r = row.value_or(Record());
    auto stored = [&](const char* key) { return text_of(r.value(QString::fromLatin1(key))); };

    title_e = new QLineEdit(stored("title"));
    icd = new QLineEdit(stored("icd10"));
    icd->setPlaceholderText(QStringLiteral("например, I10"));
    status = new QComboBox;
    for (const auto& [value, shown] : DIAG_STATUS) status->addItem(shown, value);
    if (row) {
        QString code = stored("status");
        if (code.isEmpty()) code = QStringLiteral("active");
        // findData gives -1 for a code outside the table; max turns that into index 0, the first
        // status.
        status->setCurrentIndex(std::max(0, status->findData(code)));
    }
    date = make_date_edit(QStringLiteral("не указана"));
    // Goes through KeptDate rather than a plain set, so a stored text that is no real date
    // survives a save that leaves the field alone.
    date_kept_.load(date, r.value(QStringLiteral("diagnosed_at")));
    notes = new QPlainTextEdit(stored("notes"));
    notes->setFixedHeight(70);
    notes->setTabChangesFocus(true);

    form->addRow(QStringLiteral("Диагноз*"), title_e);
    form->addRow(QStringLiteral("Код МКБ-10"), icd);
    form->addRow(QStringLiteral("Статус"), status);
    form->addRow(QStringLiteral("Установлен"), date);
    form->addRow(QStringLiteral("Примечание"), notes);
    QPushButton* cancel = button(QStringLiteral("Отмена"), {.slot = [this] { reject(); }});
    QPushButton* save = button(QStringLiteral("Сохранить"),
                               {.primary = true, .is_default = true, .slot = [this] { _ok(); }});
    form->addRow(hrow({nullptr, cancel, save}));
    title_e->setFocus();
}

void DiagnosisDialog::_ok() {
    // Blanks alone count as empty. values strips the title the same way, so an accepted title is
    // never stored blank.
    if (text::strip(title_e->text()).isEmpty()) {
        warn(this, QStringLiteral("Укажите диагноз."));
        return;
    }
    if (!typed_dates_ok(this, {date})) return;
    accept();
}

Record DiagnosisDialog::values() const {
    Record r;
    r.insert(QStringLiteral("title"), text::strip(title_e->text()));
    // A blank optional field becomes a null value, not an empty string.
    r.insert(QStringLiteral("icd10"), text_or_none(icd->text()));
    r.insert(QStringLiteral("status"), status->currentData().toString());
    r.insert(QStringLiteral("diagnosed_at"), date_kept_.value(date));
    r.insert(QStringLiteral("notes"), text_or_none(notes->toPlainText()));
    return r;
}

}  // namespace kalivra::ui
