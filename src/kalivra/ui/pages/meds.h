#pragma once
// One patient's medications, their editing, and the AI drug check streamed
// beside them and kept as a conversation of the patient.

#include <QStringList>
#include <QVariantMap>
#include <QWidget>

#include <optional>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace kalivra::ui {

class AiRunner;
class AppContext;
class MarkdownView;

// Name, dose and schedule of a medication, the empty ones left out.
QString drug_line(const QVariantMap& medication);

class MedsPage : public QWidget {
    Q_OBJECT
public:
    explicit MedsPage(AppContext* ctx, QWidget* parent = nullptr);

    // False, after a warning, when the patient is not listed (an archived card).
    bool set_patient(qint64 pid);
    void refresh();
    void add();
    void edit();
    void delete_();
    void check();

    AppContext* const ctx;
    AiRunner* runner;
    QComboBox* patient;
    QTableWidget* table;
    QPushButton* btn_add;
    QPushButton* btn_edit;
    QPushButton* btn_delete;
    QPlainTextEdit* extra;
    QPushButton* btn_check;
    QLabel* stage;
    MarkdownView* result;

private:
    void _fill_patients();
    void _patient_changed();
    std::optional<qint64> _current_pid() const;
};

}  // namespace kalivra::ui
