#include "kalivra/ui/date_fields.h"

#include "kalivra/repo_time.h"
#include "kalivra/text.h"
#include "kalivra/ui/msg.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalBlocker>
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

// "22071981" as "22.07.1981", "220719811030" as "22.07.1981 10:30"; other
// texts unchanged.
QString with_separators(const QString& s, bool with_time) {
    if (!all_digits(s)) return s;
    const qsizetype n = s.size();
    const auto date = [&](qsizetype len) {
        return s.left(len - 6) + u'.' + s.mid(len - 6, 2) + u'.' + s.mid(len - 4, 4);
    };
    if (n == 7 || n == 8) return date(n);
    if (with_time && (n == 11 || n == 12)) return date(n - 4) + u' ' + s.mid(n - 4, 2) + u':' + s.right(2);
    return s;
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

}  // namespace

std::optional<TypedDate> read_typed_date(const QString& text, bool with_time) {
    QString s = text::strip(text).simplified();
    for (const QChar sep : {u',', u'/', u'-'}) s.replace(sep, u'.');
    s = with_separators(s, with_time);
    if (const auto d = repo::strptime(s, u"%d.%m.%Y")) return TypedDate{d->date, std::nullopt};
    if (with_time) {
        if (const auto d = repo::strptime(s, u"%d.%m.%Y %H:%M")) return TypedDate{d->date, d->time};
    }
    return std::nullopt;
}

// ---- typing -------------------------------------------------------------------------------

DateTyping::DateTyping(QDateTimeEdit* edit)
    : edit_(edit), line_(edit->findChild<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly)) {
    // A value set by the calendar, the arrows or the program ends the typing.
    QObject::connect(edit, &QDateTimeEdit::dateTimeChanged, edit, [this] {
        if (!own_change_) typed_.reset();
    });
}

std::optional<QString> DateTyping::refused() {
    commit();
    if (!typed_) return std::nullopt;
    return text::strip(*typed_);
}

bool DateTyping::key(QKeyEvent* e) {
    if ((e->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) != Qt::NoModifier) return false;
    switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        commit();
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
        typed_ = QString();
        fresh_ = false;
        edited();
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
    // Letters and other signs name no date: they are not typed at all.
    if (date_char(t.at(0))) type(t);
    return true;
}

void DateTyping::before(QEvent* e) {
    if (e->type() == QEvent::FocusOut) commit();
    if (e->type() == QEvent::Wheel) step_from_value();
}

void DateTyping::after(QEvent* e) {
    if (e->type() == QEvent::FocusIn) fresh_ = true;
    // The field's own handling shows its value again (focus, showing a tab):
    // a kept text stays in view until it is corrected.
    if (typed_ && line_ && line_->text() != *typed_) show(*typed_);
}

bool DateTyping::tab_leaves() const { return typed_ || shown_value().isEmpty(); }

void DateTyping::type(const QString& text) {
    if (!typed_ || fresh_) typed_ = QString();
    fresh_ = false;
    if (typed_->size() < MAX_TYPED) typed_->append(text);
    edited();
}

void DateTyping::edited() {
    // A date complete so far is the field's value at once, as with Qt's own typing.
    if (const auto m = moment(*typed_)) set_value(*m);
    show(*typed_);
}

void DateTyping::commit() {
    if (!typed_) return;
    if (text::strip(*typed_).isEmpty()) {
        // Nothing typed: an unset field is unset, any other keeps its value.
        if (!edit_->specialValueText().isEmpty()) set_value(edit_->minimumDateTime());
    } else if (const auto m = moment(*typed_)) {
        set_value(*m);
    } else {
        fresh_ = true;
        return;
    }
    typed_.reset();
    show(shown_value());
}

void DateTyping::step_from_value() {
    // Arrows and the wheel step what the field holds; a typed text that names
    // no date gives way to it.
    commit();
    if (!typed_) return;
    typed_.reset();
    show(shown_value());
}

std::optional<QDateTime> DateTyping::moment(const QString& text) const {
    const bool with_time = edit_->displayedSections() & QDateTimeEdit::TimeSections_Mask;
    const auto t = read_typed_date(text, with_time);
    if (!t) return std::nullopt;
    const QTime time = t->time.value_or(edit_->time());
    const QDateTime m(t->date, time);
    // A time the clock change skips is no moment at all.
    if (!m.isValid() || m.time() != time) return std::nullopt;
    if (m < edit_->minimumDateTime() || m > edit_->maximumDateTime()) return std::nullopt;
    return m;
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
    return edit;
}

bool typed_dates_ok(QWidget* parent, std::initializer_list<QDateTimeEdit*> fields) {
    for (QDateTimeEdit* field : fields) {
        auto* typing = dynamic_cast<DateTyping*>(field);
        if (!typing) continue;
        if (const auto text = typing->refused()) {
            warn(parent, QStringLiteral("Такой даты нет: ") + *text + QStringLiteral(". Исправьте дату."));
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
