#pragma once
// The visits page: the visit records of all patients or of one, newest first;
// opens each in the visit dialog and releases a closed dialog only once its
// AI work has ended.

#include <QPointer>
#include <QWidget>

#include <optional>

class QComboBox;
class QPushButton;
class QTableWidget;

namespace kalivra::ui {

class AppContext;
class VisitDialog;

class VisitsPage : public QWidget {
    Q_OBJECT
public:
    explicit VisitsPage(AppContext& ctx, QWidget* parent = nullptr);

    // Rebuilds the patient filter, keeping the chosen patient while listed.
    void _fill_filter();
    // Reloads the table for the filter's choice.
    void refresh();
    // Makes that patient the filter's entry when listed (an archived one is not).
    void set_patient(qint64 pid);
    // From a patient card: the filter switches when it can, then a new visit for pid.
    void new_for(qint64 pid);
    // A new visit for `pid`, else for the filter's patient, else for a chosen one.
    void add(std::optional<qint64> pid = std::nullopt);
    // Runs the dialog modally and arranges its release.
    void _open(VisitDialog* dlg);
    // Releases a closed dialog once no request runs and no result window is shown.
    static void _dispose(const QPointer<VisitDialog>& dlg);
    void edit();
    void delete_();

    AppContext& ctx;
    QComboBox* filter = nullptr;
    QPushButton* btn_new = nullptr;
    QTableWidget* table = nullptr;
};

}  // namespace kalivra::ui
