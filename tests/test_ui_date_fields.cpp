// Dates entered into the date and date-time fields of the record dialogs, on
// real widgets, keys and events: typed with dots, as digits alone or over a
// set date they give exactly that date; a date that does not exist, one
// before the field's minimum, or a time the clock change skips is refused
// with a box naming why, stays as entered and has the focus back; an
// untouched unset field stays unset. A text pasted by key or menu, committed
// by an input method or pasted from the selection is read as typed text is;
// cutting and deleting act as the Delete key; the open calendar takes no
// typed date. The reading of typed texts by itself, the arrows after typing,
// and the visit's other actions that carry its date.
#include "kalivra/repo.h"
#include "kalivra/ui/date_fields.h"
#include "kalivra/ui/dialogs/diagnosis_dialog.h"
#include "kalivra/ui/dialogs/patient_dialog.h"
#include "kalivra/ui/dialogs/reminder_dialog.h"
#include "kalivra/ui/dialogs/visit_dialog.h"
#include "kalivra/ui/widgets.h"
#include "support/print.h"
#include "support/ui_fixture.h"
#include "support/ui_helpers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCalendarWidget>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDateEdit>
#include <QDateTimeEdit>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <string_view>

using namespace kalivra;
using namespace kalivra::ui;
using kalivra::testing::click;
using kalivra::testing::find_button;
using kalivra::testing::type_text;
using kalivra::testing::UiEnv;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

// One record dialog with its date field, opened as the doctor opens it.
struct Form {
    std::unique_ptr<QDialog> dialog;
    QDateTimeEdit* field = nullptr;
    // What the accepted dialog stored or handed back for the date; no value
    // for none.
    std::function<QVariant()> stored;
    // How many records are stored now.
    std::function<int()> count;
};

class DateFields : public ::testing::Test {
protected:
    DateFields() { u.env.set("TZ", QByteArray("UTC")); }

    UiEnv u;
    storage::Database& db() { return u.db(); }
    qint64 patient_id = repo::save_patient(db(), {{"last_name", U("Орлов")}, {"first_name", U("Пётр")}});

    int rows(const char* table) {
        return db().one(QStringLiteral("SELECT COUNT(*) AS n FROM ") + QString::fromLatin1(table))->value("n").toInt();
    }

    Form patient_form() {
        auto* d = new PatientDialog(&u.ctx());
        type_text(d->last, U("Петров"));
        type_text(d->first, U("Олег"));
        return {std::unique_ptr<QDialog>(d), d->birth,
                [this, d] { return repo::get_patient(db(), *d->saved_id)->value("birth_date"); },
                [this] { return rows("patient"); }};
    }
    Form diagnosis_form() {
        auto* d = new DiagnosisDialog();
        type_text(d->title_e, U("Гипертония"));
        return {std::unique_ptr<QDialog>(d), d->date, [d] { return d->values().value("diagnosed_at"); },
                [d] { return d->result() == QDialog::Accepted ? 1 : 0; }};
    }
    Form visit_form() {
        auto* d = new VisitDialog(u.ctx(), *repo::get_patient(db(), patient_id));
        return {std::unique_ptr<QDialog>(d), d->when,
                [this] { return db().one(QStringLiteral("SELECT visited_at FROM visit ORDER BY id DESC"))->value("visited_at"); },
                [this] { return rows("visit"); }};
    }
    Form reminder_form() {
        auto* d = new ReminderDialog(u.ctx(), std::nullopt, std::nullopt, nullptr);
        type_text(d->title_e, U("Анализы"));
        return {std::unique_ptr<QDialog>(d), d->when, [d] { return d->values().value("due_at"); },
                [d] { return d->result() == QDialog::Accepted ? 1 : 0; }};
    }
    // The save was refused with `box` alone: the dialog is open with the
    // entered text in the field, which has the focus, and nothing is stored.
    void expect_refused(const Form& f, const QString& box, const QString& entered, int before,
                        const std::string& where) {
        EXPECT_EQ(u.prompts.box_texts(), QStringList{box}) << where;
        EXPECT_TRUE(f.dialog->isVisible()) << where;
        EXPECT_NE(f.dialog->result(), QDialog::Accepted) << where;
        EXPECT_EQ(f.count(), before) << where << ": nothing stored";
        EXPECT_EQ(f.field->text(), entered) << where << ": the entered text stays";
        EXPECT_EQ(QApplication::focusWidget(), f.field) << where << ": the focus is back in the field";
    }
    // The save went through without a box, storing `stored` (no value: no date).
    void expect_saved(const Form& f, const QVariant& stored, const std::string& where) {
        EXPECT_TRUE(u.prompts.box_texts().isEmpty()) << where;
        ASSERT_EQ(f.dialog->result(), QDialog::Accepted) << where;
        EXPECT_EQ(f.stored(), stored) << where;
    }
    // The form of that name: "patient", "diagnosis", "visit" or "reminder".
    Form form(std::string_view name) {
        if (name == "patient") return patient_form();
        if (name == "diagnosis") return diagnosis_form();
        if (name == "visit") return visit_form();
        return reminder_form();
    }
};

