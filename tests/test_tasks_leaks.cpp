// Nothing personal leaves the computer, whatever a request is made of: a
// card file of 200 persons with every identifier filled, each name in all six
// cases, with initials and in Latin, and every identifier, placed after line
// breaks, tabs, quotes, brackets and colons and at both ends of every free
// text of every prepare step. Neither the prepared messages nor what the
// fake service receives when the requests run may hold a real value.
#include "kalivra/tasks.h"

#include "kalivra/catalog/catalog.h"
#include "kalivra/repo.h"
#include "support/card_fixture.h"
#include "support/db_fixture.h"
#include "support/fake_service.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

#include <functional>
#include <iterator>

using namespace kalivra;
using namespace kalivra::tasks;
using json::Json;
using kalivra::testing::FakeRequest;
using kalivra::testing::FakeService;
using kalivra::testing::TestDb;
using kalivra::testing::write_all;
namespace kt = kalivra::testing;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

// A name part in its six cases (nominative, genitive, dative, accusative,
// instrumental, prepositional), written by hand, and its Latin spelling.
struct Word {
    const char* cases[6];
    const char* latin;
};

const Word MALE_SURNAMES[] = {
    {{"Соколов", "Соколова", "Соколову", "Соколова", "Соколовым", "Соколове"}, "Sokolov"},
    {{"Кравец", "Кравца", "Кравцу", "Кравца", "Кравцом", "Кравце"}, "Kravets"},
    {{"Орёл", "Орла", "Орлу", "Орла", "Орлом", "Орле"}, "Orel"},
    {{"Римский-Корсаков", "Римского-Корсакова", "Римскому-Корсакову", "Римского-Корсакова", "Римским-Корсаковым",
      "Римском-Корсакове"},
     "Rimskii-Korsakov"},
    {{"Белый", "Белого", "Белому", "Белого", "Белым", "Белом"}, "Belyi"},
    {{"Королёв", "Королёва", "Королеву", "Королёва", "Королевым", "Королёве"}, "Korolev"},
    {{"Петренко", "Петренко", "Петренко", "Петренко", "Петренко", "Петренко"}, "Petrenko"},
    {{"Ильин", "Ильина", "Ильину", "Ильина", "Ильиным", "Ильине"}, "Ilin"},
    {{"Луговой", "Лугового", "Луговому", "Лугового", "Луговым", "Луговом"}, "Lugovoi"},
    {{"Донской", "Донского", "Донскому", "Донского", "Донским", "Донском"}, "Donskoi"},
    {{"Жуковский", "Жуковского", "Жуковскому", "Жуковского", "Жуковским", "Жуковском"}, "Zhukovskii"},
};
const Word FEMALE_SURNAMES[] = {
    {{"Соколова", "Соколовой", "Соколовой", "Соколову", "Соколовой", "Соколовой"}, "Sokolova"},
    {{"Иванова-Петрова", "Ивановой-Петровой", "Ивановой-Петровой", "Иванову-Петрову", "Ивановой-Петровой",
      "Ивановой-Петровой"},
     "Ivanova-Petrova"},
    {{"Толстая", "Толстой", "Толстой", "Толстую", "Толстой", "Толстой"}, "Tolstaia"},
    {{"Ильина", "Ильиной", "Ильиной", "Ильину", "Ильиной", "Ильиной"}, "Ilina"},
    {{"Королёва", "Королевой", "Королёвой", "Королёву", "Королевой", "Королёвой"}, "Koroleva"},
    {{"Иванова", "Ивановой", "Ивановой", "Иванову", "Ивановой", "Ивановой"}, "Ivanova"},
};
const Word MALE_FIRST[] = {
    {{"Иван", "Ивана", "Ивану", "Ивана", "Иваном", "Иване"}, "Ivan"},
    {{"Лев", "Льва", "Льву", "Льва", "Львом", "Льве"}, "Lev"},
    {{"Павел", "Павла", "Павлу", "Павла", "Павлом", "Павле"}, "Pavel"},
    {{"Евгений", "Евгения", "Евгению", "Евгения", "Евгением", "Евгении"}, "Evgenii"},
    {{"Андрей", "Андрея", "Андрею", "Андрея", "Андреем", "Андрее"}, "Andrei"},
    {{"Игорь", "Игоря", "Игорю", "Игоря", "Игорем", "Игоре"}, "Igor"},
    {{"Юрий", "Юрия", "Юрию", "Юрия", "Юрием", "Юрии"}, "Iurii"},
    {{"Илья", "Ильи", "Илье", "Илью", "Ильёй", "Илье"}, "Ilia"},
    {{"Никита", "Никиты", "Никите", "Никиту", "Никитой", "Никите"}, "Nikita"},
};
const Word FEMALE_FIRST[] = {
    {{"Мария", "Марии", "Марии", "Марию", "Марией", "Марии"}, "Mariia"},
    {{"Анна-Мария", "Анны-Марии", "Анне-Марии", "Анну-Марию", "Анной-Марией", "Анне-Марии"}, "Anna-Mariia"},
    {{"Елена", "Елены", "Елене", "Елену", "Еленой", "Елене"}, "Elena"},
    {{"Дарья", "Дарьи", "Дарье", "Дарью", "Дарьей", "Дарье"}, "Daria"},
    {{"Ольга", "Ольги", "Ольге", "Ольгу", "Ольгой", "Ольге"}, "Olga"},
    {{"Любовь", "Любови", "Любови", "Любовь", "Любовью", "Любови"}, "Liubov"},
    {{"Зоя", "Зои", "Зое", "Зою", "Зоей", "Зое"}, "Zoia"},
};
const Word MALE_MIDDLE[] = {
    {{"Петрович", "Петровича", "Петровичу", "Петровича", "Петровичем", "Петровиче"}, "Petrovich"},
    {{"Львович", "Львовича", "Львовичу", "Львовича", "Львовичем", "Львовиче"}, "Lvovich"},
    {{"Евгеньевич", "Евгеньевича", "Евгеньевичу", "Евгеньевича", "Евгеньевичем", "Евгеньевиче"}, "Evgenevich"},
    {{"Павлович", "Павловича", "Павловичу", "Павловича", "Павловичем", "Павловиче"}, "Pavlovich"},
};
const Word FEMALE_MIDDLE[] = {
    {{"Петровна", "Петровны", "Петровне", "Петровну", "Петровной", "Петровне"}, "Petrovna"},
    {{"Владимировна", "Владимировны", "Владимировне", "Владимировну", "Владимировной", "Владимировне"}, "Vladimirovna"},
    {{"Львовна", "Львовны", "Львовне", "Львовну", "Львовной", "Львовне"}, "Lvovna"},
    {{"Ильинична", "Ильиничны", "Ильиничне", "Ильиничну", "Ильиничной", "Ильиничне"}, "Ilinichna"},
    {{"Павловна", "Павловны", "Павловне", "Павловну", "Павловной", "Павловне"}, "Pavlovna"},
};
const char* const STREETS[] = {"Липовая", "Садовая", "Полевая", "Заречная", "Черёмуховая", "Кленовая", "Рябиновая"};

