// The medications page on real widgets over the card file: the list and its
// editing, the patient choice, and the AI drug check streamed from the fake
// service into the page and into a conversation of the checked patient.
#include "kalivra/repo.h"
#include "kalivra/ui/ai_runner.h"
#include "kalivra/ui/dialogs/medication_dialog.h"
#include "kalivra/ui/markdown.h"
#include "kalivra/ui/pages/meds.h"
#include "support/answers.h"
#include "support/card_ui_fixture.h"
#include "support/topics.h"
#include "support/ui_helpers.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

using namespace kalivra;
using namespace kalivra::ui;
using json::Json;
using kalivra::testing::CardUiTest;
using kalivra::testing::click;
using kalivra::testing::FakeReply;
using kalivra::testing::streamed_answer;
using kalivra::testing::Topics;
using kalivra::testing::type_text;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

// The card fixture comes with medications for card.patient_id: two active and one stopped. Each
// test gets a newly built page over it and reaches the page's widgets directly, while prompts and
// service replies are scripted through u. Scripts have to be queued before the click that uses
// them.
class MedsPageTest : public CardUiTest {
protected:
    // A member of the derived class is destroyed before the base class part, so the page goes
    // before what CardUiTest itself holds.
    std::unique_ptr<MedsPage> page;

    void SetUp() override { page = shown_page(std::make_unique<MedsPage>(&u.ctx())); }
    // Reads the cells from top to bottom, so it checks the row order too. Every row needs an item
    // in the column, even for an empty value, because the item is dereferenced without a check.
    QStringList column(int c) const {
        QStringList out;
        for (int r = 0; r < page->table->rowCount(); ++r) out << page->table->item(r, c)->text();
        return out;
    }
    repo::Records drug_conversations(qint64 pid) {
        return repo::list_conversations(db(), pid, QStringLiteral("drugs"));
    }
    // This overload hides the base function of the same name, so the call has to be qualified.
    // Assert the result, as false means the run did not finish.
    bool wait_idle() { return CardUiTest::wait_idle(*page->runner); }
};

TEST_F(MedsPageTest, ListsThePatientsMedicationsActiveFirst) {
    EXPECT_EQ(page->patient->count(), 3) << "archived cards are not offered";
    EXPECT_EQ(page->patient->currentText(), U("Соколов Андрей Викторович"));
    // Both active drugs come before the stopped one, and the same order holds in the dose and
    // status columns below.
    EXPECT_EQ(column(0), (QStringList{U("Лизиноприл"), U("Метформин"), U("Амоксициллин")}));
    EXPECT_EQ(column(1), (QStringList{U("10 мг"), U(""), U("500 мг")}));
    EXPECT_EQ(column(3), (QStringList{U("принимает"), U("принимает"), U("отменён")}));
    EXPECT_EQ(page->table->currentRow(), 0);
}

TEST(DrugLine, LeavesOutWhatIsMissing) {
    // A null value, an empty string and an absent key must all drop out without leaving a double
    // space. The null dose here gives name plus schedule; the next case has an empty dose and no
    // schedule key, so the name stands alone.
    EXPECT_EQ(drug_line({{"name", U("Метформин")}, {"dose", QVariant()}, {"schedule", U("2 раза")}}),
              U("Метформин 2 раза"));
    EXPECT_EQ(drug_line({{"name", U("Аспирин")}, {"dose", U("")}}), U("Аспирин"));
    EXPECT_EQ(drug_line({{"name", U("Лизиноприл")}, {"dose", U("10 мг")}, {"schedule", U("утром")}}),
              U("Лизиноприл 10 мг утром"));
}

TEST_F(MedsPageTest, AddEditDeleteBroadcastMeds) {
    Topics topics(u.ctx());
    // The dialog runs inside the click, so its script is queued first. The reference cast throws
    // if some other dialog opens.
    u.prompts.answer_modal([](QDialog& d) {
        auto& dlg = dynamic_cast<MedicationDialog&>(d);
        type_text(dlg.name, U("Аторвастатин"));
        type_text(dlg.dose, U("20 мг"));
        click(dlg, U("Сохранить"));
    });
    click(*page, U("Добавить"));
    EXPECT_EQ(topics.seen, QStringList{U("meds")});
    EXPECT_TRUE(column(0).contains(U("Аторвастатин")));

    page->table->selectRow(0);
    u.prompts.answer_modal([](QDialog& d) {
        auto& dlg = dynamic_cast<MedicationDialog&>(d);
        // Emptying a field in an edit has to overwrite the stored value, so the schedule cell ends
        // up blank instead of keeping its old text.
        dlg.schedule->clear();
        click(dlg, U("Сохранить"));
    });
    click(*page, U("Изменить"));
    EXPECT_EQ(column(2).first(), U(""));

    u.prompts.answer_ask(true);
    click(*page, U("Удалить"));
    // Add, edit and delete each send the topic exactly once.
    EXPECT_EQ(topics.seen, (QStringList{U("meds"), U("meds"), U("meds")}));
    EXPECT_EQ(u.prompts.of(PromptKind::Ask).at(0).text, U("Удалить препарат?"));
    // Three to begin with, plus one added, minus one deleted, gives three again.
    EXPECT_EQ(repo::list_medications(db(), card.patient_id).size(), 3);
}