struct Typed {
    const char* name;
    const char* date;       // typed into a date field
    const char* date_time;  // typed into a date-time field
    bool over_set = false;  // the field holds 01.01.2000 08:00 before
    // Stored or handed back; none: nothing typed is accepted (or the field
    // stays unset).
    const char* date_stored;
    const char* date_time_stored;
    bool refused = false;  // refused, naming the typed text
};

const Typed TYPED[] = {
    {"dots", "22.07.1981", "22.07.1981 10:30", false, "1981-07-22", "1981-07-22T10:30"},
    {"digits", "22071981", "220719811030", false, "1981-07-22", "1981-07-22T10:30"},
    {"one-digit day and month", "2.7.1981", "2.7.1981 9:05", false, "1981-07-02", "1981-07-02T09:05"},
    {"over a set date", "22.07.1981", "22.07.1981 10:30", true, "1981-07-22", "1981-07-22T10:30"},
    {"a date without its time keeps the time", "22.07.1981", "22.07.1981", true, "1981-07-22", "1981-07-22T08:00"},
    {"31 February", "31.02.2020", "31.02.2020 10:30", false, nullptr, nullptr, true},
    {"31 February over a set date", "31022020", "310220201030", true, nullptr, nullptr, true},
    {"day 0, month 13", "00.13.2020", "00.13.2020 10:30", false, nullptr, nullptr, true},
    {"an hour of 25", nullptr, "22.07.1981 25:00", false, nullptr, nullptr, true},
    {"a year of two digits", "22.07.81", "22.07.81 10:30", false, nullptr, nullptr, true},
    {"seven digits, dd·M", "2271981", "22719811030", false, "1981-07-22", "1981-07-22T10:30"},
    {"seven digits, dd·M, June", "1562024", "15620240915", true, "2024-06-15", "2024-06-15T09:15"},
    {"seven digits, d·MM", "4031968", "40319681200", false, "1968-03-04", "1968-03-04T12:00"},
    {"seven digits that name two dates", "1121981", "11219811030", false, nullptr, nullptr, true},
    {"seven digits that name none", "9999999", "99999991030", false, nullptr, nullptr, true},
};

TEST_F(DateFields, TypedDatesAreStoredAsTypedOrRefused) {
    for (const char* form_name : {"patient", "diagnosis", "visit", "reminder"}) {
        for (const Typed& c : TYPED) {
            Form f = form(form_name);
            const bool with_time = f.field->displayedSections() & QDateTimeEdit::TimeSections_Mask;
            const char* typed = with_time ? c.date_time : c.date;
            if (!typed) continue;
            const std::string where = std::string(form_name) + ", " + c.name;
            f.dialog->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(f.dialog.get())) << where;
            if (c.over_set) f.field->setDateTime(QDateTime(QDate(2000, 1, 1), QTime(8, 0)));
            const int before = f.count();
            u.prompts.clear();

            f.field->setFocus();
            type_text(f.field, U(typed));
            EXPECT_EQ(f.field->text(), U(typed)) << where << ": shown as typed";
            QTest::keyClick(f.field, Qt::Key_Tab);
            EXPECT_NE(QApplication::focusWidget(), f.field) << where << ": Tab leaves the field";
            if (!c.refused) {
                EXPECT_EQ(f.field->text(), f.field->dateTime().toString(f.field->displayFormat())) << where;
            }
            click(*f.dialog, U("Сохранить"));

            if (c.refused) {
                expect_refused(f, U("Такой даты нет: ") + U(typed) + U(". Исправьте дату."), U(typed), before, where);
                continue;
            }
            expect_saved(f, U(with_time ? c.date_time_stored : c.date_stored), where);
        }
    }
}

