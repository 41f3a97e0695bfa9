// De-identification at the size of a real card file: 3,000 patients registered
// for a request and a 150,000-character text; the same record against 5,000
// and 20,000 cards (BM_LongRecord) and its peak memory (BM_LongRecordMemory);
// restoring an answer against the key map of a large scope.
//
// The BM_Practice* benchmarks take a practice's card file (3,000 cards of
// distinct names, every column filled) from the core's own database and time
// one `anonymize` of a 150,000-character record with the card file registered
// as a request registers it; "setup_ms" is that registration, "compiled" the
// patterns the call compiled itself and "jitted" those it gave machine code
// (the last iteration's). Each repeats
// single iterations and reports their minimum, median and maximum. The *First*
// ones time the first request of a process: run each alone in a fresh process
// (--benchmark_filter=BM_PracticeFirst/, BM_PracticeFirstAfterWarmUp, ...),
// several times; "rss_mb" is the process's resident memory then.
#include "kalivra/anon/anon.h"
#include "kalivra/core.h"
#include "kalivra/tasks.h"

#include "support/practice.h"
#include "support/temp_env.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <cstring>
#include <map>

using namespace kalivra::anon;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

struct Card {
    QString last, first, middle, birth;
    QStringList ids;  // in the order of CARD_IDENTIFIERS
};

const char* const MALE[] = {"Иванов", "Петров", "Сидоров", "Смирнов", "Кузнецов", "Попов", "Васильев", "Соколов",
                            "Михайлов", "Новиков", "Фёдоров", "Морозов", "Волков", "Алексеев", "Лебедев", "Семёнов",
                            "Егоров", "Павлов", "Козлов", "Степанов", "Николаев", "Орлов", "Андреев", "Макаров",
                            "Никитин", "Захаров", "Зайцев", "Соловьёв", "Борисов", "Яковлев", "Григорьев", "Романов"};
const char* const FIRST_M[] = {"Иван", "Пётр", "Сергей", "Алексей", "Дмитрий", "Андрей", "Михаил", "Николай",
                               "Олег", "Игорь", "Юрий", "Виктор", "Павел", "Артём", "Евгений", "Владимир"};
const char* const FIRST_F[] = {"Анна", "Мария", "Елена", "Ольга", "Наталья", "Татьяна", "Ирина", "Светлана",
                               "Юлия", "Дарья", "Екатерина", "Людмила", "Галина", "Нина", "Вера", "Ксения"};
const char* const FATHER[] = {"Иван", "Пётр", "Сергей", "Алексей", "Дмитрий", "Андрей", "Михаил", "Николай"};
const char* const STREETS[] = {"Ленина", "Мира", "Гагарина", "Советская", "Пушкина", "Садовая", "Лесная", "Школьная"};

QString patronymic(const QString& father, bool female) {
    QString stem = father;
    if (stem.endsWith(U("й"))) stem.chop(1), stem += female ? U("евна") : U("евич");
    else stem += female ? U("овна") : U("ович");
    return stem;
}

std::vector<Card> cards(int n) {
    QRandomGenerator rng(2024);
    std::vector<Card> out;
    for (int i = 0; i < n; ++i) {
        const bool female = rng.bounded(2);
        Card c;
        c.last = U(MALE[rng.bounded(32)]);
        if (female) c.last += U("а");
        // Surnames repeat in a card file; a suffix makes most of them distinct persons.
        if (i % 3) c.last += QStringList{U(""), U("ский"), U("ин"), U("енко")}[rng.bounded(4)];
        c.first = U(female ? FIRST_F[rng.bounded(16)] : FIRST_M[rng.bounded(16)]);
        c.middle = patronymic(U(FATHER[rng.bounded(8)]), female);
        c.birth = QStringLiteral("%1-%2-%3")
                      .arg(1930 + rng.bounded(90))
                      .arg(1 + rng.bounded(12), 2, 10, QChar(u'0'))
                      .arg(1 + rng.bounded(28), 2, 10, QChar(u'0'));
        auto num = [&](int digits) {
            QString s;
            for (int k = 0; k < digits; ++k) s += QChar(u'0' + rng.bounded(10));
            return s;
        };
        const QString p = num(10);
        c.ids = {QStringLiteral("+7 (%1) %2-%3-%4").arg(p.left(3), p.mid(3, 3), p.mid(6, 2), p.mid(8, 2)),
                 QStringLiteral("user%1@mail.ru").arg(i),
                 QStringLiteral("%1-%2-%3 %4").arg(num(3), num(3), num(3), num(2)),
                 num(16),
                 QStringLiteral("%1 %2").arg(num(4), num(6)),
                 QStringLiteral("г. Москва, ул. %1, д. %2, кв. %3").arg(U(STREETS[rng.bounded(8)])).arg(1 + rng.bounded(99)).arg(1 + rng.bounded(300))};
        out.push_back(c);
    }
    return out;
}