struct Person {
    const Word* last;
    const Word* first;
    const Word* middle;
    QString birth, phone, email, snils, policy, passport, address;
    qint64 id = 0;
};

QString checked_snils(int n) {
    QString d = QStringLiteral("%1").arg(100000000 + n * 3517, 9, 10, QChar(u'0'));
    int sum = 0;
    for (int i = 0; i < 9; ++i) sum += d[i].digitValue() * (9 - i);
    if (sum > 101) sum %= 101;
    const int check = sum >= 100 ? 0 : sum;
    return d + QStringLiteral("%1").arg(check, 2, 10, QChar(u'0'));
}

Person make_person(int i) {
    const bool female = i % 2;
    const int k = i / 2;
    Person p;
    if (female) {
        // Иванова Ольга Владимировна among them, after a man named Иван.
        constexpr int surnames = int(std::size(FEMALE_SURNAMES)), firsts = int(std::size(FEMALE_FIRST));
        p.last = &FEMALE_SURNAMES[k % surnames];
        p.first = &FEMALE_FIRST[(k / surnames) % firsts];
        p.middle = &FEMALE_MIDDLE[(k / (surnames * firsts)) % int(std::size(FEMALE_MIDDLE))];
    } else {
        constexpr int surnames = int(std::size(MALE_SURNAMES));
        p.last = &MALE_SURNAMES[k % surnames];
        p.first = &MALE_FIRST[(k / surnames) % 9];
        p.middle = &MALE_MIDDLE[(k / (surnames * 9)) % 4];
    }
    p.birth = QStringLiteral("19%1-%2-%3").arg(40 + i % 60).arg(1 + i % 12, 2, 10, QChar(u'0')).arg(1 + i % 28, 2, 10, QChar(u'0'));
    const int n = 1000000 + i * 4021;
    p.phone = QStringLiteral("+7 (9%1) %2-%3-%4").arg(n / 10000000 % 100, 2, 10, QChar(u'0')).arg(n / 10000 % 1000, 3, 10, QChar(u'0'))
                  .arg(n / 100 % 100, 2, 10, QChar(u'0')).arg(n % 100, 2, 10, QChar(u'0'));
    p.email = QString::fromLatin1(p.last->latin).toLower() + u'.' + QString::number(i) + QStringLiteral("@mail.example");
    const QString s = checked_snils(i);
    p.snils = s.left(3) + u'-' + s.mid(3, 3) + u'-' + s.mid(6, 3) + u' ' + s.right(2);
    p.policy = QStringLiteral("77%1").arg(qint64(10000000000000) + qint64(i) * 7919, 14, 10, QChar(u'0'));
    p.passport = QStringLiteral("45 %1 %2").arg(10 + i % 90).arg(100000 + i * 37);
    p.address = QStringLiteral("г. Тверь, ул. %1, д. %2, кв. %3").arg(U(STREETS[i % 7])).arg(i + 1).arg(i * 7 % 200 + 1);
    return p;
}

