#pragma once
// Every message box, every modal dialog run and every file chooser of the
// program goes through here, so that one test seam can answer all of them.

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

namespace kalivra::ui {

extern const QString APP_TITLE;  // "Вельмора"
extern const QString ASK_YES;    // "Да"
extern const QString ASK_NO;     // "Нет"

void info(QWidget* parent, const QString& text, const QString& title = APP_TITLE);
void warn(QWidget* parent, const QString& text, const QString& title = APP_TITLE);
void error(QWidget* parent, const QString& text, const QString& title = APP_TITLE);
// True only when the yes button closed the box. The danger form has the
// warning icon and no as its default button; Escape and closing answer no.
bool ask(QWidget* parent, const QString& text, const QString& title = APP_TITLE, const QString& yes = ASK_YES,
         const QString& no = ASK_NO, bool danger = false);
// Runs the dialog modal; its result code (QDialog::Accepted or not).
int run_modal(QDialog* dlg);

// QFileDialog's choosers; an empty answer means cancelled.
QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir = {},
                           const QString& filter = {});
QStringList get_open_file_names(QWidget* parent, const QString& caption, const QString& dir = {},
                                const QString& filter = {});
QString get_save_file_name(QWidget* parent, const QString& caption, const QString& dir = {},
                           const QString& filter = {});
QString get_existing_directory(QWidget* parent, const QString& caption, const QString& dir = {});

// ---- the test seam
enum class PromptKind { Info, Warn, Error, Ask, Modal, OpenFile, OpenFiles, SaveFile, Directory };

struct Prompt {
    PromptKind kind = PromptKind::Info;
    QWidget* parent = nullptr;
    QString title;  // a box's title, a chooser's caption
    QString text;   // boxes only
    QString yes, no;
    bool danger = false;
    QDialog* dialog = nullptr;  // Modal: the dialog to run
    QString dir, filter;        // choosers
};

struct PromptReply {
    bool yes = false;                   // Ask
    int code = QDialog::Rejected;       // Modal
    QStringList paths;                  // choosers; empty: cancelled
};

using PromptSeam = std::function<PromptReply(const Prompt&)>;
// While set, every box, run_modal and chooser goes to the seam instead of the
// screen. An empty seam restores the real ones. Returns the previous seam.
PromptSeam set_prompt_seam(PromptSeam seam);

}  // namespace kalivra::ui