TEST_F(MedsPageTest, ArchivedCardsCannotBeChosen) {
    EXPECT_TRUE(page->set_patient(card.wife_id));
    EXPECT_EQ(page->patient->currentText(), U("Соколова Елена Дмитриевна"));
    EXPECT_TRUE(page->table->rowCount() == 0);
    // A refused choice returns false, explains itself in a box and leaves the previous patient
    // selected, which the last line checks.
    EXPECT_FALSE(page->set_patient(card.archived_id));
    EXPECT_EQ(u.prompts.box_texts(),
              QStringList{U("Карточка пациента в архиве. Верните её из архива на странице «Пациенты».")});
    EXPECT_EQ(page->patient->currentText(), U("Соколова Елена Дмитриевна"));
}

TEST_F(MedsPageTest, TheCheckSendsOnlyActiveMedicationsAfterConfirmation) {
    Topics topics(u.ctx());
    u.service.push("/llm/messages", streamed_answer({"Взаимодействий ", "не выявлено."}));
    // This handler runs while the preview is open, so it sees the database just before consent is
    // given.
    u.prompts.answer_modal([&](QDialog& d) {
        EXPECT_TRUE(drug_conversations(card.patient_id).isEmpty()) << "nothing is stored before sending";
        d.done(QDialog::Accepted);
    });
    click(*page, U("Проверить взаимодействия"));
    // The click returns before any of the answer has arrived, so the placeholder is still on show.
    // The text is complete only after wait_idle.
    EXPECT_EQ(page->result->markdown(), U("_Videdovud проверяет…_"));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(page->result->markdown(), U("Взаимодействий не выявлено."));
    EXPECT_TRUE(page->stage->text().isEmpty());
    // The question and the answer are both stored, yet the page announces them with a single
    // broadcast.
    EXPECT_EQ(topics.seen, QStringList{U("conversations")});

    const repo::Records convs = drug_conversations(card.patient_id);
    ASSERT_EQ(convs.size(), 1);
    EXPECT_EQ(convs[0].value("title"), U("Проверка лекарств"));
    const repo::Records turns = repo::list_messages(db(), convs[0].value("id").toLongLong());
    ASSERT_EQ(turns.size(), 2);
    // Each active drug becomes a "- " line holding its name, dose and schedule. Metformin has no
    // dose, so its schedule follows the name directly.
    EXPECT_EQ(turns[0].value("text"), U("Препараты для проверки:\n- Лизиноприл 10 мг утром\n- Метформин 2 раза в день"));
    EXPECT_EQ(turns[1].value("text"), U("Взаимодействий не выявлено."));
    EXPECT_FALSE(u.service.requests("/llm/messages").at(0).json().dump().find("Амоксициллин") != std::string::npos)
        << "a stopped medication never reaches the request";
}

TEST_F(MedsPageTest, OnlyStoppedMedicationsNeedAQuestion) {
    page->set_patient(card.patient_id);
    // Only the active flag is passed, with the row's id, which stops every drug of this patient.
    // The test emits no data_changed afterwards, and the click below still has to find nothing to
    // check.
    for (const repo::Record& m : repo::list_medications(db(), card.patient_id))
        repo::save_medication(db(), card.patient_id, {{"active", 0}}, m.value("id").toLongLong());
    click(*page, U("Проверить взаимодействия"));
    EXPECT_EQ(u.prompts.box_texts(), QStringList{U("Добавьте препараты или укажите, что проверить.")});
    // The refusal comes before the preview, so no dialog is opened.
    EXPECT_EQ(u.prompts.count(PromptKind::Modal), 0);

    // The outer spaces test the trimming: the stored message has the question without them, while
    // the input field keeps them as typed. With no active drugs, the list part is replaced by a
    // placeholder line.
    type_text(page->extra, U("  можно ли ибупрофен?  "));
    u.service.push("/llm/messages", streamed_answer({"Можно."}));
    u.prompts.answer_modal(QDialog::Accepted);
    click(*page, U("Проверить взаимодействия"));
    ASSERT_TRUE(wait_idle());
    const repo::Records convs = drug_conversations(card.patient_id);
    ASSERT_EQ(convs.size(), 1);
    EXPECT_EQ(repo::list_messages(db(), convs[0].value("id").toLongLong()).at(0).value("text"),
              U("Препараты для проверки:\n- (список пуст)\nможно ли ибупрофен?"));
    EXPECT_EQ(page->extra->toPlainText(), U("  можно ли ибупрофен?  ")) << "the page never clears the question";
}

