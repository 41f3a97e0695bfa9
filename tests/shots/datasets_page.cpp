// The reference tables page with a loaded table, a failed one and one never
// loaded, and the dialog of a table.
#include "shots.h"

#include "kalivra/repo.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/dialogs/dataset_dialog.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/pages/datasets_page.h"

#include <QLabel>

using namespace kalivra;

namespace {

void seed_tables(shots::Env& env) {
    storage::Database& db = *env.core()->db;
    env.card();
    // The card file brings a table of its own, so one table does not mean this has run. With that
    // one, 1 > 1 is false and two more are added; at the next call 3 > 1 returns.
    if (repo::list_datasets(db).size() > 1) return;  // seeded by the other shot
    const qint64 failed = repo::save_dataset(db, {{"title", QStringLiteral("Пациенты филиала")},
                                                  {"url", QStringLiteral("https://docs.google.com/spreadsheets/d/1AbC/edit")},
                                                  {"kind", "patients"}, {"use_in_ai", 0}});
    // Passing the id from the first call puts the error on that same table instead of creating
    // another.
    repo::save_dataset(db, {{"error", QStringLiteral("Доступ закрыт: откройте таблицу «всем, у кого есть ссылка» "
                                                     "или опубликуйте лист в интернете.")}},
                       failed);
    // Saved with neither rows nor an error, this is the table that was never loaded.
    repo::save_dataset(db, {{"title", QStringLiteral("Референсы анализов")},
                            {"url", QStringLiteral("https://example.ru/lab.csv")}, {"kind", "reference"}});
}

}  // namespace

KALIVRA_SHOT("datasets-page") {
    seed_tables(env);
    auto ctx = ui::AppContext::open();
    ui::DatasetsPage page(*ctx);
    // No download runs; the status text is put in by hand.
    page.status->setText(QStringLiteral("Загружено строк: 3, столбцов: 3."));
    page.resize(1240, 720);
    env.save(page);
}

KALIVRA_SHOT("dataset-dialog") {
    seed_tables(env);
    auto ctx = ui::AppContext::open();
    ui::DatasetsPage page(*ctx);
    page.resize(1240, 720);
    page.show();
    env.save_modal([&] {
        ui::DatasetDialog dlg(ctx->db().get(QStringLiteral("dataset"), env.card().dataset_id), &page);
        ui::run_modal(&dlg);
    });
    env.save_modal([&] {
        // With std::nullopt in place of a record, the dialog opens for a new table.
        ui::DatasetDialog dlg(std::nullopt, &page);
        ui::run_modal(&dlg);
    }, QStringLiteral("new"));
}