// A long clinical record: visits of a few patients of the card file, with
// relatives, phones, dates, drug names and lab values.
QString record(const std::vector<Card>& cs, int size) {
    QRandomGenerator rng(99);
    QString t;
    while (t.size() < size) {
        const Card& c = cs[rng.bounded(40)];
        const QString dob = c.birth.mid(8, 2) + u'.' + c.birth.mid(5, 2) + u'.' + c.birth.left(4);
        t += U("Осмотр от 12.03.2024. Пациент ") + c.last + u' ' + c.first + u' ' + c.middle + U(", ") + dob +
             U(" г.р., жалобы на головную боль и слабость. АД 140/90 мм рт. ст., ЧСС 78 в мин. ");
        t += U("Принимает Metformin 1000 mg и эналаприл 10 мг. HbA1c 7,2 %, ALT 35 Ед/л, креатинин 88 мкмоль/л. ");
        t += U("Со слов ") + c.first + U("ы: ухудшение после ОРВИ. Контактный телефон ") + c.ids[0] +
             U(", адрес: ") + c.ids[5] + U(". Рекомендовано: контроль глюкозы, ЭКГ, консультация кардиолога. ");
        t += U("Повторный приём через 2 недели; направление выдано на имя ") + c.last + u' ' + c.first.left(1) +
             U(". ") + c.middle.left(1) + U(".\n");
    }
    return t.left(size);
}

void BM_RegisterAndAnonymize(benchmark::State& state) {
    const auto cs = cards(3000);
    const QString text = record(cs, 150000);
    for (auto _ : state) {
        Anonymizer a;
        for (const Card& c : cs) a.add_person(c.last, c.first, c.middle, {.birth_date = c.birth});
        for (const Card& c : cs)
            for (qsizetype k = 0; k < c.ids.size(); ++k) a.add_known(c.ids[k], CARD_IDENTIFIERS()[k].second);
        const AnonResult r = a.anonymize(text);
        benchmark::DoNotOptimize(r.text.size());
    }
}
BENCHMARK(BM_RegisterAndAnonymize)->Unit(benchmark::kMillisecond);

// A long record against a card file registered directly, card by card, as
// an anonymizer of its own (no shared card registration): a practice's card
// file of `n` cards and 150,000 characters of visit notes, each naming one of
// 40 patients in full, by the declined first name and by surname with
// initials, with the patient's phone and address. The time is that of
// `anonymize`; "register_ms" that of the registration before it.
struct LongRecord {
    std::vector<QVariantMap> cards;
    QString text;
};

const LongRecord& long_record(int n, bool families = true) {
    static std::map<std::pair<int, bool>, LongRecord> made;
    auto [it, fresh] = made.try_emplace({n, families});
    if (!fresh) return it->second;
    LongRecord& lr = it->second;
    lr.cards = kalivra::testing::practice_cards(n, 2024, families);
    QRandomGenerator rng(99);
    auto col = [](const QVariantMap& c, const char* name) { return c.value(U(name)).toString(); };
    while (lr.text.size() < 150000) {
        const QVariantMap& c = lr.cards[size_t(rng.bounded(40))];
        const bool female = col(c, "sex") == U("f");
        const QString last = col(c, "last_name"), first = col(c, "first_name"), middle = col(c, "middle_name");
        lr.text += U("Осмотр от 12.03.2024. ") + (female ? U("Пациентка ") : U("Пациент ")) + last + u' ' + first + u' ' +
                   middle + U(", жалобы на головную боль и слабость. АД 140/90 мм рт. ст., ЧСС 78 в мин. ");
        lr.text += U("Принимает Metformin 1000 mg и эналаприл 10 мг. HbA1c 7,2 %, ALT 35 Ед/л, креатинин 88 мкмоль/л. ");
        lr.text += U("Со слов ") + kalivra::testing::name_genitive(first, female) + U(": ухудшение после ОРВИ. Телефон ") +
                   col(c, "phone") + U(", адрес: ") + col(c, "address") + U(". Рекомендовано: контроль глюкозы, ЭКГ. ");
        lr.text += U("Направление выдано на имя ") + last + u' ' + first.left(1) + U(". ") + middle.left(1) + U(".\n");
    }
    lr.text = lr.text.left(150000);
    return lr;
}

