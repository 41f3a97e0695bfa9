#include "kalivra/ui/date_fields.h"

#include "kalivra/repo_time.h"
#include "kalivra/text.h"
#include "kalivra/ui/msg.h"

#include <QAction>
#include <QCalendarWidget>
#include <QContextMenuEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabWidget>
#include <QValidator>

namespace kalivra::ui {

namespace {

const QString MINUTE_FORMAT = QStringLiteral("yyyy-MM-dd'T'HH:mm");
// Enough for "22.07.1981 10:30" with spaces to spare; more names no date.
constexpr qsizetype MAX_TYPED = 24;

bool date_char(QChar c) {
    return (c >= u'0' && c <= u'9') || c == u'.' || c == u',' || c == u'/' || c == u'-' || c == u':' ||
           c == u' ';
}

bool all_digits(const QString& s) {
    for (const QChar c : s)
        if (c < u'0' || c > u'9') return false;
    return !s.isEmpty();
}

bool has_digit(const QString& s) {
    for (const QChar c : s)
        if (c >= u'0' && c <= u'9') return true;
    return false;
}

// The texts with separators that a text of digits alone may stand for:
// "22071981" is "22.07.1981", "220719811030" is "22.07.1981 10:30", and seven
// digits are both "2.27.1981" and "22.7.1981". Other texts stand for themselves.
QStringList with_separators(const QString& s, bool with_time) {
    if (!all_digits(s)) return {s};
    const qsizetype n = s.size();
    const qsizetype date_len = with_time && (n == 11 || n == 12) ? n - 4 : n;
    if (date_len != 7 && date_len != 8) return {s};
    const QString year = s.mid(date_len - 4, 4);
    const QString time = date_len == n ? QString() : u' ' + s.mid(n - 4, 2) + u':' + s.right(2);
    const auto form = [&](qsizetype day_len) {
        return s.left(day_len) + u'.' + s.mid(day_len, date_len - 4 - day_len) + u'.' + year + time;
    };
    if (date_len == 8) return {form(2)};
    return {form(1), form(2)};
}

std::optional<TypedDate> read_separated(const QString& s, bool with_time) {
    if (const auto d = repo::strptime(s, u"%d.%m.%Y")) return TypedDate{d->date, std::nullopt};
    if (with_time) {
        if (const auto d = repo::strptime(s, u"%d.%m.%Y %H:%M")) return TypedDate{d->date, d->time};
    }
    return std::nullopt;
}

// The valid local moment nearest to the wall-clock time `text`
// ("yyyy-MM-ddTHH:mm") names, for a time a clock change skips; invalid when
// `text` names no date and time.
QDateTime nearest_valid(const QString& text) {
    const QDate date = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(text.mid(11, 5), QStringLiteral("HH:mm"));
    if (!date.isValid() || !time.isValid() || text.size() < 16 || text.at(10) != u'T') return {};
    const QDateTime wall(date, time, Qt::UTC);
    for (int minutes = 0; minutes <= 24 * 60; ++minutes)
        for (const int sign : {1, -1}) {
            const QDateTime w = wall.addSecs(qint64(sign) * minutes * 60);
            const QDateTime local(w.date(), w.time());
            if (local.isValid()) return local;
        }
    return {};
}

// Each tab that holds `w` is brought to the front.
void show_tabs_of(QWidget* w) {
    for (; w; w = w->parentWidget()) {
        auto* stack = qobject_cast<QStackedWidget*>(w->parentWidget());
        auto* tabs = stack ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr;
        if (tabs) tabs->setCurrentWidget(w);
    }
}

QAction* menu_action(QMenu* menu, const QString& text, QKeySequence::StandardKey shortcut, bool enabled) {
    QString shown = text;
    const QKeySequence keys(shortcut);
    if (!keys.isEmpty()) shown += u'\t' + keys.toString(QKeySequence::NativeText);
    QAction* a = menu->addAction(shown);
    a->setEnabled(enabled);
    return a;
}

}  // namespace

std::optional<TypedDate> read_typed_date(const QString& text, bool with_time) {
    QString s = text::strip(text).simplified();
    for (const QChar sep : {u',', u'/', u'-'}) s.replace(sep, u'.');
    std::optional<TypedDate> found;
    for (const QString& form : with_separators(s, with_time)) {
        const auto t = read_separated(form, with_time);
        if (!t) continue;
        // Two dates: which one was meant is not known.
        if (found) return std::nullopt;
        found = t;
    }
    return found;
}

// ---- typing -------------------------------------------------------------------------------

// A typed text read against the field: the moment it names, or why it names none.
struct DateTyping::Reading {
    std::optional<QDateTime> moment;
    QString refusal;
};

DateTyping::DateTyping(QDateTimeEdit* edit)
    : edit_(edit), line_(edit->findChild<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly)) {
    // The middle button pastes in the line editor itself, past the field's handlers.
    if (line_) line_->installEventFilter(edit);
    // A value set by the calendar, the arrows or the program ends the typing.
    QObject::connect(edit, &QDateTimeEdit::dateTimeChanged, edit, [this] {
        if (!own_change_) typed_.reset();
    });
}

