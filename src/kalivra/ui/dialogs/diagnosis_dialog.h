#pragma once
// The editor of one diagnosis row; it only collects and checks the input, the
// caller saves the record it hands back.

#include "kalivra/ui/dialogs/patient_dialog.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>
#include <utility>

class QComboBox;
class QDateEdit;
class QLineEdit;
class QPlainTextEdit;

namespace kalivra::ui {

// (stored status, shown text), the first pair the default.
extern const QList<std::pair<QString, QString>> DIAG_STATUS;
// The shown text of a stored status; the status itself when the table lacks it.
QString diag_status_text(const QString& status);

class DiagnosisDialog : public QDialog {
    Q_OBJECT
public:
    explicit DiagnosisDialog(std::optional<Record> row = std::nullopt, QWidget* parent = nullptr);

    // title, icd10, status, diagnosed_at, notes.
    Record values() const;
    void _ok();

    QLineEdit* title_e;
    QLineEdit* icd;
    QComboBox* status;
    QDateEdit* date;
    QPlainTextEdit* notes;

private:
    KeptDate date_kept_;
};

}  // namespace kalivra::ui