void BM_LongRecord(benchmark::State& state) {
    const LongRecord& lr = long_record(int(state.range(0)));
    double register_ms = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        Anonymizer a;
        for (const QVariantMap& c : lr.cards)
            a.add_person(c.value(U("last_name")).toString(), c.value(U("first_name")).toString(),
                         c.value(U("middle_name")).toString(), {.birth_date = c.value(U("birth_date")).toString()});
        for (const QVariantMap& c : lr.cards)
            for (const auto& [column, kind] : CARD_IDENTIFIERS()) a.add_known(c.value(column).toString(), kind);
        register_ms += double(t.nsecsElapsed()) / 1e6;
        t.restart();
        const AnonResult r = a.anonymize(lr.text);
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        benchmark::DoNotOptimize(r.text.size());
    }
    state.counters["register_ms"] = register_ms / double(state.iterations());
}

// A figure of the process's status file in MB: "VmRSS:" now, "VmHWM:" the peak.
double status_mb(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qsizetype(strlen(field))).trimmed().split(' ').value(0).toDouble() / 1024;
    return 0;
}

// The memory of BM_LongRecord's work over a card file without families (every
// surname of its own list): a fresh anonymizer registering the cards directly
// and anonymizing the record once. Run each alone in a fresh process
// (--benchmark_filter=BM_LongRecordMemory/5000/). "peak_mb" is the process's
// peak resident memory from just before the anonymizer is made to the end of
// `anonymize`, "before_mb" its resident memory then (the cards and the
// record), "anonymizer_mb" the difference.
void BM_LongRecordMemory(benchmark::State& state) {
    const LongRecord& lr = long_record(int(state.range(0)), false);
    double before = 0, peak = 0;
    for (auto _ : state) {
        before = status_mb("VmRSS:");
        // Writing 5 resets the peak to the present resident memory.
        if (QFile f(QStringLiteral("/proc/self/clear_refs")); f.open(QIODevice::WriteOnly)) f.write("5");
        Anonymizer a;
        kalivra::testing::register_practice(a, lr.cards);
        const AnonResult r = a.anonymize(lr.text);
        benchmark::DoNotOptimize(r.text.size());
        peak = status_mb("VmHWM:");
    }
    state.counters["before_mb"] = before;
    state.counters["peak_mb"] = peak;
    state.counters["anonymizer_mb"] = peak - before;
}
BENCHMARK(BM_LongRecordMemory)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Options of a core opened without its warm-up.
kalivra::core::OpenOptions cold() {
    kalivra::core::OpenOptions o;
    o.warm_up = false;
    return o;
}

// A data folder with the practice's card file, made once per process; the
// core is opened anew by each benchmark.
struct PracticeFolder {
    kalivra::testing::TempEnv env;
    std::vector<QVariantMap> cards = kalivra::testing::practice_cards(3000);
    QString text = kalivra::testing::practice_text(cards, 150000);
    PracticeFolder() {
        auto core = kalivra::core::Core::open(std::nullopt, cold());
        kalivra::testing::fill_practice(*core->db, cards);
        core->close();
    }
};

PracticeFolder& folder() {
    static PracticeFolder f;
    return f;
}