TEST_F(DateFields, AnUntouchedUnsetFieldStaysUnset) {
    std::vector<Form> forms;
    forms.push_back(patient_form());
    forms.push_back(diagnosis_form());
    for (Form& f : forms) {
        f.dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(f.dialog.get()));
        EXPECT_EQ(f.field->text(), U("не указана"));
        // Through the field and out again without a key that names a date.
        f.field->setFocus();
        QTest::keyClick(f.field, Qt::Key_A);
        QTest::keyClick(f.field, Qt::Key_Tab);
        EXPECT_NE(QApplication::focusWidget(), f.field) << "Tab leaves an unset field";
        EXPECT_EQ(f.field->text(), U("не указана"));
        click(*f.dialog, U("Сохранить"));
        ASSERT_EQ(f.dialog->result(), QDialog::Accepted);
        EXPECT_FALSE(f.stored().isValid());
        EXPECT_TRUE(u.prompts.box_texts().isEmpty());
    }
}

TEST_F(DateFields, ARefusedDateIsCorrectedByTypingAgain) {
    Form f = patient_form();
    auto& p = static_cast<PatientDialog&>(*f.dialog);
    type_text(p.phone, U("+7 900 111-22-33"));
    f.dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.dialog.get()));
    f.field->setFocus();
    type_text(f.field, U("31.02.2020"));
    QTest::keyClick(f.field, Qt::Key_Return);
    EXPECT_EQ(u.prompts.box_texts(), QStringList{U("Такой даты нет: 31.02.2020. Исправьте дату.")});
    EXPECT_EQ(rows("patient"), 1);

    // Another tab and back: the text is still there, and so is the rest.
    p.tabs->setCurrentIndex(1);
    p.tabs->setCurrentIndex(0);
    EXPECT_EQ(f.field->text(), U("31.02.2020"));
    EXPECT_EQ(p.phone->text(), U("+7 900 111-22-33"));

    // Backspace corrects the end; a new text after the focus returns replaces it.
    f.field->setFocus();
    QTest::keyClick(f.field, Qt::Key_Backspace);
    type_text(f.field, U("1"));
    EXPECT_EQ(f.field->text(), U("31.02.2021"));
    p.last->setFocus();
    f.field->setFocus();
    type_text(f.field, U("28.02.2020"));
    u.prompts.clear();
    click(*f.dialog, U("Сохранить"));
    EXPECT_TRUE(u.prompts.box_texts().isEmpty());
    EXPECT_EQ(f.stored(), U("2020-02-28"));
    EXPECT_EQ(repo::get_patient(db(), *p.saved_id)->value("phone"), U("+7 900 111-22-33"));
}

TEST_F(DateFields, TheNamesAreCheckedBeforeTheDate) {
    PatientDialog d(&u.ctx());
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    d.birth->setFocus();
    type_text(d.birth, U("31.02.2020"));
    click(d, U("Сохранить"));
    EXPECT_EQ(d.banner->text(), U("Укажите фамилию и имя."));
    EXPECT_TRUE(u.prompts.box_texts().isEmpty());
    type_text(d.last, U("Петров"));
    type_text(d.first, U("Олег"));
    click(d, U("Сохранить"));
    EXPECT_EQ(u.prompts.box_texts(), QStringList{U("Такой даты нет: 31.02.2020. Исправьте дату.")});
    EXPECT_FALSE(d.saved_id.has_value());
}

