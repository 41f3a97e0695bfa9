#pragma once
// The Markdown subset of AI answers (headings, bullet and numbered lists, pipe
// tables, alert lines, paragraphs, bold, italic, inline code) as the small
// HTML that QTextBrowser renders, and the read-only view that shows it.
// Everything else is shown as escaped text: an answer never becomes markup.

#include <QString>
#include <QTextBrowser>
#include <QTimer>

namespace kalivra::ui {

// HTML blocks joined by "\n"; the empty text when the input has no block.
QString md_to_html(const QString& text);

class MarkdownView : public QTextBrowser {
    Q_OBJECT
public:
    // The least time between two renders of a streamed answer.
    static constexpr int STREAM_INTERVAL_MS = 50;

    explicit MarkdownView(QWidget* parent = nullptr);

    // Stores `text` and shows the whole of it at once; a streamed text still
    // waiting to be shown is dropped.
    void set_markdown(const QString& text);
    // One step of a streamed answer, the whole answer so far. Stored at once;
    // shown at once when nothing was shown during the last interval, else
    // at the end of the interval, then with the latest text only. A long
    // answer costs one render per interval, not one per piece.
    void stream_markdown(const QString& text);
    // The text last given to set_markdown or stream_markdown, shown or not.
    const QString& markdown() const { return _md; }

    // Renders keep the reader's scroll position instead of going to the top.
    void set_keep_scroll(bool on) { _keep_scroll = on; }

private:
    void _render();
    void _interval_over();

    QString _md;
    QTimer _throttle;
    bool _pending = false;  // a streamed text waits for the end of the interval
    bool _keep_scroll = false;
};

}  // namespace kalivra::ui
