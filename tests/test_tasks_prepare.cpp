// The prepare side of the AI tasks: request set-up, the prepared request with
// its preview, leaks and hiding by hand, every prepare step, and the reading
// of structured answers.
#include "kalivra/tasks.h"

#include "kalivra/catalog/catalog.h"
#include "kalivra/repo.h"
#include "support/card_fixture.h"
#include "support/db_fixture.h"
#include "support/print.h"

#include <gtest/gtest.h>

#include <QTimeZone>

using namespace kalivra;
using namespace kalivra::tasks;
using json::Json;
using kalivra::testing::CardFile;
using kalivra::testing::TestDb;
using kalivra::testing::fold;
using kalivra::testing::write_all;
const anon::Anonymizer NO_KEYS;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

// The key a person or value got in the anonymizer's map.
QString key_of(const anon::Anonymizer& a, const QString& real) {
    for (const auto& e : a.map)
        if (e.value.real == real) return e.key;
    return {};
}

// Texts of the content items of the request's last message.
QStringList items(const Prepared& p) {
    QStringList out;
    for (const Json& it : p.messages.back()["content"]) out << json::str(it["text"]);
    return out;
}

class Prep : public ::testing::Test {
protected:
    TestDb t;
    CardFile card = CardFile::make(t.db());
    Env env{t.ptr(), nullptr, {}};
    storage::Database& db() { return t.db(); }
    Record patient() { return card.patient(db()); }
    Record son() { return *repo::get_patient(db(), card.son_id); }
};

// ---- set-up -----------------------------------------------------------------------

TEST_F(Prep, AnonRegistersTheWholeCardFileGivenPatientFirst) {
    auto [g, global] = _anon(env, std::nullopt);
    EXPECT_EQ(global, U("global"));
    // Card-file order: surname, then first name; the archived card included.
    EXPECT_EQ(key_of(g, U("Белова Ирина Олеговна")), U("[ПАЦИЕНТ_1]"));
    EXPECT_EQ(key_of(g, U("Соколов Андрей Викторович")), U("[ПАЦИЕНТ_2]"));
    EXPECT_EQ(key_of(g, U("Соколов Максим Андреевич")), U("[ПАЦИЕНТ_3]"));
    EXPECT_EQ(key_of(g, U("Соколова Елена Дмитриевна")), U("[ПАЦИЕНТ_4]"));

    auto [a, scope] = _anon(env, son());
    EXPECT_EQ(scope, U("patient:") + QString::number(card.son_id));
    EXPECT_EQ(key_of(a, U("Соколов Максим Андреевич")), U("[ПАЦИЕНТ_1]"));
    EXPECT_EQ(key_of(a, U("Белова Ирина Олеговна")), U("[ПАЦИЕНТ_2]"));
    EXPECT_EQ(a.map.size(), 4);
    // Identifiers of every card are known; keys are made only when met.
    EXPECT_EQ(a.anonymize(U("звонила с +7 (926) 700-80-90")).text, U("звонила с [ТЕЛ_1]"));
}

TEST_F(Prep, AnonContinuesTheSavedMapOfTheScope) {
    auto [a, scope] = _anon(env, patient());
    a._token_for(U("Поликлиника"), U("word"));
    anon::save_anonymizer(db(), scope, a);
    auto [b, again] = _anon(env, patient());
    EXPECT_EQ(key_of(b, U("Соколов Андрей Викторович")), U("[ПАЦИЕНТ_1]"));
    EXPECT_EQ(b._token_for(U("другое"), U("word")), U("[СКРЫТО_2]"));
}

TEST_F(Prep, ModeRule) {
    struct Case {
        const char* setting;
        std::optional<QString> explicit_mode;
        std::optional<QString> want;
    } cases[] = {
        {"standard", std::nullopt, std::nullopt}, {"deep", std::nullopt, U("deep")},
        {"deep", U(""), U("deep")},               {"standard", U("deep"), U("deep")},
    };
    for (const Case& c : cases) {
        Env e = env;
        e.settings.mode = U(c.setting);
        EXPECT_EQ(_mode(e, c.explicit_mode), c.want) << c.setting;
    }
}

