// The visits page on real widgets over the card file: the list and its
// filter across broadcasts, row cells, new visits for a filtered or an
// archived patient, and opening a visit. (The patient choice, deleting and
// the release of closed dialogs: test_visit_dialog.)
#include "kalivra/repo.h"
#include "kalivra/ui/dialogs/visit_dialog.h"
#include "kalivra/ui/pages/visits_page.h"
#include "kalivra/ui/widgets.h"

#include "support/card_fixture.h"
#include "support/common.h"
#include "support/ui_fixture.h"
#include "support/ui_helpers.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTest>

using namespace kalivra;
using kalivra::testing::cell;
using kalivra::testing::click;
using kalivra::ui::PromptKind;
using kalivra::ui::VisitDialog;
using kalivra::ui::VisitsPage;

namespace {

// Each test puts a VisitsPage over the card file's database, drives it through its widgets or by
// emitting data_changed, and reads back the table, the filter and the recorded prompts. The
// fixture fills the database before any page is built, so a new page finds those rows at once.
// Rows written straight through repo reach an open page only after a matching topic is emitted.
// Modal dialogs are answered by a callback queued beforehand, so on_visit_dialog must come before
// the action that opens the dialog.
QString U(const char* s) { return QString::fromUtf8(s); }

// Members are built in declaration order: env, the reference to its database, then the card file
// made in it. Moving env down would use it before it exists.
class VisitsPageTest : public ::testing::Test {
protected:
    // Runs after the card file is made but before a test builds its page.
    VisitsPageTest() { env.env.set("TZ", QByteArray("UTC")); }

    kalivra::testing::UiEnv env;
    storage::Database& db = env.db();
    kalivra::testing::CardFile card = kalivra::testing::CardFile::make(db);
    QStringList topics;

    void listen() {
        QObject::connect(&env.ctx(), &ui::AppContext::data_changed, &env.ctx(),
                         [this](const QString& t) { topics << t; });
    }
    // Reads from top to bottom, so a comparison checks the row order along with the texts.
    QStringList column(const QTableWidget* t, int col) {
        QStringList out;
        for (int r = 0; r < t->rowCount(); ++r) out << cell(t, r, col);
        return out;
    }
    // Answers the next modal dialog with `drive`, which receives it as a visit dialog.
    void on_visit_dialog(std::function<void(VisitDialog&)> drive) {
        // `drive` is captured by copy because the callback runs after this function has returned.
        env.prompts.answer_modal([drive](QDialog& d) {
            // Another kind of dialog gives null here; the ASSERT then leaves only this lambda, and
            // the test body goes on.
            auto* v = qobject_cast<VisitDialog*>(&d);
            ASSERT_NE(v, nullptr);
            drive(*v);
        });
    }
};

}  // namespace

TEST_F(VisitsPageTest, ListsEveryVisitNewestFirst) {
    VisitsPage page(env.ctx());
    EXPECT_EQ(page.filter->currentText(), U("Все пациенты"));
    EXPECT_EQ(column(page.table, 0),
              (QStringList{U("10.06.2024 11:00"), U("20.05.2024 09:30"), U("12.03.2024 10:00")}));
    // One column serves two fields: complaints in the second row, a diagnosis in the third. The
    // null QString compares equal to an empty cell.
    EXPECT_EQ(column(page.table, 3), (QStringList{QString(), U("кашель, слабость"), U("Гипертоническая болезнь")}));
    EXPECT_EQ(column(page.table, 4), (QStringList{U("запланирован"), U("проведён"), U("проведён")}));
    EXPECT_EQ(page.table->currentRow(), 0);
}

