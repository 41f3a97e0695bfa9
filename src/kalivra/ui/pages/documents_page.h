#pragma once
// The documents page: a medical document of a catalog kind drafted by the AI
// service from a per-kind form, with a patient and one of the patient's visits
// as context; the draft shown as Markdown, saved to Word and recorded, and the
// documents saved earlier listed and reopened.

#include "kalivra/json.h"

#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

class QComboBox;
class QFormLayout;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace kalivra::ui {

class AiRunner;
class AppContext;
class MarkdownView;

class DocumentsPage : public QWidget {
    Q_OBJECT
public:
    explicit DocumentsPage(AppContext& ctx, QWidget* parent = nullptr);

    void _fill_patients();
    void _fill_visits();
    void _kind_changed();
    // Field name to the entered text, for every field of the chosen kind.
    QVariantMap _field_values() const;

    void generate();
    // The Markdown of a draft: title, sections, open points, remarks, notice.
    static QString _to_md(const json::Json& draft);
    void save();
    void _fill_history();
    void open_saved();
    void open_folder();

    AppContext& ctx;
    AiRunner* runner = nullptr;
    // The draft on display, with kind, patient_id and visit_id set over it.
    std::optional<json::Json> content;
    // Input widget of each field of the chosen kind, in catalog order.
    std::vector<std::pair<QString, QWidget*>> field_widgets;
    QComboBox* kind = nullptr;
    QComboBox* patient = nullptr;
    QComboBox* visit = nullptr;
    QLabel* desc = nullptr;
    QGroupBox* fields_box = nullptr;
    QFormLayout* fields_form = nullptr;
    QPlainTextEdit* extra = nullptr;
    QPushButton* btn_gen = nullptr;
    QLabel* stage = nullptr;
    QTableWidget* history = nullptr;
    MarkdownView* preview = nullptr;
    QPushButton* btn_save = nullptr;
};

}  // namespace kalivra::ui
