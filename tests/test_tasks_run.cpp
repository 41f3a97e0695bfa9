// The run steps end to end: the real client over libcurl against the fake AI
// service, the real anonymizer and the real encrypted database. Nothing
// personal of the card file may reach the service; what a run stores before
// the request stays when the request fails; answers carry the real values.
#include "kalivra/tasks.h"

#include "kalivra/anon/anon.h"
#include "kalivra/repo.h"
#include "kalivra/text.h"
#include "support/card_fixture.h"
#include "support/common.h"
#include "support/db_fixture.h"
#include "support/fake_service.h"

#include <gtest/gtest.h>

#include <QRegularExpression>


// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// QString, the global one, and not in the anonymous namespace below. With it a failed comparison
// shows readable UTF-8 text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using namespace kalivra;
using namespace kalivra::tasks;
using json::Json;
using kalivra::testing::CardFile;
using kalivra::testing::closed_port;
using kalivra::testing::FakeReply;
using kalivra::testing::FakeRequest;
using kalivra::testing::FakeService;
using kalivra::testing::TestDb;
namespace kt = kalivra::testing;

namespace {

// Decodes the Cyrillic literals as UTF-8 explicitly, so expected strings don't depend on a locale.
QString U(const char* s) { return QString::fromUtf8(s); }

// The real value that the tests expect in place of the key [ПАЦИЕНТ_1] once an answer has been
// restored.
const QString PATIENT = QString::fromUtf8("Соколов Андрей Викторович");

using Events = std::vector<std::pair<QString, Json>>;

// A stream that starts, sends `pieces` as deltas and ends with `stop`.
FakeReply answer_stream(const std::vector<const char*>& pieces, const char* stop = "end_turn",
                        const char* engine = "engine-x") {
    // The engine name travels in "start" and the stop reason in "done", so a run has to collect
    // both along the way. One piece makes four events in total: start, progress, delta, done.
    Events ev = {{U("start"), {{"engine", engine}, {"prompt_version", "v1"}}}, {U("progress"), {{"stage", "thinking"}}}};
    for (const char* p : pieces) ev.push_back({U("delta"), {{"text", p}}});
    ev.push_back({U("done"), {{"stop_reason", stop}, {"usage", Json::object()}}});
    return FakeReply::events(ev);
}

// The unstreamed counterpart: one JSON object with text, engine and stop reason together, for the
// steps that wait for a whole answer.
FakeReply plain_answer(const QString& text, const char* engine = "engine-y") {
    return FakeReply::json({{"text", text.toStdString()}, {"engine", engine}, {"stop_reason", "end_turn"},
                            {"usage", Json::object()}});
}

// Shared setup for the run steps. A test usually changes env.settings, prepares a request, queues
// a reply with svc.push, runs the step, then checks both what the service received and what the
// database holds.
class Run : public ::testing::Test {
protected:
    // Declaration order matters: card is filled through t.db(), so t has to be constructed before
    // it, and reverse destruction lets t outlive both card and env, which holds a pointer from it.
    TestDb t;
    FakeService svc;
    CardFile card = CardFile::make(t.db());
    Env env;

    void SetUp() override {
        // Built here from the finished database and service. The settings start at their defaults;
        // tests that need a mode, language or allow-list set it before preparing, because
        // preparation takes env too.
        env = Env{t.ptr(), kt::signed_in_client(svc, t.env().data_dir()), {}};
    }

    storage::Database& db() { return t.db(); }
    Record patient() { return card.patient(db()); }

    std::vector<FakeRequest> llm() const { return svc.requests("/llm/messages"); }
    // Needs at least one request to /llm/messages: back() on an empty list is undefined behaviour,
    // so call it after a run that reached the service.
    Json last_body() const { return llm().back().json(); }