TEST(HistoryTail, Limits) {
    auto msgs = [](std::initializer_list<int> lengths) {
        QList<Record> out;
        for (int n : lengths) out << Record{{"role", U("user")}, {"text", n < 0 ? QVariant() : QVariant(QString(n, u'x'))}};
        return out;
    };
    auto lengths = [](const QList<Record>& l) {
        std::vector<qsizetype> out;
        for (const Record& r : l) out.push_back(r.value("text").toString().size());
        return out;
    };
    EXPECT_TRUE(_history_tail({}).isEmpty());
    QList<Record> many;
    for (int i = 0; i < 41; ++i) many << Record{{"role", U("user")}, {"text", QString::number(i)}};
    const auto tail = _history_tail(many);
    ASSERT_EQ(tail.size(), 40);
    EXPECT_EQ(tail.front().value("text").toString(), U("1"));
    EXPECT_EQ(lengths(_history_tail(msgs({10, 200000}))), (std::vector<qsizetype>{200000}));
    // Oldest first: 1, 50000, 100000 — the two newest fill the budget exactly.
    EXPECT_EQ(lengths(_history_tail(msgs({1, 50000, 100000}))), (std::vector<qsizetype>{50000, 100000}));
    // The walk stops at the first turn that does not fit.
    EXPECT_EQ(lengths(_history_tail(msgs({5, 100000, 100000}))), (std::vector<qsizetype>{100000}));
    EXPECT_EQ(_history_tail(msgs({-1, 150000})).size(), 2);
}

// ---- the prepared request ---------------------------------------------------------

Json user(const Json& content) { return {{"role", "user"}, {"content", content}}; }
Json assistant(const char* text) { return {{"role", "assistant"}, {"content", text}}; }

TEST(Prepared, PreviewText) {
    const Json items2 = Json::array({{{"type", "text"}, {"text", "A"}}, {{"type", "text"}}, {{"type", "text"}, {"text", "B"}}});
    EXPECT_EQ(Prepared(U("chat"), Json::array({user(items2)}), NO_KEYS, U("global")).preview_text(), U("A\n\n\n\nB"));
    const Prepared p(U("chat"), Json::array({user("Вопрос"), assistant("Ответ"), user(Json::array({{{"type", "text"}, {"text", "Новое"}}}))}),
                     NO_KEYS, U("global"));
    EXPECT_EQ(p.preview_text(), U("═══ История диалога (тоже уходит) ═══\n[Врач]: Вопрос\n\n[Ассистент]: Ответ\n\n"
                                  "═══ Новое сообщение ═══\nНовое"));
    EXPECT_TRUE(p.leaks.isEmpty());
    EXPECT_EQ(Prepared(U("chat"), Json::array({user("x"), assistant("y"), user("")}), NO_KEYS, U("g")).preview_text(),
              U("═══ История диалога (тоже уходит) ═══\n[Врач]: x\n\n[Ассистент]: y\n\n═══ Новое сообщение ═══\n"));
}

