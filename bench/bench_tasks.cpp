// Preparing a chat request on the UI thread at the size of a large practice:
// 5,000 cards with every identifier filled, a consultation about one patient
// with diagnoses, medications, visits, documents and reference rows, and a
// conversation of 40 stored turns.
#include "kalivra/repo.h"
#include "kalivra/tasks.h"

#include <benchmark/benchmark.h>

#include <QRandomGenerator>
#include <QTemporaryDir>

using namespace kalivra;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

struct Practice {
    QTemporaryDir dir;
    storage::DatabasePtr db;
    repo::Record patient;
    qint64 conv = 0;

    Practice() {
        QByteArray key(32, '\0');
        for (char& c : key) c = char(QRandomGenerator::system()->bounded(256));
        db = storage::open_database(dir.path() + QStringLiteral("/bench.db"), key);
        const QStringList last = {U("Иванов"), U("Петров"), U("Сидоров"), U("Смирнов"), U("Кузнецов"), U("Попов"),
                                  U("Васильев"), U("Соколов"), U("Михайлов"), U("Новиков"), U("Фёдоров"),
                                  U("Морозов"), U("Волков"), U("Алексеев"), U("Лебедев"), U("Семёнов")};
        const QStringList tails = {U(""), U("ский"), U("ин"), U("енко")};
        const QStringList first = {U("Иван"), U("Пётр"), U("Сергей"), U("Андрей"), U("Алексей"), U("Дмитрий"),
                                   U("Михаил"), U("Олег"), U("Юрий"), U("Павел")};
        const QStringList middle = {U("Иванович"), U("Петрович"), U("Сергеевич"), U("Андреевич"), U("Олегович")};
        const QStringList streets = {U("Ленина"), U("Мира"), U("Гагарина"), U("Садовая"), U("Лесная")};
        QRandomGenerator rnd(42);
        auto num = [&](int digits) {
            QString s;
            for (int k = 0; k < digits; ++k) s += QChar(u'0' + rnd.bounded(10));
            return s;
        };
        db->tx([&](storage::Connection& c) {
            for (int i = 0; i < 5000; ++i) {
                const QString p = num(10);
                c.execute(QStringLiteral("INSERT INTO patient (last_name, first_name, middle_name, birth_date, phone, "
                                         "email, snils, policy_no, passport, address, archived) "
                                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                          {last[rnd.bounded(last.size())] + (i % 3 ? tails[rnd.bounded(tails.size())] : QString()),
                           first[rnd.bounded(first.size())], middle[rnd.bounded(middle.size())],
                           QString::asprintf("%04d-%02d-%02d", 1930 + rnd.bounded(90), 1 + rnd.bounded(12),
                                             1 + rnd.bounded(28)),
                           QStringLiteral("+7 (%1) %2-%3-%4").arg(p.left(3), p.mid(3, 3), p.mid(6, 2), p.mid(8, 2)),
                           QStringLiteral("user%1@mail.ru").arg(i),
                           QStringLiteral("%1-%2-%3 %4").arg(num(3), num(3), num(3), num(2)), num(16),
                           QStringLiteral("%1 %2").arg(num(4), num(6)),
                           QStringLiteral("г. Москва, ул. %1, д. %2, кв. %3")
                               .arg(streets[rnd.bounded(streets.size())])
                               .arg(1 + rnd.bounded(99))
                               .arg(1 + rnd.bounded(300)),
                           qint64(i % 10 == 0 ? 1 : 0)});
            }
        });
        const qint64 pid = 2500;
        using namespace kalivra::repo;
        save_patient(*db, {{"height_cm", 176.0}, {"weight_kg", 82.5}, {"allergies", U("пенициллин")},
                           {"notes", U("Жена на связи, звонить после 18:00")}},
                     pid);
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
                            {"text", QString(3000, u'т')}});
        }
        const qint64 ds = save_dataset(*db, {{"title", U("Препараты")}, {"url", U("https://x.ru/a.csv")}});
        QList<QStringList> rows;
        for (int i = 0; i < 2000; ++i) rows << QStringList{U("Препарат %1").arg(i), U("лизиноприл кашель давление")};
        replace_dataset_rows(*db, ds, {U("Название"), U("Примечание")}, rows);
        patient = *get_patient(*db, pid);
        conv = create_conversation(*db, pid, U("Консультация"));
        const QString name = full_name(patient);
        for (int i = 0; i < 40; ++i) {
            const QString text = (i % 2 ? U("Рекомендую контроль давления и глюкозы. ") : name + U(" жалуется на "
                                                                                                    "кашель. ")) +
                                 QString(400, u'к');
            add_message(*db, conv, i % 2 ? U("assistant") : U("user"), text);
        }
    }
};

Practice& practice() {
    static Practice* p = new Practice;
    return *p;
}

void BM_PrepareChat(benchmark::State& state) {
    Practice& pr = practice();
    const tasks::Env env{pr.db, nullptr, {}};
    for (auto _ : state) {
        const tasks::Prepared p =
            tasks::prepare_chat(env, pr.conv, U("Можно ли продолжать лизиноприл при кашле и давлении?"), pr.patient);
        benchmark::DoNotOptimize(p.leaks.size());
    }
}
BENCHMARK(BM_PrepareChat)->Unit(benchmark::kMillisecond);

// The part of it that reads and registers the card file.
void BM_AnonSetUp(benchmark::State& state) {
    Practice& pr = practice();
    const tasks::Env env{pr.db, nullptr, {}};
    for (auto _ : state) benchmark::DoNotOptimize(tasks::_anon(env, pr.patient).first.map.size());
}
BENCHMARK(BM_AnonSetUp)->Unit(benchmark::kMillisecond);

}  // namespace
