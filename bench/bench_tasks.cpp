// Preparing a chat request on the UI thread at the size of a large practice:
// 5,000 or 20,000 cards with distinct names and every column filled, a
// consultation about one patient with diagnoses, medications, visits,
// documents and reference rows, and a conversation of 40 stored turns that
// name patients of the card file in declined forms.
//
// Every figure is per iteration (one request): run with
// --benchmark_repetitions is not needed, each benchmark repeats single
// iterations and reports their minimum, median and maximum. The *First
// benchmarks time the first request of a process: run each alone
// (--benchmark_filter) in a fresh process.
#include "kalivra/repo.h"
#include "kalivra/tasks.h"

#include "support/practice.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <map>
#include <thread>

using namespace kalivra;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

struct Practice {
    QTemporaryDir dir;
    storage::DatabasePtr db;
    std::vector<QVariantMap> cards;
    repo::Record patient;
    qint64 conv = 0;
    QString turn;  // one turn of 2,000 characters

    explicit Practice(int n) {
        QByteArray key(32, '\0');
        for (char& c : key) c = char(QRandomGenerator::system()->bounded(256));
        db = storage::open_database(dir.path() + QStringLiteral("/bench.db"), key);
        cards = testing::practice_cards(n);
        testing::fill_practice(*db, cards);
        const qint64 pid = n / 2;
        using namespace kalivra::repo;
        save_diagnosis(*db, pid, {{"title", U("Гипертоническая болезнь")}, {"icd10", U("I11.9")}, {"status", U("chronic")}});
        save_diagnosis(*db, pid, {{"title", U("Сахарный диабет 2 типа")}, {"icd10", U("E11.9")}});
        save_medication(*db, pid, {{"name", U("Лизиноприл")}, {"dose", U("10 мг")}});
        save_medication(*db, pid, {{"name", U("Метформин")}, {"dose", U("1000 мг")}});
        for (int i = 0; i < 12; ++i) {
            save_visit(*db, pid, {{"visited_at", QString::asprintf("2024-%02d-10T10:00", i + 1)},
                                  {"complaints", U("головная боль, слабость, повышение давления до 160/100")},
                                  {"diagnosis", U("Гипертоническая болезнь")},
                                  {"prescriptions", U("лизиноприл 10 мг утром, контроль АД")}});
            save_file(*db, {{"patient_id", pid}, {"title", U("Анализ крови")}, {"kind", U("lab")},
                            {"text", testing::practice_text(cards, 3000, quint32(i + 1))}});
        }
        const qint64 ds = save_dataset(*db, {{"title", U("Препараты")}, {"url", U("https://x.ru/a.csv")}});
        QList<QStringList> rows;
        for (int i = 0; i < 2000; ++i) rows << QStringList{U("Препарат %1").arg(i), U("лизиноприл кашель давление")};
        replace_dataset_rows(*db, ds, {U("Название"), U("Примечание")}, rows);
        patient = *get_patient(*db, pid);
        conv = create_conversation(*db, pid, U("Консультация"));
        for (int i = 0; i < 40; ++i)
            add_message(*db, conv, i % 2 ? U("assistant") : U("user"),
                        testing::practice_text(cards, 450, quint32(100 + i)));
        turn = testing::practice_text(cards, 2000, 7);
    }
};

Practice& practice(int n) {
    static std::map<int, Practice*> made;
    Practice*& p = made[n];
    if (!p) p = new Practice(n);
    return *p;
}

tasks::Prepared prepare(Practice& pr) {
    const tasks::Env env{pr.db, nullptr, {}};
    return tasks::prepare_chat(env, pr.conv, U("Можно ли продолжать лизиноприл при кашле и давлении?"), pr.patient);
}

void PerIteration(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(9)
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
        ->ReportAggregatesOnly(true);
}

void BM_PrepareChat(benchmark::State& state) {
    Practice& pr = practice(int(state.range(0)));
    benchmark::DoNotOptimize(prepare(pr).leaks.size());  // the first request is timed apart
    for (auto _ : state) benchmark::DoNotOptimize(prepare(pr).leaks.size());
}
BENCHMARK(BM_PrepareChat)->Arg(5000)->Arg(20000)->Apply(PerIteration);

// The first request of a process, its card file already open.
void BM_PrepareChatFirst(benchmark::State& state) {
    Practice& pr = practice(int(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(prepare(pr).leaks.size());
}
BENCHMARK(BM_PrepareChatFirst)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same once the warm-up that the core starts when it opens has ended on
// its worker thread ("warm_up_ms").
void BM_PrepareChatFirstAfterWarmUp(benchmark::State& state) {
    Practice& pr = practice(int(state.range(0)));
    QElapsedTimer t;
    t.start();
    std::thread([&] { tasks::warm_up(*pr.db, {}); }).join();
    state.counters["warm_up_ms"] = double(t.nsecsElapsed()) / 1e6;
    for (auto _ : state) benchmark::DoNotOptimize(prepare(pr).leaks.size());
}
BENCHMARK(BM_PrepareChatFirstAfterWarmUp)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The part of it that reads and registers the card file.
void BM_AnonSetUp(benchmark::State& state) {
    Practice& pr = practice(int(state.range(0)));
    const tasks::Env env{pr.db, nullptr, {}};
    benchmark::DoNotOptimize(tasks::_anon(env, pr.patient).first.map.size());
    for (auto _ : state) benchmark::DoNotOptimize(tasks::_anon(env, pr.patient).first.map.size());
}
BENCHMARK(BM_AnonSetUp)->Arg(5000)->Arg(20000)->Apply(PerIteration);

// One turn of 2,000 characters through the request's anonymizer.
void BM_AnonymizeTurn(benchmark::State& state) {
    Practice& pr = practice(int(state.range(0)));
    static anon::Anonymizer* a = nullptr;
    if (!a) {
        const tasks::Env env{pr.db, nullptr, {}};
        a = new anon::Anonymizer(tasks::_anon(env, pr.patient).first);
        benchmark::DoNotOptimize(a->anonymize(pr.turn).text.size());
    }
    for (auto _ : state) benchmark::DoNotOptimize(a->anonymize(pr.turn).text.size());
}
BENCHMARK(BM_AnonymizeTurn)
    ->Arg(20000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1)
    ->Repetitions(50)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->ReportAggregatesOnly(true);

}  // namespace