TEST(Prepared, HideTextEverywhereOutsideKeys) {
    const Json msgs = Json::array(
        {user("звонил иван\n  петрович вчера"), assistant("Ок, [СКРЫТО_7] учтён"),
         user(Json::array({{{"type", "text"}, {"text", "Иван Петрович, тел. +7 916 555-12-34"}, {"cache", true}},
                           {{"type", "text"}, {"text", "ИВАН\tПЕТРОВИЧ и Иван-Петрович"}},
                           {{"type", "image"}, {"text", "Иван Петрович"}}}))});
    Prepared p(U("chat"), msgs, NO_KEYS, U("global"));
    EXPECT_EQ(p.leaks, QStringList{U("телефон")});

    const QString key = p.hide_text(U(" Иван\n Петрович "));
    EXPECT_EQ(key, U("[СКРЫТО_1]"));
    EXPECT_EQ(p.anon.map.find(key)->real, U("Иван Петрович"));
    EXPECT_EQ(json::str(p.messages[0]["content"]), U("звонил [СКРЫТО_1] вчера"));
    EXPECT_EQ(json::str(p.messages[2]["content"][0]["text"]), U("[СКРЫТО_1], тел. +7 916 555-12-34"));
    EXPECT_EQ(json::str(p.messages[2]["content"][1]["text"]), U("[СКРЫТО_1] и Иван-Петрович"));
    EXPECT_EQ(json::str(p.messages[2]["content"][2]["text"]), U("Иван Петрович"));  // not a text item
    EXPECT_EQ(p.messages[2]["content"][0]["cache"], true);

    // The same fragment in another case: the same key, nothing left to replace.
    const Json before = p.messages;
    EXPECT_EQ(p.hide_text(U("иван петрович")), key);
    EXPECT_EQ(p.messages, before);

    // A fragment found only inside a key changes no text but still gets its key.
    EXPECT_EQ(p.hide_text(U("СКРЫТО")), U("[СКРЫТО_2]"));
    EXPECT_EQ(p.messages, before);

    // Hiding the phone clears the leak.
    p.hide_text(U("+7 916 555-12-34"));
    EXPECT_TRUE(p.leaks.isEmpty());
    EXPECT_EQ(json::str(p.messages[2]["content"][0]["text"]), U("[СКРЫТО_1], тел. [СКРЫТО_3]"));

    for (const char* bad : {"я", "  \n ", ""}) {
        try {
            p.hide_text(U(bad));
            ADD_FAILURE() << bad;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), U("Выделите хотя бы два символа."));
        }
    }
    EXPECT_EQ(p.anon.map.size(), 3);
}

TEST(Prepared, HideTextIsLiteral) {
    Prepared p(U("chat"), Json::array({user("a.b axb A.B")}), NO_KEYS, U("global"));
    p.hide_text(U("a.b"));
    EXPECT_EQ(json::str(p.messages[0]["content"]), U("[СКРЫТО_1] axb [СКРЫТО_1]"));
}

TEST(Prepared, GivenLeaksStayUntilHiding) {
    Prepared p(U("chat"), Json::array({user("чисто")}), NO_KEYS, U("global"), {U("полис")});
    EXPECT_EQ(p.leaks, QStringList{U("полис")});
    p.hide_text(U("чисто"));
    EXPECT_TRUE(p.leaks.isEmpty());
}

TEST(Errors, Messages) {
    const LeakDetected e({U("СНИЛС"), U("телефон")});
    EXPECT_EQ(e.message(), U("В тексте остались персональные данные: СНИЛС, телефон"));
    EXPECT_EQ(e.kinds(), (QStringList{U("СНИЛС"), U("телефон")}));
    EXPECT_NE(dynamic_cast<const ValueError*>(&e), nullptr);
}

// ---- chat -------------------------------------------------------------------------------

