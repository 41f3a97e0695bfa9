#pragma once
// One question across several stored documents: which of them take part
// (those without text are listed but cannot be ticked), how much text that
// is against the budget of one request, and the question itself.

#include "kalivra/repo_time.h"

#include <QDialog>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;

namespace kalivra::ui {

class AppContext;

// Digits grouped in threes from the right with one blank: 999, 1 000, 1 234 567.
QString group_digits(qint64 n);

class MultiAskDialog : public QDialog {
    Q_OBJECT
public:
    // `rows`: whole document records, in the order shown. `preselect` none
    // ticks every document with text, a set only those of it with text.
    MultiAskDialog(AppContext& ctx, QList<repo::Record> rows, std::optional<QSet<qint64>> preselect,
                   QWidget* parent = nullptr);

    // The ticked ids, in list order.
    QList<qint64> selected_ids() const;
    // The question without surrounding blanks; empty asks for a summary.
    QString text() const;

    // Ticks or unticks every item that can be ticked.
    void _set_all(bool on);
    // Shows the ticked count and characters of the running total.
    void _update_total();
    // "Спросить": accepts only with something ticked.
    void _ok();

    QListWidget* list = nullptr;
    QPlainTextEdit* question = nullptr;
    QLabel* total = nullptr;

private:
    // Takes one changed tick into the running total.
    void _count(QListWidgetItem* item);

    // Per item, in list order: the length of its text, counted once, and
    // whether the running total holds it.
    QList<qint64> lengths_;
    QList<bool> counted_;
    qint64 ticked_ = 0;
    qint64 chars_ = 0;
};

}  // namespace kalivra::ui
