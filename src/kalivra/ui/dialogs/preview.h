#pragma once
// The last look at a request before it leaves the computer: the de-identified
// text with keys and detected leaks highlighted, hiding of a selected fragment
// by hand, and "Отправить" only while no leak remains.

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>

class QCheckBox;
class QPushButton;
class QTextBrowser;

namespace kalivra::ui {

class Banner;

// The request text as HTML: escaped, keys and the named leaks on their colours,
// line breaks as <br>.
QString highlight(const QString& text, const QStringList& leaks);

// Hides the fragment everywhere in the request (and, when `remember`, in later
// requests) and returns the new text and leak names. A ValueError carries a
// refusal for the user.
using HideFn = std::function<std::pair<QString, QStringList>(const QString& fragment, bool remember)>;

extern const QString DEFAULT_PREVIEW_TITLE;  // "Проверьте данные перед отправкой"

class PreviewDialog : public QDialog {
    Q_OBJECT
public:
    // Not deleted on close: whoever made it frees it.
    PreviewDialog(const QString& text, const QStringList& leaks, const QString& title = DEFAULT_PREVIEW_TITLE,
                  QWidget* parent = nullptr, const QString& info = {}, HideFn on_hide = {});

    QTextBrowser* view = nullptr;
    Banner* banner = nullptr;
    QPushButton* btn_hide = nullptr;  // only with a callback
    QCheckBox* remember = nullptr;    // only with a callback
    QPushButton* btn_cancel = nullptr;
    QPushButton* btn_send = nullptr;

    // Shows a new text and its leaks after a hide.
    void _render(const QString& text, const QStringList& leaks);
    // The hide button's slot.
    void _hide_selected();

private:
    void _show(const QString& text, const QStringList& leaks);
    HideFn on_hide_;
};

}  // namespace kalivra::ui