TEST_F(DateFields, ArrowsStepFromTheTypedDateAndClearingMakesItUnset) {
    Form f = diagnosis_form();
    f.dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.dialog.get()));
    f.field->setFocus();
    type_text(f.field, U("15.06.2024"));
    QTest::keyClick(f.field, Qt::Key_Up);
    EXPECT_EQ(f.field->date(), QDate(2024, 6, 16)) << "the arrow steps the day of the typed date";
    EXPECT_EQ(f.field->text(), U("16.06.2024"));

    // Backspace to nothing and out: the date is unset again.
    for (int i = 0; i < 12; ++i) QTest::keyClick(f.field, Qt::Key_Backspace);
    EXPECT_EQ(f.field->text(), QString());
    QTest::keyClick(f.field, Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), f.field);
    EXPECT_EQ(f.field->text(), U("не указана"));
    click(*f.dialog, U("Сохранить"));
    EXPECT_FALSE(f.stored().isValid());
}

TEST_F(DateFields, AVisitsWordProtocolAndSecondOpinionRefuseTheDateToo) {
    Form f = visit_form();
    auto& d = static_cast<VisitDialog&>(*f.dialog);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    d.fields.first().second->setPlainText(U("кашель"));
    d.when->setFocus();
    type_text(d.when, U("31.02.2020 10:30"));
    for (const char* action : {"В Word", "Второе мнение"}) {
        u.prompts.clear();
        click(d, U(action));
        EXPECT_EQ(u.prompts.box_texts(), QStringList{U("Такой даты нет: 31.02.2020 10:30. Исправьте дату.")}) << action;
        EXPECT_EQ(u.prompts.count(PromptKind::SaveFile) + u.prompts.count(PromptKind::Modal), 0) << action;
    }
    EXPECT_EQ(u.service.count("/llm/messages"), 0);
    EXPECT_EQ(rows("conversation"), 0);
}

// ---- text that comes in other than by typed keys ------------------------------------------

QLineEdit* line_of(QDateTimeEdit* field) { return field->findChild<QLineEdit*>(); }

// The field's context menu as a right click on its text opens it: the texts
// of its entries (mnemonics and shortcuts left out, disabled ones in
// brackets); the entry shown as `pick` is chosen with the mouse, else the
// menu is closed.
QStringList use_menu(QDateTimeEdit* field, const QString& pick = QString()) {
    QStringList entries;
    QObject scope;  // no late pick once this returns
    QTimer::singleShot(0, &scope, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        QAction* chosen = nullptr;
        for (QAction* a : menu->actions()) {
            if (a->isSeparator()) continue;
            const QString text = a->text().section(u'\t', 0, 0).remove(u'&');
            entries << (a->isEnabled() ? text : u'[' + text + u']');
            if (text == pick && a->isEnabled()) chosen = a;
        }
        if (chosen)
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(chosen).center());
        else
            menu->close();
    });
    QLineEdit* line = line_of(field);
    const QPoint at = line->rect().center();
    QContextMenuEvent e(QContextMenuEvent::Mouse, at, line->mapToGlobal(at));
    QApplication::sendEvent(line, &e);
    // The offscreen platform gives the activation back to no window once a
    // menu closes; a desktop gives it back to the dialog.
    field->window()->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(field->window()));
    return entries;
}

// An input method composes the text, then commits it.
void commit_by_input_method(QWidget* field, const QString& text) {
    QInputMethodEvent composing(text, {});
    QApplication::sendEvent(field, &composing);
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QApplication::sendEvent(field, &commit);
}

struct WayIn {
    const char* name;
    std::function<void(QDateTimeEdit*, const QString&)> put;
};

const std::vector<WayIn>& ways_in() {
    static const std::vector<WayIn> ways = {
        {"Ctrl+V",
         [](QDateTimeEdit* f, const QString& t) {
             QGuiApplication::clipboard()->setText(t);
             QTest::keyClick(f, Qt::Key_A, Qt::ControlModifier);
             QTest::keyClick(f, Qt::Key_V, Qt::ControlModifier);
         }},
        {"Shift+Insert",
         [](QDateTimeEdit* f, const QString& t) {
             QGuiApplication::clipboard()->setText(t);
             QTest::keyClick(f, Qt::Key_Insert, Qt::ShiftModifier);
         }},
        {"the menu's paste",
         [](QDateTimeEdit* f, const QString& t) {
             QGuiApplication::clipboard()->setText(t);
             use_menu(f, U("Вставить"));
         }},
        {"an input method", [](QDateTimeEdit* f, const QString& t) { commit_by_input_method(f, t); }},
    };
    return ways;
}