    // Every request the service received, decoded: no personal value by its
    // folded text, no identifier number by its digits.
    void expect_nothing_personal() const {
        // Without this check the loop would pass vacuously when nothing was sent. ASSERT leaves
        // just this helper, not the calling test.
        ASSERT_FALSE(svc.requests().empty());
        for (const FakeRequest& r : svc.requests()) {
            const Json body = r.json();
            const QString text = QString::fromUtf8(r.target) + u' ' +
                                 (body.is_null() ? QString::fromUtf8(r.body) : json::dumps(body, {.ensure_ascii = false}));
            const QString folded = kt::fold(text);
            for (const QString& v : CardFile::personal_values())
                EXPECT_FALSE(folded.contains(kt::fold(v))) << r.path.toStdString() << ": " << v.toStdString();
            // Digits are compared apart from their punctuation, so 12-34 and (12) 34 both count as
            // 1234. Digits of neighbouring fields run together here, which can at worst cause a
            // false alarm, not hide a number.
            const QString digits = kt::digits_of(text);
            for (const QString& d : CardFile::personal_digits())
                EXPECT_FALSE(digits.contains(d)) << r.path.toStdString() << ": " << d.toStdString();
        }
    }

    repo::Records turns(qint64 conv) { return repo::list_messages(db(), conv); }
    qint64 saved_keys(const QString& scope) {
        // COUNT(*) yields one row even when the scope has no keys, so the result can be
        // dereferenced directly.
        return db().one(QStringLiteral("SELECT COUNT(*) AS n FROM anon_map WHERE scope = ?"), {scope})->value("n").toLongLong();
    }
};

// ---- chat ------------------------------------------------------------------------------

TEST_F(Run, ChatStreamsRestoresAndStoresBothTurns) {
    const QString question = U("Андрей Викторович спрашивает, можно ли ему лизиноприл при кашле? Тел. +7 (916) 555-12-34");
    const Prepared prep = prepare_chat(env, card.conv_id, question, patient());
    // Stop here if anything leaked: run_chat throws LeakDetected for such a request and the checks
    // below would say nothing useful.
    ASSERT_TRUE(prep.leaks.isEmpty()) << prep.leaks.join(u',').toStdString();
    // A key split across two deltas, and a delta without text.
    svc.push("/llm/messages", FakeReply::events({{U("start"), {{"engine", "engine-x"}}},
                                                 {U("progress"), {{"stage", "thinking"}}},
                                                 {U("delta"), {{"text", "Пациенту [ПАЦИ"}}},
                                                 {U("delta"), {{"text", "ЕНТ_1] можно"}}},
                                                 {U("delta"), Json::object()},
                                                 {U("delta"), {{"text", " продолжить."}}},
                                                 {U("done"), {{"stop_reason", "max_tokens"}}}}));
    // deltas records what the text callback receives, names records the raw event sequence; the
    // two are checked separately because they follow different rules.
    QStringList deltas, names;
    const QString got = run_chat(no_job(), env, prep, card.conv_id, question,
                                 [&](const QString& s) { deltas << s; },
                                 [&](const api::StreamEvent& e) { names << e.event; });
    // The callback gets the whole text so far, not the new piece. That is how a split key can be
    // restored: "[ПАЦИ" is shown as it came, and the next call replaces it with the full name. The
    // delta without text repeats the previous value.
    EXPECT_EQ(deltas, (QStringList{U("Пациенту [ПАЦИ"), U("Пациенту ") + PATIENT + U(" можно"),
                                   U("Пациенту ") + PATIENT + U(" можно"),
                                   U("Пациенту ") + PATIENT + U(" можно продолжить.")}));
    // The event callback sees all seven events in order, including the delta without text.
    EXPECT_EQ(names, (QStringList{U("start"), U("progress"), U("delta"), U("delta"), U("delta"), U("delta"), U("done")}));
    // The stop reason max_tokens adds the note about a cut answer. It is part of the returned and
    // stored text, but not of the last delta, so a caller has to show the returned value at the
    // end.
    const QString want = U("Пациенту ") + PATIENT + U(" можно продолжить.\n\n_(ответ обрезан по длине — задайте уточняющий вопрос)_");
    EXPECT_EQ(got, want);

    const Json body = last_body();
    EXPECT_EQ(body["task_type"], "chat");
    EXPECT_EQ(body["stream"], true);
    // What goes out is exactly what was prepared, so a preview of prep shows the real request.
    EXPECT_EQ(body["messages"], prep.messages);
    EXPECT_EQ(body["metadata"]["lang"], "ru");
    // With no mode set the field is left out of the body altogether.
    EXPECT_FALSE(body.contains("mode"));
    expect_nothing_personal();

    const repo::Records stored = turns(card.conv_id);
    // The fixture conversation already has two turns, so the new question is at index 2 and the
    // answer at index 3.
    ASSERT_EQ(stored.size(), 4);
    EXPECT_EQ(stored[2].value("text").toString(), question);
    EXPECT_EQ(stored[2].value("role").toString(), U("user"));
    EXPECT_EQ(stored[2].value("task_type").toString(), U("chat"));
    EXPECT_FALSE(stored[2].value("mode").isValid());
    EXPECT_EQ(stored[3].value("text").toString(), want);
    EXPECT_EQ(stored[3].value("engine").toString(), U("engine-x"));
    EXPECT_EQ(stored[3].value("task_type").toString(), U("chat"));
    // The key map is stored under the scope of the request, so the same keys can be resolved in
    // later runs.
    EXPECT_EQ(anon::load_anonymizer(db(), prep.scope).map, prep.anon.map);
}

TEST_F(Run, ChatFailureKeepsTheQuestionAndTheKeyMap) {
    // A fresh conversation, so the turn counts below start from zero.
    const qint64 conv = repo::create_conversation(db(), card.patient_id, U("Новый диалог"));
    env.settings.lang = U("en");
    env.settings.mode = U("deep");
    const Prepared prep = prepare_chat(env, conv, U("Что с давлением?"), patient());
    EXPECT_EQ(prep.task_type, U("triage"));
    svc.push("/llm/messages", FakeReply::error(400, U("bad_request"), U("Плохой запрос")));
    // Both callbacks may be empty. The empty language argument falls back to env.settings.lang,
    // hence "en" in the request; the later call passes "ru" and overrides the same setting.
    EXPECT_THROW(run_chat(no_job(), env, prep, conv, U("Что с давлением?"), {}, {}, U("")), api::ApiError);
    EXPECT_EQ(last_body()["metadata"]["lang"], "en");
    EXPECT_EQ(last_body()["mode"], "deep");
    // The question is written before the request goes out, so it survives the error, along with
    // its mode and the key map.
    ASSERT_EQ(turns(conv).size(), 1);
    EXPECT_EQ(turns(conv)[0].value("mode").toString(), U("deep"));
    EXPECT_EQ(anon::load_anonymizer(db(), prep.scope).map, prep.anon.map);
    EXPECT_GT(saved_keys(prep.scope), 0);

    // A stream that ends without "done" is a network failure; no answer is stored.
    const Prepared again = prepare_chat(env, conv, U("Повторю вопрос"), patient());
    // The stored question without an answer doesn't change the task type: the repeat is still a
    // triage.
    EXPECT_EQ(again.task_type, U("triage"));
    svc.push("/llm/messages", FakeReply::events({{U("start"), {{"engine", "e"}}}, {U("delta"), {{"text", "Начало"}}}}));
    QStringList deltas;
    try {
        run_chat(no_job(), env, again, conv, U("Повторю вопрос"), [&](const QString& s) { deltas << s; }, {}, U("ru"));
        // Reached when nothing was thrown; without it a run that wrongly succeeds would pass.
        ADD_FAILURE();
    } catch (const api::NetworkUnavailable& e) {
        EXPECT_EQ(e.message(), U("Соединение с сервером прервалось до конца ответа. Повторите запрос."));
    }
    // The partial text did reach the callback, though it is not stored as an answer.
    EXPECT_EQ(deltas, QStringList{U("Начало")});
    EXPECT_EQ(last_body()["metadata"]["lang"], "ru");
    const repo::Records stored = turns(conv);
    // Two questions, one from each failed run, and no assistant turn.
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[1].value("role").toString(), U("user"));
    expect_nothing_personal();
}