TEST_F(VisitsPageTest, NewForAnArchivedPatientOpensThatPatientsDialog) {
    VisitsPage page(env.ctx());
    QString title;
    on_visit_dialog([&](VisitDialog& d) {
        title = d.windowTitle();
        // The first field is the complaints: the saved row is read under that key below.
        d.fields[0].second->setPlainText(U("сухость во рту"));
        click(d, U("Сохранить"));
    });
    // The queued callback has saved and closed the dialog by the time this returns, so the checks
    // can follow directly.
    page.new_for(card.archived_id);
    EXPECT_EQ(title, U("Новый приём: Белова Ирина Олеговна"));
    EXPECT_EQ(page.filter->currentText(), U("Все пациенты"));
    const repo::Rows saved = repo::list_visits(db, card.archived_id);
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0].value("complaints").toString(), U("сухость во рту"));
    EXPECT_EQ(cell(page.table, 0, 1), U("Белова Ирина Олеговна"));  // dated now: newest
}

TEST_F(VisitsPageTest, FilterFollowsPatientsAndVisitsOnly) {
    VisitsPage page(env.ctx());
    QStringList entries;
    for (int i = 0; i < page.filter->count(); ++i) entries << page.filter->itemText(i);
    // The archived patient has no entry here, although new_for accepts that id.
    EXPECT_EQ(entries, (QStringList{U("Все пациенты"), U("Соколов Андрей Викторович"), U("Соколов Максим Андреевич"),
                                    U("Соколова Елена Дмитриевна")}));
    QTest::keyClick(page.filter, Qt::Key_Down);  // the card's patient
    EXPECT_EQ(page.filter->currentText(), U("Соколов Андрей Викторович"));
    // The three visits of the card file all belong to this patient, so filtering leaves the count
    // at 3.
    EXPECT_EQ(page.table->rowCount(), 3);

    // Another topic reloads nothing; "visits" and "patients" keep the choice.
    repo::save_visit(db, card.patient_id, {{"visited_at", U("2024-07-01T08:00")}, {"diagnosis", U("ОРВИ")}});
    Q_EMIT env.ctx().data_changed(QStringLiteral("conversations"));
    EXPECT_EQ(page.table->rowCount(), 3);
    Q_EMIT env.ctx().data_changed(QStringLiteral("visits"));
    EXPECT_EQ(page.filter->currentText(), U("Соколов Андрей Викторович"));
    // Three visits plus the one saved above; its July date puts it in row 0.
    EXPECT_EQ(page.table->rowCount(), 4);
    EXPECT_EQ(cell(page.table, 0, 3), U("ОРВИ"));

    // The filter lists patients: "visits" leaves it as it is, "patients" rebuilds it.
    repo::save_patient(db, {{"first_name", U("Михаил")}}, card.son_id);
    Q_EMIT env.ctx().data_changed(QStringLiteral("visits"));
    // Index 0 is the entry for everyone and 1 the chosen patient, so the son stands at 2.
    EXPECT_EQ(page.filter->itemText(2), U("Соколов Максим Андреевич"));
    Q_EMIT env.ctx().data_changed(QStringLiteral("patients"));
    EXPECT_EQ(page.filter->itemText(2), U("Соколов Михаил Андреевич"));
    EXPECT_EQ(page.filter->currentText(), U("Соколов Андрей Викторович"));
    EXPECT_EQ(page.table->rowCount(), 4);

    // The chosen patient archived: back to every visit, archived patients' included.
    repo::save_visit(db, card.archived_id, {{"visited_at", U("2024-08-01T08:00")}});
    repo::save_patient(db, {{"archived", 1}}, card.patient_id);
    Q_EMIT env.ctx().data_changed(QStringLiteral("patients"));
    EXPECT_EQ(page.filter->currentText(), U("Все пациенты"));
    EXPECT_EQ(page.filter->count(), 3);
    EXPECT_EQ(column(page.table, 1).first(), U("Белова Ирина Олеговна"));
    // Four visits of the patient just archived and one of the other archived patient: 4 + 1 = 5.
    EXPECT_EQ(page.table->rowCount(), 5);
}