struct Pasted {
    const char* name;
    const char* date;       // into the patient's birth date; none: no row
    const char* date_time;  // into the visit's date and time; none: no row
    bool over_set;          // the field holds 01.01.2000 08:00 before
    bool refused;           // refused with the box, nothing stored
    // Stored when not refused; none for no date.
    const char* date_stored;
    const char* date_time_stored;
    bool ignored = false;  // the field goes on showing what it held
};

const Pasted PASTED[] = {
    {"31 February", "31.02.2020", "31.02.2020 10:30", false, true, nullptr, nullptr},
    {"31 February over a set date", "31.02.2020", "31.02.2020 10:30", true, true, nullptr, nullptr},
    {"day 0, month 13 over a set date", "00.13.2020", "00.13.2020 10:30", true, true, nullptr, nullptr},
    {"an hour of 25", nullptr, "22.07.1981 25:00", true, true, nullptr, nullptr},
    {"longer than typing allows", "22.07.1981, со слов мамы", "22.07.1981 10:30, со слов мамы", true, true,
     nullptr, nullptr},
    {"into an unset field", "22.07.1981", "22.07.1981 10:30", false, false, "1981-07-22", "1981-07-22T10:30"},
    {"over a set date", "22.07.1981", "22.07.1981 10:30", true, false, "1981-07-22", "1981-07-22T10:30"},
    {"digits over a set date", "22071981", "220719811030", true, false, "1981-07-22", "1981-07-22T10:30"},
    {"no digit over a set date", "вчера", "вчера", true, false, "2000-01-01", "2000-01-01T08:00", true},
    {"no digit into an unset field", "не знаю", nullptr, false, false, nullptr, nullptr, true},
};

TEST_F(DateFields, TextThatComesInOtherwiseIsReadAsTypedTextIs) {
    for (const char* form_name : {"patient", "visit"}) {
        for (const WayIn& way : ways_in()) {
            for (const Pasted& c : PASTED) {
                const bool with_time = std::string(form_name) == "visit";
                const char* text = with_time ? c.date_time : c.date;
                if (!text) continue;
                const std::string where = std::string(form_name) + ", " + way.name + ", " + c.name;
                Form f = form(form_name);
                f.dialog->show();
                ASSERT_TRUE(QTest::qWaitForWindowExposed(f.dialog.get())) << where;
                if (c.over_set) f.field->setDateTime(QDateTime(QDate(2000, 1, 1), QTime(8, 0)));
                const QString held = f.field->text();
                const int before = f.count();
                u.prompts.clear();

                f.field->setFocus();
                way.put(f.field, U(text));
                EXPECT_EQ(f.field->text(), c.ignored ? held : U(text)) << where << ": shown whole, nothing added";
                click(*f.dialog, U("Сохранить"));

                if (c.refused) {
                    expect_refused(f, U("Такой даты нет: ") + U(text) + U(". Исправьте дату."), U(text), before, where);
                    continue;
                }
                const char* stored = with_time ? c.date_time_stored : c.date_stored;
                expect_saved(f, stored ? QVariant(U(stored)) : QVariant(), where);
            }
        }
    }
}

TEST_F(DateFields, APastedDateThatDoesNotExistIsRefusedInTheDiagnosisAndReminderDialogs) {
    for (const char* form_name : {"diagnosis", "reminder"}) {
        for (const WayIn& way : ways_in()) {
            const std::string where = std::string(form_name) + ", " + way.name;
            Form f = form(form_name);
            f.dialog->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(f.dialog.get())) << where;
            u.prompts.clear();
            f.field->setFocus();
            way.put(f.field, U("31.02.2020"));
            click(*f.dialog, U("Сохранить"));
            expect_refused(f, U("Такой даты нет: 31.02.2020. Исправьте дату."), U("31.02.2020"), 0, where);
        }
    }
}

