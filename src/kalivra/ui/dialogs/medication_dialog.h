#pragma once
// The editor of one medication row, used by the patient card and the
// medications page; the caller saves the record and broadcasts "meds".

#include "kalivra/ui/dialogs/patient_dialog.h"

#include <QDialog>
#include <QVariantMap>

#include <optional>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;

namespace kalivra::ui {

// "принимает" or "отменён" for the stored `active` value.
QString medication_state_text(const QVariant& active);

class MedicationDialog : public QDialog {
    Q_OBJECT
public:
    explicit MedicationDialog(std::optional<Record> row = std::nullopt, QWidget* parent = nullptr);

    // name, dose, schedule, active (1 or 0), notes.
    Record values() const;
    void _ok();

    QLineEdit* name;
    QLineEdit* dose;
    QLineEdit* schedule;
    QComboBox* active;
    QPlainTextEdit* notes;
};

}  // namespace kalivra::ui
