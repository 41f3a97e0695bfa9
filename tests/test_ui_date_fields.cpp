// Dates typed into the date and date-time fields of the record dialogs, on
// real widgets and keys: with dots, digits alone or over a set date they give
// exactly that date; a date that does not exist is refused with a box and
// stays as typed; an untouched unset field stays unset. The reading of typed
// texts by itself, the arrows after typing, and the visit's other actions
// that carry its date.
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
#include <QDateEdit>
#include <QDateTimeEdit>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTest>

#include <functional>
#include <memory>

using namespace kalivra;
using namespace kalivra::ui;
using kalivra::testing::click;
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
};

TEST_F(DateFields, TypedDatesAreStoredAsTypedOrRefused) {
    const std::vector<std::pair<const char*, std::function<Form()>>> forms = {
        {"patient", [this] { return patient_form(); }},
        {"diagnosis", [this] { return diagnosis_form(); }},
        {"visit", [this] { return visit_form(); }},
        {"reminder", [this] { return reminder_form(); }},
    };
    for (const auto& [form_name, make] : forms) {
        for (const Typed& c : TYPED) {
            Form f = make();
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
                EXPECT_EQ(u.prompts.box_texts(),
                          QStringList{U("Такой даты нет: ") + U(typed) + U(". Исправьте дату.")})
                    << where;
                EXPECT_TRUE(f.dialog->isVisible()) << where;
                EXPECT_NE(f.dialog->result(), QDialog::Accepted) << where;
                EXPECT_EQ(f.count(), before) << where << ": nothing stored";
                EXPECT_EQ(f.field->text(), U(typed)) << where << ": the typed text stays";
                continue;
            }
            EXPECT_TRUE(u.prompts.box_texts().isEmpty()) << where;
            ASSERT_EQ(f.dialog->result(), QDialog::Accepted) << where;
            EXPECT_EQ(f.stored(), U(with_time ? c.date_time_stored : c.date_stored)) << where;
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