TEST_F(DateFields, TheSelectionPastedByTheMiddleButtonIsReadAsTypedTextIs) {
    if (!QGuiApplication::clipboard()->supportsSelection())
        GTEST_SKIP() << "this platform has no selection to paste (QClipboard::supportsSelection() is false)";
    struct Case {
        const char* text;
        const char* stored;  // none: refused
    };
    for (const Case c : {Case{"31.02.2020", nullptr}, Case{"22.07.1981", "1981-07-22"}}) {
        Form f = patient_form();
        f.dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(f.dialog.get()));
        f.field->setDateTime(QDateTime(QDate(2000, 1, 1), QTime(0, 0)));
        u.prompts.clear();
        QGuiApplication::clipboard()->setText(U(c.text), QClipboard::Selection);
        QTest::mouseClick(line_of(f.field), Qt::MiddleButton);
        EXPECT_EQ(f.field->text(), U(c.text)) << c.text;
        click(*f.dialog, U("Сохранить"));
        if (!c.stored) {
            EXPECT_EQ(u.prompts.box_texts(), QStringList{U("Такой даты нет: 31.02.2020. Исправьте дату.")});
            EXPECT_EQ(f.count(), 1) << "only the patient the fixture made";
            continue;
        }
        ASSERT_EQ(f.dialog->result(), QDialog::Accepted) << c.text;
        EXPECT_EQ(f.stored(), U(c.stored));
    }
}

// Ctrl+X and the menu's cut and delete act as the Delete key: the field is
// emptied, and a save stores no date where the field may stay unset and
// keeps the value in the visit's field, which may not. Cutting copies first.
TEST_F(DateFields, CutAndTheMenusDeleteActAsTheDeleteKey) {
    struct Removal {
        const char* name;
        std::function<void(QDateTimeEdit*)> act;
        bool copies;
    };
    const Removal removals[] = {
        {"Ctrl+X", [](QDateTimeEdit* f) { QTest::keyClick(f, Qt::Key_X, Qt::ControlModifier); }, true},
        {"the menu's cut", [](QDateTimeEdit* f) { use_menu(f, U("Вырезать")); }, true},
        {"the menu's delete", [](QDateTimeEdit* f) { use_menu(f, U("Удалить")); }, false},
        {"the Delete key", [](QDateTimeEdit* f) { QTest::keyClick(f, Qt::Key_Delete); }, false},
    };
    struct Target {
        const char* name;
        std::function<Form()> make;
        const char* shown;   // what the field shows, and a cut copies
        QVariant stored;
    };
    const Target targets[] = {
        {"patient", [this] { return patient_form(); }, "01.01.2000", QVariant()},
        {"visit", [this] { return visit_form(); }, "01.01.2000 08:00", U("2000-01-01T08:00")},
    };
    for (const Target& t : targets) {
        for (const Removal& r : removals) {
            const std::string where = std::string(t.name) + ", " + r.name;
            Form f = t.make();
            f.dialog->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(f.dialog.get())) << where;
            f.field->setDateTime(QDateTime(QDate(2000, 1, 1), QTime(8, 0)));
            ASSERT_EQ(f.field->text(), U(t.shown)) << where;
            QGuiApplication::clipboard()->setText(U("прежнее"));
            u.prompts.clear();
            f.field->setFocus();
            r.act(f.field);
            EXPECT_EQ(f.field->text(), QString()) << where;
            EXPECT_EQ(QGuiApplication::clipboard()->text(), r.copies ? U(t.shown) : U("прежнее")) << where;
            click(*f.dialog, U("Сохранить"));
            expect_saved(f, t.stored, where);
        }
    }
}

TEST_F(DateFields, TheFieldsOwnMenuCopiesSelectsAndSteps) {
    Form f = diagnosis_form();
    f.dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.dialog.get()));
    f.field->setFocus();
    QGuiApplication::clipboard()->clear();
    EXPECT_EQ(use_menu(f.field), (QStringList{U("[Вырезать]"), U("Копировать"), U("[Вставить]"), U("[Удалить]"),
                                              U("Выделить всё"), U("Шаг вверх"), U("[Шаг вниз]")}))
        << "an unset field: nothing to cut or delete, and nothing below its minimum";

    type_text(f.field, U("15.06.2024"));
    use_menu(f.field, U("Шаг вверх"));
    EXPECT_EQ(f.field->date(), QDate(2024, 6, 16)) << "the step starts from the typed date";
    EXPECT_EQ(f.field->text(), U("16.06.2024"));

    use_menu(f.field, U("Выделить всё"));
    EXPECT_EQ(line_of(f.field)->selectedText(), U("16.06.2024"));
    use_menu(f.field, U("Копировать"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), U("16.06.2024"));
}

