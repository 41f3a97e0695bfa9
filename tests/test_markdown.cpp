// AI answers as HTML: the Markdown subset, escaping, and the view that shows
// it, at once or, for a streamed answer, at its own pace.
#include "kalivra/ui/markdown.h"

#include "kalivra/platform/shell.h"
#include "support/ui_helpers.h"

#include <gtest/gtest.h>

#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <QTextFrame>

namespace kalivra::ui {
namespace {

// Checks two layers: md_to_html as a plain text conversion, and the MarkdownView that stores
// Markdown and displays the converted result. The conversion runs from a table of inputs with
// their exact HTML. The view tests compare what markdown() returns with what toPlainText() shows,
// because a streamed text is stored at once but may be drawn later, and a direct set_markdown has
// to displace a piece still waiting. The link test swaps the process-wide opener for a recorder
// and must put the former one back before its local list goes away.
struct Case {
    const char* name;
    QString md;
    QString html;
};

// Table expectations begin with this exact tag and are compared as whole strings, so a changed or
// reordered attribute in the converter has to be repeated here.
const QString TABLE_START = QStringLiteral(
    R"(<table cellpadding="4" cellspacing="0" border="1" style="border-collapse:collapse;border-color:#dfe3ec">)");

// Pins the output character by character. Special characters are escaped once, so `a<b` in
// backticks holds a single &lt;, while emphasis still works inside code: `a*b*c` gets an italic b.
// Heading levels shift down by one and stop at h4, so both four and six hashes give h4, and seven
// are ordinary text.
TEST(MdToHtml, CasesOfTheSubset) {
    // Blocks are joined by one newline with none at the end. Trailing white space goes before a
    // line is classified: "# " becomes "#", which lacks the space a heading needs. The first table
    // row that is not a separator becomes the header, and "| --x | y |" counts as a separator, so
    // "| a | b |" below it is the header. In the line break case the literal is split after \x1c
    // because the following f would otherwise be read as another hex digit.
    const Case cases[] = {
        {"empty", QString(), QString()},
        {"only white space", QStringLiteral("  \n\t\n   "), QString()},
        {"heading one", QStringLiteral("# Итоги"), QStringLiteral("<h2>Итоги</h2>")},
        {"heading two", QStringLiteral("## a"), QStringLiteral("<h3>a</h3>")},
        {"heading four", QStringLiteral("#### a"), QStringLiteral("<h4>a</h4>")},
        {"heading six", QStringLiteral("###### a"), QStringLiteral("<h4>a</h4>")},
        {"seven hashes", QStringLiteral("####### a"), QStringLiteral("<p>####### a</p>")},
        {"hash without space", QStringLiteral("#a"), QStringLiteral("<p>#a</p>")},
        {"indented hash", QStringLiteral(" # a"), QStringLiteral("<p> # a</p>")},
        {"lone hash", QStringLiteral("# "), QStringLiteral("<p>#</p>")},
        {"lone dash", QStringLiteral("- "), QStringLiteral("<p>-</p>")},
        {"three bullets and an indented one",
         QStringLiteral("- a\n* b\n• c\n  - d"),
         QStringLiteral("<ul>\n<li>a</li>\n<li>b</li>\n<li>c</li>\n<li>d</li>\n</ul>")},
        {"numbers dropped", QStringLiteral("3. a\n4) b"), QStringLiteral("<ol>\n<li>a</li>\n<li>b</li>\n</ol>")},
        {"bullet then number", QStringLiteral("- a\n1. b"),
         QStringLiteral("<ul>\n<li>a</li>\n</ul>\n<ol>\n<li>b</li>\n</ol>")},
        {"blank line splits a list", QStringLiteral("- a\n\n- b"),
         QStringLiteral("<ul>\n<li>a</li>\n</ul>\n<ul>\n<li>b</li>\n</ul>")},
        {"dash before a number", QStringLiteral("- 1. x"), QStringLiteral("<ul>\n<li>1. x</li>\n</ul>")},
        {"decimal number", QStringLiteral("1.5 мг"), QStringLiteral("<p>1.5 мг</p>")},
        {"number without space", QStringLiteral("1.Текст"), QStringLiteral("<p>1.Текст</p>")},
        {"lines stay paragraphs", QStringLiteral("один\nдва"), QStringLiteral("<p>один</p>\n<p>два</p>")},
        {"paragraph closes a list", QStringLiteral("- a\nтекст"),
         QStringLiteral("<ul>\n<li>a</li>\n</ul>\n<p>текст</p>")},
        {"table", QStringLiteral("| Препарат | Доза |\n|---|---|\n| A | 5 мг |"),
         TABLE_START + QStringLiteral("\n<tr><th>Препарат</th><th>Доза</th></tr>\n<tr><td>A</td><td>5 мг</td></tr>"
                                      "\n</table>")},
        {"aligned separator", QStringLiteral("| a | b |\n|:--|--:|\n| 1 |"),
         TABLE_START + QStringLiteral("\n<tr><th>a</th><th>b</th></tr>\n<tr><td>1</td></tr>\n</table>")},
        {"only separators", QStringLiteral("|---|\n|:--|"), QString()},
        {"single bar", QStringLiteral("|"), TABLE_START + QStringLiteral("\n<tr><th></th></tr>\n</table>")},
        {"first row with two hyphens", QStringLiteral("| --x | y |\n| a | b |"),
         TABLE_START + QStringLiteral("\n<tr><th>a</th><th>b</th></tr>\n</table>")},
        {"table flushed before text", QStringLiteral("| a |\nпосле"),
         TABLE_START + QStringLiteral("\n<tr><th>a</th></tr>\n</table>\n<p>после</p>")},
        {"table closes a list", QStringLiteral("- a\n| b |"),
         QStringLiteral("<ul>\n<li>a</li>\n</ul>\n") + TABLE_START + QStringLiteral("\n<tr><th>b</th></tr>\n</table>")},
        {"siren", QStringLiteral("🚨 Срочно"),
         QStringLiteral(R"(<p style="background:#fde3e5;border-radius:6px;padding:6px"><b>🚨 Срочно</b></p>)")},
        {"warning sign", QStringLiteral("⚠️ Проверьте дозу"),
         QStringLiteral(R"(<p style="color:#6b7389"><i>⚠️ Проверьте дозу</i></p>)")},
        {"warning without variation selector", QStringLiteral("\u26A0 x"), QStringLiteral("<p>\u26A0 x</p>")},
        {"indented siren", QStringLiteral("  🚨 x"), QStringLiteral("<p>  🚨 x</p>")},
        {"markup is escaped", QStringLiteral(R"(<b>a & "b" 'c'</b>)"),
         QStringLiteral("<p>&lt;b&gt;a &amp; &quot;b&quot; &#x27;c&#x27;&lt;/b&gt;</p>")},
        {"bold and italic", QStringLiteral("**жирный** и *курсив*"),
         QStringLiteral("<p><b>жирный</b> и <i>курсив</i></p>")},
        {"asterisks as multiplication", QStringLiteral("2 * 3 * 4"), QStringLiteral("<p>2 <i> 3 </i> 4</p>")},
        {"four asterisks", QStringLiteral("****"), QStringLiteral("<p>****</p>")},
        {"code after emphasis", QStringLiteral("`a*b*c`"), QStringLiteral("<p><code>a<i>b</i>c</code></p>")},
        {"code escaped once", QStringLiteral("`a<b`"), QStringLiteral("<p><code>a&lt;b</code></p>")},
        {"underscores", QStringLiteral("snake_case_name"), QStringLiteral("<p>snake_case_name</p>")},
        {"inline in heading and cell", QStringLiteral("# **A**\n| *b* |"),
         QStringLiteral("<h2><b>A</b></h2>\n") + TABLE_START + QStringLiteral("\n<tr><th><i>b</i></th></tr>\n</table>")},
        {"every line break", QStringLiteral("a\rb\r\nc\vd\fe\x1c" "f\u0085g\u2028h\u2029i\n"),
         QStringLiteral("<p>a</p>\n<p>b</p>\n<p>c</p>\n<p>d</p>\n<p>e</p>\n<p>f</p>\n<p>g</p>\n<p>h</p>\n<p>i</p>")},
        {"trailing white space dropped", QStringLiteral("текст  \t"), QStringLiteral("<p>текст</p>")},
        {"link stays text", QStringLiteral("[a](javascript:x)"), QStringLiteral("<p>[a](javascript:x)</p>")},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the case name
    // tells which one failed.
    for (const Case& c : cases) EXPECT_EQ(md_to_html(c.md), c.html) << c.name;
}

TEST(MarkdownView, KeepsTheSourceAndShowsTheWrappedHtml) {
    MarkdownView view;
    EXPECT_EQ(view.objectName(), QStringLiteral("Markdown"));
    EXPECT_TRUE(view.isReadOnly());
    EXPECT_EQ(view.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(view.sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    EXPECT_TRUE(view.markdown().isEmpty());

    // One source with a heading, a list item holding raw markup and a table, so that a single
    // render covers all three.
    const QString md = QStringLiteral("## Итоги\n- <script>x</script>\n| A | B |\n|---|---|\n| 1 | 2 |");
    view.set_markdown(md);
    EXPECT_EQ(view.markdown(), md);
    const QString shown = view.toPlainText();
    EXPECT_TRUE(shown.contains(QStringLiteral("Итоги")));
    // The tag is readable as text only if it was escaped; taken as markup, it would be missing
    // from the plain text.
    EXPECT_TRUE(shown.contains(QStringLiteral("<script>x</script>")));
    // Qt represents a table as a child frame of the root frame, while headings and list items are
    // mere blocks, so exactly one child means the table was built as a real table.
    EXPECT_EQ(view.document()->rootFrame()->childFrames().size(), 1);  // the table

    // An empty source must clear both the stored text and the earlier rendering.
    view.set_markdown(QString());
    EXPECT_TRUE(view.markdown().isEmpty());
    EXPECT_TRUE(view.toPlainText().trimmed().isEmpty());
}

TEST(MarkdownView, AStreamStoresEveryPieceAndShowsTheLatestOnly) {
    MarkdownView view;
    const QStringList steps = kalivra::testing::answer_so_far(
        800, [](int i) { return QStringLiteral("слово") + QString::number(i) + u' '; });
    // Pieces that arrive together: each is kept at once, only the first is
    // drawn before the UI thread gets its turn again.
    for (const QString& t : steps) {
        // The argument is the whole answer so far, not an addition: the stored text equals t right
        // after the call. The loop runs no events, so a delayed draw cannot happen between the
        // pieces.
        view.stream_markdown(t);
        ASSERT_EQ(view.markdown(), t);
    }
    // The first piece was drawn inside its own call and the later ones wait. The expected text is
    // trimmed because the converter drops the trailing space of a line.
    EXPECT_EQ(view.toPlainText(), steps.first().trimmed());
    // Waiting runs until the complete last text is shown, so an intermediate piece on screen does
    // not satisfy it.
    ASSERT_TRUE(kalivra::testing::wait_until([&] { return view.toPlainText() == steps.last().trimmed(); }, 20000));
    EXPECT_EQ(view.markdown(), steps.last());
}

TEST(MarkdownView, ASetMarkdownAfterAWaitingPieceWins) {
    MarkdownView view;
    view.stream_markdown(QStringLiteral("Ответ по первому пациенту"));
    view.stream_markdown(QStringLiteral("Ответ по первому пациенту, продолжение"));  // waits for its interval
    // Arrives while the second piece is still waiting, so it has to cancel that draw as well as
    // replace the text.
    view.set_markdown(QStringLiteral("## Второй пациент"));
    EXPECT_EQ(view.markdown(), QStringLiteral("## Второй пациент"));
    EXPECT_EQ(view.toPlainText(), QStringLiteral("Второй пациент"));
    // Long after the interval the dropped piece has not come back.
    QTest::qWait(6 * MarkdownView::STREAM_INTERVAL_MS);
    // The wait above runs the event loop for six intervals, so a draw left pending would have
    // fired by now and overwritten the heading.
    EXPECT_EQ(view.toPlainText(), QStringLiteral("Второй пациент"));
    EXPECT_EQ(view.markdown(), QStringLiteral("## Второй пациент"));
}

TEST(MarkdownView, KeptScrollSurvivesEveryRenderOnlyWhereAsked) {
    QString text;
    // 120 paragraphs are far taller than the 300 pixel view, which gives the scroll bar a real
    // range.
    for (int i = 1; i <= 120; ++i) text += QStringLiteral("Абзац ") + QString::number(i) + u'\n';
    for (const bool keep : {false, true}) {
        MarkdownView view;
        view.set_keep_scroll(keep);
        view.resize(400, 300);
        view.show();
        // The scroll range depends on the laid out size, so the window has to be on screen before
        // it is read.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.set_markdown(text);
        QScrollBar* bar = view.verticalScrollBar();
        // With a maximum above 200 the middle is at least 100, which cannot be mistaken for the
        // reset position 0.
        ASSERT_GT(bar->maximum(), 200);
        bar->setValue(bar->maximum() / 2);
        const int place = bar->value();
        // The new text only adds a paragraph at the end, so the old place stays within the range
        // and can be kept exactly.
        view.set_markdown(text + QStringLiteral("Ещё абзац\n"));
        EXPECT_EQ(bar->value(), keep ? place : 0) << keep;
        // Without keeping, the previous render left the bar at 0; both modes must start the
        // streamed render from the same place.
        bar->setValue(place);
        view.stream_markdown(text + QStringLiteral("Ещё два абзаца\n"));
        // Checked without waiting: the first streamed piece is drawn within the call, otherwise
        // the bar would still stand at place when keep is false.
        EXPECT_EQ(bar->value(), keep ? place : 0) << keep;
    }
}

TEST(MarkdownView, OnlyWebAndMailLinksLeaveTheProgram) {
    QList<QUrl> opened;
    // The recorder holds a reference to opened, so it must be uninstalled before this test
    // returns.
    const platform::Opener before = platform::set_opener([&](const QUrl& url) {
        opened << url;
        return true;
    });
    MarkdownView view;
    // The signal is emitted directly, which tests the view's own filter without a mouse click.
    // Three of the six links have an accepted scheme; the drive path parses as a URL with the
    // scheme "c" and is dropped like the others.
    for (const char* link : {"https://example.org/a", "http://example.org", "mailto:doc@example.org",
                             "file:///etc/passwd", "javascript:alert(1)", "C:/Windows/system32/cmd.exe"})
        Q_EMIT view.anchorClicked(QUrl(QString::fromLatin1(link)));
    platform::set_opener(before);
    EXPECT_EQ(opened, (QList<QUrl>{QUrl(QStringLiteral("https://example.org/a")), QUrl(QStringLiteral("http://example.org")),
                                   QUrl(QStringLiteral("mailto:doc@example.org"))}));
    // With either property on, the text browser would follow links by itself and bypass the filter
    // and the opener.
    EXPECT_FALSE(view.openLinks());
    EXPECT_FALSE(view.openExternalLinks());
}

}  // namespace
}  // namespace kalivra::ui