void DateTyping::read_typed() {
    if (!typed_) return;
    if (text::strip(*typed_).isEmpty()) {
        // Nothing typed: an unset field is unset, any other keeps its value.
        if (!edit_->specialValueText().isEmpty()) set_value(edit_->minimumDateTime());
    } else if (const auto m = read(*typed_).moment) {
        set_value(*m);
    } else {
        fresh_ = true;
        return;
    }
    typed_.reset();
    show(shown_value());
}

std::optional<QString> DateTyping::refusal() {
    read_typed();
    if (!typed_) return std::nullopt;
    return read(*typed_).refusal;
}

bool DateTyping::key(QKeyEvent* e) {
    if (e->matches(QKeySequence::Paste)) {
        paste(QClipboard::Clipboard);
        return true;
    }
    if (e->matches(QKeySequence::Cut)) {
        cut();
        return true;
    }
    if (e->matches(QKeySequence::DeleteCompleteLine)) {
        erase();
        return true;
    }
    // The line editor's own edits of its text would go through its validator.
    for (const auto k : {QKeySequence::Undo, QKeySequence::Redo, QKeySequence::DeleteStartOfWord,
                         QKeySequence::DeleteEndOfWord, QKeySequence::DeleteEndOfLine})
        if (e->matches(k)) return true;
    if ((e->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) != Qt::NoModifier) return false;
    switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        read_typed();
        if (!typed_) return false;
        // Not the field's own handling, which would show its old value; the
        // dialog still hears the key and refuses the text.
        e->ignore();
        return true;
    case Qt::Key_Backspace:
        if (!typed_) typed_ = shown_value();
        fresh_ = false;
        typed_->chop(1);
        edited();
        return true;
    case Qt::Key_Delete:
        erase();
        return true;
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Home:
    case Qt::Key_End:
        // The typed text is written from its start to its end only.
        return typed_.has_value();
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        step_from_value();
        return false;
    default:
        break;
    }
    const QString t = e->text();
    if (t.size() != 1 || !t.at(0).isPrint()) return false;
    input(t);
    return true;
}

bool DateTyping::take(QEvent* e) {
    if (e->type() != QEvent::InputMethod || !line_) return false;
    auto* im = static_cast<QInputMethodEvent*>(e);
    // The line editor shows what the input method is composing; without a
    // selection it removes nothing to make room for it.
    line_->deselect();
    QInputMethodEvent composing(im->preeditString(), im->attributes());
    QCoreApplication::sendEvent(line_, &composing);
    if (!im->commitString().isEmpty()) input(im->commitString());
    e->accept();
    return true;
}

void DateTyping::before(QEvent* e) {
    if (e->type() == QEvent::FocusOut) read_typed();
    if (e->type() == QEvent::Wheel) step_from_value();
}

void DateTyping::after(QEvent* e) {
    if (e->type() == QEvent::FocusIn) fresh_ = true;
    // The field's own handling shows its value again (focus, showing a tab):
    // a kept text stays in view until it is corrected.
    if (typed_ && line_ && line_->text() != *typed_) show(*typed_);
}