// The calendar of the field, opened by a click on its arrow, takes the arrow
// keys and Enter; digits typed there change nothing.
TEST_F(DateFields, TheOpenCalendarTakesNoTypedDate) {
    const QDateTime held(QDate(2021, 3, 1), QTime(8, 0));
    for (const char* form_name : {"patient", "visit"}) {
        Form f = form(form_name);
        f.dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(f.dialog.get())) << form_name;
        f.field->setDateTime(held);
        const QString held_text = f.field->text();
        const auto open_and_press = [&](const QString& typed, Qt::Key key) {
            QStyleOptionComboBox opt;
            opt.initFrom(f.field);
            opt.editable = true;
            opt.subControls = QStyle::SC_All;
            const QRect arrow =
                f.field->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxArrow, f.field);
            QTest::mouseClick(f.field, Qt::LeftButton, {}, arrow.center());
            QCalendarWidget* cal = f.field->calendarWidget();
            if (!cal->isVisible()) return false;
            // Keys go to the calendar's table of days, its focus proxy.
            QWidget* target = cal->focusProxy() ? cal->focusProxy() : cal;
            // Digits with their key codes, which the calendar reads.
            QTest::keyClicks(target, typed);
            if (key != Qt::Key_unknown) QTest::keyClick(target, key);
            QTest::keyClick(target, Qt::Key_Return);
            return !cal->isVisible();
        };
        for (const char* typed : {"00132020", "15062024", "31022020"}) {
            ASSERT_TRUE(open_and_press(U(typed), Qt::Key_unknown)) << form_name << ": the calendar opens and closes";
            EXPECT_EQ(f.field->text(), held_text) << form_name << ", " << typed;
        }
        ASSERT_TRUE(open_and_press(QString(), Qt::Key_Down)) << form_name;
        EXPECT_EQ(f.field->date(), QDate(2021, 3, 8)) << form_name << ": Down and Enter pick the next week's day";
        u.prompts.clear();
        click(*f.dialog, U("Сохранить"));
        expect_saved(f, std::string(form_name) == "visit" ? U("2021-03-08T08:00") : U("2021-03-08"), form_name);
    }
}

// ---- why a date is refused ----------------------------------------------------------------

TEST_F(DateFields, TheRefusalNamesItsCauseAndTheFocusIsBackInTheField) {
    // 02:00–03:00 on 29 March 2026 does not exist in Berlin.
    u.env.set("TZ", QByteArray("Europe/Berlin"));
    const QString skipped =
        U("Такого времени нет: 29.03.2026 02:30 — в эту ночь часы переводятся вперёд. Исправьте время.");
    struct Case {
        const char* form;
        const char* typed;
        QDateTime held;  // invalid: as the dialog opens
        QString box;
        const char* correction;
        const char* stored;
    };
    const Case cases[] = {
        {"patient", "31.02.2020", {}, U("Такой даты нет: 31.02.2020. Исправьте дату."), "28.02.2020", "2020-02-28"},
        {"patient", "31.12.1899", {}, U("Слишком ранняя дата: 31.12.1899. Исправьте дату."), "01.01.1901",
         "1901-01-01"},
        {"diagnosis", "31121899", {}, U("Слишком ранняя дата: 31121899. Исправьте дату."), "02.01.1901",
         "1901-01-02"},
        {"visit", "29.03.2026 02:30", {}, skipped, "29.03.2026 03:30", "2026-03-29T03:30"},
        {"visit", "290320260230", {}, skipped, "29.03.2026 01:30", "2026-03-29T01:30"},
        {"visit", "29.03.2026", QDateTime(QDate(2026, 3, 30), QTime(2, 30)), skipped, "28.03.2026",
         "2026-03-28T02:30"},
        {"reminder", "29.03.2026", QDateTime(QDate(2026, 3, 28), QTime(2, 30)), skipped, "29.03.2026 04:00",
         "2026-03-29T04:00"},
    };
    for (const Case& c : cases) {
        const std::string where = std::string(c.form) + ", " + c.typed;
        Form f = form(c.form);
        f.dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(f.dialog.get())) << where;
        if (c.held.isValid()) f.field->setDateTime(c.held);
        const int before = f.count();
        u.prompts.clear();
        f.field->setFocus();
        type_text(f.field, U(c.typed));
        auto* patient = dynamic_cast<PatientDialog*>(f.dialog.get());
        // The doctor has gone on to the health tab before saving.
        if (patient) patient->tabs->setCurrentIndex(1);
        click(*f.dialog, U("Сохранить"));

        expect_refused(f, c.box, U(c.typed), before, where);
        EXPECT_EQ(u.prompts.of(PromptKind::Warn).size(), 1u) << where << ": a warning box";
        if (patient) {
            EXPECT_EQ(patient->tabs->currentIndex(), 0) << where << ": the field's tab is shown";
        }

        // What the doctor types next goes into the field, in place of the refused text.
        u.prompts.clear();
        type_text(QApplication::focusWidget(), U(c.correction));
        EXPECT_EQ(f.field->text(), U(c.correction)) << where;
        click(*f.dialog, U("Сохранить"));
        expect_saved(f, U(c.stored), where);
    }
}