TEST_F(Prep, ChatPreviewOfTheCardFile) {
    repo::ScopedClock clock(QDateTime(QDate(2025, 1, 15), QTime(12, 0), QTimeZone::utc()));
    const Prepared p = prepare_chat(env, card.conv_id, U("Может ли лизиноприл вызывать кашель?"), patient());
    EXPECT_EQ(p.task_type, U("chat"));
    EXPECT_EQ(p.scope, U("patient:") + QString::number(card.patient_id));
    EXPECT_EQ(p.user_text, U("Может ли лизиноприл вызывать кашель?"));
    EXPECT_FALSE(p.mode.has_value());
    EXPECT_TRUE(p.leaks.isEmpty());
    const QString preview = p.preview_text();
    EXPECT_EQ(preview,
              U("═══ История диалога (тоже уходит) ═══\n"
                "[Врач]: [ПАЦИЕНТ_1] жалуется на кашель две недели.\n"
                "\n"
                "[Ассистент]: Уточните, принимает ли пациент иАПФ.\n"
                "\n"
                "═══ Новое сообщение ═══\n"
                "<patient>\n"
                "- Пациент: [ПАЦИЕНТ_1]\n"
                "- Возраст: 46 лет\n"
                "- Пол: мужской\n"
                "- Рост, см: 176.0\n"
                "- Вес, кг: 82.5\n"
                "- ИМТ: 26.6\n"
                "- Группа крови: II(A) Rh+\n"
                "- Аллергии и непереносимость: пенициллин (сыпь)\n"
                "- Хронические заболевания (со слов): гипертоническая болезнь\n"
                "- Диагнозы в карточке:\n"
                "  - Сахарный диабет 2 типа (E11.9) — текущий\n"
                "  - Гипертоническая болезнь II стадии (I11.9) — хронический, с 2015-03-01\n"
                "  - Острый бронхит (J20.9) — в анамнезе (разрешён), с 2023-11-20\n"
                "  - Ишемическая болезнь сердца — под вопросом\n"
                "- Постоянно принимает:\n"
                "  - Лизиноприл (10 мг, утром)\n"
                "  - Метформин (2 раза в день)\n"
                "- Анамнез жизни, операции, наследственность, привычки: аппендэктомия в 1995 г.; курит 10 лет\n"
                "- Заметки: Жена — [ПАЦИЕНТ_4], тел. [ТЕЛ_1]; сын [ПАЦИЕНТ_3]\n"
                "</patient>\n"
                "\n"
                "<history>\n"
                "- [2024-06-10] приём\n"
                "- [2024-05-20] приём; жалобы: кашель, слабость\n"
                "- [2024-03-12] приём; жалобы: головная боль по утрам; диагноз: Гипертоническая болезнь (I11.9); "
                "назначения: лизиноприл 10 мг утром; план: контроль АД через 2 недели\n"
                "- [2024-05-18] документ «Общий анализ крови» (lab): Гемоглобин 135 г/л Лейкоциты 6,1\n"
                "- [2023-12-01] документ «Выписка из стационара» (discharge): Выписан после лечения бронхита. "
                "Наблюдение у терапевта.\n"
                "</history>\n"
                "\n"
                "<reference>\n"
                "Справочные данные пользователя (подключённые таблицы). Используй как ориентир, если относятся к "
                "вопросу:\n"
                "- [Справочник препаратов] Препарат: Лизиноприл; Группа: иАПФ; Примечание: сухой кашель у 10%\n"
                "</reference>\n"
                "\n"
                "<task type=\"chat\">\n"
                "Может ли лизиноприл вызывать кашель?\n"
                "</task>"));
    ASSERT_EQ(items(p).size(), 4);
    EXPECT_EQ(p.messages[2]["content"][0]["cache"], true);
    for (const QString& v : CardFile::personal_values())
        EXPECT_FALSE(fold(preview).contains(fold(v))) << v.toStdString();
}

TEST_F(Prep, ChatTaskType) {
    const qint64 fresh = repo::create_conversation(db(), card.patient_id, U("Новый диалог"));
    const qint64 general = repo::create_conversation(db(), std::nullopt, U("Новый диалог"));
    const QList<FileText> doc = {{U("Анализ"), U("lab"), U("Глюкоза 5,1")}};
    struct Case {
        qint64 conv;
        bool with_patient;
        QList<FileText> files;
        std::optional<QString> mode;
        const char* want;
    } cases[] = {
        {fresh, true, {}, std::nullopt, "triage"}, {fresh, true, {}, U(""), "triage"},
        {fresh, true, {}, U("deep"), "chat"},      {fresh, true, doc, std::nullopt, "chat"},
        {general, false, {}, std::nullopt, "chat"}, {card.conv_id, true, {}, std::nullopt, "chat"},
    };
    for (const Case& c : cases) {
        const Prepared p = prepare_chat(env, c.conv, U("Что делать?"),
                                        c.with_patient ? std::optional<Record>(patient()) : std::nullopt, true,
                                        c.files, c.mode);
        EXPECT_EQ(p.task_type, U(c.want));
    }
    const Prepared with_doc = prepare_chat(env, fresh, U("Что делать?"), patient(), false, doc);
    const QStringList it = items(with_doc);
    ASSERT_EQ(it.size(), 3);  // card, document, task: no history, no matching reference rows
    EXPECT_EQ(it[1], U("<document title=\"Анализ\" kind=\"lab\">\nГлюкоза 5,1\n</document>"));
    EXPECT_EQ(prepare_chat(env, general, U("Что делать?")).scope, U("global"));
}