TEST_F(MedsPageTest, ACancelledPreviewStoresNothing) {
    u.prompts.answer_modal(QDialog::Rejected);
    click(*page, U("Проверить взаимодействия"));
    EXPECT_TRUE(drug_conversations(card.patient_id).isEmpty());
    // Empty, not the "checking" placeholder: that text appears only once the preview has been
    // accepted.
    EXPECT_TRUE(page->result->markdown().isEmpty());
    EXPECT_EQ(u.service.count("/llm/messages"), 0);
}

TEST_F(MedsPageTest, SwitchingPatientMidCheckShowsNothingForTheOther) {
    Topics topics(u.ctx());
    // The second argument holds the answer back between its pieces, leaving time to switch
    // patients after the first one.
    u.service.push("/llm/messages", streamed_answer({"Проверка: ", "взаимодействий нет."}, 700));
    u.prompts.answer_modal(QDialog::Accepted);
    click(*page, U("Проверить взаимодействия"));
    // Waiting for exactly the first piece makes sure that the switch below falls in the middle of
    // the answer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->result->markdown() == U("Проверка: "); }, 10000));
    EXPECT_EQ(page->stage->text(), U("Videdovud отвечает…"));

    // The window keeps answering while the answer is on its way.
    page->patient->setCurrentIndex(page->patient->findData(card.wife_id));
    type_text(page->extra, U("ещё вопрос"));
    EXPECT_EQ(page->extra->toPlainText(), U("ещё вопрос"));
    EXPECT_TRUE(page->runner->active());
    // Switching wipes the partial text at once but does not stop the run, which is still active.
    EXPECT_TRUE(page->result->markdown().isEmpty());

    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(page->result->markdown().isEmpty()) << "the answer is not the wife's";
    EXPECT_TRUE(drug_conversations(card.wife_id).isEmpty());
    // The whole answer, including the piece that came after the switch, is stored with the patient
    // the check was started for.
    const repo::Records convs = drug_conversations(card.patient_id);
    ASSERT_EQ(convs.size(), 1);
    EXPECT_EQ(repo::list_messages(db(), convs[0].value("id").toLongLong()).at(1).value("text"),
              U("Проверка: взаимодействий нет."));
    EXPECT_EQ(topics.count(U("conversations")), 1);
}

TEST_F(MedsPageTest, AFailedCheckShowsTheErrorAndBroadcastsNothing) {
    Topics topics(u.ctx());
    u.service.push("/llm/messages", FakeReply::error(500, U("upstream_error"), U("Сервис временно недоступен.")));
    u.prompts.answer_modal(QDialog::Accepted);
    click(*page, U("Проверить взаимодействия"));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(u.prompts.box_texts(), QStringList{U("Сервис временно недоступен.")});
    // The broadcast belongs to a finished answer. A failed run sends none, even though its
    // conversation and question are already stored.
    EXPECT_EQ(topics.count(U("conversations")), 0);
    // A failure writes nothing into the result area, so the placeholder from the start of the
    // check remains.
    EXPECT_EQ(page->result->markdown(), U("_Videdovud проверяет…_"));
    EXPECT_EQ(drug_conversations(card.patient_id).size(), 1) << "the conversation stays with its question";
}

TEST_F(MedsPageTest, ASecondCheckWhileOneRunsIsRefused) {
    u.service.push("/llm/messages", streamed_answer({"Готово."}, 500));
    u.prompts.answer_modal(QDialog::Accepted);
    click(*page, U("Проверить взаимодействия"));
    // The first run is still waiting for its delayed answer here. The second click is refused
    // before its preview, so the modal count stays at one.
    click(*page, U("Проверить взаимодействия"));
    EXPECT_EQ(u.prompts.box_texts(), QStringList{U("Дождитесь завершения текущего запроса к riruzerud.")});
    EXPECT_EQ(u.prompts.count(PromptKind::Modal), 1);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(drug_conversations(card.patient_id).size(), 1);
}

TEST_F(MedsPageTest, APatientsBroadcastRefillsTheChoiceAndClearsTheAnswer) {
    // Set directly, without a check, so that only the broadcast can be what clears it.
    page->result->set_markdown(U("старый ответ"));
    repo::save_patient(db(), {{"archived", 1}}, card.patient_id);
    Q_EMIT u.ctx().data_changed(U("patients"));
    EXPECT_EQ(page->patient->count(), 2);
    // The selected patient has left the list, so the choice moves to one that is still offered:
    // three entries become two.
    EXPECT_EQ(page->patient->currentText(), U("Соколов Максим Андреевич"));
    EXPECT_TRUE(page->result->markdown().isEmpty());
}

}  // namespace
