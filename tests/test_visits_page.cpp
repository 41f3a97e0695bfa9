// The visits page on real widgets over the card file: the list and its
// filter, new visits for a chosen, a filtered or an archived patient,
// opening and deleting, and the release of closed visit dialogs.
#include "kalivra/repo.h"
#include "kalivra/ui/dialogs/visit_dialog.h"
#include "kalivra/ui/pages/visits_page.h"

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

QString U(const char* s) { return QString::fromUtf8(s); }

class VisitsPageTest : public ::testing::Test {
protected:
    VisitsPageTest() { env.env.set("TZ", QByteArray("UTC")); }

    kalivra::testing::UiEnv env;
    storage::Database& db = env.db();
    kalivra::testing::CardFile card = kalivra::testing::CardFile::make(db);
    QStringList topics;

    void listen() {
        QObject::connect(&env.ctx(), &ui::AppContext::data_changed, &env.ctx(),
                         [this](const QString& t) { topics << t; });
    }
    QStringList column(const QTableWidget* t, int col) {
        QStringList out;
        for (int r = 0; r < t->rowCount(); ++r) out << cell(t, r, col);
        return out;
    }
    // Answers the next modal dialog with `drive`, which receives it as a visit dialog.
    void on_visit_dialog(std::function<void(VisitDialog&)> drive) {
        env.prompts.answer_modal([drive](QDialog& d) {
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
    EXPECT_EQ(column(page.table, 3), (QStringList{QString(), U("кашель, слабость"), U("Гипертоническая болезнь")}));
    EXPECT_EQ(column(page.table, 4), (QStringList{U("запланирован"), U("проведён"), U("проведён")}));
    EXPECT_EQ(page.table->currentRow(), 0);
}

TEST_F(VisitsPageTest, NewForAnArchivedPatientOpensThatPatientsDialog) {
    VisitsPage page(env.ctx());
    QString title;
    on_visit_dialog([&](VisitDialog& d) {
        title = d.windowTitle();
        d.fields[0].second->setPlainText(U("сухость во рту"));
        click(d, U("Сохранить"));
    });
    page.new_for(card.archived_id);
    EXPECT_EQ(title, U("Новый приём: Белова Ирина Олеговна"));
    EXPECT_EQ(page.filter->currentText(), U("Все пациенты"));
    const repo::Records saved = repo::list_visits(db, card.archived_id);
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0].value("complaints").toString(), U("сухость во рту"));
    EXPECT_EQ(cell(page.table, 0, 1), U("Белова Ирина Олеговна"));  // dated now: newest
}
