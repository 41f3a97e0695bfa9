// Repository listings on a filled encrypted database: the card list with and
// without a search over 10,000 cards, and the timeline of a card with 2,000
// entries.
#include "kalivra/repo.h"

#include <benchmark/benchmark.h>

#include <QRandomGenerator>
#include <QTemporaryDir>

#include <memory>

using namespace kalivra;
using namespace kalivra::repo;

namespace {

// Builds the data every benchmark below reads: a temporary encrypted database with 10,000 random
// cards plus one busy card that owns the 2,000 timeline entries. Members are destroyed in reverse
// order, so db gives up its hold on the database before dir deletes the folder; keep dir declared
// first.
struct Filled {
    QTemporaryDir dir;
    storage::DatabasePtr db;
    qint64 busy_patient = 0;

    Filled() {
        // A fresh random key for each run is enough, since the database lives no longer than the
        // temporary folder.
        QByteArray key(32, '\0');
        for (char& c : key) c = char(QRandomGenerator::system()->bounded(256));
        db = storage::open_database(dir.path() + QStringLiteral("/bench.db"), key);
        const QStringList last = {"Иванов", "Петров", "Сидоров", "Смирнов", "Кузнецов", "Попов", "Васильев",
                                  "Соколов", "Михайлов", "Новиков", "Фёдоров", "Морозов", "Волков", "Алексеев"};
        const QStringList first = {"Иван", "Пётр", "Сергей", "Андрей", "Алексей", "Дмитрий", "Михаил", "Олег"};
        const QStringList middle = {"Иванович", "Петрович", "Сергеевич", "Андреевич", "Олегович"};
        // The fixed seed repeats the same cards from run to run, which keeps timings comparable;
        // only the key differs.
        QRandomGenerator rnd(42);
        // One transaction for the whole fill spares a commit per row.
        db->tx([&](storage::Connection& c) {
            for (int i = 0; i < 10000; ++i) {
                // Odd rows get the feminine surname, so i = 3 may give Иванова; first and middle
                // names stay masculine.
                const bool female = i % 2;
                const QString suffix = female ? QStringLiteral("а") : QString();
                // Days stop at 28, so every month gives a valid date. Each tenth row is archived,
                // 1,000 in all, and since those rows are even, no feminine surname is among them.
                c.execute(QStringLiteral("INSERT INTO patient (last_name, first_name, middle_name, birth_date, "
                                         "phone, archived) VALUES (?, ?, ?, ?, ?, ?)"),
                          {last[rnd.bounded(last.size())] + suffix, first[rnd.bounded(first.size())],
                           middle[rnd.bounded(middle.size())],
                           QString::asprintf("%04d-%02d-%02d", 1940 + rnd.bounded(80), 1 + rnd.bounded(12),
                                             1 + rnd.bounded(28)),
                           QString::asprintf("+7 9%02d %03d-%02d-%02d", rnd.bounded(100), rnd.bounded(1000),
                                             rnd.bounded(100), rnd.bounded(100)),
                           qint64(i % 10 == 0 ? 1 : 0)});
            }
        });
        busy_patient = save_patient(*db, {{"last_name", "Занятой"}, {"first_name", "Пациент"}});
        db->tx([&](storage::Connection& c) {
            for (int i = 0; i < 500; ++i) {
                // All 500 days are distinct: i = 499 gives 2018-04-24. Each day takes four
                // entries, inserted out of time order (10:00, 08:00, 09:00, 11:00), so insertion
                // order is not the timeline's order.
                const QString day = QString::asprintf("20%02d-%02d-%02d", 10 + i / 60, 1 + (i / 5) % 12, 1 + i % 28);
                c.execute(QStringLiteral("INSERT INTO visit (patient_id, visited_at, complaints) VALUES (?, ?, ?)"),
                          {busy_patient, day + QStringLiteral("T10:00"), QStringLiteral("Кашель")});
                c.execute(QStringLiteral("INSERT INTO conversation (patient_id, title, updated_at) VALUES (?, ?, ?)"),
                          {busy_patient, QStringLiteral("Разбор"), day + QStringLiteral("T08:00:00.000Z")});
                // The long texts add about 1.5 million characters over the 500 files, a cost that
                // shows if a listing reads them.
                c.execute(QStringLiteral("INSERT INTO file (patient_id, title, text, analysis, created_at) "
                                         "VALUES (?, ?, ?, ?, ?)"),
                          {busy_patient, QStringLiteral("Анализ"), QString(2000, u'т'), QString(1000, u'а'),
                           day + QStringLiteral("T09:00:00.000Z")});
                c.execute(QStringLiteral("INSERT INTO generated_doc (patient_id, kind, title, content_json, created_at) "
                                         "VALUES (?, ?, ?, ?, ?)"),
                          {busy_patient, QStringLiteral("referral"), QStringLiteral("Направление"),
                           QStringLiteral("{}"), day + QStringLiteral("T11:00:00.000Z")});
            }
        });
    }
};

// Filled once, on the first call. The benchmarks call it before their loops, so the fill is never
// timed.
Filled& filled() {
    static Filled f;
    return f;
}

void BM_list_patients(benchmark::State& state) {
    Database& db = *filled().db;
    for (auto _ : state) benchmark::DoNotOptimize(list_patients(db));
}
BENCHMARK(BM_list_patients)->Unit(benchmark::kMillisecond);

void BM_list_patients_all_with_archive(benchmark::State& state) {
    Database& db = *filled().db;
    // The empty search is spelled out only to reach the third argument, where nullopt replaces the
    // default archive filter.
    for (auto _ : state) benchmark::DoNotOptimize(list_patients(db, {}, std::nullopt));
}
BENCHMARK(BM_list_patients_all_with_archive)->Unit(benchmark::kMillisecond);

void BM_list_patients_search_name(benchmark::State& state) {
    Database& db = *filled().db;
    // A broad search: the pools hold Иванов, Иван and Иванович, so the text occurs in all three
    // name columns.
    for (auto _ : state) benchmark::DoNotOptimize(list_patients(db, QStringLiteral("иван")));
}
BENCHMARK(BM_list_patients_search_name)->Unit(benchmark::kMillisecond);

void BM_list_patients_search_rare(benchmark::State& state) {
    Database& db = *filled().db;
    // A narrow search of two words: about one in 14 of the 5,000 feminine rows has this surname,
    // some 357 cards, before the second word is considered.
    for (auto _ : state) benchmark::DoNotOptimize(list_patients(db, QStringLiteral("фёдорова ан")));
}
BENCHMARK(BM_list_patients_search_rare)->Unit(benchmark::kMillisecond);

void BM_patient_timeline(benchmark::State& state) {
    Filled& f = filled();
    for (auto _ : state) benchmark::DoNotOptimize(patient_timeline(*f.db, f.busy_patient));
}
BENCHMARK(BM_patient_timeline)->Unit(benchmark::kMillisecond);

}  // namespace