// What a text says about a person: the full name in the six cases, the first
// name and patronymic in the dative, the surname with initials (declined, and
// initials first), the Latin spelling and a Latin signature in capitals, then
// every identifier, the card's phone and SNILS also written otherwise.
QStringList variants(const Person& p) {
    QStringList out;
    for (int c = 0; c < 6; ++c)
        out << U(p.last->cases[c]) + u' ' + U(p.first->cases[c]) + u' ' + U(p.middle->cases[c]);
    const QString ini = U(p.first->cases[0]).left(1) + u'.' + U(p.middle->cases[0]).left(1) + u'.';
    out << U(p.first->cases[2]) + u' ' + U(p.middle->cases[2]);
    out << U(p.last->cases[2]) + u' ' + ini << ini + u' ' + U(p.last->cases[0]);
    out << QString::fromLatin1(p.last->latin).toUpper() + u' ' + QString::fromLatin1(p.first->latin);
    out << QString::fromLatin1(p.last->latin).toUpper() + u' ' + QChar(p.first->latin[0]) + u'.' +
               QChar(p.middle->latin[0]) + u'.';
    const QString d = kt::digits_of(p.phone);
    out << p.phone << u'8' + d.mid(1) << p.email << p.snils << kt::digits_of(p.snils) << p.policy << p.passport << p.address;
    out << p.birth.mid(8, 2) + u'.' + p.birth.mid(5, 2) + u'.' + p.birth.left(4);
    return out;
}

