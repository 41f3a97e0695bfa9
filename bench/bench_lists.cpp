// Long lists in the windows. The question across documents over 300 documents
// of 30,000 characters each: one click of "Снять все" and one of "Отметить
// все" with the total line after every tick. The visits page of a practice of
// 10,000 cards and 30,000 visits, shown: building the page, one "visits"
// broadcast (as after the save of one visit) until the page is repainted, and
// list_visits alone beside it. Every visit holds a line of complaints, of
// examination, a prescription and a plan; three in four a diagnosis.
#include "bench_common.h"
#include "kalivra/repo.h"
#include "kalivra/ui/dialogs/multi_ask_dialog.h"
#include "kalivra/ui/pages/visits_page.h"
#include "kalivra/ui/widgets.h"
#include "support/practice.h"
#include "support/ui_fixture.h"
#include "support/ui_helpers.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTableWidget>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

using namespace kalivra;

namespace {

void BM_multi_ask_select_all_none(benchmark::State& state) {
    testing::UiEnv u;
    // The sentence is 53 characters, so 600 repeats make 31,800, and the cut brings every document
    // to exactly 30,000. The rows below are built from this one implicitly shared string.
    const QString body = QStringLiteral("Гемоглобин 118 г/л, ферритин 9 нг/мл, лейкоциты 6,1. ").repeated(600).left(30000);
    QList<repo::Record> rows;
    for (qint64 id = 1; id <= 300; ++id)
        rows << repo::Record{{"id", id},
                             {"title", QStringLiteral("Анализ %1").arg(id)},
                             {"kind", "lab"},
                             {"created_at", "2024-01-01T00:00:00Z"},
                             {"text", body}};
    ui::MultiAskDialog dlg(u.ctx(), rows, std::nullopt);
    dlg.show();
    if (!QTest::qWaitForWindowExposed(&dlg)) state.SkipWithError("window not shown");
    QPushButton* none = testing::find_button(dlg, QStringLiteral("Снять все"));
    QPushButton* all = testing::find_button(dlg, QStringLiteral("Отметить все"));
    std::vector<double> ms;
    for (auto _ : state) {
        // Ending on the ticking button means that each later iteration starts from the state the
        // previous one left. Each click is a sample of its own, so five iterations give ten.
        for (QPushButton* b : {none, all}) {
            QElapsedTimer t;
            t.start();
            QTest::mouseClick(b, Qt::LeftButton);
            // Kept inside the timed span so that layout and painting which the click only posted
            // are counted too.
            QCoreApplication::processEvents();
            ms.push_back(double(t.nsecsElapsed()) / 1e6);
        }
    }
    // The median mixes both buttons: of ten sorted samples it averages the fifth and sixth. The
    // framework's own time column covers an iteration, that is both clicks.
    state.counters["click_median_ms"] = bench::median(ms);
    state.counters["click_max_ms"] = bench::slowest(ms);
}
BENCHMARK(BM_multi_ask_select_all_none)->Unit(benchmark::kMillisecond)->Iterations(5);

// The environment is declared before the page, so the page is destroyed first, while the context
// it was built with still exists.
struct Practice {
    testing::UiEnv u;
    std::unique_ptr<ui::VisitsPage> page;
    double build_ms = 0;