TEST_F(Run, ARequestWithLeaksIsRefusedBeforeAnythingIsStoredOrSent) {
    // Built by hand with a harmless text and a non-empty leak list, so the refusal has to come
    // from that list and not from a new scan of the text.
    const Prepared leaky(U("chat"), Json::array({{{"role", "user"}, {"content", "тест"}}}), anon::Anonymizer(),
                         U("global"), {U("телефон")});
    const qint64 conv = repo::create_conversation(db(), std::nullopt, U("Новый диалог"));
    try {
        run_chat(no_job(), env, leaky, conv, U("тест"));
        ADD_FAILURE();
    } catch (const LeakDetected& e) {
        EXPECT_EQ(e.kinds(), QStringList{U("телефон")});
    }
    EXPECT_THROW(run_drug_check(no_job(), env, leaky, conv), LeakDetected);
    EXPECT_THROW(run_document(no_job(), env, leaky), LeakDetected);
    // No turn, no key and no request: the leak check comes before the writes that chat otherwise
    // makes ahead of its request.
    EXPECT_TRUE(turns(conv).isEmpty());
    EXPECT_EQ(saved_keys(U("global")), 0);
    EXPECT_TRUE(llm().empty());

    // Without preview: the brief prepares itself and refuses the same way. A
    // number on the allow-list is not keyed, but the leak check still sees it.
    env.settings.allowlist = {U("+7 (495) 100-20-30")};
    // Saved before patient() is called below, so that the brief is prepared from a card with this
    // note.
    repo::save_patient(db(), {{"notes", U("Регистратура: +7 (495) 100-20-30")}}, card.patient_id);
    // Prepared separately to learn the expected leaks and the scope; patient_brief prepares its
    // own request.
    const Prepared brief = prepare_patient_brief(env, patient());
    ASSERT_EQ(brief.leaks, QStringList{U("телефон")});
    try {
        patient_brief(no_job(), env, patient());
        ADD_FAILURE();
    } catch (const LeakDetected& e) {
        EXPECT_EQ(e.message(), U("В тексте остались персональные данные: телефон"));
    }
    EXPECT_TRUE(llm().empty());
    // Also shows that preparing alone doesn't store keys; that happens in the run, after the leak
    // check.
    EXPECT_EQ(saved_keys(brief.scope), 0);
}