void DateTyping::menu(QContextMenuEvent* e, QAbstractSpinBox::StepEnabled steps) {
    if (!line_) return;
    const QPointer<QDateTimeEdit> alive(edit_);
    const bool shown = !shown_text().isEmpty();
    const QPointer<QMenu> m = new QMenu(edit_);
    QAction* cut_a = menu_action(m, QStringLiteral("&Вырезать"), QKeySequence::Cut, shown);
    QAction* copy_a = menu_action(m, QStringLiteral("&Копировать"), QKeySequence::Copy, line_->hasSelectedText());
    QAction* paste_a = menu_action(m, QStringLiteral("В&ставить"), QKeySequence::Paste,
                                   !QGuiApplication::clipboard()->text().isEmpty());
    QAction* delete_a = menu_action(m, QStringLiteral("Удалить"), QKeySequence::UnknownKey, shown);
    m->addSeparator();
    QAction* all_a = menu_action(m, QStringLiteral("&Выделить всё"), QKeySequence::SelectAll, !line_->text().isEmpty());
    m->addSeparator();
    QAction* up_a = menu_action(m, QStringLiteral("Шаг вв&ерх"), QKeySequence::UnknownKey,
                                steps & QAbstractSpinBox::StepUpEnabled);
    QAction* down_a = menu_action(m, QStringLiteral("Шаг вн&из"), QKeySequence::UnknownKey,
                                  steps & QAbstractSpinBox::StepDownEnabled);
    const QPoint at = e->reason() == QContextMenuEvent::Mouse ? e->globalPos()
                                                               : edit_->mapToGlobal(edit_->rect().center());
    const QAction* chosen = m->exec(at);
    delete m.data();
    e->accept();
    // The field may have gone while the menu was open.
    if (!alive || !chosen) return;
    if (chosen == cut_a) cut();
    if (chosen == copy_a) line_->copy();
    if (chosen == paste_a) paste(QClipboard::Clipboard);
    if (chosen == delete_a) erase();
    if (chosen == all_a) edit_->selectAll();
    if (chosen == up_a) step(1);
    if (chosen == down_a) step(-1);
}

bool DateTyping::line_event(QObject* watched, QEvent* e) {
    if (watched != line_ || e->type() != QEvent::MouseButtonRelease) return false;
    if (static_cast<QMouseEvent*>(e)->button() != Qt::MiddleButton) return false;
    if (!QGuiApplication::clipboard()->supportsSelection()) return false;
    paste(QClipboard::Selection);
    return true;
}

bool DateTyping::tab_leaves() const { return typed_ || shown_value().isEmpty(); }

void DateTyping::input(const QString& text) {
    // Letters and other signs name no date: such a key is not typed, and a
    // text without a digit is not taken.
    const bool one_key = text.size() == 1;
    if (one_key ? !date_char(text.at(0)) : !has_digit(text)) return;
    if (!typed_ || fresh_) typed_ = QString();
    fresh_ = false;
    // Keys stop at the limit; a longer text comes in whole and is refused.
    if (!one_key || typed_->size() < MAX_TYPED) typed_->append(text);
    edited();
}

void DateTyping::paste(QClipboard::Mode mode) { input(QGuiApplication::clipboard()->text(mode)); }

void DateTyping::erase() {
    typed_ = QString();
    fresh_ = false;
    edited();
}

void DateTyping::cut() {
    const QString text = shown_text();
    if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text);
    erase();
}

void DateTyping::step(int steps) {
    step_from_value();
    edit_->stepBy(steps);
}

void DateTyping::edited() {
    // A date complete so far is the field's value at once, as with Qt's own typing.
    if (const auto m = read(*typed_).moment) set_value(*m);
    show(*typed_);
}

void DateTyping::step_from_value() {
    // Arrows and the wheel step what the field holds; a typed text that names
    // no date gives way to it.
    read_typed();
    if (!typed_) return;
    typed_.reset();
    show(shown_value());
}

