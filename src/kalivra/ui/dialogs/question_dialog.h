#pragma once
// A free question about one document, in a multi-line editor that wraps.

#include <QDialog>
#include <QString>

class QPlainTextEdit;

namespace kalivra::ui {

class QuestionDialog : public QDialog {
    Q_OBJECT
public:
    QuestionDialog(const QString& title, const QString& prompt, QWidget* parent = nullptr,
                   const QString& placeholder = {});

    // The question without surrounding blanks; inner line breaks kept.
    QString text() const;

    QPlainTextEdit* edit = nullptr;
};

}  // namespace kalivra::ui
