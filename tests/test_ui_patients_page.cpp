// The patients page and the patient card on real widgets over the card file:
// search and selection, the archive view, a new card, deletion with its
// document copies, what the card shows, and the AI patient brief against the
// fake service.
#include "kalivra/core.h"
#include "kalivra/repo.h"
#include "kalivra/tasks.h"
#include "kalivra/ui/ai_runner.h"
#include "kalivra/ui/dialogs/patient_dialog.h"
#include "kalivra/ui/dialogs/result.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/markdown.h"
#include "kalivra/ui/pages/patient_card.h"
#include "kalivra/ui/pages/patients.h"
#include "support/answers.h"
#include "support/card_ui_fixture.h"
#include "support/topics.h"
#include "support/ui_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <atomic>

using namespace kalivra;
using namespace kalivra::ui;
using kalivra::testing::CardUiTest;
using kalivra::testing::click;
using kalivra::testing::FakeReply;
using kalivra::testing::Topics;
using kalivra::testing::type_text;

namespace {

// Drives a real PatientsPage with typed text and clicks, then checks three places: the widgets,
// the rows read back through repo, and the prompts that u.prompts recorded. Each page test starts
// from SetUp with the first active card selected, and the page passes its selection on to the
// embedded PatientCard. Answers to questions and dialogs, like the replies of the fake service,
// are queued before the click that needs them. Tests that write through repo directly must emit
// data_changed themselves, because that signal is what makes the page or card read again.
QString U(const char* s) { return QString::fromUtf8(s); }

// A row reads as the name, two spaces, a middle dot and the age, so section 0 is the bare name. A
// row without that separator comes back whole.
QStringList names(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text().section(U("  \u00B7 "), 0, 0);
    return out;
}

// The page belongs to the derived fixture, so it is destroyed before the inherited u whose context
// it was built on. shown_name() reads the card's heading and current_name() the list row; a test
// that compares both proves that list and card agree.
class PatientsPageTest : public CardUiTest {
protected:
    std::unique_ptr<PatientsPage> page;

