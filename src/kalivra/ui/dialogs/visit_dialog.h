#pragma once
// The form of one visit record of one patient: date, kind, status, the free
// text, six structured fields, ICD-10 code and next visit; turns the free text
// into the fields and asks for a second opinion through its own AI runner,
// and writes the visit protocol to Word.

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
class QPushButton;
class QTabWidget;

namespace kalivra::ui {

class AiRunner;
class AppContext;
class Banner;

class VisitDialog : public QDialog {
    Q_OBJECT
public:
    // Code and label, in the order of the form's lists.
    using Codes = QList<std::pair<QString, QString>>;
    static const Codes STATUS;
    static const Codes KIND;
    // Key and row label of the six structured fields, in order.
    static const Codes FIELDS;

    // `visit`: the stored row to edit; none (or an empty record) for a new visit.
    VisitDialog(AppContext& ctx, repo::Record patient, std::optional<repo::Record> visit = std::nullopt,
                QWidget* parent = nullptr);

    // Fills the form from a stored visit; never fails on what it reads.
    void _load(const repo::Record& v);
    // The six fields, visited_at, kind, status, raw_text, icd10, next_visit:
    // texts trimmed, no value when nothing is left.
    repo::Record values() const;
    // Stores the visit, broadcasts "visits", then accepts.
    void _save();

    // "Разложить по полям (videdovud)": fills the empty fields from the free text.
    void structure();
    // "Второе мнение": streams an answer into a result window and keeps it as a conversation.
    void second_opinion();
    // "В Word": the protocol of the form as it is now.
    void export_();

    // Whether a stored visit is being edited.
    bool existing() const { return visit.has_value() && !visit->isEmpty(); }

    AppContext& ctx;
    const repo::Record patient;
    const std::optional<repo::Record> visit;
    AiRunner* runner = nullptr;
    QDateTimeEdit* when = nullptr;
    QComboBox* kind = nullptr;
    QComboBox* status = nullptr;
    QTabWidget* tabs = nullptr;
    QPlainTextEdit* raw = nullptr;
    QPushButton* btn_structure = nullptr;
    // Keyed and ordered as FIELDS.
    QList<std::pair<QString, QPlainTextEdit*>> fields;
    QLineEdit* icd = nullptr;
    QLineEdit* next_visit = nullptr;
    Banner* banner = nullptr;
    QPushButton* btn_opinion = nullptr;

    QPlainTextEdit* field(const QString& key) const;

protected:
    void showEvent(QShowEvent* e) override;
    bool event(QEvent* e) override;

private:
    void _fit();

    // A stored visited_at the field cannot show as it is (no date, or a local
    // time that does not exist here): written back unchanged while the field
    // still shows what loading put there.
    KeptDateTime when_kept_;
};

}  // namespace kalivra::ui