// The free text of a group of persons: every variant after one of the
// surroundings in turn, the first and the last one standing at the very
// start and end.
QString free_text(const std::vector<Person>& persons, size_t from, size_t to) {
    static const char* const open[] = {"\n", "\t", "\"", "«", "(", "[", ": "};
    static const char* const close[] = {"", "", "\"", "»", ")", "]", ""};
    QStringList pieces;
    int k = 0;
    for (size_t i = from; i < to; ++i)
        for (const QString& v : variants(persons[i])) {
            const int c = k++ % 7;
            pieces << U(open[c]) + v + U(close[c]);
        }
    // An unregistered name of a clinic in the middle, for hiding by hand.
    pieces.insert(pieces.size() / 2, U("клиника Ромашка-Мед"));
    const QStringList first = variants(persons[from]), last = variants(persons[to - 1]);
    return first[0] + u' ' + pieces.join(QStringLiteral(" и ")) + u' ' + last[1];
}

// The real values of the card file, found by their whole words: a Cyrillic
// value not touching another Cyrillic letter, a Latin one not touching a Latin
// letter; numbers by their digits inside a run of digits and separators;
// e-mail addresses and dates whole; and the rest of a name that a person key
// cut, letters right after the key (an initial alone, as in a text cut short
// after "Соколову М.П", is no name).
class RealValues {
public:
    explicit RealValues(const std::vector<Person>& persons) {
        auto add_word = [&](const QString& w) {
            const QString f = kt::fold(w);
            words_.insert(f);
            for (const QString& half : f.split(u'-'))
                if (half.size() >= 4) words_.insert(half);
        };
        for (const Person& p : persons) {
            for (const Word* w : {p.last, p.first, p.middle}) {
                for (const char* c : w->cases) add_word(U(c));
                if (QString::fromUtf8(w->cases[0]).size() >= 4) add_word(QString::fromLatin1(w->latin));
            }
            for (const QString& n : {p.phone, p.snils, p.policy, p.passport}) {
                QString d = kt::digits_of(n);
                if (d.size() == 11 && d.startsWith(u'7')) d.remove(0, 1);
                numbers_.insert(d);
                lengths_.insert(d.size());
            }
            whole_ << kt::fold(p.email) << p.birth << p.birth.mid(8, 2) + u'.' + p.birth.mid(5, 2) + u'.' + p.birth.left(4);
            add_word(p.address.section(QStringLiteral(", "), 1, 1).mid(4));
        }
    }

    // The real values in `text`, at most a few for the message.
    QStringList in(const QString& text) const {
        static const QRegularExpression cyr(QStringLiteral("[а-яё]+(?:-[а-яё]+)*"));
        static const QRegularExpression lat(QStringLiteral("[a-z]+(?:-[a-z]+)*"));
        static const QRegularExpression whole(QStringLiteral(R"([\w.+-]+@[\w-]+\.[\w.-]+|\d+[./-]\d+[./-]\d+)"),
                                              QRegularExpression::UseUnicodePropertiesOption);
        static const QRegularExpression num(QStringLiteral(R"(\d[\d\s().№+-]*)"), QRegularExpression::UseUnicodePropertiesOption);
        const QString f = kt::fold(text);
        QStringList found;
        for (const QRegularExpression* re : {&cyr, &lat}) {
            auto it = re->globalMatch(f);
            while (it.hasNext()) {
                const QString w = it.next().captured(0);
                if (words_.contains(w)) found << w;
                for (const QString& half : w.split(u'-'))
                    if (half != w && words_.contains(half)) found << half;
            }
        }
        auto it = whole.globalMatch(f);
        while (it.hasNext()) {
            const QString w = it.next().captured(0);
            if (whole_.contains(w)) found << w;
        }
        it = num.globalMatch(text);
        while (it.hasNext()) {
            const QString d = kt::digits_of(it.next().captured(0));
            for (qsizetype n : lengths_)
                for (qsizetype i = 0; i + n <= d.size(); ++i)
                    if (numbers_.contains(d.mid(i, n))) found << d.mid(i, n);
        }
        static const QRegularExpression cut(QStringLiteral(R"(\[ПАЦИЕНТ_\d+\][^\W\d_]{2,})"),
                                            QRegularExpression::UseUnicodePropertiesOption);
        it = cut.globalMatch(text);
        while (it.hasNext()) found << it.next().captured(0);
        found.removeDuplicates();
        return found.mid(0, 8);
    }

private:
    QSet<QString> words_, numbers_, whole_;
    QSet<qsizetype> lengths_;
};