    void SetUp() override { page = shown_page(std::make_unique<PatientsPage>(&u.ctx())); }
    QString shown_name() const { return page->card->head->text(); }
    // The next patient dialog gets the two names typed and is saved.
    void answer_new_card(const QString& last, const QString& first) {
        // The names are captured by value because the handler runs later, after answer_new_card
        // has returned. The dynamic_cast to a reference throws if some other dialog opens instead
        // of the patient dialog.
        u.prompts.answer_modal([last, first](QDialog& d) {
            auto& dlg = dynamic_cast<PatientDialog&>(d);
            type_text(dlg.last, last);
            type_text(dlg.first, first);
            click(dlg, QStringLiteral("Сохранить"));
        });
    }
    // Gives an empty string when the list has no current row.
    QString current_name() const {
        return page->list->currentItem() ? page->list->currentItem()->text().section(U("  \u00B7 "), 0, 0)
                                         : QString();
    }
};

TEST_F(PatientsPageTest, ListsActiveCardsAndSelectsTheFirst) {
    // Rows go by surname and then by first name: both Соколов cards precede Соколова, and Андрей
    // precedes Максим. The archived Белова would come first in this order, so the exact list also
    // shows that she is left out.
    EXPECT_EQ(names(page->list), (QStringList{U("Соколов Андрей Викторович"), U("Соколов Максим Андреевич"),
                                              U("Соколова Елена Дмитриевна")}));
    // The expected age is computed by age_text at run time, so the check does not go stale with
    // the patient's next birthday.
    EXPECT_EQ(page->list->item(0)->text().section(U("  \u00B7 "), 1), repo::age_text(U("1978-04-09")));
    EXPECT_EQ(page->current_id(), card.patient_id);
    EXPECT_EQ(shown_name(), U("Соколов Андрей Викторович"));
    EXPECT_EQ(page->count->text(), U("Карточек: 3"));
}

TEST_F(PatientsPageTest, SearchIgnoresCyrillicCaseAndKeepsTheSelection) {
    // Row 2 is chosen because a lost selection falls back to row 0, and the two outcomes must
    // differ.
    page->list->setCurrentRow(2);  // the wife
    ASSERT_EQ(page->current_id(), card.wife_id);
    // The stored surnames have only a capital first letter, so an upper-case query matches all
    // three only if case is ignored for Cyrillic too.
    type_text(page->search, U("СОКОЛ"));
    EXPECT_EQ(page->list->count(), 3);
    EXPECT_EQ(page->current_id(), card.wife_id) << "still listed, so still selected";
    page->search->clear();
    // This query is a first name in lower case, which shows that the search is not limited to the
    // surname.
    type_text(page->search, U("елена"));
    EXPECT_EQ(names(page->list), QStringList{U("Соколова Елена Дмитриевна")});
    EXPECT_EQ(page->current_id(), card.wife_id);
    EXPECT_EQ(shown_name(), U("Соколова Елена Дмитриевна"));

    // With no match the page has no current patient, and the card must drop the previous one
    // instead of leaving it on display.
    type_text(page->search, U("zz"));
    EXPECT_EQ(page->list->count(), 0);
    EXPECT_EQ(shown_name(), U("Выберите пациента слева или создайте карточку"));
    EXPECT_FALSE(page->card->tabs->isEnabled());
    EXPECT_EQ(page->count->text(), U("Карточек: 3")) << "the search never changes the count";

    page->search->clear();
    EXPECT_EQ(page->list->count(), 3);
    // The empty result discarded the selection, so the wife, who was selected before it, does not
    // come back.
    EXPECT_EQ(page->current_id(), card.patient_id) << "nothing remembered: the first row";

    type_text(page->search, U("903"));  // the wife's phone
    EXPECT_EQ(page->current_id(), card.wife_id);
}

TEST_F(PatientsPageTest, ARefreshKeepsTheSelectionAndRereadsTheCard) {
    page->list->setCurrentRow(1);
    // Writes past the page straight into the card file. Until the signal on the next line the page
    // still shows the old role.
    repo::save_patient(db(), {{"relation", U("младший сын")}}, card.son_id);
    Q_EMIT u.ctx().data_changed(U("patients"));
    EXPECT_EQ(page->current_id(), card.son_id);
    // The role is the last part of the sub line, after age and sex, hence the check on its end.
    EXPECT_TRUE(page->card->sub->text().endsWith(U("младший сын")));
}

TEST_F(PatientsPageTest, ArchiveAndReturn) {
    // Starts listening before the click, so the list of topics holds just what this action emits.
    Topics topics(u.ctx());
    page->list->setCurrentRow(1);  // the son
    click(*page, U("В архив / вернуть"));
    EXPECT_EQ(topics.seen, QStringList{U("patients")});
    EXPECT_EQ(repo::get_patient(db(), card.son_id)->value("archived").toLongLong(), 1);
    EXPECT_EQ(names(page->list), (QStringList{U("Соколов Андрей Викторович"), U("Соколова Елена Дмитриевна")}));
    // The archived row has left the active view, so the selection moves to the first remaining
    // row.
    EXPECT_EQ(page->current_id(), card.patient_id);
    EXPECT_EQ(page->count->text(), U("Карточек: 2"));

    click(*page, U("Показать архив"));
    EXPECT_TRUE(page->show_archived->isChecked());
    // The archive view replaces the active list and does not extend it: the two active cards are
    // absent here.
    EXPECT_EQ(names(page->list), (QStringList{U("Белова Ирина Олеговна"), U("Соколов Максим Андреевич")}));
    EXPECT_EQ(page->count->text(), U("Карточек: 2")) << "archived cards are never counted";
    page->list->setCurrentRow(1);
    // The same button works in both directions, depending on the state of the selected card: the
    // stored flag went from 0 to 1 above and returns to 0 here.
    click(*page, U("В архив / вернуть"));
    EXPECT_EQ(repo::get_patient(db(), card.son_id)->value("archived").toLongLong(), 0);
    EXPECT_EQ(names(page->list), QStringList{U("Белова Ирина Олеговна")});
    // As in the active view, the row that leaves hands the selection to the first one left.
    EXPECT_EQ(page->current_id(), card.archived_id);
    EXPECT_EQ(page->count->text(), U("Карточек: 3"));
}

TEST_F(PatientsPageTest, ACardAddedInTheArchiveViewEndsSelectedInTheActiveView) {
    click(*page, U("Показать архив"));
    answer_new_card(U("Абрамов"), U("Илья"));
    click(*page, U("Новая карточка"));
    // A new card is active, so the archive view could not list it. The page has to leave that view
    // before it can select the card.
    EXPECT_FALSE(page->show_archived->isChecked());
    EXPECT_EQ(current_name(), U("Абрамов Илья"));
    EXPECT_EQ(shown_name(), U("Абрамов Илья"));
    // Three active cards plus the new one. The archived card stays out of the sum.
    EXPECT_EQ(page->count->text(), U("Карточек: 4"));
}

TEST_F(PatientsPageTest, ANewCardHiddenByTheSearchIsStoredButNotSelected) {
    // The filter leaves just the wife's row, and the new surname does not match it.
    type_text(page->search, U("Соколова"));
    answer_new_card(U("Абрамов"), U("Илья"));
    click(*page, U("Новая карточка"));
    EXPECT_EQ(names(page->list), QStringList{U("Соколова Елена Дмитриевна")});
    EXPECT_EQ(page->current_id(), card.wife_id);
    // The list cannot show the hidden card, so the database is asked: three active cards and the
    // new one make 4.
    EXPECT_EQ(repo::count_patients(db()), 4);
}

TEST_F(PatientsPageTest, DeleteWaitsWhileAnyRunnerIsBusy) {
    // This runner does not belong to the page and shares only the context with it. Deletion
    // therefore has to look at the context's busy state, not at the card's own runner.
    AiRunner elsewhere(&u.ctx());
    // The job polls this flag in steps of 10 ms, so the runner stays busy exactly until the test
    // sets it. It is atomic because the job may read it from another thread than the one that
    // writes it.
    std::atomic<bool> go{false};
    elsewhere.run(
        [&go] {
            return [&go](const JobContext& c, const tasks::OnDelta&, const tasks::OnEvent&) {
                while (!go) c.sleep(0.01);
                return 0;
            };
        },
        [](int) {});
    ASSERT_TRUE(u.ctx().is_busy());
    QTest::mouseClick(page->btn_delete, Qt::LeftButton);
    EXPECT_EQ(u.prompts.box_texts(), QStringList{U("Дождитесь завершения запросов к riruzerud, затем удалите карточку.")});
    // The busy check comes before the question, so the user is not asked to confirm something that
    // cannot happen yet.
    EXPECT_EQ(u.prompts.count(PromptKind::Ask), 0);
    EXPECT_TRUE(repo::get_patient(db(), card.patient_id));
    go = true;
    // Waiting has to run the event loop, or the end of the job could not be delivered to the
    // runner.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !u.ctx().is_busy(); }, 5000));

    // No card selected: nothing at all, busy or not.
    type_text(page->search, U("zz"));
    // Forgets the warning from the first half, so the empty list below speaks only for the second
    // click.
    u.prompts.clear();
    QTest::mouseClick(page->btn_delete, Qt::LeftButton);
    EXPECT_TRUE(u.prompts.shown().empty());
}

TEST_F(PatientsPageTest, ARefusedQuestionDeletesNothing) {
    u.prompts.answer_ask(false);
    QTest::mouseClick(page->btn_delete, Qt::LeftButton);
    const auto asked = u.prompts.of(PromptKind::Ask);
    // ASSERT, not EXPECT, because the next lines index element 0.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, U("Удалить карточку «Соколов Андрей Викторович» вместе с приёмами, консультациями и "
                               "документами? Это необратимо."));
    EXPECT_EQ(asked[0].yes, U("Удалить"));
    EXPECT_EQ(asked[0].no, U("Нет"));
    // The question must be marked as dangerous, since the deletion takes visits, consultations and
    // documents along with the card.
    EXPECT_TRUE(asked[0].danger);
    EXPECT_TRUE(repo::get_patient(db(), card.patient_id));
}