DateTyping::Reading DateTyping::read(const QString& text) const {
    const QString shown = text::strip(text);
    const bool with_time = edit_->displayedSections() & QDateTimeEdit::TimeSections_Mask;
    const QString no_date = QStringLiteral("Такой даты нет: ") + shown + QStringLiteral(". Исправьте дату.");
    const auto t = text.size() > MAX_TYPED ? std::nullopt : read_typed_date(text, with_time);
    if (!t) return {std::nullopt, no_date};
    const QTime time = t->time.value_or(edit_->time());
    const QDateTime m(t->date, time);
    if (t->date < edit_->minimumDate() || (m.isValid() && m < edit_->minimumDateTime()))
        return {std::nullopt, QStringLiteral("Слишком ранняя дата: ") + shown + QStringLiteral(". Исправьте дату.")};
    // A time the clock change skips is no moment at all.
    if (!m.isValid() || m.time() != time)
        return {std::nullopt, QStringLiteral("Такого времени нет: ") + t->date.toString(QStringLiteral("dd.MM.yyyy")) +
                                  u' ' + time.toString(QStringLiteral("HH:mm")) +
                                  QStringLiteral(" — в эту ночь часы переводятся вперёд. Исправьте время.")};
    if (m > edit_->maximumDateTime()) return {std::nullopt, no_date};
    return {m, {}};
}

void DateTyping::set_value(const QDateTime& m) {
    own_change_ = true;
    edit_->setDateTime(m);
    own_change_ = false;
}

QString DateTyping::shown_value() const {
    const bool unset = !edit_->specialValueText().isEmpty() && edit_->dateTime() == edit_->minimumDateTime();
    return unset ? QString() : edit_->dateTime().toString(edit_->displayFormat());
}

QString DateTyping::shown_text() const { return typed_ ? *typed_ : shown_value(); }

void DateTyping::show(const QString& text) {
    if (!line_) return;
    const QString shown = text.isEmpty() && !typed_ && !edit_->specialValueText().isEmpty()
                              ? edit_->specialValueText()
                              : text;
    if (line_->text() == shown) return;
    // The field's validator would read the text as Qt's sections and correct it.
    const QSignalBlocker quiet(line_);
    const QValidator* validator = line_->validator();
    line_->setValidator(nullptr);
    line_->setText(shown);
    line_->setValidator(validator);
}

QDateTimeEdit* make_datetime_edit() {
    auto* edit = new TypedDateField<QDateTimeEdit>;
    edit->setCalendarPopup(true);
    edit->setDisplayFormat(QStringLiteral("dd.MM.yyyy HH:mm"));
    // Digits typed into the open calendar would go to its own date editor,
    // which corrects them.
    edit->calendarWidget()->setDateEditEnabled(false);
    return edit;
}

void read_typed_dates(std::initializer_list<QDateTimeEdit*> fields) {
    for (QDateTimeEdit* field : fields)
        if (auto* typing = dynamic_cast<DateTyping*>(field)) typing->read_typed();
}

bool typed_dates_ok(QWidget* parent, std::initializer_list<QDateTimeEdit*> fields) {
    for (QDateTimeEdit* field : fields) {
        auto* typing = dynamic_cast<DateTyping*>(field);
        if (!typing) continue;
        if (const auto why = typing->refusal()) {
            warn(parent, *why);
            // The correction goes where the refused text is.
            show_tabs_of(field);
            field->setFocus(Qt::OtherFocusReason);
            return false;
        }
    }
    return true;
}

// ---- stored moments the field cannot show -------------------------------------------------

void KeptDateTime::load(QDateTimeEdit* edit, const QString& stored, bool keep_unreadable) {
    kept_.reset();
    const QDateTime dt = QDateTime::fromString(stored.left(16), MINUTE_FORMAT);
    if (dt.isValid()) edit->setDateTime(dt);
    if (!stored.isEmpty() && (!dt.isValid() || edit->dateTime() != dt)) {
        const QDateTime near = nearest_valid(stored);
        if (near.isValid()) edit->setDateTime(near);
        if (near.isValid() || keep_unreadable) kept_ = stored;
    }
    loaded_ = edit->dateTime();
}

QString KeptDateTime::value(const QDateTimeEdit* edit) const {
    if (kept_ && edit->dateTime() == loaded_) return *kept_;
    return edit->dateTime().toString(MINUTE_FORMAT);
}

}  // namespace kalivra::ui