TEST_F(VisitsPageTest, RowCells) {
    const QString long_diagnosis = QString(U("д")).repeated(100);
    // Has both a diagnosis and complaints: the diagnosis wins the shared column.
    repo::save_visit(db, card.wife_id, {{"visited_at", U("2025-01-02T03:04")}, {"kind", U("call")},
                                        {"status", U("canceled")}, {"diagnosis", long_diagnosis},
                                        {"complaints", U("не видно")}});
    // Codes the form does not know (an older program's rows) are shown as stored.
    db.execute(U("PRAGMA ignore_check_constraints = 1"));
    // Constraint checks are off for this one insert and on again right after it.
    repo::save_visit(db, card.son_id, {{"visited_at", U("2025-02-01T00:00")}, {"kind", U("home")},
                                       {"status", U("moved")}});
    db.execute(U("PRAGMA ignore_check_constraints = 0"));
    VisitsPage page(env.ctx());
    // The 2025 dates put the two new rows above the 2024 ones, February before January.
    EXPECT_EQ(column(page.table, 2).mid(0, 2), (QStringList{U("home"), U("консультация по телефону/видео")}));
    EXPECT_EQ(column(page.table, 4).mid(0, 2), (QStringList{U("moved"), U("отменён")}));
    // Of the 100 characters the first 80 are shown, with no ellipsis added.
    EXPECT_EQ(cell(page.table, 1, 3), long_diagnosis.left(80));
    EXPECT_EQ(cell(page.table, 1, 0), U("02.01.2025 03:04"));
}

TEST_F(VisitsPageTest, NewVisitTakesTheFiltersPatientWithoutAChoice) {
    VisitsPage page(env.ctx());
    qint64 dialog_patient = 0;
    // Entries carry the patient id as their data, so the lookup does not depend on their order.
    page.filter->setCurrentIndex(page.filter->findData(card.son_id));
    on_visit_dialog([&](VisitDialog& d) { dialog_patient = d.patient.value("id").toLongLong(); });
    click(page, U("Новый приём"));
    // A patient choice ahead of the visit dialog would make this 2.
    EXPECT_EQ(env.prompts.count(PromptKind::Modal), 1);
    EXPECT_EQ(dialog_patient, card.son_id);

    // With every patient shown, a cancelled choice opens nothing.
    env.prompts.clear();
    page.filter->setCurrentIndex(0);
    click(page, U("Новый приём"));
    ASSERT_EQ(env.prompts.count(PromptKind::Modal), 1);
    EXPECT_EQ(env.prompts.shown()[0].dialog_class, U("QInputDialog"));
}

TEST_F(VisitsPageTest, OpenWithAnEmptyTableOrByDoubleClick) {
    VisitsPage page(env.ctx());
    // This patient has no visits, so neither button has a row to act on and no prompt may appear.
    page.filter->setCurrentIndex(page.filter->findData(card.wife_id));
    click(page, U("Открыть"));
    click(page, U("Удалить"));
    EXPECT_TRUE(env.prompts.shown().empty());

    page.filter->setCurrentIndex(0);
    QString title;
    QString complaints;
    // No tab has index -1, so a callback that never ran fails the check below.
    int tab = -1;
    on_visit_dialog([&](VisitDialog& d) {
        title = d.windowTitle();
        tab = d.tabs->currentIndex();
        complaints = d.field(QStringLiteral("complaints"))->toPlainText();
    });
    // The rectangle is in viewport coordinates, so the clicks go to the viewport and not to the
    // table.
    const QRect second = page.table->visualRect(page.table->model()->index(1, 1));
    // Row 0 was current until this click; opening it by mistake would show other complaints.
    QTest::mouseClick(page.table->viewport(), Qt::LeftButton, {}, second.center());
    QTest::mouseDClick(page.table->viewport(), Qt::LeftButton, {}, second.center());
    EXPECT_EQ(title, U("Приём: Соколов Андрей Викторович"));
    EXPECT_EQ(tab, 1);
    EXPECT_EQ(complaints, U("кашель, слабость"));
}
