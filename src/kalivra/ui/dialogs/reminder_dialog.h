#pragma once
// The editor of one reminder: what, for whom, when, kind, repeat rule, note.

#include "kalivra/repo_time.h"
#include "kalivra/ui/date_fields.h"

#include <QDialog>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

class QComboBox;
class QDateTimeEdit;
class QLineEdit;
class QPlainTextEdit;

namespace kalivra::ui {

class AppContext;

// Code and label, in the order of the editor's lists; the first is the default.
extern const QList<std::pair<QString, QString>> REMINDER_KINDS;
extern const QList<std::pair<QString, QString>> REMINDER_REPEAT;

class ReminderDialog : public QDialog {
    Q_OBJECT
public:
    // `row`: the stored reminder to edit, or none for a new one, which then
    // preselects `default_patient`.
    ReminderDialog(AppContext& ctx, std::optional<repo::Record> row, std::optional<qint64> default_patient,
                   QWidget* parent);

    // The fields to write: a changed due time or repeat rule clears the
    // announcement mark (and the month-day anchor), and a done reminder moved
    // into the future reopens.
    repo::Record values() const;

    const std::optional<repo::Record> row;
    QLineEdit* title_e = nullptr;
    QComboBox* patient = nullptr;
    QDateTimeEdit* when = nullptr;
    QComboBox* kind = nullptr;
    QComboBox* repeat = nullptr;
    QPlainTextEdit* notes = nullptr;

private:
    void _ok();

    KeptDateTime due_kept_;
};

}  // namespace kalivra::ui