TEST_F(PatientsPageTest, DeletingGoesRowsFirstThenEveryCopyEvenWhenOneFails) {
    core::Core& core = u.core();
    QStringList stored;
    // Each copy gets a row that holds the name returned by store_file. That returned name, not the
    // original scan0.pdf, leads from the row to the file on disk.
    for (int i = 0; i < 3; ++i) {
        const QString name = core.store_file(QStringLiteral("scan%1.pdf").arg(i), QByteArray("%PDF-1.4 test"));
        stored << name;
        repo::save_file(db(), {{"patient_id", card.patient_id}, {"title", U("Скан")}, {"stored_name", name}});
    }
    // A folder in place of the middle copy: unlinking it fails, also as root.
    const QString blocked = core.paths.files_dir() + u'/' + stored[1];
    ASSERT_TRUE(QFile::remove(blocked));
    // The folder gets a child, so even a call that removes empty folders would fail on it.
    ASSERT_TRUE(QDir().mkpath(blocked + QStringLiteral("/inside")));
    // A second patient's copy in the same folder shows that the cleanup follows the deleted card's
    // rows and does not sweep the folder.
    const QString other_patients_copy = core.store_file(QStringLiteral("other.pdf"), QByteArray("x"));
    repo::save_file(db(), {{"patient_id", card.wife_id}, {"title", U("Чужой")}, {"stored_name", other_patients_copy}});

    // Created after the setup, so only what the deletion emits is recorded.
    Topics topics(u.ctx());
    u.prompts.answer_ask(true);
    QTest::mouseClick(page->btn_delete, Qt::LeftButton);

    // The rows must be gone although one copy could not be removed: a file failure does not bring
    // the card back.
    EXPECT_FALSE(repo::get_patient(db(), card.patient_id));
    EXPECT_TRUE(repo::list_files(db(), card.patient_id).isEmpty());
    EXPECT_TRUE(repo::list_visits(db(), card.patient_id).isEmpty());
    EXPECT_FALSE(QFile::exists(core.paths.files_dir() + u'/' + stored[0]));
    // stored[1] fails and stored[2] comes after it, so the loop over the copies must go on after
    // an error instead of stopping at the first.
    EXPECT_FALSE(QFile::exists(core.paths.files_dir() + u'/' + stored[2])) << "the copy after the failing one";
    EXPECT_TRUE(QFileInfo(blocked).isDir());
    EXPECT_TRUE(QFile::exists(core.paths.files_dir() + u'/' + other_patients_copy));
    // The topic is still emitted, and only once, despite the failed copy. Without it the list
    // would keep a row whose card no longer exists.
    EXPECT_EQ(topics.seen, QStringList{U("patients")});
    EXPECT_FALSE(names(page->list).contains(U("Соколов Андрей Викторович")));
    // The son is first among the remaining active cards.
    EXPECT_EQ(page->current_id(), card.son_id);
    // The failure itself reached the global hook once.
    EXPECT_EQ(u.prompts.box_texts(), QStringList{UNHANDLED_TEXT});
    EXPECT_TRUE(u.log_text().contains(QStringLiteral("unhandled: ")));
}

