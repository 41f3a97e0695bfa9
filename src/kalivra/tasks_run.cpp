// The run steps of the AI tasks, structured answers and page recognition.
#include "kalivra/tasks.h"

#include "kalivra/repo.h"
#include "kalivra/rx.h"
#include "kalivra/text.h"

#include <QUuid>

namespace kalivra::tasks {

namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

const QString CUT_NOTE = QString::fromUtf8("_(ответ обрезан по длине — задайте уточняющий вопрос)_");
const QString NO_STRUCTURE = QString::fromUtf8("Videdovud вернул текст без структуры — проверьте документ вручную.");

// A request that still holds personal data never leaves the computer, and
// nothing of it is stored.
void refuse_leaks(const Prepared& prep) {
    if (!prep.leaks.isEmpty()) throw LeakDetected(prep.leaks);
}

// Turns a missing value into a null QVariant, so an unnamed engine is handed to storage as null
// and not as an empty string.
QVariant opt(const std::optional<QString>& v) { return v ? QVariant(*v) : QVariant(); }

// The stream handler of one run: the whole answer so far, restored, after each
// delta; then every event.
api::ServerClient::OnEvent stream_handler(const Prepared& prep, const OnDelta& on_delta, const OnEvent& on_event) {
    auto buffer = std::make_shared<QString>();
    return [buffer, &prep, on_delta, on_event](const api::StreamEvent& e) {
        if (e.event == QLatin1String("delta") && on_delta) {
            const auto it = e.data.is_object() ? e.data.find("text") : e.data.end();
            if (e.data.is_object() && it != e.data.end() && it->is_string()) *buffer += json::str(*it);
            // The whole buffer is restored each time, not the new piece, because a token may
            // arrive split over two deltas and neither half could be recognised alone. Receivers
            // must therefore replace their text, not append to it.
            on_delta(prep.anon.restore(*buffer));
        }
        if (on_event) on_event(e);
    };
}

api::MessageResult stream(const JobContext& ctx, const Env& env, const Prepared& prep,
                          const std::optional<QString>& mode, const QString& lang, const OnDelta& on_delta,
                          const OnEvent& on_event) {
    return env.client->messages_stream(ctx, prep.task_type, prep.messages, {mode, std::nullopt, lang},
                                       stream_handler(prep, on_delta, on_event));
}

api::MessageResult plain(const JobContext& ctx, const Env& env, const Prepared& prep,
                         const std::optional<QString>& mode) {
    return env.client->messages(ctx, prep.task_type, prep.messages, {mode, std::nullopt, env.settings.lang});
}

// Text form of an answer value for a visit field.
QString plain_text(const json::Json& v) {
    if (v.is_string()) return json::str(v);
    if (v.is_null()) return {};
    return json::dumps(v, {.ensure_ascii = false});
}

// Null, false, zero, an empty string, an empty array and an empty object count as no value. The
// string "0" counts as a value.
bool json_truthy(const json::Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<qint64>() != 0;
    if (v.is_number_unsigned()) return v.get<quint64>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

}  // namespace

// ---- structured answers ---------------------------------------------------------

json::Json parse_json(const QString& input) {
    // The match inside the braces is greedy and the dot also matches line breaks, so nested
    // objects over several lines are taken up to the last brace before a closing fence.
    static const QRegularExpression fence =
        rx::make(S("```(?:json)?\\s*(\\{.*\\})\\s*```"), QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression trailing = rx::make(S(",\\s*([}\\]])"));
    const QString t = text::strip(input);
    QString candidate;
    if (const auto m = rx::search(fence, t); m.hasMatch()) {
        candidate = m.captured(1);
    } else {
        const qsizetype start = t.indexOf(u'{');
        const qsizetype end = t.lastIndexOf(u'}');
        // Takes everything from the first opening to the last closing brace: 'Result: {"a": 1}
        // done' gives '{"a": 1}'. Without such a pair the whole text is tried.
        candidate = start >= 0 && end > start ? t.mid(start, end - start + 1) : t;
    }
    auto object_of = [](const std::optional<json::Json>& v) {
        return v && v->is_object() ? *v : json::Json::object();
    };
    // The strict attempt comes first because the comma repair works on raw text and could also
    // alter a string value containing ", ]". Only text that fails to parse is repaired: '{"a": [1,
    // 2,],}' becomes '{"a": [1, 2]}'.
    if (auto v = json::try_parse(candidate)) return object_of(v);
    const QString fixed = rx::sub(trailing, candidate, [](const QRegularExpressionMatch& m) { return m.captured(1); });
    return object_of(json::try_parse(fixed));
}

// Walks the value and restores each string in it; object keys, numbers, booleans and nulls stay as
// they are. It works on parsed JSON because a restored value with a quote or a line break could
// make the raw answer unparseable.
json::Json restore_json(const anon::Anonymizer& anon, const json::Json& value) {
    if (value.is_string()) return anon.restore(json::str(value)).toStdString();
    if (value.is_array()) {
        json::Json out = json::Json::array();
        for (const json::Json& v : value) out.push_back(restore_json(anon, v));
        return out;
    }
    if (value.is_object()) {
        json::Json out = json::Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = restore_json(anon, it.value());
        return out;
    }
    return value;
}

// ---- streamed runs ------------------------------------------------------------------

QString run_chat(const JobContext& ctx, const Env& env, const Prepared& prep, qint64 conv_id, const QString& question,
                 const OnDelta& on_delta, const OnEvent& on_event, const std::optional<QString>& lang) {
    refuse_leaks(prep);
    storage::Database& db = *env.db;
    // The question is stored as typed, with real names, and before the call, so it stays in the
    // conversation if the call throws. The leak check has to come first for nothing to be written
    // on a refusal.
    repo::add_message(db, conv_id, S("user"), question, std::nullopt, prep.mode, prep.task_type);
    // Saved before sending, so the tokens that go out are already on record under the scope when
    // an answer repeats them.
    anon::save_anonymizer(db, prep.scope, prep.anon);
    const QString language = lang && !lang->isEmpty() ? *lang : env.settings.lang;
    const api::MessageResult r = stream(ctx, env, prep, prep.mode, language, on_delta, on_event);
    QString answer = prep.anon.restore(r.text);
    // The note is added after restoring and before storing, so it is kept with the answer in the
    // history. on_delta never receives it; callers get it through the return value.
    if (r.stop_reason == S("max_tokens")) answer += S("\n\n") + CUT_NOTE;
    repo::add_message(db, conv_id, S("assistant"), answer, r.engine, prep.mode, prep.task_type);
    return answer;
}

QString run_file_analysis(const JobContext& ctx, const Env& env, const Prepared& prep, qint64 file_id,
                          const OnDelta& on_delta, const OnEvent& on_event) {
    refuse_leaks(prep);
    storage::Database& db = *env.db;
    anon::save_anonymizer(db, prep.scope, prep.anon);
    const api::MessageResult r = stream(ctx, env, prep, prep.mode, env.settings.lang, on_delta, on_event);
    const QString answer = prep.anon.restore(r.text);
    // The row is written only once the stream has returned, so a failed call leaves the stored
    // analysis as it was.
    repo::save_file(db, {{S("analysis"), answer}, {S("analysis_engine"), opt(r.engine)}}, file_id);
    return answer;
}

QString run_documents_qa(const JobContext& ctx, const Env& env, const Prepared& prep, qint64 conv_id,
                         const OnDelta& on_delta, const OnEvent& on_event) {
    refuse_leaks(prep);
    storage::Database& db = *env.db;
    const QString task = S("documents_qa");
    anon::save_anonymizer(db, prep.scope, prep.anon);
    // Stores the question that preparation settled on, which is the default text if the user left
    // it blank.
    repo::add_message(db, conv_id, S("user"), prep.user_text, std::nullopt, prep.mode, task);
    const api::MessageResult r = stream(ctx, env, prep, prep.mode, env.settings.lang, on_delta, on_event);
    const QString answer = prep.anon.restore(r.text);
    repo::add_message(db, conv_id, S("assistant"), answer, r.engine, prep.mode, task);
    return answer;
}

QString run_second_opinion(const JobContext& ctx, const Env& env, const Prepared& prep, qint64 conv_id,
                           const OnDelta& on_delta, const OnEvent& on_event) {
    refuse_leaks(prep);
    storage::Database& db = *env.db;
    const QString task = S("second_opinion"), deep = S("deep");
    anon::save_anonymizer(db, prep.scope, prep.anon);
    // The conversation gets a fixed title in place of the visit text or a custom question.
    repo::add_message(db, conv_id, S("user"), S("Второе мнение по записи приёма"), std::nullopt, deep, task);
    const api::MessageResult r = stream(ctx, env, prep, deep, env.settings.lang, on_delta, on_event);
    const QString answer = prep.anon.restore(r.text);
    repo::add_message(db, conv_id, S("assistant"), answer, r.engine, deep, task);
    return answer;
}

QString run_drug_check(const JobContext& ctx, const Env& env, const Prepared& prep, qint64 conv_id,
                       const OnDelta& on_delta, const OnEvent& on_event) {
    refuse_leaks(prep);
    storage::Database& db = *env.db;
    const QString task = S("drug_check");
    anon::save_anonymizer(db, prep.scope, prep.anon);
    repo::add_message(db, conv_id, S("user"), prep.user_text, std::nullopt, std::nullopt, task);
    const api::MessageResult r = stream(ctx, env, prep, prep.mode, env.settings.lang, on_delta, on_event);
    const QString answer = prep.anon.restore(r.text);
    repo::add_message(db, conv_id, S("assistant"), answer, r.engine, std::nullopt, task);
    return answer;
}

// ---- plain runs ------------------------------------------------------------------------

json::Json run_visit_structure(const JobContext& ctx, const Env& env, const Prepared& prep) {
    refuse_leaks(prep);
    anon::save_anonymizer(*env.db, prep.scope, prep.anon);
    const api::MessageResult r = plain(ctx, env, prep, std::nullopt);
    const json::Json data = restore_json(prep.anon, parse_json(r.text));
    json::Json out = json::Json::object();
    for (const QString& key : VISIT_STRUCTURE_FIELDS()) {
        const std::string k = key.toStdString();
        json::Json v = data.contains(k) ? data.at(k) : json::Json();
        QString s;
        // A list becomes one line per item: ["rest", "fluids"] turns into "rest" and "fluids" on
        // two lines. Values such as null, false or 0 leave the field empty instead of showing as
        // words.
        if (v.is_array()) {
            QStringList items;
            for (const json::Json& item : v) items << plain_text(item);
            s = items.join(u'\n');
        } else if (json_truthy(v)) {
            s = plain_text(v);
        }
        out[k] = text::strip(s).toStdString();
    }
    return out;
}

json::Json run_document(const JobContext& ctx, const Env& env, const Prepared& prep) {
    refuse_leaks(prep);
    anon::save_anonymizer(*env.db, prep.scope, prep.anon);
    const api::MessageResult r = plain(ctx, env, prep, prep.mode);
    json::Json data = restore_json(prep.anon, parse_json(r.text));
    const auto sections = data.find("sections");
    // An answer without a sections array is not thrown away: the full restored text becomes one
    // section with an empty heading, plus a warning to check it by hand. This also covers an
    // answer that did not parse, since data is then an empty object.
    if (sections == data.end() || !sections->is_array()) {
        const auto title = data.find("title");
        json::Json fallback = json::Json::object();
        // A usable title is rescued from the partial answer. It has to be copied before data is
        // overwritten below, as the iterator points into data.
        fallback["title"] = title != data.end() && json_truthy(*title) ? *title : json::Json("");
        fallback["sections"] = json::Json::array(
            {json::Json{{"heading", ""}, {"text", prep.anon.restore(r.text).toStdString()}}});
        fallback["missing"] = json::Json::array();
        fallback["warnings"] = json::Json::array({NO_STRUCTURE.toStdString()});
        data = std::move(fallback);
    }
    // Set last, so it is present on both paths and overrides an "engine" key the answer may
    // contain; null means the server named none.
    data["engine"] = r.engine ? json::Json(r.engine->toStdString()) : json::Json();
    return data;
}

QString run_patient_brief(const JobContext& ctx, const Env& env, const Prepared& prep) {
    refuse_leaks(prep);
    anon::save_anonymizer(*env.db, prep.scope, prep.anon);
    return prep.anon.restore(plain(ctx, env, prep, std::nullopt).text);
}

// Prepares and runs in one go, with no stop for a preview or for hide_text. If the scan finds
// personal data, the caller gets LeakDetected.
QString patient_brief(const JobContext& ctx, const Env& env, const Record& patient) {
    const Prepared prep = prepare_patient_brief(env, patient);
    refuse_leaks(prep);
    return run_patient_brief(ctx, env, prep);
}

datasets::Fetched sync_dataset(const JobContext& ctx, const Env& env, const Record& dataset) {
    return datasets::sync(ctx, *env.db, dataset, nullptr);
}

// ---- page recognition ------------------------------------------------------------------

void ocr_pages(const JobContext& ctx, const Env& env, QList<files::Page>& pages, const QString& hint,
               const OnProgress& on_progress) {
    const int total = int(pages.size());
    for (int i = 0; i < total; ++i) {
        files::Page& page = pages[i];
        // A page without an image is recognised already; it is not sent again.
        if (page.image_png) {
            const QString page_id = QUuid::createUuid().toString(QUuid::Id128);
            const json::Json answer =
                env.client->ocr_page(ctx, page_id, *page.image_png, S("image/png"), {hint, env.settings.lang});
            QString t;
            QStringList unclear;
            if (answer.is_object()) {
                // An answer without a string "markdown" leaves the text empty, yet the page still
                // counts as recognised because its image is dropped below.
                if (const auto md = answer.find("markdown"); md != answer.end() && md->is_string()) t = json::str(*md);
                if (const auto u = answer.find("unclear"); u != answer.end() && u->is_array())
                    for (const json::Json& item : *u)
                        if (item.is_string()) unclear << json::str(item);
            }
            // At most ten unclear fragments are listed; with twelve, the last two are left out.
            if (!unclear.isEmpty()) t += S("\n\n[неразборчиво: ") + unclear.mid(0, 10).join(S("; ")) + u']';
            page.text = t;
            page.image_png.reset();
        }
        // Called for skipped pages as well, so three pages always report 1, 2 and 3 of 3, even if
        // one was recognised earlier.
        if (on_progress) on_progress(i + 1, total);
    }
}

}  // namespace kalivra::tasks
