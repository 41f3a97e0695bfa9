/*
 * Shows message boxes, questions, modal dialogs and file choosers, or hands them to an installed
 * callback instead. Each entry point checks the callback first: if one is set, the request is
 * packed into a Prompt and the matching field of the reply is returned, and nothing appears on the
 * screen. Otherwise a plain-text box or the toolkit's own chooser runs, and a guard frees the box
 * afterwards. The callback is one shared static value, swapped by set_prompt_seam.
 */
#include "kalivra/ui/msg.h"

#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace kalivra::ui {

// These also serve as default arguments, which are read at each call. The order in which files
// build such objects before main is not fixed, so a box shown from another file's static
// initializer could find them still empty.
const QString APP_TITLE = QStringLiteral("Вельмора");
const QString ASK_YES = QStringLiteral("Да");
const QString ASK_NO = QStringLiteral("Нет");

namespace {

PromptSeam& seam() {
    static PromptSeam s;  // the test seam; empty in the program
    return s;
}

// A copy, so that a seam may replace itself while it answers.
PromptReply through_seam(const Prompt& p) {
    PromptSeam s = seam();
    return s(p);
}

// Fills the fields the four file choosers have in common; the box and dialog fields keep their
// defaults.
Prompt chooser(PromptKind kind, QWidget* parent, const QString& caption, const QString& dir,
               const QString& filter) {
    Prompt p;
    p.kind = kind;
    p.parent = parent;
    p.title = caption;
    p.dir = dir;
    p.filter = filter;
    return p;
}

// Texts of boxes come from records, documents, the service and the file
// system: shown as plain text, and the box opens no link by itself.
QMessageBox* plain_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    auto* mb = new QMessageBox(parent);
    mb->setIcon(icon);
    mb->setWindowTitle(title);
    mb->setTextFormat(Qt::PlainText);
    mb->setText(text);
    for (QLabel* label : mb->findChildren<QLabel*>()) label->setOpenExternalLinks(false);
    return mb;
}

// Frees the box when the call that showed it ends, also when showing fails:
// at once for the one-button boxes (as the toolkit's own static boxes), on a
// later turn of the event loop for a question. A box its parent took along
// is left alone.
struct BoxGuard {
    // Turns null by itself if the parent destroys the box while it is open, so the destructor does
    // not delete it twice.
    QPointer<QMessageBox> box;
    bool later;
    ~BoxGuard() {
        if (!box) return;
        if (later)
            box->deleteLater();
        else
            delete box.data();
    }
};

// The guard is created before the box is run, so an exception on the way out still frees it. OK is
// made the default button, so Enter closes the box.
void one_button_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox* mb = plain_box(parent, icon, title, text);
    const BoxGuard guard{mb, false};
    mb->setDefaultButton(mb->addButton(QMessageBox::Ok));
    run_modal(mb);
}

// Returns whether the seam took the message, not what it answered: the reply is dropped, since
// these boxes have only one outcome. On false the caller must show the real box.
bool box(PromptKind kind, QWidget* parent, const QString& text, const QString& title) {
    if (!seam()) return false;
    Prompt p;
    p.kind = kind;
    p.parent = parent;
    p.title = title;
    p.text = text;
    through_seam(p);
    return true;
}

}  // namespace

PromptSeam set_prompt_seam(PromptSeam s) {
    // The swap leaves the former seam in the parameter, which is then returned. A test can pass
    // that value back later to restore what was there before.
    std::swap(seam(), s);
    return s;
}

void info(QWidget* parent, const QString& text, const QString& title) {
    if (!box(PromptKind::Info, parent, text, title)) one_button_box(parent, QMessageBox::Information, title, text);
}

void warn(QWidget* parent, const QString& text, const QString& title) {
    if (!box(PromptKind::Warn, parent, text, title)) one_button_box(parent, QMessageBox::Warning, title, text);
}

void error(QWidget* parent, const QString& text, const QString& title) {
    if (!box(PromptKind::Error, parent, text, title)) one_button_box(parent, QMessageBox::Critical, title, text);
}

bool ask(QWidget* parent, const QString& text, const QString& title, const QString& yes, const QString& no,
         bool danger) {
    if (seam()) {
        Prompt p;
        p.kind = PromptKind::Ask;
        p.parent = parent;
        p.title = title;
        p.text = text;
        p.yes = yes;
        p.no = no;
        p.danger = danger;
        return through_seam(p).yes;
    }
    QMessageBox* mb = plain_box(parent, danger ? QMessageBox::Warning : QMessageBox::Question, title, text);
    const BoxGuard guard{mb, true};
    QPushButton* yes_button = mb->addButton(yes, QMessageBox::AcceptRole);
    QPushButton* no_button = mb->addButton(no, QMessageBox::RejectRole);
    // Enter on a dangerous question therefore picks no, and yes needs a deliberate choice.
    mb->setDefaultButton(danger ? no_button : yes_button);
    mb->setEscapeButton(no_button);
    run_modal(mb);
    // The clicked button is compared rather than the result of run_modal, because with custom
    // buttons exec returns a value that does not identify the answer.
    return mb->clickedButton() == yes_button;
}

// The dialog stays owned by the caller, which may keep it on the stack. A seam receives the
// pointer, so it can fill in the fields before answering with a code, and the caller then reads
// them as if a user had typed.
int run_modal(QDialog* dlg) {
    if (seam()) {
        Prompt p;
        p.kind = PromptKind::Modal;
        p.parent = dlg->parentWidget();
        p.title = dlg->windowTitle();
        p.dialog = dlg;
        return through_seam(p).code;
    }
    return dlg->exec();
}

QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
    if (seam()) {
        // Only the first path of the reply counts; an empty list becomes an empty string, the same
        // answer as a cancelled chooser.
        const QStringList paths = through_seam(chooser(PromptKind::OpenFile, parent, caption, dir, filter)).paths;
        return paths.isEmpty() ? QString() : paths.first();
    }
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QStringList get_open_file_names(QWidget* parent, const QString& caption, const QString& dir,
                                const QString& filter) {
    // Checked here because the static QFileDialog functions run their own dialog and do not pass
    // through run_modal.
    if (seam()) return through_seam(chooser(PromptKind::OpenFiles, parent, caption, dir, filter)).paths;
    return QFileDialog::getOpenFileNames(parent, caption, dir, filter);
}

QString get_save_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
    if (seam()) {
        const QStringList paths = through_seam(chooser(PromptKind::SaveFile, parent, caption, dir, filter)).paths;
        return paths.isEmpty() ? QString() : paths.first();
    }
    return QFileDialog::getSaveFileName(parent, caption, dir, filter);
}

QString get_existing_directory(QWidget* parent, const QString& caption, const QString& dir) {
    if (seam()) {
        const QStringList paths = through_seam(chooser(PromptKind::Directory, parent, caption, dir, {})).paths;
        return paths.isEmpty() ? QString() : paths.first();
    }
    return QFileDialog::getExistingDirectory(parent, caption, dir);
}

}  // namespace kalivra::ui