// ---- documents ----------------------------------------------------------------------------

TEST_F(Run, FileAnalysisStoresTheRestoredAnalysis) {
    // A copy from before the run, kept to prove below that the analysis leaves the recognized text
    // alone.
    const Record lab = *db().get(U("file"), card.lab_file_id);
    const Prepared prep = prepare_file_analysis(env, lab, patient(), U("Что у Соколова с гемоглобином?"));
    svc.push("/llm/messages", answer_stream({"У [ПАЦИЕНТ_1] норма."}, "max_tokens"));
    QStringList names;
    const QString got = run_file_analysis(no_job(), env, prep, card.lab_file_id, {},
                                          [&](const api::StreamEvent& e) { names << e.event; });
    EXPECT_EQ(got, U("У ") + PATIENT + U(" норма."));  // no note for a cut answer here
    // Start, progress, one delta and done.
    EXPECT_EQ(names.size(), 4);
    EXPECT_EQ(last_body()["task_type"], "lab_analysis");
    // Read again from the database, because lab doesn't follow the update.
    const Record row = *db().get(U("file"), card.lab_file_id);
    EXPECT_EQ(row.value("analysis").toString(), got);
    EXPECT_EQ(row.value("analysis_engine").toString(), U("engine-x"));
    EXPECT_EQ(row.value("text").toString(), lab.value("text").toString());
    expect_nothing_personal();
}

TEST_F(Run, DocumentsQuestionStoresAConversation) {
    const QList<Record> files = {*db().get(U("file"), card.lab_file_id), *db().get(U("file"), card.discharge_file_id)};
    env.settings.mode = U("deep");
    // The spaces around the question are deliberate: user_text is trimmed, and the stored turn is
    // compared with the trimmed form. It keeps the real name, since keys are used just for the
    // service.
    const Prepared prep = prepare_documents_qa(env, files, patient(), U("  Динамика у Андрея Викторовича? "));
    const qint64 conv = repo::create_conversation(db(), card.patient_id, prep.user_text, U("docs"));
    svc.push("/llm/messages", answer_stream({"[ПАЦИЕНТ_1]: ", "без ухудшения."}));
    const QString got = run_documents_qa(no_job(), env, prep, conv);
    EXPECT_EQ(got, PATIENT + U(": без ухудшения."));
    EXPECT_EQ(last_body()["mode"], "deep");
    EXPECT_EQ(last_body()["task_type"], "documents_qa");
    const repo::Records stored = turns(conv);
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0].value("text").toString(), U("Динамика у Андрея Викторовича?"));
    for (const Record& m : stored) {
        EXPECT_EQ(m.value("task_type").toString(), U("documents_qa"));
        EXPECT_EQ(m.value("mode").toString(), U("deep"));
    }
    EXPECT_EQ(stored[1].value("text").toString(), got);
    expect_nothing_personal();
}

