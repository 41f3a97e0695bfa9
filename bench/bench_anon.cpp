// De-identification at the size of a real card file: 3,000 patients registered
// for a request and a 150,000-character text; restoring an answer against the
// key map of a large scope.
#include "kalivra/anon/anon.h"

#include <benchmark/benchmark.h>

#include <QRandomGenerator>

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