// One request's de-identification: registration (its milliseconds added to
// `setup_ms`), then `anonymize`, timed into `state` unless none is given (the
// manual times of one iteration add up).
void practice_request(benchmark::State* state, kalivra::core::Core& core, double& setup_ms) {
    const QString& text = folder().text;
    QElapsedTimer t;
    t.start();
    auto [a, scope] = kalivra::tasks::_anon(kalivra::tasks::env_of(core), std::nullopt);
    setup_ms += double(t.nsecsElapsed()) / 1e6;
    const qint64 compiles = detail::compiles(), jits = detail::jit_compiles();
    t.restart();
    const AnonResult r = a.anonymize(text);
    if (state) {
        state->SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        state->counters["compiled"] = double(detail::compiles() - compiles);
        state->counters["jitted"] = double(detail::jit_compiles() - jits);
    }
    benchmark::DoNotOptimize(r.text.size());
}

void Stats(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1)
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
        ->ReportAggregatesOnly(true);
}

// Warm: the card file's patterns made by earlier requests of the process.
void BM_PracticeWarm(benchmark::State& state) {
    folder();
    auto core = kalivra::core::Core::open(std::nullopt, cold());
    double setup_ms = 0, ignored = 0;
    practice_request(nullptr, *core, ignored);
    for (auto _ : state) practice_request(&state, *core, setup_ms);
    state.counters["setup_ms"] = setup_ms / double(state.iterations());
    core->close();
}
BENCHMARK(BM_LongRecord)->Arg(5000)->Arg(20000)->Apply(Stats)->Repetitions(getenv("REPS") ? atoi(getenv("REPS")) : 5);
BENCHMARK(BM_PracticeWarm)->Apply(Stats)->Repetitions(getenv("REPS") ? atoi(getenv("REPS")) : 9);

// The first request of a process: after an opening without the warm-up, once
// the warm-up has ended ("warm_up_ms": from the end of the opening to the end
// of the warm-up; "warm_up_compiled" the patterns compiled by then), or right
// after the opening while the warm-up runs.
enum class Start { Cold, AfterWarmUp, DuringWarmUp };

void first_request(benchmark::State& state, Start start) {
    folder();
    QElapsedTimer t;
    auto core = start == Start::Cold ? kalivra::core::Core::open(std::nullopt, cold()) : kalivra::core::Core::open();
    t.start();
    if (start == Start::AfterWarmUp) {
        core->wait_warm_up();
        state.counters["warm_up_ms"] = double(t.nsecsElapsed()) / 1e6;
        state.counters["warm_up_compiled"] = double(detail::compiles());
    }
    double setup_ms = 0;
    for (auto _ : state) practice_request(&state, *core, setup_ms);
    state.counters["setup_ms"] = setup_ms;
    state.counters["rss_mb"] = status_mb("VmRSS:");
    core->close();
}

void BM_PracticeFirst(benchmark::State& state) { first_request(state, Start::Cold); }
BENCHMARK(BM_PracticeFirst)->Apply(Stats);
void BM_PracticeFirstAfterWarmUp(benchmark::State& state) { first_request(state, Start::AfterWarmUp); }
BENCHMARK(BM_PracticeFirstAfterWarmUp)->Apply(Stats);
void BM_PracticeFirstDuringWarmUp(benchmark::State& state) { first_request(state, Start::DuringWarmUp); }
BENCHMARK(BM_PracticeFirstDuringWarmUp)->Apply(Stats);

void BM_Restore(benchmark::State& state) {
    KeyMap m;
    const QStringList labels = {U("ПАЦИЕНТ"), U("ТЕЛ"), U("ДАТА_РОЖД"), U("АДРЕС"), U("ФИО")};
    QStringList keys;
    for (int i = 0; i < 10000; ++i) {
        const QString k = QStringLiteral("[%1_%2]").arg(labels[i % 5]).arg(i / 5 + 1);
        m.put(k, {QStringLiteral("значение %1").arg(i), U("word")});
        keys << k;
    }
    const Anonymizer a(m);
    QRandomGenerator rng(5);
    QString answer;
    while (answer.size() < 20000) {
        answer += U("Рекомендации для ") + keys[rng.bounded(keys.size())] + U(": продолжить терапию [см. выше], ");
        answer += U("контроль через 2 недели, связаться по ") + keys[rng.bounded(keys.size())] + U(".\n");
    }
    answer = answer.left(20000);
    for (auto _ : state) benchmark::DoNotOptimize(a.restore(answer).size());
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMicrosecond);

}  // namespace