TEST_F(Prep, UnansweredQuestionIsDroppedAndTheNextIsAFirstTurnAgain) {
    const qint64 conv = repo::create_conversation(db(), card.patient_id, U("Новый диалог"));
    repo::add_message(db(), conv, U("user"), U("Первый вопрос без ответа"), std::nullopt, std::nullopt, U("triage"));
    const Prepared p = prepare_chat(env, conv, U("Второй вопрос"), patient());
    EXPECT_EQ(p.task_type, U("triage"));
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_FALSE(p.preview_text().contains(U("Первый вопрос")));
    EXPECT_FALSE(p.preview_text().contains(U("═══")));
}

// ---- documents ------------------------------------------------------------------------------

TEST_F(Prep, FileAnalysis) {
    const Record lab = *db().get(U("file"), card.lab_file_id);
    const Prepared p = prepare_file_analysis(env, lab, patient());
    EXPECT_EQ(p.task_type, U("lab_analysis"));
    QStringList it = items(p);
    ASSERT_EQ(it.size(), 3);
    EXPECT_EQ(it[1], U("<document title=\"Общий анализ крови\" kind=\"lab\">\nГемоглобин 135 г/л\nЛейкоциты 6,1\n</document>"));
    EXPECT_EQ(it[2], U("<task type=\"lab_analysis\">\nРасшифруй результаты: таблица показателей с референсами и "
                       "отклонениями, пояснение простым языком, что обсудить с врачом, с учётом карточки пациента.\n</task>"));
    EXPECT_TRUE(p.user_text.isEmpty());

    Record discharge = *db().get(U("file"), card.discharge_file_id);
    const Prepared plain = prepare_file_analysis(env, discharge, std::nullopt);
    EXPECT_EQ(plain.task_type, U("document_summary"));
    EXPECT_EQ(plain.scope, U("global"));
    ASSERT_EQ(items(plain).size(), 2);  // no earlier analysis without a question
    EXPECT_TRUE(items(plain)[1].contains(U("Сделай резюме документа: диагнозы")));

    // A question sends the earlier analysis right after the document; the
    // question's words do not choose reference rows, the document's do.
    discharge[U("text")] = discharge.value(U("text")).toString() + U(" Метформин.");
    const Prepared q = prepare_file_analysis(env, discharge, patient(), U("Что с лизиноприлом?"), U("deep"));
    it = items(q);
    ASSERT_EQ(it.size(), 5);
    EXPECT_EQ(it[2], U("<document title=\"Готовая расшифровка этого документа\" kind=\"prior_analysis\">\n"
                       "Выписан после лечения бронхита.\nНаблюдение у терапевта.\n</document>"));
    EXPECT_TRUE(it[3].contains(U("Метформин")));
    EXPECT_FALSE(it[3].contains(U("Лизиноприл")));
    EXPECT_EQ(it[4], U("<task type=\"document_summary\">\nЧто с лизиноприлом?\n</task>"));
    EXPECT_EQ(q.mode, U("deep"));

    discharge[U("analysis")] = U("  \n ");
    EXPECT_EQ(items(prepare_file_analysis(env, discharge, patient(), U("Вопрос"))).size(), 4);
}

