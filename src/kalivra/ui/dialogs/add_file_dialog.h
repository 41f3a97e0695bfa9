#pragma once
// Confirming one file before it is stored: title, patient, kind and the date
// of the study. The dialog checks nothing; "Добавить" always accepts.

#include "kalivra/files/intake.h"
#include "kalivra/repo_time.h"

#include <QDialog>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

class QComboBox;
class QLineEdit;

namespace kalivra::ui {

class AppContext;

// The document kinds as code and label, in the order of every kind list.
extern const QList<std::pair<QString, QString>> FILE_KINDS;
// The label of a kind code; a code the list lacks comes back unchanged.
QString file_kind_label(const QString& code);

// "yyyy-mm-dd" from "yyyy-m-d", "d.m.yyyy" or "d.m.yy" (00–68 as 20xx, 69–99
// as 19xx), surrounding blanks ignored; nothing for any other text or a day
// that does not exist.
std::optional<QString> _iso_date(const std::optional<QString>& text);

class AddFileDialog : public QDialog {
    Q_OBJECT
public:
    AddFileDialog(AppContext& ctx, const QString& path, const files::Extracted& extracted,
                  std::optional<qint64> default_patient, QWidget* parent = nullptr);

    // title ("Документ" when blank), patient_id (none for no patient), kind,
    // taken_at (none when the date field does not read).
    repo::Record values() const;

    QLineEdit* title_e = nullptr;
    QComboBox* patient = nullptr;
    QComboBox* kind = nullptr;
    QLineEdit* taken = nullptr;
};

}  // namespace kalivra::ui
