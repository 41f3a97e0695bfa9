#pragma once
// The right-hand panel of the patients page: one patient's details, diagnoses,
// medications and history, the actions on them and the AI patient brief.

#include <QVariantMap>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QTabWidget;
class QTableWidget;

namespace kalivra::ui {

class AiRunner;
class AppContext;
class MarkdownView;

using Record = QVariantMap;

class PatientCard : public QWidget {
    Q_OBJECT
public:
    explicit PatientCard(AppContext* ctx, QWidget* parent = nullptr);

    void set_patient(const std::optional<Record>& patient);
    void refresh();
    void edit();
    void brief();
    void add_diag();
    void edit_diag();
    void del_diag();
    void add_med();
    void edit_med();
    void del_med();

    AppContext* const ctx;
    std::optional<Record> patient;
    AiRunner* runner;
    QLabel* head;
    QLabel* sub;
    QList<QPushButton*> actions;  // edit, consultation, new visit, documents, brief
    QTabWidget* tabs;
    MarkdownView* info;
    QTableWidget* diag_table;
    QTableWidget* med_table;
    QTableWidget* timeline;

Q_SIGNALS:
    void consult_requested(qint64 patient_id);
    void visit_requested(qint64 patient_id);
    void files_requested(qint64 patient_id);
    void meds_requested(qint64 patient_id);

private:
    void _emit(void (PatientCard::*signal)(qint64));
    void _on_changed(const QString& topic);
    std::optional<qint64> _patient_id() const;
};

// The Markdown of the tab "Сведения" for a patient record.
QString patient_details_markdown(const Record& p);
// Age, sex word and family role, the non-empty ones joined by " · ".
QString patient_sub_line(const Record& p);

}  // namespace kalivra::ui