// Read through a click() that leaves the focus where it was: what is still
// being typed is saved, and reading the values does not take it.
TEST_F(DateFields, ThePatientDialogSavesTheDateStillBeingTyped) {
    const qint64 id = repo::save_patient(
        db(), {{"last_name", U("Белова")}, {"first_name", U("Ирина")}, {"birth_date", U("1975-11-22")}});
    PatientDialog d(&u.ctx(), repo::get_patient(db(), id));
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
    d.birth->setFocus();
    QTest::keyClick(d.birth, Qt::Key_Delete);
    EXPECT_EQ(d.birth->text(), QString());
    EXPECT_EQ(d.values().value("birth_date"), U("1975-11-22")) << "the field holds its date until the text is read";
    EXPECT_EQ(d.birth->text(), QString()) << "reading the values changes nothing";

    QPushButton* save = find_button(d, U("Сохранить"));
    ASSERT_TRUE(save);
    save->click();
    ASSERT_EQ(d.result(), QDialog::Accepted);
    EXPECT_FALSE(repo::get_patient(db(), id)->value("birth_date").isValid()) << "no birth date stored";
}

TEST(TypedDateText, ReadAsAWhole) {
    struct Case {
        const char* text;
        bool with_time;
        QDate date;  // invalid: names no date
        std::optional<QTime> time;
    };
    const Case cases[] = {
        {"22.07.1981", false, QDate(1981, 7, 22), std::nullopt},
        {" 22/07/1981 ", false, QDate(1981, 7, 22), std::nullopt},
        {"22-07-1981", false, QDate(1981, 7, 22), std::nullopt},
        {"4031968", false, QDate(1968, 3, 4), std::nullopt},
        {"2271981", false, QDate(1981, 7, 22), std::nullopt},
        {"1562024", false, QDate(2024, 6, 15), std::nullopt},
        {"1121981", false, {}, std::nullopt},
        {"3231981", false, {}, std::nullopt},
        {"22719811030", true, QDate(1981, 7, 22), QTime(10, 30)},
        {"11219811030", true, {}, std::nullopt},
        {"22719811030", false, {}, std::nullopt},
        {"29.02.2024", false, QDate(2024, 2, 29), std::nullopt},
        {"29.02.2023", false, {}, std::nullopt},
        {"22.07.1981 10:30", false, {}, std::nullopt},
        {"22.07.1981  10:30", true, QDate(1981, 7, 22), QTime(10, 30)},
        {"220719811030", true, QDate(1981, 7, 22), QTime(10, 30)},
        {"22.07.1981 10:60", true, {}, std::nullopt},
        {"1981-07-22", false, {}, std::nullopt},
        {"220781", false, {}, std::nullopt},
        {"", false, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto t = read_typed_date(QString::fromLatin1(c.text), c.with_time);
        if (!c.date.isValid()) {
            EXPECT_FALSE(t.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(t.has_value()) << c.text;
        EXPECT_EQ(t->date, c.date) << c.text;
        EXPECT_EQ(t->time, c.time) << c.text;
    }
}

}  // namespace
