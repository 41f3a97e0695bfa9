#pragma once
// Small helpers for tests that drive windows: waiting for the UI thread to
// catch up, selecting text in a text view with the mouse, typing any text,
// and finding and clicking a button by its text.

#include <QString>
#include <QStringList>

#include <functional>

class QPushButton;
class QTableWidget;
class QTextEdit;
class QWidget;

namespace kalivra::testing {

// Lets events run until `done` holds or `timeout_ms` pass; whether it held.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000);

// A streamed answer as its handler receives it: the whole text so far after
// each of `n` pieces, piece(1) … piece(n).
QStringList answer_so_far(int n, const std::function<QString(int)>& piece);

// Presses the left button at document position `from` of a shown view, drags
// to `to` and releases there, as a person selecting would.
void select_with_mouse(QTextEdit* view, int from, int to);
// The same over the first occurrence of `text` in the view's plain text;
// false when it is not there.
bool select_text(QTextEdit* view, const QString& text);

// One key press and release per character, each carrying that character
// (QTest::keyClicks handles Latin-1 letters only).
void type_text(QWidget* w, const QString& text);

// The button under `w` showing exactly `text`; a test failure and null when none.
QPushButton* find_button(QWidget& w, const QString& text);
// A left click on that button.
void click(QWidget& w, const QString& text);

// The text of a table cell, "<none>" for a cell without an item.
QString cell(const QTableWidget* t, int row, int col);

}  // namespace kalivra::testing
