#pragma once
// Date and date-time fields that read what the doctor enters as a whole:
// "22.07.1981", "22071981", "22.07.1981 10:30". Qt's own section editing
// moves on to the month once the day is full and then lets the typed dot skip
// it, and turns 31.02 into 28.02 without a word; its validator does the same
// to a pasted text. Here every way text comes in (keys, a paste by key or
// menu, an input method, the selection by the middle button) is shown as it
// came and read at once when it names a date; a text that names none is
// kept, and the dialog refuses to save it instead of storing another date.
// Arrows, the mouse wheel and the calendar work as in any Qt date field.

#include <QAbstractSpinBox>
#include <QClipboard>
#include <QDateEdit>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QString>

#include <initializer_list>
#include <optional>

class QContextMenuEvent;
class QEvent;
class QKeyEvent;
class QLineEdit;
class QObject;
class QWidget;

namespace kalivra::ui {

// The typed text of one field: what it holds, when it is read, and how it is
// shown in the field's own line editor.
class DateTyping {
public:
    explicit DateTyping(QDateTimeEdit* edit);
    virtual ~DateTyping() = default;
    DateTyping(const DateTyping&) = delete;
    DateTyping& operator=(const DateTyping&) = delete;

    // Takes a text still being typed when it names a date the field can hold.
    void read_typed();
    // Reads a text still being typed; when it names no date the field can
    // hold, why, as the refusal box says it.
    std::optional<QString> refusal();

protected:
    // A key the typing takes: true when the field's own handling must not see it.
    bool key(QKeyEvent* e);
    // An event the typing takes whole (an input method's text): true when
    // the field's own handling must not see it.
    bool take(QEvent* e);
    // Around the field's own handling of every other event.
    void before(QEvent* e);
    void after(QEvent* e);
    // The field's context menu, in place of Qt's, whose actions edit the
    // line editor directly.
    void menu(QContextMenuEvent* e, QAbstractSpinBox::StepEnabled steps);
    // Events of the line editor, which the field watches: true for the
    // middle-button paste, taken here.
    bool line_event(QObject* watched, QEvent* e);
    // Whether Tab leaves the field rather than moving between the parts of
    // its date: while a typed text is shown, and while the field is unset
    // (where Qt would keep the focus for good).
    bool tab_leaves() const;

private:
    struct Reading;

    void input(const QString& text);
    void paste(QClipboard::Mode mode);
    void erase();
    void cut();
    void step(int steps);
    void edited();
    void step_from_value();
    Reading read(const QString& text) const;
    void set_value(const QDateTime& m);
    // The field's value as it is typed; empty for an unset field.
    QString shown_value() const;
    // What the field shows as a date: the typed text, else its value.
    QString shown_text() const;
    void show(const QString& text);

    QDateTimeEdit* const edit_;
    QLineEdit* const line_;
    std::optional<QString> typed_;  // shown instead of the field's value
    bool fresh_ = true;             // the next input starts a new text
    bool own_change_ = false;
};

template <class Base>
class TypedDateField : public Base, public DateTyping {
public:
    TypedDateField() : Base(), DateTyping(this) {}

protected:
    bool event(QEvent* e) override {
        if (take(e)) return true;
        before(e);
        const bool done = Base::event(e);
        after(e);
        return done;
    }
    bool eventFilter(QObject* watched, QEvent* e) override {
        return line_event(watched, e) || Base::eventFilter(watched, e);
    }
    void keyPressEvent(QKeyEvent* e) override {
        if (!key(e)) Base::keyPressEvent(e);
    }
    void contextMenuEvent(QContextMenuEvent* e) override { menu(e, this->stepEnabled()); }
    bool focusNextPrevChild(bool next) override {
        return tab_leaves() ? QWidget::focusNextPrevChild(next) : Base::focusNextPrevChild(next);
    }
};

// What a date typed as text names, always with a 4-digit year: "22.07.1981",
// "2.7.1981", "22071981", and seven digits ("2271981") when exactly one of
// d·MM·yyyy and dd·M·yyyy names a date ("1121981" may be 1 December or
// 11 February: none). With `with_time` also "22.07.1981 10:30",
// "220719811030" and "22719811030". Dots, commas, slashes and dashes separate
// the parts.
struct TypedDate {
    QDate date;
    std::optional<QTime> time;
};
std::optional<TypedDate> read_typed_date(const QString& text, bool with_time);

// A "dd.MM.yyyy HH:mm" field with a calendar, read as typed.
QDateTimeEdit* make_datetime_edit();

// Takes what is still being typed in `fields` where it names a date; a text
// that names none stays for typed_dates_ok to refuse.
void read_typed_dates(std::initializer_list<QDateTimeEdit*> fields);

// Reads what is still being typed in `fields`; for the first whose text names
// no date the field can hold, warns with the reason («Такой даты нет: <text>.
// Исправьте дату.», «Слишком ранняя дата: …», «Такого времени нет: …»), puts
// the focus back in that field (its tab shown) and returns false.
bool typed_dates_ok(QWidget* parent, std::initializer_list<QDateTimeEdit*> fields);

// A stored "yyyy-MM-ddTHH:mm" that the field cannot show as it is (a time the
// clock change skips), or with `keep_unreadable` any stored text the field
// cannot read, is written back unchanged unless the doctor changes the field.
class KeptDateTime {
public:
    // Puts the stored moment, or the nearest valid one, into the field; a
    // stored text that names none leaves the field as it is.
    void load(QDateTimeEdit* edit, const QString& stored, bool keep_unreadable);
    // The kept text while the field is untouched, else the field's minute.
    QString value(const QDateTimeEdit* edit) const;

private:
    std::optional<QString> kept_;
    QDateTime loaded_;
};

}  // namespace kalivra::ui
