/*
 * Turns an answer line by line into HTML blocks and shows the result in a text view that can be
 * fed a growing answer. A fresh converter handles each text: it writes headings, list items and
 * paragraphs as it meets them, but holds table rows back until the table ends. The view keeps only
 * the latest text, converts it whole on each render, and uses a single-shot timer to space out the
 * renders of a stream.
 */
#include "kalivra/ui/markdown.h"

#include "kalivra/platform/shell.h"
#include "kalivra/rx.h"
#include "kalivra/text.h"
#include "kalivra/ui/errors.h"

#include <QScrollBar>
#include <QStringList>
#include <QUrl>

namespace kalivra::ui {

namespace {

// Escaping comes first, so the only tags in the result are those added here: "a < **b**" becomes
// "a &lt; <b>b</b>". Escaping after the replacements would destroy those tags. Bold runs before
// italic, whose pattern accepts only an asterisk with no other asterisk beside it.
QString inline_(const QString& s) {
    static const QRegularExpression bold = rx::make(QStringLiteral(R"(\*\*(.+?)\*\*)"));
    static const QRegularExpression italic = rx::make(QStringLiteral(R"((?<!\*)\*(?!\*)(.+?)(?<!\*)\*(?!\*))"));
    static const QRegularExpression code = rx::make(QStringLiteral(R"(`(.+?)`)"));
    const auto wrap = [](const char* tag) {
        return [tag](const QRegularExpressionMatch& m) {
            return u'<' + QLatin1String(tag) + u'>' + m.captured(1) + QLatin1String("</") + QLatin1String(tag) +
                   u'>';
        };
    };
    QString out = text::html_escape(s, true);
    out = rx::sub(bold, out, wrap("b"));
    out = rx::sub(italic, out, wrap("i"));
    out = rx::sub(code, out, wrap("code"));
    return out;
}

// Holds the state of one conversion, so an instance serves one text. At most one of the open list
// and the pending table exists at a time: a table row closes the list, and any other line flushes
// the table before it is handled.
class Converter {
public:
    QString run(const QString& text) {
        static const QRegularExpression heading = rx::make(QStringLiteral(R"(^(#{1,6})\s+(.*))"));
        static const QRegularExpression bullet = rx::make(QStringLiteral(R"(^\s*[-*•]\s+(.*))"));
        static const QRegularExpression numbered = rx::make(QStringLiteral(R"(^\s*\d+[.)]\s+(.*))"));
        for (const QString& raw : text::splitlines(text)) {
            const QString line = text::rstrip(raw);
            const QString trimmed = text::strip(line);
            // Rows are only collected here, because the header and the separator are sorted out
            // once the table is complete. "| a | b |" loses its outer pipes and gives the cells
            // "a" and "b".
            if (trimmed.startsWith(u'|')) {
                close_list();
                table_.push_back(text::strip_chars(trimmed, u"|").split(u'|'));
                for (QString& cell : table_.back()) cell = text::strip(cell);
                continue;
            }
            flush_table();
            if (trimmed.isEmpty()) {
                close_list();
                continue;
            }
            if (const auto m = rx::match(heading, line); m.hasMatch()) {
                close_list();
                // Levels move down by one and stop at 4: "#" gives h2, "##" gives h3, and "###" up
                // to "######" all give h4.
                const QString level = QString::number(std::min<qsizetype>(m.capturedLength(1) + 1, 4));
                out_ << QStringLiteral("<h") + level + u'>' + inline_(m.captured(2)) + QStringLiteral("</h") + level + u'>';
            } else if (const auto b = rx::match(bullet, line); b.hasMatch()) {
                item(u"ul", b.captured(1));
            } else if (const auto n = rx::match(numbered, line); n.hasMatch()) {
                item(u"ol", n.captured(1));
            } else {
                close_list();
                if (line.startsWith(QStringLiteral("🚨"))) {
                    out_ << QStringLiteral(R"(<p style="background:#fde3e5;border-radius:6px;padding:6px"><b>)") +
                                inline_(line) + QStringLiteral("</b></p>");
                } else if (line.startsWith(QStringLiteral("⚠️"))) {
                    out_ << QStringLiteral(R"(<p style="color:#6b7389"><i>)") + inline_(line) +
                                QStringLiteral("</i></p>");
                } else {
                    out_ << QStringLiteral("<p>") + inline_(line) + QStringLiteral("</p>");
                }
            }
        }
        // The text may end inside a list or a table, which no later line would then close.
        close_list();
        flush_table();
        return out_.join(u'\n');
    }

private:
    // Opens a list only when the kind changes, so neighbouring items share one list, and a
    // numbered item after a bullet closes the ul before starting an ol. The number written in the
    // text is dropped.
    void item(QStringView kind, const QString& body) {
        if (in_list_ != kind) {
            close_list();
            out_ << u'<' + kind.toString() + u'>';
            in_list_ = kind.toString();
        }
        out_ << QStringLiteral("<li>") + inline_(body) + QStringLiteral("</li>");
    }

    void close_list() {
        if (in_list_.isEmpty()) return;
        out_ << QStringLiteral("</") + in_list_ + u'>';
        in_list_.clear();
    }

    void flush_table() {
        static const QRegularExpression separator = rx::make(QStringLiteral("^:?-{2,}"));
        QList<QStringList> rows;
        for (const QStringList& row : table_) {
            // The cells are joined before the test, so a separator with one hyphen per cell is
            // recognised too: "|-|-|" becomes "--". The first row that remains is the header.
            if (!rx::found(separator, text::strip(row.join(QString())))) rows.push_back(row);
        }
        table_.clear();
        if (rows.isEmpty()) return;
        out_ << QStringLiteral(
            R"(<table cellpadding="4" cellspacing="0" border="1" style="border-collapse:collapse;border-color:#dfe3ec">)");
        for (qsizetype r = 0; r < rows.size(); ++r) {
            const QString tag = r == 0 ? QStringLiteral("th") : QStringLiteral("td");
            QString block = QStringLiteral("<tr>");
            for (const QString& cell : rows[r]) block += u'<' + tag + u'>' + inline_(cell) + QStringLiteral("</") + tag + u'>';
            out_ << block + QStringLiteral("</tr>");
        }
        out_ << QStringLiteral("</table>");
    }

    QStringList out_;
    QString in_list_;  // "ul", "ol" or empty
    QList<QStringList> table_;
};

}  // namespace

QString md_to_html(const QString& text) { return Converter().run(text); }

MarkdownView::MarkdownView(QWidget* parent) : QTextBrowser(parent) {
    setObjectName(QStringLiteral("Markdown"));
    // The rendered subset has no links; should one appear, only web and mail
    // links leave the program.
    setOpenLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
        const QString scheme = url.scheme().toLower();
        if (scheme == u"http" || scheme == u"https" || scheme == u"mailto") platform::open_url(url);
    });
    setReadOnly(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    _throttle.setSingleShot(true);
    _throttle.setInterval(STREAM_INTERVAL_MS);
    connect(&_throttle, &QTimer::timeout, this, guard([this] { _interval_over(); }));
}

void MarkdownView::set_markdown(const QString& text) {
    // Without stopping the timer and clearing the flag, a leftover interval would render once
    // more. It also lets the next streamed text show at once.
    _throttle.stop();
    _pending = false;
    _md = text;
    _render();
}

void MarkdownView::stream_markdown(const QString& text) {
    _md = text;
    // With pieces at 0, 10, 30 and 60 ms, the first is rendered at once, the one from 30 at about
    // 50, and the one from 60 at about 100.
    if (_throttle.isActive()) {
        _pending = true;
        return;
    }
    _render();
    _throttle.start();
}

void MarkdownView::_interval_over() {
    // With nothing waiting the timer stays stopped, which is what makes the next piece render
    // immediately.
    if (!_pending) return;
    _pending = false;
    _render();
    _throttle.start();
}

void MarkdownView::_render() {
    QScrollBar* vbar = verticalScrollBar();
    QScrollBar* hbar = horizontalScrollBar();
    // Read before setHtml, which replaces the document and moves the view back to the top.
    const int v = vbar->value();
    const int h = hbar->value();
    setHtml(QStringLiteral(R"(<div style="font-size:10.5pt;line-height:1.35">)") + md_to_html(_md) +
            QStringLiteral("</div>"));
    if (!_keep_scroll) return;
    vbar->setValue(v);
    hbar->setValue(h);
}

}  // namespace kalivra::ui