    Practice() {
        // The cards go in before the visits, whose patient_id is drawn from 1 to 10,000 on the
        // assumption that the cards hold those ids.
        testing::fill_practice(u.db(), testing::practice_cards(10000));
        const QString text = QStringLiteral("головная боль и слабость по утрам, давление до 150/95");
        // A fixed seed keeps the data the same between runs of one build, so their times can be
        // compared.
        QRandomGenerator rnd(11);
        const char* kinds[] = {"visit", "call", "note", "procedure"};
        const char* statuses[] = {"planned", "done", "canceled"};
        u.db().tx([&](storage::Connection& c) {
            for (int i = 0; i < 30000; ++i)
                c.execute(QStringLiteral("INSERT INTO visit (patient_id, visited_at, kind, status, complaints, anamnesis, "
                                         "examination, diagnosis, icd10, prescriptions, plan) "
                                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                          {qint64(1 + rnd.bounded(10000)),
                           QString::asprintf("20%02d-%02d-%02dT%02d:%02d", 15 + rnd.bounded(10), 1 + rnd.bounded(12),
                                             1 + rnd.bounded(28), 8 + rnd.bounded(10), rnd.bounded(60)),
                           QString::fromLatin1(kinds[rnd.bounded(4)]), QString::fromLatin1(statuses[rnd.bounded(3)]),
                           text, QString(), text, i % 4 ? QStringLiteral("Гипертоническая болезнь II стадии") : QString(),
                           QStringLiteral("I11.9"), QStringLiteral("эналаприл 10 мг утром"),
                           QStringLiteral("контроль через 2 недели")});
        });
        // Started only after the inserts, so the figure covers constructing the page over the full
        // database, showing it and handling the first events, including the wait for exposure.
        QElapsedTimer t;
        t.start();
        page = std::make_unique<ui::VisitsPage>(u.ctx());
        // A fixed size set before showing keeps the visible area, and with it the painting,
        // comparable between runs.
        page->resize(1200, 800);
        page->show();
        if (!QTest::qWaitForWindowExposed(page.get())) qWarning("the visits page was not shown");
        QCoreApplication::processEvents();
        build_ms = double(t.nsecsElapsed()) / 1e6;
    }
};

// The first benchmark to call this pays for the filling and the page, before its timed loop
// begins. Later ones get the same page in whatever state it was left.
Practice& practice() { return bench::shared_fixture<Practice>(); }

void BM_visits_broadcast(benchmark::State& state) {
    Practice& p = practice();
    const std::vector<double> ms = bench::time_each(state, [&] {
        // Slots connected directly run within the emit, repaint() paints without waiting for the
        // event loop, and processEvents() picks up what was posted, so all three belong to the
        // measured step.
        Q_EMIT p.u.ctx().data_changed(QStringLiteral("visits"));
        p.page->repaint();
        QCoreApplication::processEvents();
    });
    state.counters["broadcast_median_ms"] = bench::median(ms);
    state.counters["broadcast_max_ms"] = bench::slowest(ms);
    state.counters["page_build_ms"] = p.build_ms;
    // Read from the table after the loop, to show how many rows the timings really stand for.
    state.counters["rows"] = double(p.page->table->rowCount());
}
BENCHMARK(BM_visits_broadcast)->Unit(benchmark::kMillisecond)->Iterations(10);

// The table's share: one fill of the shown page's table with 30,000 rows of
// five cells made beforehand.
void BM_visits_table_fill(benchmark::State& state) {
    Practice& p = practice();
    QList<QVariantList> cells;
    QList<qint64> ids;
    for (int r = 0; r < 30000; ++r) {
        cells << QVariantList{QStringLiteral("12.03.2024 10:00"), QStringLiteral("Соколов Андрей Викторович"),
                              QStringLiteral("приём"), QStringLiteral("Гипертоническая болезнь II стадии"),
                              QStringLiteral("проведён")};
        // Runs parallel to the cells: row 0 gets id 1, row 29,999 gets 30,000.
        ids << r + 1;
    }
    const std::vector<double> ms = bench::time_each(state, [&] {
        // Each pass replaces the rows of an already filled table. The made-up rows stay in the
        // shared page afterwards, so a benchmark that relies on the page's own rows must run
        // earlier or reload them.
        ui::fill_table(p.page->table, cells, ids);
        p.page->repaint();
        QCoreApplication::processEvents();
    });
    state.counters["fill_median_ms"] = bench::median(ms);
}
BENCHMARK(BM_visits_table_fill)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_list_visits(benchmark::State& state) {
    // Only the database is used here, so the rows left by the table fill don't matter, yet running
    // this benchmark alone still builds the page.
    Practice& p = practice();
    const std::vector<double> ms =
        bench::time_each(state, [&] { benchmark::DoNotOptimize(repo::list_visits(p.u.db())); });
    state.counters["query_median_ms"] = bench::median(ms);
}
BENCHMARK(BM_list_visits)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