TEST_F(PatientsPageTest, DeletingACardWithoutCopiesTouchesNoFile) {
    u.prompts.answer_ask(true);
    page->list->setCurrentRow(1);
    QTest::mouseClick(page->btn_delete, Qt::LeftButton);
    EXPECT_FALSE(repo::get_patient(db(), card.son_id));
    // An empty list of boxes also means that no file error reached the global hook, which would
    // have shown its text.
    EXPECT_TRUE(u.prompts.box_texts().isEmpty());
}

// ---- what the card shows ----------------------------------------------------------

TEST(PatientCardText, DetailsAndSubLine) {
    // A null details pointer stands for the text shown when nothing is filled in. The sub line is
    // compared separately because it is built from other fields.
    struct Case {
        const char* name;
        repo::Record p;
        const char* details;
        QString sub;
    };
    const QString empty = U("_Сведения не заполнены. Нажмите «Изменить карточку»._");
    // Names alone do not count as details, and a height of 0.0 counts as not filled. Whole numbers
    // lose their fraction, so 175.0 prints as 175, while 72.5 keeps it. An unknown sex such as x
    // adds nothing, and the padding spaces in the allergies text are kept.
    const std::vector<Case> cases = {
        {"nothing filled", {{"last_name", U("А")}, {"first_name", U("Б")}, {"height_cm", 0.0}, {"sex", U("")}}, nullptr,
         U("")},
        {"height and weight",
         {{"height_cm", 175.0}, {"weight_kg", 72.5}},
         "- **Рост:** 175 см\n- **Вес:** 72.5 кг",
         U("")},
        {"birth date, sex, role",
         {{"birth_date", U("1980-05-17")}, {"sex", U("f")}, {"relation", U("мать")}},
         "- **Дата рождения:** 17.05.1980",
         repo::age_text(U("1980-05-17")) + U(" · жен. · мать")},
        {"unknown sex and no role", {{"sex", U("x")}, {"relation", U("")}}, nullptr, U("")},
        {"role alone", {{"relation", U("я")}}, nullptr, U("я")},
        {"health sections kept as stored",
         {{"phone", U("+7 1")}, {"allergies", U(" пенициллин ")}, {"notes", U("н")}},
         "- **Телефон:** +7 1\n\n### Аллергии\n пенициллин \n\n### Заметки\nн",
         U("")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(patient_details_markdown(c.p), c.details ? U(c.details) : empty) << c.name;
        const QString sub = patient_sub_line(c.p);
        EXPECT_EQ(sub, c.sub) << c.name;
        // Holds for any set of fields: a missing part must take its separator with it, leaving
        // none at either end and no two in a row.
        EXPECT_FALSE(sub.startsWith(U(" · ")) || sub.endsWith(U(" · ")) || sub.contains(U(" ·  · "))) << c.name;
    }
}

TEST_F(PatientsPageTest, TheCardShowsTheSelectedPatientAndNothingWithoutOne) {
    PatientCard& c = *page->card;
    EXPECT_TRUE(c.info->markdown().contains(U("- **Рост:** 176 см")));
    EXPECT_TRUE(c.info->markdown().contains(U("- **Вес:** 82.5 кг")));
    EXPECT_EQ(c.diag_table->rowCount(), 4);
    EXPECT_EQ(c.med_table->rowCount(), 3);
    // Only a lower bound, so more events in the fixture's timeline do not break this test.
    EXPECT_GE(c.timeline->rowCount(), 5);
    for (QPushButton* b : c.actions) EXPECT_TRUE(b->isEnabled());

    // Clearing the card directly leaves the page's list alone and tests the card's empty state by
    // itself.
    c.set_patient(std::nullopt);
    EXPECT_EQ(c.head->text(), U("Выберите пациента слева или создайте карточку"));
    EXPECT_TRUE(c.sub->text().isEmpty());
    EXPECT_TRUE(c.info->markdown().isEmpty());
    // Row counts are not negative, so a sum of 0 means that each of the three tables is empty.
    EXPECT_EQ(c.diag_table->rowCount() + c.med_table->rowCount() + c.timeline->rowCount(), 0);
    for (QPushButton* b : c.actions) EXPECT_FALSE(b->isEnabled());
    EXPECT_FALSE(c.tabs->isEnabled());
}

TEST_F(PatientsPageTest, TheCardFollowsTheTopicsItShows) {
    PatientCard& c = *page->card;
    repo::save_medication(db(), card.patient_id, {{"name", U("Аторвастатин")}});
    // The card does not show settings, so this topic must not trigger a reload: the table stays at
    // 3 rows although a fourth medication is already stored.
    Q_EMIT u.ctx().data_changed(U("settings"));
    EXPECT_EQ(c.med_table->rowCount(), 3);
    Q_EMIT u.ctx().data_changed(U("meds"));
    EXPECT_EQ(c.med_table->rowCount(), 4);
    // The row disappears without a word to the card. The next topic it follows makes it read
    // again, find no patient and fall back to the empty state.
    repo::delete_patient(db(), card.patient_id);
    Q_EMIT u.ctx().data_changed(U("visits"));
    EXPECT_FALSE(c.patient);
    EXPECT_EQ(c.head->text(), U("Выберите пациента слева или создайте карточку"));
}

TEST_F(PatientsPageTest, TheCardsRequestSignalsCarryThePatient) {
    std::vector<qint64> got;
    // The four signals share one signature, so the braced list has a single element type and one
    // loop can connect them all to the same recorder.
    for (auto sig : {&PatientCard::consult_requested, &PatientCard::visit_requested, &PatientCard::files_requested,
                     &PatientCard::meds_requested})
        QObject::connect(page->card, sig, page->card, [&got](qint64 id) { got.push_back(id); });
    click(*page->card, U("Консультация"));
    click(*page->card, U("Новый приём"));
    click(*page->card, U("Документы"));
    click(*page->card, U("Проверить взаимодействия"));
    // The parentheses matter: they build four copies of the id, while braces would build the two
    // elements 4 and id.
    EXPECT_EQ(got, std::vector<qint64>(4, card.patient_id));
}

// ---- the patient brief ----------------------------------------------------------------

FakeReply brief_answer(int delay_ms = 0) {
    // The answer names the patient by key, so a test can tell whether the real name was put back.
    // delay_ms keeps the reply away long enough to act while the request is running.
    return kalivra::testing::whole_answer("Сводка: пациент [ПАЦИЕНТ_1], контроль АД.", delay_ms);
}

// Finds result windows through Qt parentage, so it counts those owned by the given widget and
// drops them once they are destroyed.
QList<ResultDialog*> windows(QWidget* owner) { return owner->findChildren<ResultDialog*>(); }

TEST_F(PatientsPageTest, ABriefShowsTheRestoredAnswerInItsWindow) {
    u.service.push("/llm/messages", brief_answer());
    u.prompts.answer_modal(QDialog::Accepted);
    click(*page->card, U("Сводка ИИ"));
    ASSERT_EQ(windows(page->card).size(), 1);
    // QPointer turns null when the dialog is destroyed, so checking it again after the wait proves
    // that the window outlived the request.
    QPointer<ResultDialog> win = windows(page->card).first();
    EXPECT_EQ(win->windowTitle(), U("Сводка по пациенту: Соколов Андрей Викторович — Вельмора"));
    // The window is open before the reply arrives and shows this line meanwhile.
    EXPECT_EQ(win->view->markdown(), U("_Videdovud готовит сводку…_"));
    ASSERT_TRUE(wait_idle(*page->card->runner));
    ASSERT_TRUE(win);
    // The key [ПАЦИЕНТ_1] from the reply has become the full name on this computer.
    EXPECT_EQ(win->view->markdown(), U("Сводка: пациент Соколов Андрей Викторович, контроль АД."));
    EXPECT_TRUE(u.prompts.box_texts().isEmpty());
}

TEST_F(PatientsPageTest, ADeclinedBriefOpensNoWindowAndSendsNothing) {
    u.prompts.answer_modal(QDialog::Rejected);
    click(*page->card, U("Сводка ИИ"));
    // The one modal dialog is the preview itself. Rejecting it must end the action before a
    // window, a run or a request exists.
    EXPECT_EQ(u.prompts.count(PromptKind::Modal), 1);
    EXPECT_TRUE(windows(page->card).isEmpty());
    EXPECT_FALSE(page->card->runner->active());
    EXPECT_EQ(u.service.count("/llm/messages"), 0);
}

TEST_F(PatientsPageTest, AFailedBriefClosesItsWindowAndShowsOneBox) {
    u.service.push("/llm/messages", FakeReply::error(500, U("upstream_error"), U("Сервис временно недоступен.")));
    u.prompts.answer_modal(QDialog::Accepted);
    click(*page->card, U("Сводка ИИ"));
    // value(0) gives null for an empty list, where first() would be invalid, so the assertion
    // below can stop the test cleanly.
    QPointer<ResultDialog> win = windows(page->card).value(0);
    ASSERT_TRUE(win);
    // Waits for both conditions, since the end of the run and the destruction of the window need
    // not fall in the same turn of the event loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->card->runner->active() && !win; }, 10000));
    EXPECT_EQ(u.prompts.count(PromptKind::Error), 1);
    EXPECT_EQ(u.prompts.box_texts(), QStringList{U("Сервис временно недоступен.")});
}

TEST_F(PatientsPageTest, ABriefAfterARevokedSessionClosesItsWindowWithoutABox) {
    // The failure comes from the token refresh, not from the message request. Unlike the 500 in
    // the previous test, it must not produce an error box here.
    u.service.push("/auth/refresh", FakeReply::error(401, U("unauthorized")));
    u.prompts.answer_modal(QDialog::Accepted);
    click(*page->card, U("Сводка ИИ"));
    QPointer<ResultDialog> win = windows(page->card).value(0);
    ASSERT_TRUE(win);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->card->runner->active() && !win; }, 10000));
    EXPECT_TRUE(u.prompts.box_texts().isEmpty());
}