// Every text inside a JSON value.
void texts_of(const Json& v, QStringList& out) {
    if (v.is_string()) out << json::str(v);
    else if (v.is_array() || v.is_object())
        for (const auto& item : v) texts_of(item, out);
}

constexpr size_t PERSONS = 200;
constexpr size_t GROUP = 10;  // persons per free text

// One prepare step per test: its free texts together hold every person of the
// card file; the patient's card, visit and document hold a few of them.
class Leaks : public ::testing::TestWithParam<std::string> {
protected:
    TestDb t;
    FakeService svc;
    Env env;
    std::vector<Person> persons;
    QStringList chunks;  // the free text of each group of persons
    std::optional<RealValues> real;
    qint64 file_id = 0;

    void SetUp() override {
        env = Env{t.ptr(), kt::signed_in_client(svc, t.env().data_dir()), {}};

        for (size_t i = 0; i < PERSONS; ++i) persons.push_back(make_person(int(i)));
        for (size_t g = 0; g < PERSONS; g += GROUP) chunks << free_text(persons, g, g + GROUP);
        real.emplace(persons);
        for (Person& p : persons)
            p.id = repo::save_patient(t.db(), {{"last_name", U(p.last->cases[0])},
                                                {"first_name", U(p.first->cases[0])},
                                                {"middle_name", U(p.middle->cases[0])},
                                                {"birth_date", p.birth},
                                                {"phone", p.phone},
                                                {"email", p.email},
                                                {"snils", p.snils},
                                                {"policy_no", p.policy},
                                                {"passport", p.passport},
                                                {"address", p.address}});
        const qint64 pid = persons[0].id;
        repo::save_patient(t.db(), {{"allergies", few(1)}, {"chronic", few(2)}, {"medications", few(3)},
                                    {"anamnesis", few(4)}, {"notes", few(5)}}, pid);
        repo::save_visit(t.db(), pid, {{"visited_at", U("2024-03-12T10:00")}, {"complaints", few(6)},
                                       {"diagnosis", few(7)}, {"prescriptions", few(8)}, {"plan", few(9)}});
        file_id = repo::save_file(t.db(), {{"patient_id", pid}, {"title", few(10)}, {"kind", U("lab")},
                                           {"text", few(11)}, {"analysis", few(12)}});

        QStringList fields;
        for (qsizetype i = 0; i < chunks.size(); ++i)
            fields << QStringLiteral("{\"name\": \"f%1\", \"label\": \"Поле %1\"}").arg(i);
        const QString path = t.env().path(U("documents.json"));
        write_all(path, (U(R"({"version": 1, "notice": "n", "kinds": [{"code": "all", "title": "Справка",
                          "sections": ["Заключение"], "fields": [)") + fields.join(U(", ")) + U("]}]}")).toUtf8());
        catalog::detail::use_file(path);
    }
    void TearDown() override { catalog::detail::use_file(catalog::BUILTIN_PATH()); }

    QString chunk(qsizetype i) const { return chunks[i % chunks.size()]; }
    // Chunks from..to-1 as one text.
    QString joined(qsizetype from, qsizetype to) const { return chunks.mid(from, to - from).join(u'\n'); }
    // A short free text: one person's.
    QString few(size_t i) const { return free_text(persons, i, i + 1); }
    Record patient() { return *repo::get_patient(t.db(), persons[0].id); }
    QVariantMap form() const {
        QVariantMap fields;
        for (qsizetype i = 0; i < chunks.size(); ++i) fields[QStringLiteral("f%1").arg(i)] = chunk(i);
        return fields;
    }
    Record visit_of(const std::function<QString(qsizetype)>& text) const {
        Record v;
        qsizetype i = 0;
        for (const char* f : {"complaints", "anamnesis", "examination", "diagnosis", "icd10", "prescriptions", "plan"})
            v[QString::fromLatin1(f)] = text(i++);
        return v;
    }

    Prepared prepare(const std::string& step, qint64 conv) {
        if (step == "chat") {
            // Earlier turns, attached documents and the question.
            repo::add_message(t.db(), conv, U("user"), chunk(0), std::nullopt, std::nullopt, U("chat"));
            repo::add_message(t.db(), conv, U("assistant"), chunk(1), U("engine"), std::nullopt, U("chat"));
            QList<FileText> attached;
            for (qsizetype i = 2; i < 10; i += 2) attached << FileText{chunk(i), U("lab"), chunk(i + 1)};
            return prepare_chat(env, conv, joined(10, 20), patient(), true, attached);
        }
        if (step == "file_analysis") {
            Record row = *t.db().get(U("file"), file_id);
            row[U("title")] = chunk(0);
            row[U("text")] = joined(1, 8);
            row[U("analysis")] = joined(8, 14);
            return prepare_file_analysis(env, row, patient(), joined(14, 20));
        }
        if (step == "documents") {
            QList<Record> files;
            for (qsizetype i = 0; i < chunks.size(); ++i)
                files << Record{{"title", few(size_t(i))}, {"kind", U("")}, {"text", chunk(i)}, {"analysis", few(size_t(i) + 20)}};
            return prepare_documents_qa(env, files, patient(), few(40));
        }
        if (step == "visit_structure") return prepare_visit_structure(env, patient(), joined(0, 20));
        if (step == "second_opinion")
            return prepare_second_opinion(env, patient(), visit_of([&](qsizetype i) { return joined(3 * i, 3 * i + 3); }),
                                          few(41));
        if (step == "drafting" || step == "drafting_without_patient") {
            const std::optional<Record> who = step == "drafting" ? std::optional<Record>(patient()) : std::nullopt;
            return prepare_document(env, U("all"), who, form(), visit_of([&](qsizetype i) { return few(size_t(i) + 50); }),
                                    few(60));
        }
        if (step == "drug_check") return prepare_drug_check(env, patient(), chunks, few(61));
        // The brief has no text of its own: the card's notes and a year of visits and documents.
        repo::save_patient(t.db(), {{"notes", joined(0, 8)}}, persons[0].id);
        for (int m = 0; m < 12; ++m) {
            const qsizetype c = 8 + m;
            repo::save_visit(t.db(), persons[0].id, {{"visited_at", QStringLiteral("2023-%1-10T09:00").arg(m + 1, 2, 10, QChar(u'0'))},
                                                     {"complaints", chunk(c)}, {"diagnosis", few(size_t(m) + 70)},
                                                     {"prescriptions", few(size_t(m) + 90)}, {"plan", few(size_t(m) + 110)}});
            repo::save_file(t.db(), {{"patient_id", persons[0].id}, {"title", few(size_t(m) + 130)}, {"kind", U("lab")},
                                     {"text", chunk(c)}, {"analysis", few(size_t(m) + 150)}});
        }
        return prepare_patient_brief(env, patient());
    }

    void run(const std::string& step, const Prepared& p, qint64 conv) {
        if (step == "chat") run_chat(no_job(), env, p, conv, U("вопрос"));
        else if (step == "file_analysis") run_file_analysis(no_job(), env, p, file_id);
        else if (step == "documents") run_documents_qa(no_job(), env, p, conv);
        else if (step == "visit_structure") run_visit_structure(no_job(), env, p);
        else if (step == "second_opinion") run_second_opinion(no_job(), env, p, conv);
        else if (step == "drug_check") run_drug_check(no_job(), env, p, conv);
        else if (step == "patient_brief") run_patient_brief(no_job(), env, p);
        else run_document(no_job(), env, p);
    }

    void expect_clean(const QStringList& texts, const char* where) const {
        for (const QString& s : texts) {
            const QStringList found = real->in(s);
            EXPECT_TRUE(found.isEmpty()) << where << ": " << found.join(u' ').toStdString();
            EXPECT_FALSE(s.contains(U("Ромашка"))) << where;
        }
    }
};