// ---- visits ---------------------------------------------------------------------------------

TEST_F(Run, SecondOpinionAlwaysDeep) {
    const Prepared prep = prepare_second_opinion(env, patient(), {{"complaints", U("кашель у Соколова")}});
    // Removing the mode from a copy shows that the run sets "deep" itself, both in the request and
    // in the two stored turns, and doesn't rely on what preparation left there.
    Prepared modeless = prep;
    modeless.mode.reset();
    const qint64 conv = repo::create_conversation(db(), card.patient_id, U("Второе мнение"), U("second_opinion"));
    svc.push("/llm/messages", answer_stream({"Для [ПАЦИЕНТ_1] исключить пневмонию."}));
    EXPECT_EQ(run_second_opinion(no_job(), env, modeless, conv), U("Для ") + PATIENT + U(" исключить пневмонию."));
    EXPECT_EQ(last_body()["mode"], "deep");
    const repo::Records stored = turns(conv);
    ASSERT_EQ(stored.size(), 2);
    // The user turn holds this general line, not the complaints from the visit.
    EXPECT_EQ(stored[0].value("text").toString(), U("Второе мнение по записи приёма"));
    EXPECT_EQ(stored[0].value("mode").toString(), U("deep"));
    EXPECT_EQ(stored[1].value("mode").toString(), U("deep"));
    EXPECT_EQ(stored[1].value("task_type").toString(), U("second_opinion"));
    expect_nothing_personal();
}

TEST_F(Run, VisitStructureParsesThenRestores) {
    // Set to show that this step ignores it: the request below has no mode.
    env.settings.mode = U("deep");
    const Prepared prep =
        prepare_visit_structure(env, patient(), U("Соколов Андрей Викторович, кашель 2 недели, лизиноприл"));
    // The reply gathers the tolerated defects: prose and a code fence around the object, a
    // trailing comma, a list where text is expected, null, a number, padded text and an unknown
    // key.
    svc.push("/llm/messages",
             plain_answer(U("Вот:\n```json\n{\"complaints\": [\"кашель\", \"у [ПАЦИЕНТ_1]\"], \"next_visit\": null, "
                            "\"plan\": \"  покой  \", \"icd10\": 0, \"extra\": \"x\",}\n```")));
    const Json got = run_visit_structure(no_job(), env, prep);
    // The list is joined with a line break, null and 0 become empty, padding is trimmed, the
    // unknown key is dropped and absent fields are filled with "". Comparing the dump rather than
    // single fields checks the key order too.
    EXPECT_EQ(json::dumps(got, {.ensure_ascii = false}),
              U("{\"complaints\": \"кашель\\nу ") + PATIENT +
                  U("\", \"anamnesis\": \"\", \"examination\": \"\", \"diagnosis\": \"\", \"icd10\": \"\", "
                    "\"prescriptions\": \"\", \"plan\": \"покой\", \"next_visit\": \"\"}"));
    EXPECT_FALSE(last_body().contains("mode"));
    EXPECT_EQ(last_body()["stream"], false);

    // A reply without JSON is not an error: all fields come back empty, so the caller can read
    // them without checking.
    svc.push("/llm/messages", plain_answer(U("Не удалось разобрать запись.")));
    const Json empty = run_visit_structure(no_job(), env, prep);
    for (const QString& f : VISIT_STRUCTURE_FIELDS()) EXPECT_EQ(empty[f.toStdString()], "");
    expect_nothing_personal();
}

// ---- document drafting -----------------------------------------------------------------------

