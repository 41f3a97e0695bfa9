#pragma once
// One AI answer in a window of its own, as Markdown, with copy and Word save.
// Non-modal, a child of the window that opened it, destroyed when closed; it
// can be filled while the answer is still arriving.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace kalivra::ui {

class AppContext;
class MarkdownView;

class ResultDialog : public QDialog {
    Q_OBJECT
public:
    // Builds the window with `markdown` shown; does not show it.
    ResultDialog(AppContext* ctx, const QString& title, const QString& markdown,
                 std::optional<QVariantMap> patient = std::nullopt, QWidget* parent = nullptr);

    // Late callbacks reach a window only through these: once the window is
    // closed (and so destroyed) they do nothing.
    static void set_markdown(const QPointer<ResultDialog>& dlg, const QString& markdown);
    // One step of a streamed answer: the view shows it at its own pace.
    static void stream_markdown(const QPointer<ResultDialog>& dlg, const QString& markdown);
    static void close_safe(const QPointer<ResultDialog>& dlg);

    // "Скопировать": the Markdown source as plain text on the clipboard.
    void _copy();
    // "Сохранить в Word…".
    void _save();

    AppContext* const ctx;
    const std::optional<QVariantMap> patient;
    MarkdownView* view = nullptr;

private:
    const QString _title;
};

}  // namespace kalivra::ui
