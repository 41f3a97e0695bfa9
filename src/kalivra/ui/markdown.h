#pragma once
// The Markdown subset of AI answers (headings, bullet and numbered lists, pipe
// tables, alert lines, paragraphs, bold, italic, inline code) as the small
// HTML that QTextBrowser renders, and the read-only view that shows it.
// Everything else is shown as escaped text: an answer never becomes markup.

#include <QString>
#include <QTextBrowser>

namespace kalivra::ui {

// HTML blocks joined by "\n"; the empty text when the input has no block.
QString md_to_html(const QString& text);

class MarkdownView : public QTextBrowser {
    Q_OBJECT
public:
    explicit MarkdownView(QWidget* parent = nullptr);

    // Stores `text` and shows the whole of it again (a streamed answer is
    // passed in full each time).
    void set_markdown(const QString& text);
    // The text last given to set_markdown.
    const QString& markdown() const { return _md; }

private:
    QString _md;
};

}  // namespace kalivra::ui