TEST_F(Prep, DocumentsQuestion) {
    auto doc = [](const char* title, const char* text, const char* taken, const char* created, const char* analysis = "") {
        return Record{{"title", U(title)}, {"kind", U("")}, {"text", U(text)}, {"taken_at", U(taken)},
                      {"created_at", U(created)}, {"analysis", U(analysis)}};
    };
    for (const QList<Record>& none : {QList<Record>{}, QList<Record>{doc("A", "  \n", "", "")}}) {
        try {
            prepare_documents_qa(env, none, patient());
            ADD_FAILURE();
        } catch (const NoDocumentText& e) {
            EXPECT_EQ(e.message(), U("Ни в одном из выбранных документов нет текста: распознайте сканы («Расшифровать») и повторите."));
        }
    }
    const QList<Record> files = {doc("Поздний", "текст 3", "2024-05-01", "2024-06-01T08:00:00.000Z"),
                                 doc("Пустой", " ", "", ""),
                                 doc("Средний", "текст 2", "", "2024-03-10T08:00:00.000Z", "  разбор  "),
                                 doc("Без даты", "текст 1", "", ""),
                                 doc("Пустой 2", "", "", "")};
    const Prepared p = prepare_documents_qa(env, files, patient(), U("   "));
    EXPECT_EQ(p.task_type, U("documents_qa"));
    EXPECT_EQ(p.user_text, DEFAULT_DOCS_QUESTION);
    const QStringList it = items(p);
    ASSERT_EQ(it.size(), 5);
    EXPECT_EQ(it[1], U("<document title=\"Без даты\" kind=\"other\">\nтекст 1\n</document>"));
    EXPECT_EQ(it[2], U("<document title=\"Средний\" kind=\"other\" date=\"2024-03-10\">\n[Готовая расшифровка ардексуля]\n"
                       "разбор\n\n[Исходный текст документа]\nтекст 2\n</document>"));
    EXPECT_EQ(it[3], U("<document title=\"Поздний\" kind=\"other\" date=\"2024-05-01\">\nтекст 3\n</document>"));
    EXPECT_EQ(it[4], U("<task type=\"documents_qa\" documents=\"3\">\n") + DEFAULT_DOCS_QUESTION + U("\n</task>"));

    // The shares: 4 documents get 30000 characters each, 61 get the floor of 2000.
    auto cut_at = [&](int n, int len) {
        QList<Record> many;
        for (int i = 0; i < n; ++i) many << doc("D", "", "", "");
        for (Record& r : many) r[U("text")] = QString(len, u'ж');
        return items(prepare_documents_qa(env, many, std::nullopt, U("Вопрос")))[0];
    };
    EXPECT_FALSE(cut_at(4, 30000).contains(U("[документ сокращён]")));
    EXPECT_TRUE(cut_at(4, 30001).contains(U("[документ сокращён]")));
    EXPECT_FALSE(cut_at(61, 2000).contains(U("[документ сокращён]")));
    EXPECT_TRUE(cut_at(61, 2001).contains(U("[документ сокращён]")));
    EXPECT_TRUE(cut_at(1, 40001).contains(U("[документ сокращён]")));
}

// ---- visits ----------------------------------------------------------------------------------

TEST_F(Prep, VisitStructureAndSecondOpinion) {
    env.settings.mode = U("deep");
    const Prepared s = prepare_visit_structure(env, patient(), U("Жалобы на кашель, t 37,5"));
    EXPECT_EQ(s.task_type, U("visit_structure"));
    EXPECT_FALSE(s.mode.has_value());
    EXPECT_EQ(s.user_text, U("Жалобы на кашель, t 37,5"));
    ASSERT_EQ(items(s).size(), 2);
    EXPECT_EQ(items(s)[1], U("<task type=\"visit_structure\">\nЖалобы на кашель, t 37,5\n</task>"));

    env.settings.mode = U("standard");
    const Record visit = {{"complaints", U("кашель")}, {"plan", U("рентген")}, {"next_visit", U("2024-07-01")},
                          {"icd10", U("")}};
    const Prepared o = prepare_second_opinion(env, patient(), visit);
    EXPECT_EQ(o.mode, U("deep"));
    EXPECT_TRUE(o.user_text.isEmpty());
    const QStringList it = items(o);
    ASSERT_EQ(it.size(), 5);  // card, history, visit, reference rows chosen by the visit text, task
    EXPECT_EQ(it[2], U("<document title=\"Запись приёма\" kind=\"visit\">\nЖалобы: кашель\nПлан: рентген\n</document>"));
    EXPECT_TRUE(it[3].contains(U("сухой кашель")));
    EXPECT_TRUE(it[4].startsWith(U("<task type=\"second_opinion\">\nДай второе мнение по записи приёма: ")));
    const QStringList asked = items(prepare_second_opinion(env, patient(), {}, U("Свой вопрос")));
    EXPECT_EQ(asked[2], U("<document title=\"Запись приёма\" kind=\"visit\">\n\n</document>"));
    EXPECT_EQ(asked.back(), U("<task type=\"second_opinion\">\nСвой вопрос\n</task>"));
}

