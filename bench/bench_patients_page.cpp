// The patients page over 10,000 full cards (every column filled, a third with
// diagnoses, medications and a visit): the time from one keystroke of a typed
// surname until the list is rebuilt, the selected card shown and the page
// painted. Each iteration types the whole surname key by key and then clears
// the search (not timed); the counters give the median and the slowest
// keystroke, the longest the window goes without answering. Beside it, the
// search query alone and one refresh of the card.
#include "bench_common.h"
#include "kalivra/repo.h"
#include "kalivra/ui/pages/patient_card.h"
#include "kalivra/ui/pages/patients.h"
#include "support/topics.h"
#include "support/ui_helpers.h"
#include "support/ui_fixture.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QRandomGenerator>

#include <algorithm>
#include <memory>
#include <vector>

using namespace kalivra;

namespace {

const QString TYPED = QStringLiteral("Кузнецова");

struct Filled {
    testing::UiEnv u;
    std::unique_ptr<ui::PatientsPage> page;

    Filled() {
        const QStringList last = {"Иванов", "Петров", "Сидоров", "Смирнов", "Кузнецов", "Попов", "Васильев",
                                  "Соколов", "Михайлов", "Новиков", "Фёдоров", "Морозов", "Волков", "Алексеев"};
        const QStringList first = {"Иван", "Пётр", "Сергей", "Андрей", "Алексей", "Дмитрий", "Михаил", "Олег"};
        const QStringList middle = {"Иванович", "Петрович", "Сергеевич", "Андреевич", "Олегович"};
        const QString long_text = QStringLiteral("гипертоническая болезнь, сахарный диабет 2 типа; ").repeated(6);
        QRandomGenerator rnd(7);
        u.db().tx([&](storage::Connection& c) {
            for (int i = 0; i < 10000; ++i) {
                const bool female = i % 2;
                const QString suffix = female ? QStringLiteral("а") : QString();
                c.execute(QStringLiteral(
                              "INSERT INTO patient (last_name, first_name, middle_name, birth_date, sex, height_cm, "
                              "weight_kg, blood_group, phone, email, address, policy_no, snils, passport, relation, "
                              "allergies, chronic, medications, anamnesis, notes, archived) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                          {last[rnd.bounded(last.size())] + suffix, first[rnd.bounded(first.size())],
                           middle[rnd.bounded(middle.size())],
                           QString::asprintf("%04d-%02d-%02d", 1940 + rnd.bounded(80), 1 + rnd.bounded(12),
                                             1 + rnd.bounded(28)),
                           female ? QStringLiteral("f") : QStringLiteral("m"), 150.0 + rnd.bounded(50),
                           50.0 + rnd.bounded(60), QStringLiteral("A(II) Rh+"),
                           QString::asprintf("+7 9%02d %03d-%02d-%02d", rnd.bounded(100), rnd.bounded(1000),
                                             rnd.bounded(100), rnd.bounded(100)),
                           QStringLiteral("p%1@example.ru").arg(i), QStringLiteral("г. Москва, ул. Лесная, д. %1").arg(i),
                           QString::asprintf("%016d", i), QStringLiteral("112-233-445 95"),
                           QStringLiteral("4510 123456"), QStringLiteral("пациент"), long_text, long_text, long_text,
                           long_text, long_text, qint64(i % 10 == 0 ? 1 : 0)});
                const qint64 id = c.last_insert_rowid();
                if (i % 3 == 0) {
                    c.execute(QStringLiteral("INSERT INTO diagnosis (patient_id, title, icd10) VALUES (?, ?, ?)"),
                              {id, QStringLiteral("Гипертоническая болезнь"), QStringLiteral("I10")});
                    c.execute(QStringLiteral("INSERT INTO medication (patient_id, name, dose) VALUES (?, ?, ?)"),
                              {id, QStringLiteral("Лизиноприл"), QStringLiteral("10 мг")});
                    c.execute(QStringLiteral("INSERT INTO visit (patient_id, visited_at, complaints) VALUES (?, ?, ?)"),
                              {id, QStringLiteral("2024-03-12T10:00"), QStringLiteral("головная боль")});
                }
            }
        });
        page = std::make_unique<ui::PatientsPage>(&u.ctx());
        page->resize(1200, 800);
        page->show();
        QCoreApplication::processEvents();
    }
};

Filled*& filled_slot() {
    static Filled* f = nullptr;
    return f;
}

Filled& filled() {
    if (!filled_slot()) {
        filled_slot() = new Filled;
        // Released while the application object still exists: the context
        // shuts down and the temporary data folder goes with it.
        qAddPostRoutine([] {
            delete filled_slot();
            filled_slot() = nullptr;
        });
    }
    return *filled_slot();
}

using bench::median;

void BM_patients_page_keystroke(benchmark::State& state) {
    Filled& f = filled();
    std::vector<double> ms;
    qint64 listed_after_first = 0;
    for (auto _ : state) {
        for (const QChar ch : TYPED) {
            QElapsedTimer t;
            t.start();
            testing::type_text(f.page->search, QString(ch));
            f.page->repaint();
            // Whatever the keystroke left queued runs too, as the window would.
            QCoreApplication::processEvents();
            ms.push_back(double(t.nsecsElapsed()) / 1e6);
            if (ms.size() == 1) listed_after_first = f.page->list->count();
        }
        state.PauseTiming();
        f.page->search->clear();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["keystroke_median_ms"] = median(ms);
    state.counters["keystroke_max_ms"] = *std::max_element(ms.begin(), ms.end());
    state.counters["listed_after_first_key"] = double(listed_after_first);
    state.counters["listed_at_end"] = double(f.page->list->count());
}
BENCHMARK(BM_patients_page_keystroke)->Unit(benchmark::kMillisecond)->Iterations(20);

// The repository's share of one keystroke: the search alone, over whole cards
// (range 0) and over the columns the list shows (range 1).
void BM_patients_search_query(benchmark::State& state) {
    Filled& f = filled();
    std::vector<double> ms;
    for (auto _ : state) {
        for (int n = 1; n <= TYPED.size(); ++n) {
            QElapsedTimer t;
            t.start();
            if (state.range(0))
                benchmark::DoNotOptimize(repo::list_patient_names(f.u.db(), TYPED.left(n)));
            else
                benchmark::DoNotOptimize(repo::list_patients(f.u.db(), TYPED.left(n)));
            ms.push_back(double(t.nsecsElapsed()) / 1e6);
        }
    }
    state.counters["query_median_ms"] = median(ms);
}
BENCHMARK(BM_patients_search_query)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(0)->Arg(1);

// One reload of the selected card: patient, diagnoses, medications, history.
void BM_card_refresh(benchmark::State& state) {
    Filled& f = filled();
    std::vector<double> ms;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        f.page->card->refresh();
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    state.counters["card_median_ms"] = median(ms);
}
BENCHMARK(BM_card_refresh)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
