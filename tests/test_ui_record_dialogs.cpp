// The patient, diagnosis and medication dialogs on real widgets: what each
// hands back from its fields, stored dates the date field cannot hold, and
// the refused saves that keep everything typed; what the card's actions
// store and broadcast.
#include "kalivra/repo.h"
#include "kalivra/ui/dialogs/diagnosis_dialog.h"
#include "kalivra/ui/dialogs/medication_dialog.h"
#include "kalivra/ui/dialogs/patient_dialog.h"
#include "kalivra/ui/pages/patient_card.h"
#include "kalivra/ui/widgets.h"
#include "support/card_fixture.h"
#include "support/topics.h"
#include "support/ui_helpers.h"
#include "support/ui_fixture.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

// GoogleTest finds this printer through QString's own namespace, the global one, so it has to stay
// outside the anonymous namespace below. Without it a failed comparison would list the string's
// elements instead of readable text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using namespace kalivra;
using namespace kalivra::ui;
using kalivra::testing::click;
using kalivra::testing::Topics;
using kalivra::testing::UiEnv;

namespace {

// Decodes the literal explicitly as UTF-8, so the Cyrillic text and the U+2212 minus reach the
// widgets and the comparisons intact.
QString U(const char* s) { return QString::fromUtf8(s); }
// An invalid QVariant, the mark for "no value". It is not the same as U(""), which is valid: the
// sex field gives the empty text, while a blank phone or note gives this.
const QVariant NONE;

// Types into a line edit or a plain-text box as the doctor would.
void type(QWidget* w, const QString& text) { kalivra::testing::type_text(w, text); }

// Each test gets a new fixture object and with it its own UiEnv, so a test can expect zero
// patients or exactly one broadcast whatever ran before it.
class RecordDialogs : public ::testing::Test {
protected:
    UiEnv u;
    AppContext* ctx() { return &u.ctx(); }
    storage::Database& db() { return u.db(); }
    // Stores a patient directly through the repository, past the dialog, so a test can plant
    // values the dialog's fields would never produce, such as the birth date 1990-02-31. Entries
    // in extra replace the default names when the keys match. Returns the id of the new row.
    qint64 add_patient(const repo::Record& extra = {}) {
        repo::Record r{{"last_name", U("Орлов")}, {"first_name", U("Пётр")}};
        for (auto it = extra.begin(); it != extra.end(); ++it) r.insert(it.key(), it.value());
        return repo::save_patient(db(), r);
    }
};

// ---- patient dialog ----------------------------------------------------------------

TEST_F(RecordDialogs, PatientValuesFromTheFields) {
    // One row changes at most one field and checks one key of the result. An expected NONE asks
    // for an invalid value, and other expectations are also compared for equality.
    struct Case {
        const char* name;
        std::function<void(PatientDialog&)> fill;
        const char* key;
        QVariant expected;
    };
    // The date rows mark both sides of a boundary: 31.12.1900 still reads as unset, and 01.01.1901
    // is the first day taken as a real date. Zero in the height box likewise means "not given",
    // not a height of zero.
    const std::vector<Case> cases = {
        {"surname trimmed", [](PatientDialog& d) { type(d.last, U("  Иванов  ")); }, "last_name", U("Иванов")},
        {"blank patronymic is none", [](PatientDialog& d) { type(d.middle, U("   ")); }, "middle_name", NONE},
        {"phone trimmed", [](PatientDialog& d) { type(d.phone, U(" +7 900 ")); }, "phone", U("+7 900")},
        {"negative group keeps U+2212",
         [](PatientDialog& d) { d.blood->setCurrentIndex(d.blood->findText(U("B(III) Rh\u2212"))); }, "blood_group",
         U("B(III) Rh\u2212")},
        {"empty group is none", [](PatientDialog& d) { d.blood->setCurrentIndex(0); }, "blood_group", NONE},
        {"height 0 is none", [](PatientDialog& d) { d.height->setValue(0); }, "height_cm", NONE},
        {"height 176", [](PatientDialog& d) { d.height->setValue(176); }, "height_cm", 176.0},
        {"weight 72.5", [](PatientDialog& d) { d.weight->setValue(72.5); }, "weight_kg", 72.5},
        {"31.12.1900 is none", [](PatientDialog& d) { d.birth->setDate(QDate(1900, 12, 31)); }, "birth_date", NONE},
        {"01.01.1901 kept", [](PatientDialog& d) { d.birth->setDate(QDate(1901, 1, 1)); }, "birth_date",
         U("1901-01-01")},
        {"untouched birth date is none", [](PatientDialog&) {}, "birth_date", NONE},
        {"sex not given is the empty text", [](PatientDialog&) {}, "sex", U("")},
        {"female", [](PatientDialog& d) { d.sex->setCurrentIndex(2); }, "sex", U("f")},
        {"typed relation trimmed", [](PatientDialog& d) { type(d.relation->lineEdit(), U(" тёща ")); }, "relation",
         U("тёща")},
        {"note trimmed, inner breaks kept",
         [](PatientDialog& d) { d.notes->setPlainText(U("\n  первая\nвторая  \n")); }, "notes", U("первая\nвторая")},
        {"allergies of blanks are none", [](PatientDialog& d) { type(d.allergies, U("  \n ")); }, "allergies", NONE},
    };
    // A new dialog for each row keeps one row's input from reaching the next. Nothing is saved
    // here; values() is read straight from the widgets.
    for (const Case& c : cases) {
        PatientDialog dlg(ctx());
        dlg.show();
        c.fill(dlg);
        const repo::Record v = dlg.values();
        // Fields left empty still have their keys, holding invalid values, so the size stays 19
        // whatever was filled in.
        EXPECT_EQ(v.size(), 19) << c.name;
        // value() on a missing key also returns an invalid QVariant, so without this check a
        // misspelt or dropped key would pass every row that expects NONE.
        ASSERT_TRUE(v.contains(QString::fromLatin1(c.key))) << c.name;
        const QVariant got = v.value(QString::fromLatin1(c.key));
        // Validity is compared first because it separates the empty text from no value: for sex,
        // U("") must come back valid, while for the patronymic three blanks must come back
        // invalid.
        EXPECT_EQ(got.isValid(), c.expected.isValid()) << c.name;
        if (c.expected.isValid()) {
            EXPECT_EQ(got, c.expected) << c.name;
        }
    }
}

TEST_F(RecordDialogs, ANewCardWithTwoNamesStoresThemAndNothingElse) {
    // Starts listening before the dialog exists, so whatever the save broadcasts is recorded.
    Topics topics(u.ctx());
    PatientDialog dlg(ctx());
    dlg.show();
    EXPECT_EQ(dlg.windowTitle(), U("Новая карточка пациента"));
    EXPECT_EQ(dlg.birth->text(), U("не указана"));
    EXPECT_EQ(dlg.sex->currentText(), U("не указан"));
    EXPECT_EQ(dlg.height->text(), U("—"));
    EXPECT_EQ(dlg.weight->text(), U("—"));
    type(dlg.last, U("Петров"));
    type(dlg.first, U("Олег"));
    click(dlg, U("Сохранить"));
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    // Stops the test here if no id was set, since the next line dereferences it.
    ASSERT_TRUE(dlg.saved_id);
    // Reads the row back from the database, so the checks below are about what was stored and not
    // about what the dialog still shows.
    const repo::Record row = *repo::get_patient(db(), *dlg.saved_id);
    EXPECT_EQ(row.value("last_name"), U("Петров"));
    // Sex is the one untouched field here that is stored as empty text; the columns in the loop
    // below must come back with no value at all.
    EXPECT_EQ(row.value("sex"), U(""));
    EXPECT_EQ(row.value("archived").toLongLong(), 0);
    for (const char* key : {"middle_name", "birth_date", "height_cm", "weight_kg", "blood_group", "phone", "relation",
                            "allergies", "notes"})
        EXPECT_FALSE(row.value(QString::fromLatin1(key)).isValid()) << key;
    // Comparing the whole list also catches a second broadcast of the same topic, which a mere
    // search for "patients" would miss.
    EXPECT_EQ(topics.seen, QStringList{U("patients")});
}

// The surname holds only blanks, which count as missing once trimmed. The refusal is checked from
// every side: the window stays, the banner explains, the other fields keep their text, and neither
// an id, a broadcast nor a row appears.
TEST_F(RecordDialogs, AMissingNameKeepsTheDialogOpenWithEverythingTyped) {
    Topics topics(u.ctx());
    PatientDialog dlg(ctx());
    dlg.show();
    type(dlg.last, U("   "));
    type(dlg.first, U("Олег"));
    type(dlg.phone, U("+7 900 000-00-00"));
    click(dlg, U("Сохранить"));
    EXPECT_TRUE(dlg.isVisible());
    // The dialog has not been closed, so the test only rules out Accepted and does not ask for a
    // particular other result.
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(dlg.banner->isVisible());
    EXPECT_EQ(dlg.banner->text(), U("Укажите фамилию и имя."));
    EXPECT_EQ(dlg.first->text(), U("Олег"));
    EXPECT_EQ(dlg.phone->text(), U("+7 900 000-00-00"));
    EXPECT_FALSE(dlg.saved_id);
    EXPECT_TRUE(topics.seen.isEmpty());
    EXPECT_EQ(repo::count_patients(db()), 0);
}

TEST_F(RecordDialogs, StoredBirthDatesTheFieldCannotHoldSurviveOtherEdits) {
    struct Case {
        const char* stored;
        QVariant after_edit;  // after changing only the phone
    };
    // The first two dates, one too early for the field and one naming a day that does not exist,
    // must survive word for word. A date within 1900 is dropped on saving, because the field reads
    // that year as unset. The last one has a time part and is stored back as the plain date
    // 1985-03-12.
    const std::vector<Case> cases = {
        {"1890-05-01", U("1890-05-01")},
        {"1990-02-31", U("1990-02-31")},
        {"1900-06-15", NONE},
        {"1985-03-12T00:00:00", U("1985-03-12")},
    };
    for (const Case& c : cases) {
        // The passport is planted beside the date to show that a save writes only the dialog's own
        // columns and leaves the others as they were.
        const qint64 id = add_patient({{"birth_date", U(c.stored)}, {"passport", U("4510 123456")}});
        PatientDialog dlg(ctx(), repo::get_patient(db(), id));
        dlg.show();
        // Only the phone is edited, so any change to the birth date comes from loading and saving,
        // not from the user.
        type(dlg.phone, U("+7 900"));
        click(dlg, U("Сохранить"));
        ASSERT_EQ(dlg.result(), QDialog::Accepted) << c.stored;
        const repo::Record row = *repo::get_patient(db(), id);
        EXPECT_EQ(row.value("birth_date").isValid(), c.after_edit.isValid()) << c.stored;
        if (c.after_edit.isValid()) {
            EXPECT_EQ(row.value("birth_date"), c.after_edit) << c.stored;
        }
        EXPECT_EQ(row.value("phone"), U("+7 900"));
        EXPECT_EQ(row.value("passport"), U("4510 123456")) << "a column the dialog does not show";
    }
}

TEST_F(RecordDialogs, AnUnshowableBirthDateShowsUnsetAndYieldsToTheDoctorsDate) {
    const qint64 id = add_patient({{"birth_date", U("1990-02-31")}});
    PatientDialog dlg(ctx(), repo::get_patient(db(), id));
    dlg.show();
    EXPECT_EQ(dlg.birth->text(), U("не указана"));
    // A real date set in the field takes precedence over the stored text: 1990-02-31 gives way to
    // 1990-02-28.
    dlg.birth->setDate(QDate(1990, 2, 28));
    EXPECT_EQ(dlg.values().value("birth_date"), U("1990-02-28"));
    // Set back to the empty state by the doctor: the stored text returns, as untouched.
    dlg.birth->setDate(unset_date());
    EXPECT_EQ(dlg.values().value("birth_date"), U("1990-02-31"));
}

// Every loaded value is checked either in its widget or through values(). The dialog need not be
// shown for this, since the fields are filled on construction.
TEST_F(RecordDialogs, AnExistingCardLoadsEveryField) {
    const qint64 id = add_patient({{"middle_name", U("Ильич")},
                                   {"birth_date", U("1985-03-12")},
                                   {"sex", U("f")},
                                   {"relation", U("тёща")},
                                   {"height_cm", 168.0},
                                   {"weight_kg", 61.5},
                                   {"blood_group", U("A(II) Rh\u2212")},
                                   {"policy_no", U("1234")},
                                   {"anamnesis", U("операций не было")}});
    PatientDialog dlg(ctx(), repo::get_patient(db(), id));
    // The title joins surname, first name and patronymic: the first two come from the defaults of
    // add_patient, the third from the record above.
    EXPECT_EQ(dlg.windowTitle(), U("Карточка: Орлов Пётр Ильич"));
    EXPECT_EQ(dlg.birth->text(), U("12.03.1985"));
    EXPECT_EQ(dlg.sex->currentText(), U("женский"));
    EXPECT_EQ(dlg.relation->currentText(), U("тёща"));
    EXPECT_EQ(dlg.blood->currentText(), U("A(II) Rh\u2212"));
    EXPECT_EQ(dlg.policy->text(), U("1234"));
    EXPECT_EQ(dlg.anamnesis->toPlainText(), U("операций не было"));
    // Height and weight are compared as numbers, so the way the spin boxes format them, decimal
    // separator included, does not matter.
    const repo::Record v = dlg.values();
    EXPECT_EQ(v.value("height_cm"), 168.0);
    EXPECT_EQ(v.value("weight_kg"), 61.5);
    EXPECT_EQ(v.value("birth_date"), U("1985-03-12"));
}

// The list spells groups letter first, as in "A(II)". A stored value in another spelling must
// still be shown and handed back unchanged, or merely opening and saving the card would lose it.
TEST_F(RecordDialogs, ABloodGroupWrittenOtherwiseIsKept) {
    const qint64 id = add_patient({{"blood_group", U("II(A) Rh+")}});
    PatientDialog dlg(ctx(), repo::get_patient(db(), id));
    EXPECT_EQ(dlg.blood->currentText(), U("II(A) Rh+"));
    EXPECT_EQ(dlg.values().value("blood_group"), U("II(A) Rh+"));
}

// Both names are filled in, so a save would have been accepted; the absence of a row and of a
// broadcast therefore comes from Escape alone.
TEST_F(RecordDialogs, CancelSavesNothing) {
    Topics topics(u.ctx());
    PatientDialog dlg(ctx());
    dlg.show();
    type(dlg.last, U("Петров"));
    type(dlg.first, U("Олег"));
    QTest::keyClick(&dlg, Qt::Key_Escape);
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_FALSE(dlg.saved_id);
    EXPECT_TRUE(topics.seen.isEmpty());
    EXPECT_EQ(repo::count_patients(db()), 0);
}

// ---- diagnosis and medication dialogs ------------------------------------------------

TEST_F(RecordDialogs, DiagnosisValuesFromTheFields) {
    struct Case {
        const char* name;
        std::function<void(DiagnosisDialog&)> fill;
        const char* key;
        QVariant expected;
    };
    // The code is trimmed but not put in capitals: " k29.5 " becomes "k29.5". The year 1900 reads
    // as unset here just as in the patient dialog, and 01.01.1901 is again the first date kept.
    const std::vector<Case> cases = {
        {"title trimmed", [](DiagnosisDialog& d) { type(d.title_e, U("  Гастрит ")); }, "title", U("Гастрит")},
        {"code trimmed, case kept", [](DiagnosisDialog& d) { type(d.icd, U(" k29.5 ")); }, "icd10", U("k29.5")},
        {"empty code is none", [](DiagnosisDialog&) {}, "icd10", NONE},
        {"default status", [](DiagnosisDialog&) {}, "status", U("active")},
        {"suspected", [](DiagnosisDialog& d) { d.status->setCurrentIndex(2); }, "status", U("suspected")},
        {"unset date is none", [](DiagnosisDialog&) {}, "diagnosed_at", NONE},
        {"15.06.1900 is none", [](DiagnosisDialog& d) { d.date->setDate(QDate(1900, 6, 15)); }, "diagnosed_at", NONE},
        {"01.01.1901 kept", [](DiagnosisDialog& d) { d.date->setDate(QDate(1901, 1, 1)); }, "diagnosed_at",
         U("1901-01-01")},
        {"note of breaks is none", [](DiagnosisDialog& d) { d.notes->setPlainText(U("\n \n")); }, "notes", NONE},
    };
    for (const Case& c : cases) {
        // Built without a context: this dialog only hands back a record, and the patient card
        // stores it.
        DiagnosisDialog dlg;
        dlg.show();
        c.fill(dlg);
        const repo::Record v = dlg.values();
        // The five keys are expected whatever was filled in, so an emptied field reaches the
        // caller as a key without a value. The names are listed alphabetically, in the order
        // keys() is compared.
        EXPECT_EQ(v.keys(), (QStringList{"diagnosed_at", "icd10", "notes", "status", "title"})) << c.name;
        const QVariant got = v.value(QString::fromLatin1(c.key));
        EXPECT_EQ(got.isValid(), c.expected.isValid()) << c.name;
        if (c.expected.isValid()) {
            EXPECT_EQ(got, c.expected) << c.name;
        }
    }
}

TEST_F(RecordDialogs, AStoredDiagnosisOpensAsStoredAndKeepsAnOldDate) {
    DiagnosisDialog dlg(repo::Record{{"title", U("ИБС")}, {"status", U("suspected")}, {"diagnosed_at", U("2023-05-04")}});
    EXPECT_EQ(dlg.status->currentText(), U("под вопросом"));
    EXPECT_EQ(dlg.date->text(), U("04.05.2023"));
    EXPECT_EQ(dlg.icd->placeholderText(), U("например, I10"));
    const repo::Record v = dlg.values();
    EXPECT_EQ(v.value("status"), U("suspected"));
    EXPECT_EQ(v.value("diagnosed_at"), U("2023-05-04"));

    // The year 1895 is too early for the field, so it shows as unset while values() still returns
    // the stored text. This record has no status either, and the dialog then falls back to the
    // current one.
    DiagnosisDialog old(repo::Record{{"title", U("Корь")}, {"diagnosed_at", U("1895-01-10")}});
    EXPECT_EQ(old.date->text(), U("не указана"));
    EXPECT_EQ(old.status->currentText(), U("текущий"));
    EXPECT_EQ(old.values().value("diagnosed_at"), U("1895-01-10"));
}

TEST_F(RecordDialogs, MedicationValuesFromTheFields) {
    MedicationDialog fresh;
    fresh.show();
    EXPECT_EQ(fresh.active->currentText(), U("принимает"));
    type(fresh.name, U("  Аспирин "));
    type(fresh.dose, U(" 100 мг "));
    fresh.notes->setPlainText(U(" \n "));
    const repo::Record v = fresh.values();
    EXPECT_EQ(v.keys(), (QStringList{"active", "dose", "name", "notes", "schedule"}));
    EXPECT_EQ(v.value("name"), U("Аспирин"));
    EXPECT_EQ(v.value("dose"), U("100 мг"));
    EXPECT_FALSE(v.value("schedule").isValid());
    EXPECT_FALSE(v.value("notes").isValid());
    // Converted before comparing, so the check does not depend on which integer type the variant
    // holds.
    EXPECT_EQ(v.value("active").toLongLong(), 1);

    MedicationDialog stopped(repo::Record{{"name", U("Амоксициллин")}, {"active", 0}});
    EXPECT_EQ(stopped.active->currentText(), U("отменён"));
    EXPECT_EQ(stopped.values().value("active").toLongLong(), 0);
    // A record without the key must open as being taken. Reading the missing value as 0 would show
    // the drug as stopped.
    MedicationDialog without(repo::Record{{"name", U("Амоксициллин")}});
    EXPECT_EQ(without.active->currentText(), U("принимает"));
}

// Unlike the patient dialog with its banner, these two report a refused save in a message box. The
// title is tried with blanks only, the name by leaving it untouched, and the other typed field
// must survive in both.
TEST_F(RecordDialogs, AnEmptyTitleOrNameWarnsAndKeepsTheDialogOpen) {
    {
        DiagnosisDialog dlg;
        dlg.show();
        type(dlg.title_e, U("   "));
        type(dlg.icd, U("I10"));
        click(dlg, U("Сохранить"));
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_NE(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(dlg.icd->text(), U("I10"));
    }
    {
        MedicationDialog dlg;
        dlg.show();
        type(dlg.dose, U("5 мг"));
        click(dlg, U("Сохранить"));
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_NE(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(dlg.dose->text(), U("5 мг"));
    }
    // The exact list, in order, shows one box for each refused save and no further ones.
    EXPECT_EQ(u.prompts.box_texts(), (QStringList{U("Укажите диагноз."), U("Укажите название препарата.")}));
}

// ---- the card's actions ----------------------------------------------------------

class CardActions : public RecordDialogs {
protected:
    // The patient is stored before the card is built, and the card gets the record as read back
    // from the database, with its id.
    void SetUp() override {
        pid = add_patient();
        card = std::make_unique<PatientCard>(ctx());
        card->set_patient(repo::get_patient(db(), pid));
        card->show();
    }
    // As a member of the derived fixture the card is destroyed before the base's UiEnv, so the
    // context it was given outlives it.
    std::unique_ptr<PatientCard> card;
    qint64 pid = 0;
};

TEST_F(CardActions, ADiagnosisIsSavedWithoutBroadcastAndShownAtOnce) {
    Topics topics(u.ctx());
    // The answer has to be queued before the click, because the modal dialog opens and closes
    // within it. The cast to a reference throws if some other dialog appears.
    u.prompts.answer_modal([](QDialog& d) {
        auto& dlg = dynamic_cast<DiagnosisDialog&>(d);
        type(dlg.title_e, U(" Гастрит "));
        click(dlg, U("Сохранить"));
    });
    // The search is limited to this tab's page, so a button with the same caption elsewhere on the
    // card cannot be clicked by mistake. That matters for the delete button below.
    click(*card->tabs->widget(1), U("Добавить диагноз"));
    const repo::Records rows = repo::list_diagnoses(db(), pid);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].value("title"), U("Гастрит"));
    EXPECT_EQ(rows[0].value("status"), U("active"));
    EXPECT_FALSE(rows[0].value("diagnosed_at").isValid());
    EXPECT_TRUE(topics.seen.isEmpty());
    // No broadcast went out, so the card must have refreshed its own table after saving.
    EXPECT_EQ(card->diag_table->rowCount(), 1);
    EXPECT_EQ(card->diag_table->item(0, 2)->text(), U("текущий"));

    // The test selects no row itself: deletion acts on the row the card has selected after the
    // save. The confirmation is queued first, as the question is asked during the click.
    u.prompts.answer_ask(true);
    click(*card->tabs->widget(1), U("Удалить"));
    EXPECT_TRUE(repo::list_diagnoses(db(), pid).isEmpty());
    EXPECT_TRUE(topics.seen.isEmpty());
    const auto asked = u.prompts.of(PromptKind::Ask);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, U("Удалить диагноз из карточки?"));
    EXPECT_EQ(asked[0].yes, U("Удалить"));
    EXPECT_EQ(asked[0].no, U("Нет"));
    EXPECT_TRUE(asked[0].danger);
}

