// The search the doctor types into the patients page, over 10,000 full cards of
// distinct names (every column filled, a third with a diagnosis, a medication
// and a visit): the empty box, each letter of «сидоров а», and clearing the
// box. Each step is timed alone, with the box holding what the step before it
// left, both for the repository's list and for the real page (from the key
// event until the list is rebuilt, the first card shown and the page painted).
//
// Every figure is per iteration: each step repeats single iterations and
// reports their minimum, median and maximum. The *Reopened benchmarks time the
// first call on a freshly opened database (an empty page cache); the *First
// ones the very first call of a process: run each alone (--benchmark_filter)
// in a fresh process.
#include "bench_common.h"
#include "kalivra/repo.h"
#include "kalivra/ui/pages/patients.h"
#include "support/practice.h"
#include "support/ui_fixture.h"
#include "support/ui_helpers.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>

#include <algorithm>
#include <memory>
#include <string>

using namespace kalivra;

namespace {

const QString TYPED = QString::fromUtf8("сидоров а");
constexpr int CARDS = 10000;

struct Practice {
    testing::UiEnv u;
    std::unique_ptr<ui::AppContext> ctx;
    std::unique_ptr<ui::PatientsPage> page;

    Practice() {
        storage::Database& db = u.db();
        testing::fill_practice(db, testing::practice_cards(CARDS));
        db.tx([&](storage::Connection& c) {
            for (qint64 id = 1; id <= CARDS; id += 3) {
                c.execute(QStringLiteral("INSERT INTO diagnosis (patient_id, title, icd10) VALUES (?, ?, ?)"),
                          {id, QString::fromUtf8("Гипертоническая болезнь"), QStringLiteral("I10")});
                c.execute(QStringLiteral("INSERT INTO medication (patient_id, name, dose) VALUES (?, ?, ?)"),
                          {id, QString::fromUtf8("Лизиноприл"), QString::fromUtf8("10 мг")});
                c.execute(QStringLiteral("INSERT INTO visit (patient_id, visited_at, complaints) VALUES (?, ?, ?)"),
                          {id, QStringLiteral("2024-03-12T10:00"), QString::fromUtf8("головная боль")});
            }
        });
        u.shutdown();
        reopen();
    }

    // A new context over the same data folder: the database opens afresh.
    void reopen() {
        page.reset();
        if (ctx) ctx->shutdown();
        ctx.reset();
        ctx = ui::AppContext::open();
    }

    storage::Database& db() { return ctx->db(); }

    ui::PatientsPage& the_page() {
        if (!page) make_page();
        return *page;
    }

    void make_page() {
        page = std::make_unique<ui::PatientsPage>(ctx.get());
        page->resize(1200, 800);
        page->show();
        settle();
    }

    void settle() {
        page->repaint();
        // Whatever the step left queued runs too, as the window would.
        QCoreApplication::processEvents();
    }

    // The box holds `text`, its refresh done.
    void set_search(const QString& text) {
        ui::PatientsPage& p = the_page();
        if (p.search->text() != text) p.search->setText(text);
        settle();
    }
};

Practice& practice() { return bench::shared_fixture<Practice>(); }

double seconds(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e9; }

void PerIteration(benchmark::internal::Benchmark* b, int repetitions) {
    b->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(repetitions)
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
        ->ReportAggregatesOnly(true);
}

// Steps: 0 the empty box, 1..n the letters of TYPED, n + 1 clearing the box.
int steps() { return int(TYPED.size()) + 2; }

QString before_step(int step) {
    if (step == 0) return {};
    if (step == steps() - 1) return TYPED;
    return TYPED.left(step - 1);
}

QString after_step(int step) {
    if (step == 0 || step == steps() - 1) return {};
    return TYPED.left(step);
}

std::string step_name(int step) {
    if (step == 0) return "0_empty";
    if (step == steps() - 1) return std::to_string(step) + "_clear";
    return std::to_string(step) + "_key";
}

void label(benchmark::State& state, int step, qsizetype rows) {
    const QString shown = step == 0 ? QStringLiteral("empty box") : step == steps() - 1
                                                                        ? QStringLiteral("cleared")
                                                                        : u'"' + after_step(step) + u'"';
    state.SetLabel(shown.toStdString() + ", " + std::to_string(rows) + " rows");
}

void list_step(benchmark::State& state, int step) {
    Practice& p = practice();
    qsizetype rows = 0;
    for (auto _ : state) {
        // What the keystroke before this one asked, so the cache is as it would be.
        benchmark::DoNotOptimize(repo::list_patients(p.db(), before_step(step)).size());
        QElapsedTimer t;
        t.start();
        {
            const auto found = repo::list_patients(p.db(), after_step(step));
            rows = found.size();
        }  // freeing the list is part of the keystroke
        state.SetIterationTime(seconds(t));
    }
    label(state, step, rows);
}

void page_step(benchmark::State& state, int step) {
    Practice& p = practice();
    ui::PatientsPage& page = p.the_page();
    for (auto _ : state) {
        p.set_search(before_step(step));
        QElapsedTimer t;
        if (step == 0) {
            // The empty box rebuilt: what a saved card's broadcast does.
            t.start();
            page.refresh();
        } else if (step == steps() - 1) {
            page.search->selectAll();
            t.start();
            QTest::keyClick(page.search, Qt::Key_Backspace);
        } else {
            t.start();
            testing::type_text(page.search, TYPED.mid(step - 1, 1));
        }
        p.settle();
        state.SetIterationTime(seconds(t));
    }
    label(state, step, page.list->count());
}

// A freshly opened database, the process already warm.
void BM_ListReopened(benchmark::State& state) {
    Practice& p = practice();
    qsizetype rows = 0;
    for (auto _ : state) {
        p.reopen();
        QElapsedTimer t;
        t.start();
        rows = repo::list_patients(p.db()).size();
        state.SetIterationTime(seconds(t));
    }
    label(state, 0, rows);
}

void BM_PageReopened(benchmark::State& state) {
    Practice& p = practice();
    for (auto _ : state) {
        p.reopen();
        QElapsedTimer t;
        t.start();
        p.make_page();
        state.SetIterationTime(seconds(t));
    }
    label(state, 0, p.page->list->count());
}

// The first call of a process, its database just opened.
void BM_ListFirst(benchmark::State& state) {
    Practice& p = practice();
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        benchmark::DoNotOptimize(repo::list_patients(p.db()).size());
        state.SetIterationTime(seconds(t));
    }
}

void BM_PageFirst(benchmark::State& state) {
    Practice& p = practice();
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        p.make_page();
        state.SetIterationTime(seconds(t));
    }
    label(state, 0, p.page->list->count());
}

const bool registered = [] {
    benchmark::RegisterBenchmark("BM_ListFirst", BM_ListFirst)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_PageFirst", BM_PageFirst)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
    for (int step = 0; step < steps(); ++step)
        PerIteration(benchmark::RegisterBenchmark(("BM_List/" + step_name(step)).c_str(), list_step, step), 15);
    for (int step = 0; step < steps(); ++step)
        PerIteration(benchmark::RegisterBenchmark(("BM_Page/" + step_name(step)).c_str(), page_step, step), 15);
    PerIteration(benchmark::RegisterBenchmark("BM_ListReopened", BM_ListReopened), 7);
    PerIteration(benchmark::RegisterBenchmark("BM_PageReopened", BM_PageReopened), 7);
    return true;
}();

}  // namespace