TEST_F(Run, DocumentDraftStructuredAndFallback) {
    // One prepared request serves all three runs below, so a run must leave it usable.
    const Prepared prep = prepare_document(env, U("discharge"), patient(), {{"department", U("терапевтическое")}});
    svc.push("/llm/messages",
             plain_answer(U("{\"title\": \"Эпикриз [ПАЦИЕНТ_1]\", \"sections\": [{\"heading\": \"Диагноз\", "
                            "\"text\": \"[ПАЦИЕНТ_1]: бронхит\"}], \"missing\": [], \"warnings\": [], \"engine\": \"fake\"}")));
    const Json draft = run_document(no_job(), env, prep);
    EXPECT_EQ(json::str(draft["title"]), U("Эпикриз ") + PATIENT);
    EXPECT_EQ(json::str(draft["sections"][0]["text"]), PATIENT + U(": бронхит"));
    // The engine reported by the service wins over the "engine" key that the model wrote into its
    // own JSON.
    EXPECT_EQ(draft["engine"], "engine-y");
    EXPECT_EQ(last_body()["task_type"], "generate_document");

    // Valid JSON, but sections is a string instead of a list, so the draft counts as unstructured.
    svc.push("/llm/messages", plain_answer(U("{\"title\": \"Справка\", \"sections\": \"[ПАЦИЕНТ_1] здоров\"}")));
    const Json flat = run_document(no_job(), env, prep);
    // The fallback keeps the title it could read and puts the entire restored reply into one
    // section without a heading, hence the escaped quotes inside text. A warning asks for a manual
    // check, so nothing from the answer is lost silently.
    EXPECT_EQ(json::dumps(flat, {.ensure_ascii = false}),
              U("{\"title\": \"Справка\", \"sections\": [{\"heading\": \"\", \"text\": \"{\\\"title\\\": \\\"Справка\\\", "
                "\\\"sections\\\": \\\"") + PATIENT +
                  U(" здоров\\\"}\"}], \"missing\": [], \"warnings\": [\"Videdovud вернул текст без структуры — "
                    "проверьте документ вручную.\"], \"engine\": \"engine-y\"}"));
    // With no JSON at all the same fallback applies, but there is no title to keep.
    svc.push("/llm/messages", plain_answer(U("Просто текст")));
    EXPECT_EQ(run_document(no_job(), env, prep)["title"], "");
    expect_nothing_personal();
}

// ---- drug check, brief, reference table ----------------------------------------------------

TEST_F(Run, DrugCheckStoresTurnsWithoutMode) {
    env.settings.mode = U("deep");
    const Prepared prep = prepare_drug_check(env, patient(), {U("Лизиноприл"), U("Метформин")}, U("Можно вместе?"));
    const qint64 conv = repo::create_conversation(db(), card.patient_id, U("Проверка"), U("drugs"));
    svc.push("/llm/messages", answer_stream({"[ПАЦИЕНТ_1] может принимать оба."}));
    EXPECT_EQ(run_drug_check(no_job(), env, prep, conv), PATIENT + U(" может принимать оба."));
    // The mode is sent to the service but left out of both stored turns, unlike in chat, where the
    // turn records it.
    EXPECT_EQ(last_body()["mode"], "deep");
    const repo::Records stored = turns(conv);
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0].value("text").toString(), prep.user_text);
    for (const Record& m : stored) {
        EXPECT_FALSE(m.value("mode").isValid());
        EXPECT_EQ(m.value("task_type").toString(), U("drug_check"));
    }
    expect_nothing_personal();
}

TEST_F(Run, PatientBriefWithoutPreview) {
    env.settings.mode = U("deep");
    // No prepared request is passed in: patient_brief prepares, checks for leaks, stores the keys
    // and sends in one call. It also leaves out the mode set above.
    svc.push("/llm/messages", plain_answer(U("Сводка: [ПАЦИЕНТ_1], гипертония.")));
    EXPECT_EQ(patient_brief(no_job(), env, patient()), U("Сводка: ") + PATIENT + U(", гипертония."));
    EXPECT_EQ(last_body()["task_type"], "patient_brief");
    EXPECT_FALSE(last_body().contains("mode"));
    // The scope is "patient:" plus the record id, so the keys belong to this patient and not to
    // the conversation.
    EXPECT_GT(saved_keys(U("patient:") + QString::number(card.patient_id)), 0);
    expect_nothing_personal();
}

