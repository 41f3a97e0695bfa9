#pragma once
// The chat page, built twice: the general chat (conversations without a
// patient) and the consultation about the selected patient. Conversations and
// their messages live in the database; every question passes the preview
// before it leaves, and the answer streams into a live bubble that survives
// switching between conversations.

#include "kalivra/repo.h"
#include "kalivra/tasks.h"

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class QComboBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;
class QResizeEvent;
class QScrollArea;
class QVBoxLayout;

namespace kalivra::ui {

class AiRunner;
class AppContext;
class MarkdownView;

// Suggestions of the general chat and of the consultation, four each.
extern const QStringList PROMPTS_GENERAL;
extern const QStringList PROMPTS_PATIENT;

// One message: Markdown over a meta line, as high as its text.
class Bubble : public QFrame {
    Q_OBJECT
public:
    Bubble(const QString& role, const QString& text, const QString& meta = {}, QWidget* parent = nullptr);

    void set_text(const QString& text);
    // One step of a streamed answer; the view shows it at its own pace and
    // the height follows each render.
    void stream_text(const QString& text);
    void _fit();

    MarkdownView* view = nullptr;
    QLabel* meta = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

class ChatPage : public QWidget {
    Q_OBJECT
public:
    ChatPage(AppContext& ctx, bool general, QWidget* parent = nullptr);

    void refresh();
    // Consultation: selects the card; false (with a warning for an archived
    // card) when it cannot be selected; always false on the general chat.
    bool set_patient(qint64 pid);

    void _on_data(const QString& what);
    void _fill_patients();
    void _patient_changed();
    void _fill_convs();
    void _conv_changed(QListWidgetItem* cur, QListWidgetItem* prev);

    void _clear_feed();
    void _render_feed();
    static QString _meta(const repo::Record& m);
    Bubble* _add_bubble(const QString& role, const QString& text, const QString& meta = {});
    void _scroll_bottom();
    void _suggestions();
    // The new conversation's id; 0 when refused.
    qint64 new_conversation();
    void rename();
    void delete_conv();
    void _set_mode(const QString& mode);
    void _stage(const QString& text);

    void attach();
    void send();
    void export_();

    AppContext& ctx;
    const bool general;
    std::optional<repo::Record> patient;
    std::optional<qint64> conv_id;
    bool _streaming = false;
    std::optional<qint64> _stream_conv;
    std::optional<qint64> _feed_conv;
    QPointer<Bubble> _answer;
    QString _answer_text;
    QString _stream_question;
    QList<tasks::FileText> attachments;
    AiRunner* runner = nullptr;

    QComboBox* patient_box = nullptr;  // consultation only
    QListWidget* conv_list = nullptr;
    QScrollArea* scroll = nullptr;
    QWidget* feed = nullptr;
    QVBoxLayout* feed_lay = nullptr;
    QVBoxLayout* suggest = nullptr;
    QLabel* stage = nullptr;
    QPlainTextEdit* input = nullptr;
    QPushButton* mode_std = nullptr;
    QPushButton* mode_deep = nullptr;
    QPushButton* attach_btn = nullptr;
    QLabel* attach_label = nullptr;
    QPushButton* btn_send = nullptr;
    QPushButton* btn_export = nullptr;
};

}  // namespace kalivra::ui
