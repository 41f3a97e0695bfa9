#pragma once
// The reminders page: dated reminders, general or for one patient, one-off or
// repeating; the reminder notifier announces them.

#include <QWidget>

#include <optional>

class QPushButton;
class QTableWidget;

namespace kalivra::ui {

class AppContext;

class RemindersPage : public QWidget {
    Q_OBJECT
public:
    explicit RemindersPage(AppContext& ctx, QWidget* parent = nullptr);

    void refresh();
    // A new reminder, preselecting `default_patient` in the editor.
    void add(std::optional<qint64> default_patient = std::nullopt);
    void edit();
    void done();
    void delete_();

    AppContext& ctx;
    QPushButton* show_done = nullptr;
    QTableWidget* table = nullptr;
};

}  // namespace kalivra::ui