TEST_F(Run, SyncDatasetPassesTheDatasetError) {
    // Nothing listens on this port, so the download fails at once and without outside network
    // access.
    const QString url = QStringLiteral("https://127.0.0.1:%1/table.csv").arg(closed_port());
    const qint64 id = repo::save_dataset(db(), {{"title", U("Таблица")}, {"url", url}});
    EXPECT_THROW(sync_dataset(no_job(), env, *db().get(U("dataset"), id)), datasets::DatasetError);
    // The failure is also written to the dataset row, so it can still be shown after the exception
    // is gone.
    EXPECT_TRUE(truthy(db().get(U("dataset"), id)->value("error")));
}

// ---- recognition ------------------------------------------------------------------------------

TEST_F(Run, OcrPagesOneAtATimeAndAFailureKeepsTheDonePages) {
    QList<files::Page> pages;
    // The bytes needn't be a real image: the step sends them on as base64 without decoding them.
    for (int i = 1; i <= 3; ++i) pages << files::Page{i, QString(), QByteArray("png-") + QByteArray::number(i)};
    // Two entries that aren't strings, then twelve that are. The first two are skipped without
    // using up places, and the list is cut at ten, so u1 to u10 remain.
    Json unclear = Json::array({1, nullptr});
    for (int i = 1; i <= 12; ++i) unclear.push_back("u" + std::to_string(i));
    svc.push("/ocr/page", FakeReply::json({{"markdown", "# Анализ"}, {"unclear", unclear}}));
    svc.push("/ocr/page", FakeReply::error(400, U("bad_request")));
    std::vector<std::pair<int, int>> progress;
    env.settings.lang = U("en");
    auto on_progress = [&](int done, int total) { progress.push_back({done, total}); };
    EXPECT_THROW(ocr_pages(no_job(), env, pages, U("lab"), on_progress), api::ApiError);
    EXPECT_EQ(pages[0].text, U("# Анализ\n\n[неразборчиво: u1; u2; u3; u4; u5; u6; u7; u8; u9; u10]"));
    // Dropping the image marks a page as done. Pages 2 and 3 keep theirs, which is what lets a
    // second call resume from them.
    EXPECT_FALSE(pages[0].image_png.has_value());
    EXPECT_TRUE(pages[1].image_png.has_value());
    EXPECT_TRUE(pages[2].image_png.has_value());
    // Progress is reported after a page is finished, so the failed page 2 adds no entry.
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}}));

    const auto sent = svc.requests("/ocr/page");
    // Pages go one by one and the error stops the loop, so page 3 was not sent.
    ASSERT_EQ(sent.size(), 2u);
    const Json first = sent[0].json();
    EXPECT_EQ(first["image"], QByteArray("png-1").toBase64().toStdString());
    EXPECT_EQ(first["media_type"], "image/png");
    EXPECT_EQ(first["hint"], "lab");
    EXPECT_EQ(first["lang"], "en");
    static const QRegularExpression hex32(QStringLiteral("^[0-9a-f]{32}$"));
    const QString id1 = json::str(first["page_id"]), id2 = json::str(sent[1].json()["page_id"]);
    EXPECT_TRUE(hex32.match(id1).hasMatch()) << id1.toStdString();
    // Each page sent gets an id of its own, 32 lowercase hex digits.
    EXPECT_NE(id1, id2);

    // Again with the same list: the finished page is not sent again.
    progress.clear();
    // No markdown in this reply: the text is then the note alone, still with its two leading line
    // breaks.
    svc.push("/ocr/page", FakeReply::json({{"unclear", Json::array({"мелко"})}}));
    // An empty object is accepted as an empty page. It counts as done because its image is
    // dropped, so an empty text can't serve as the test for unfinished pages.
    svc.push("/ocr/page", FakeReply::json(Json::object()));
    ocr_pages(no_job(), env, pages, U("other"), on_progress);
    // Two requests from the first call and two from this one, for pages 2 and 3.
    EXPECT_EQ(svc.count("/ocr/page"), 4);
    EXPECT_EQ(pages[1].text, U("\n\n[неразборчиво: мелко]"));
    EXPECT_EQ(pages[2].text, QString());
    EXPECT_FALSE(pages[2].image_png.has_value());
    // The page finished earlier is still counted, so progress starts at 1 of 3 and the total stays
    // the same after a resume.
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));

    QList<files::Page> none;
    // An empty list without hint or callback is valid and sends nothing.
    ocr_pages(no_job(), env, none);
    EXPECT_EQ(svc.count("/ocr/page"), 4);
}

}  // namespace
