/*
 * Drives widgets with simulated Qt Test input and reads back what they show. select_text turns a
 * search hit into document positions for select_with_mouse, and click relies on find_button, so a
 * missing button is reported as a test failure and nothing is pressed.
 */
#include "support/ui_helpers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

namespace kalivra::testing {

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        // The condition is checked before the clock, so one that already holds succeeds even with
        // a timeout of 0.
        if (t.elapsed() > timeout_ms) return false;
        QTest::qWait(5);
    }
    return true;
}

QStringList answer_so_far(int n, const std::function<QString(int)>& piece) {
    QStringList out;
    QString text;
    // The appended text is copied into the list each time: pieces "a", "b", "c" give "a", "ab",
    // "abc".
    for (int i = 1; i <= n; ++i) out << (text += piece(i));
    return out;
}

void select_with_mouse(QTextEdit* view, int from, int to) {
    QTextCursor c(view->document());
    c.setPosition(from);
    const QPoint start = view->cursorRect(c).center();
    c.setPosition(to);
    const QPoint end = view->cursorRect(c).center();
    // cursorRect gives viewport coordinates, so the mouse events go to the viewport and not to the
    // view itself. Both points are taken before the press and hold only while the view does not
    // scroll.
    QWidget* vp = view->viewport();
    QTest::mousePress(vp, Qt::LeftButton, {}, start);
    QTest::mouseMove(vp, (start + end) / 2);
    QTest::mouseMove(vp, end);
    QTest::mouseRelease(vp, Qt::LeftButton, {}, end);
}

bool select_text(QTextEdit* view, const QString& text) {
    // The document's own characters: a line break shows as U+2028.
    QString plain;
    for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next()) {
        // One separator between blocks keeps an index in `plain` equal to a document position:
        // with blocks "ab" and "cd", "c" is at 3 in both.
        if (b != view->document()->begin()) plain += QChar(0x2029);
        plain += b.text();
    }
    QString wanted = text;
    // A newline in `text` therefore matches a line break within a block, not the boundary between
    // two blocks.
    wanted.replace(u'\n', QChar(0x2028));
    const qsizetype at = plain.indexOf(wanted);
    if (at < 0) return false;
    select_with_mouse(view, int(at), int(at + wanted.size()));
    return true;
}

void type_text(QWidget* w, const QString& text) {
    for (const QChar ch : text) {
        QTest::sendKeyEvent(QTest::Press, w, Qt::Key_unknown, QString(ch), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, w, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    }
}

QPushButton* find_button(QWidget& w, const QString& text) {
    for (QPushButton* b : w.findChildren<QPushButton*>())
        if (b->text() == text) return b;
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

void click(QWidget& w, const QString& text) {
    if (QPushButton* b = find_button(w, text)) QTest::mouseClick(b, Qt::LeftButton);
}

QString cell(const QTableWidget* t, int row, int col) {
    const QTableWidgetItem* it = t->item(row, col);
    return it ? it->text() : QStringLiteral("<none>");
}

}  // namespace kalivra::testing
