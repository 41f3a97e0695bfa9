/*
 * Asks for a question in a multi-line editor and closes as accepted or rejected; the caller reads
 * text() afterwards, while the dialog object still exists. An empty question is accepted too, so
 * the caller must test for it.
 */
#include "kalivra/ui/dialogs/question_dialog.h"

#include "kalivra/text.h"
#include "kalivra/ui/widgets.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kalivra::ui {

QuestionDialog::QuestionDialog(const QString& title_text, const QString& prompt, QWidget* parent,
                               const QString& placeholder)
    : QDialog(parent) {
    setWindowTitle(title_text);
    setMinimumSize(560, 320);
    auto* lay = new QVBoxLayout(this);
    auto* label = new QLabel(prompt);
    label->setWordWrap(true);
    lay->addWidget(label);
    edit = new QPlainTextEdit;
    edit->setPlaceholderText(placeholder);
    // Stretch 1 gives the editor the spare height as the window grows.
    lay->addWidget(edit, 1);
    QPushButton* go = button(QStringLiteral("Спросить"),
                             {.primary = true, .is_default = true, .slot = [this] { accept(); }});
    lay->addLayout(hrow({nullptr, button(QStringLiteral("Отмена"), {.slot = [this] { reject(); }}), go}));
}

QString QuestionDialog::text() const { return text::strip(edit->toPlainText()); }

}  // namespace kalivra::ui
