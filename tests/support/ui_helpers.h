#pragma once
// Small helpers for tests that drive windows: waiting for the UI thread to
// catch up, and selecting text in a text view with the mouse.

#include <QString>

#include <functional>

class QTextEdit;

namespace kalivra::testing {

// Lets events run until `done` holds or `timeout_ms` pass; whether it held.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000);

// Presses the left button at document position `from` of a shown view, drags
// to `to` and releases there, as a person selecting would.
void select_with_mouse(QTextEdit* view, int from, int to);
// The same over the first occurrence of `text` in the view's plain text;
// false when it is not there.
bool select_text(QTextEdit* view, const QString& text);

}  // namespace kalivra::testing