TEST_F(CardActions, AMedicationIsBroadcastOnceAsMeds) {
    // The start date has no field in the medication dialog, so it serves to show that an edit
    // keeps columns the dialog does not hand back.
    const qint64 med = repo::save_medication(db(), pid, {{"name", U("Лизиноприл")}, {"started_at", U("2024-01-01")}});
    // The row was stored behind the card's back, so the card must reload before there is a
    // medication to edit. This happens before Topics starts listening.
    card->refresh();
    Topics topics(u.ctx());
    u.prompts.answer_modal([](QDialog& d) {
        auto& dlg = dynamic_cast<MedicationDialog&>(d);
        EXPECT_EQ(dlg.name->text(), U("Лизиноприл"));
        dlg.active->setCurrentIndex(1);
        click(dlg, U("Сохранить"));
    });
    card->edit_med();
    EXPECT_EQ(topics.seen, QStringList{U("meds")});
    // Looking the row up by its original id shows that the edit updated it in place.
    const auto row = db().get(QStringLiteral("medication"), med);
    EXPECT_EQ(row->value("active").toLongLong(), 0);
    EXPECT_EQ(row->value("started_at"), U("2024-01-01"));
    EXPECT_EQ(card->med_table->item(0, 3)->text(), U("отменён"));
}

// The patient has no diagnoses or medications, so both tables are empty and nothing can be
// selected. Each call must return without opening a dialog or asking for confirmation.
TEST_F(CardActions, WithoutASelectedRowEditAndDeleteDoNothing) {
    card->edit_diag();
    card->del_diag();
    card->edit_med();
    card->del_med();
    EXPECT_TRUE(u.prompts.shown().empty());
}

}  // namespace