// ---- document drafting ------------------------------------------------------------------------

class Drafting : public Prep {
protected:
    void SetUp() override {
        const QString path = t.env().path(U("documents.json"));
        write_all(path, QStringLiteral(R"({"version": 1, "notice": "n", "kinds": [
            {"code": "note", "title": "Справка", "sections": ["Жалобы", "Заключение"],
             "fields": [{"name": "place", "label": "Место"}, {"name": "diag", "label": "Диагноз"},
                        {"name": "empty", "label": "Пусто"}]}]})").toUtf8());
        catalog::detail::use_file(path);
    }
    void TearDown() override { catalog::detail::use_file(catalog::BUILTIN_PATH()); }
};

TEST_F(Drafting, SpecificationAndBlocks) {
    try {
        prepare_document(env, U("nope"), patient(), {});
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), U("неизвестный вид документа"));
    }
    env.settings.mode = U("deep");
    const QVariantMap form = {{"diag", U("ОРВИ \"лёгкая\"\\")}, {"place", U(" по месту требования")}, {"empty", U("")},
                              {"other", U("не из формы")}};
    const Record visit = {{"complaints", U("кашель")}, {"plan", U("покой")}};
    const Prepared p = prepare_document(env, U("note"), std::nullopt, form, visit, U("кратко"));
    EXPECT_EQ(p.task_type, U("generate_document"));
    EXPECT_EQ(p.scope, U("global"));
    EXPECT_EQ(p.mode, U("deep"));
    const QStringList it = items(p);
    ASSERT_EQ(it.size(), 3);
    EXPECT_EQ(it[0], U("<document title=\"Запись приёма\" kind=\"visit\">\ncomplaints: кашель\nplan: покой\n</document>"));
    EXPECT_TRUE(it[1].startsWith(U("<profile>")));
    EXPECT_EQ(it[2], U("<task type=\"generate_document\" doc_kind=\"note\">\n"
                       "Подготовь проект документа строго по структуре:\n"
                       "{\n"
                       " \"kind\": \"note\",\n"
                       " \"title\": \"Справка\",\n"
                       " \"sections\": [\n"
                       "  \"Жалобы\",\n"
                       "  \"Заключение\"\n"
                       " ],\n"
                       " \"fields\": {\n"
                       "  \"Место\": \" по месту требования\",\n"
                       "  \"Диагноз\": \"ОРВИ \\\"лёгкая\\\"\\\\\"\n"
                       " }\n"
                       "}\n"
                       "Дополнительно: кратко\n"
                       "Ответ — только JSON {\"title\": str, \"sections\": [{\"heading\": str, \"text\": str}], "
                       "\"missing\": [str], \"warnings\": [str]} с разделами в заданном порядке.\n"
                       "</task>"));

    env.settings.mode = U("standard");
    const Prepared withp = prepare_document(env, U("note"), patient(), {});
    const QStringList w = items(withp);
    ASSERT_EQ(w.size(), 4);
    EXPECT_EQ(w[1].count(U("] приём")), 3);
    EXPECT_TRUE(w[3].contains(U(" \"fields\": {}\n}\nОтвет")));
    EXPECT_FALSE(withp.mode.has_value());
}

TEST_F(Drafting, FormValuesAreKeyedBeforeTheyAreWrittenAsJson) {
    // Written as JSON first, a line break or a tab would stand as "\n" or
    // "\t" right before the name.
    const QVariantMap form = {{"diag", U("жалобы:\nСоколова Елена\tСоколов А.В.")}, {"place", U("Белова\n")}};
    const Prepared p = prepare_document(env, U("note"), patient(), form);
    const QString task = items(p).back();
    EXPECT_TRUE(task.contains(U("  \"Место\": \"[ПАЦИЕНТ_2]\\n\",\n"
                                "  \"Диагноз\": \"жалобы:\\n[ПАЦИЕНТ_4]\\t[ПАЦИЕНТ_1]\"\n")))
        << task.toStdString();
    EXPECT_TRUE(p.leaks.isEmpty());
}