TEST_P(Leaks, NothingRealInTheRequestNorAtTheService) {
    const std::string step = GetParam();
    const qint64 conv = repo::create_conversation(t.db(), persons[0].id, U("Запрос"));
    Prepared p = prepare(step, conv);
    EXPECT_TRUE(p.leaks.isEmpty()) << p.leaks.join(u',').toStdString();
    // The fragment hidden by hand is the one thing the passes cannot know.
    ASSERT_TRUE(json::dumps(p.messages, {.ensure_ascii = false}).contains(U("Ромашка-Мед")));
    p.hide_text(U("Ромашка-Мед"));
    EXPECT_TRUE(p.leaks.isEmpty()) << p.leaks.join(u',').toStdString();
    QStringList texts;
    texts_of(p.messages, texts);
    expect_clean(texts, "prepared");

    run(step, p, conv);
    const std::vector<FakeRequest> sent = svc.requests("/llm/messages");
    ASSERT_EQ(sent.size(), 1u);
    texts = {QString::fromUtf8(sent[0].target)};
    texts_of(sent[0].json(), texts);
    ASSERT_GT(texts.size(), 3);
    expect_clean(texts, "sent");
}

INSTANTIATE_TEST_SUITE_P(Steps, Leaks,
                         ::testing::Values("chat", "file_analysis", "documents", "visit_structure", "second_opinion",
                                           "drafting", "drafting_without_patient", "drug_check", "patient_brief"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(LeakCheck, FindsWhatIsLeft) {
    // The detector of these tests itself: a name glued to an escaped line
    // break, declined names, a Latin spelling, a number in another spelling,
    // an e-mail address, a birth date and a street.
    std::vector<Person> persons;
    for (size_t i = 0; i < PERSONS; ++i) persons.push_back(make_person(int(i)));
    const std::optional<RealValues> real(persons);
    EXPECT_FALSE(real->in(U("\\nСоколова")).isEmpty());
    EXPECT_FALSE(real->in(U("с Евгением")).isEmpty());
    EXPECT_FALSE(real->in(U("Ивановой-Петровой")).isEmpty());
    EXPECT_FALSE(real->in(U("[ПАЦИЕНТ_1]-Петровой")).isEmpty());
    EXPECT_FALSE(real->in(U("KOROLEV Andrei")).isEmpty());
    EXPECT_FALSE(real->in(U("Зое [ПАЦИЕНТ_4]")).isEmpty());
    EXPECT_FALSE(real->in(U("[ПАЦИЕНТ_1]OVA O.V.")).isEmpty());
    EXPECT_FALSE(real->in(U("тел. ") + u'8' + kt::digits_of(persons[3].phone).mid(1)).isEmpty());
    EXPECT_FALSE(real->in(persons[5].email).isEmpty());
    EXPECT_FALSE(real->in(variants(persons[7]).back()).isEmpty());
    EXPECT_FALSE(real->in(U("ул. Черёмуховая")).isEmpty());
    // Words that merely hold a name, keys and the request's own texts are not.
    EXPECT_TRUE(real->in(U("болевой синдром, [ПАЦИЕНТ_12] [ТЕЛ_3], Поле 7, 2024-03-12, [ПАЦИЕНТ_2]_1990, [ПАЦИЕНТ_3]П")).isEmpty());
}

}  // namespace