TEST_F(PatientsPageTest, AnAnswerForAClosedWindowIsDropped) {
    // The delay of 300 ms leaves time to close the window before the answer comes.
    u.service.push("/llm/messages", brief_answer(300));
    u.prompts.answer_modal(QDialog::Accepted);
    click(*page->card, U("Сводка ИИ"));
    QPointer<ResultDialog> win = windows(page->card).value(0);
    ASSERT_TRUE(win);
    win->close();
    // Closing destroys the window and does not merely hide it, so the late answer has no widget
    // left to be written into.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !win; }, 2000));
    ASSERT_TRUE(wait_idle(*page->card->runner));
    // Gives events still queued after the run a moment to do harm before the checks.
    QTest::qWait(20);
    EXPECT_TRUE(windows(page->card).isEmpty());
    EXPECT_TRUE(u.prompts.box_texts().isEmpty());

    // A second brief while one runs: only the runner's warning, no second window.
    u.service.push("/llm/messages", brief_answer(300));
    u.prompts.answer_modal(QDialog::Accepted);
    // One accepted preview is queued, and it serves the first click. The second click comes while
    // that request is still delayed.
    click(*page->card, U("Сводка ИИ"));
    click(*page->card, U("Сводка ИИ"));
    EXPECT_EQ(windows(page->card).size(), 1);
    EXPECT_EQ(u.prompts.box_texts(), QStringList{U("Дождитесь завершения текущего запроса к riruzerud.")});
    // Lets the delayed request finish, so it is not left running when the test ends.
    ASSERT_TRUE(wait_idle(*page->card->runner));
}

}  // namespace