// ---- drug check and patient brief --------------------------------------------------------------

TEST_F(Prep, DrugCheckAndPatientBrief) {
    env.settings.mode = U("deep");
    const Prepared d = prepare_drug_check(env, patient(), {U("Лизиноприл"), U("   "), U("Метформин ")});
    EXPECT_EQ(d.user_text, U("Препараты для проверки:\n- Лизиноприл\n- Метформин "));
    EXPECT_EQ(d.mode, U("deep"));
    const QStringList it = items(d);
    ASSERT_EQ(it.size(), 3);
    EXPECT_TRUE(it[1].contains(U("Лизиноприл; Группа: иАПФ")));
    EXPECT_EQ(it[2], U("<task type=\"drug_check\">\n") + d.user_text + U("\n</task>"));
    EXPECT_EQ(prepare_drug_check(env, patient(), {U(" ")}, U("А с алкоголем?")).user_text,
              U("Препараты для проверки:\n\nА с алкоголем?"));

    for (int i = 0; i < 14; ++i)
        repo::save_visit(db(), card.patient_id, {{"visited_at", U("2023-01-%1T09:00").arg(i + 1, 2, 10, QChar(u'0'))}});
    const Prepared b = prepare_patient_brief(env, patient());
    EXPECT_EQ(b.task_type, U("patient_brief"));
    EXPECT_FALSE(b.mode.has_value());
    const QStringList bi = items(b);
    ASSERT_EQ(bi.size(), 3);
    EXPECT_EQ(bi[1].count(U("] приём")), 12);
    EXPECT_EQ(bi[2], U("<task type=\"patient_brief\">\nСоставь краткую сводку по пациенту: ключевые диагнозы, риски, "
                       "что требует контроля, ближайшие шаги.\n</task>"));
}

// ---- structured answers -------------------------------------------------------------------------

TEST(ParseJson, Cases) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"", "{}"},
        {"Вот:\n```json\n{\"a\": 1}\n```\nГотово.", "{\"a\": 1}"},
        {"```\n{\"a\": [1, 2]}\n```", "{\"a\": [1, 2]}"},
        {"До {\"a\": \"x}\"} после", "{\"a\": \"x}\"}"},
        {"{\"a\": 1, \"b\": [1, 2, ],\n}", "{\"a\": 1, \"b\": [1, 2]}"},
        {"[1, 2, 3]", "{}"},
        {"[{\"a\": 1}]", "{\"a\": 1}"},
        {"```json\n{\"a\": 1}\n```\n```json\n{\"b\": 2}\n```", "{}"},
        {"} и {", "{}"},
        {"просто текст", "{}"},
        {"{\"a\": \"с запятой ,}\"}", "{\"a\": \"с запятой ,}\"}"},
    };
    for (const Case& c : cases) EXPECT_EQ(json::dumps(parse_json(U(c.text)), {.ensure_ascii = false}), U(c.want)) << c.text;
}

TEST(RestoreJson, EveryTextAtAnyDepth) {
    anon::Anonymizer a;
    const QString k = a._token_for(U("Соколов"), U("word"));
    const Json in = Json::parse(QStringLiteral(R"({"[СКРЫТО_1]": "[СКРЫТО_1] здоров", "n": [1, true, null, ["[СКРЫТО_1]"]],
                                                    "o": {"x": 2.5, "y": "[СКРЫТО_1]"}})").toStdString());
    EXPECT_EQ(k, U("[СКРЫТО_1]"));
    EXPECT_EQ(json::dumps(restore_json(a, in), {.ensure_ascii = false}),
              U("{\"[СКРЫТО_1]\": \"Соколов здоров\", \"n\": [1, true, null, [\"Соколов\"]], "
                "\"o\": {\"x\": 2.5, \"y\": \"Соколов\"}}"));
}

}  // namespace
