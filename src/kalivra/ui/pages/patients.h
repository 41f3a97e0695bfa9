#pragma once
// The file of patient cards: search, the archive view, new card, archive and
// return, deletion with the document copies, and the selected card beside it.

#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace kalivra::ui {

class AppContext;
class PatientCard;

class PatientsPage : public QWidget {
    Q_OBJECT
public:
    explicit PatientsPage(AppContext* ctx, QWidget* parent = nullptr);

    void refresh();
    std::optional<qint64> current_id() const;
    void select_patient(qint64 pid);
    void add();
    void archive();
    // Rows first, then every document copy; a copy that cannot be removed does
    // not keep the others or the broadcast back, and its error is raised last.
    void delete_();

    AppContext* const ctx;
    QLineEdit* search;
    QListWidget* list;
    QPushButton* show_archived;
    QPushButton* btn_new;
    QPushButton* btn_archive;
    QPushButton* btn_delete;
    QLabel* count;
    PatientCard* card;

private:
    // The list, its selection and the card, without the count line.
    void _rebuild();
    void _select(QListWidgetItem* current, QListWidgetItem* previous);
    void _toggle_archive();
    void _update_count();
    bool _make_current(qint64 pid);
};

}  // namespace kalivra::ui
