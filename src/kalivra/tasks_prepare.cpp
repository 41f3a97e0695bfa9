// The prepared request and the prepare steps of every AI task.
#include "kalivra/tasks.h"

#include "kalivra/catalog/catalog.h"
#include "kalivra/core.h"
#include "kalivra/prompts.h"
#include "kalivra/repo.h"
#include "kalivra/rx.h"
#include "kalivra/text.h"

#include <QElapsedTimer>

#include <algorithm>

namespace kalivra::tasks {

namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

QString field(const Record& r, const char* key) { return prompts::value_text(r.value(QString::fromLatin1(key))); }

// A record that is present but empty counts as no patient. The prepare steps that take an optional
// patient then leave out the card and history blocks, and _anon picks the global scope.
bool given(const std::optional<Record>& patient) { return patient && !patient->isEmpty(); }

QString label_of_role(const std::string& role) {
    if (role == "user") return S("Врач");
    if (role == "assistant") return S("Ассистент");
    return QString::fromStdString(role);
}

// The card columns that set-up registers: id, the person's columns in
// add_person's order, then the identifiers in CARD_IDENTIFIERS order.
constexpr qsizetype CARD_NAME_COLUMNS = 5;
// The order matters: card_registration reads each row by position, with id at 0, the name parts at
// 1 to 3, the birth date at 4 and the identifiers from CARD_NAME_COLUMNS on. A column added before
// the identifiers must move that constant and the fixed indexes with it.
const QStringList& CARD_COLUMNS() {
    static const QStringList t = [] {
        QStringList out = {S("id"), S("last_name"), S("first_name"), S("middle_name"), S("birth_date")};
        for (const auto& [column, kind] : anon::CARD_IDENTIFIERS()) out << column;
        return out;
    }();
    return t;
}

// Builds a request of a single user message from the blocks. The leak list is passed empty so that
// the Prepared constructor scans the finished text itself. The anonymizer comes as an rvalue, so
// the caller must have put all its blocks through it before this call.
Prepared one_shot(const QString& task_type, const std::vector<std::optional<QString>>& blocks, anon::Anonymizer&& a,
                  QString scope, std::optional<QString> mode, QString user_text = {}) {
    json::Json messages = json::Json::array();
    messages.push_back({{"role", "user"}, {"content", prompts::build_user_content(blocks)}});
    return Prepared(task_type, std::move(messages), std::move(a), std::move(scope), {}, std::move(mode),
                    std::move(user_text));
}

// The visit's fields as "<label>: <value>" lines, each only when filled.
QString visit_lines(const Record& visit, const QList<QPair<QString, QString>>& labels) {
    QStringList lines;
    for (const auto& [key, label] : labels) {
        const QVariant v = visit.value(key);
        // An unfilled field gives no line at all, so a visit with nothing filled yields an empty
        // string rather than a list of bare labels.
        if (truthy(v)) lines << label + S(": ") + prompts::value_text(v);
    }
    return lines.join(u'\n');
}

// Both the order of the lines and the choice of visit fields come from this list. DRAFT_LABELS is
// built from it, so a field added here also reaches the document drafts.
const QList<QPair<QString, QString>>& OPINION_LABELS() {
    static const QList<QPair<QString, QString>> t = {
        {S("complaints"), S("Жалобы")},     {S("anamnesis"), S("Анамнез")},
        {S("examination"), S("Осмотр")},    {S("diagnosis"), S("Предварительный диагноз")},
        {S("icd10"), S("МКБ-10")},          {S("prescriptions"), S("Назначения")},
        {S("plan"), S("План")}};
    return t;
}

// Same fields in the same order as OPINION_LABELS, but labelled with their own keys: a filled
// diagnosis becomes "diagnosis: ..." instead of carrying the Russian label.
const QList<QPair<QString, QString>>& DRAFT_LABELS() {
    static const QList<QPair<QString, QString>> t = [] {
        QList<QPair<QString, QString>> out;
        for (const auto& [key, label] : OPINION_LABELS()) out.append({key, key});
        return out;
    }();
    return t;
}

}  // namespace

// Stands in for a question that is blank after trimming in prepare_documents_qa, where it also
// becomes user_text and so is stored in the conversation as the user's message.
const QString DEFAULT_DOCS_QUESTION = QString::fromUtf8(
    "Проанализируй все документы: хронология, динамика показателей анализов, диагнозы и назначения по "
    "документам, противоречия и пробелы, что уточнить у врача — с учётом карточки пациента.");

Env env_of(const core::Core& core) { return Env{core.db, core.client, core.settings_snapshot()}; }

// The base class is initialised before kinds_, so the message joins the list while it is still
// whole; only afterwards is it moved into the member.
LeakDetected::LeakDetected(QStringList kinds)
    : ValueError(QString::fromUtf8("В тексте остались персональные данные: ") + kinds.join(QStringLiteral(", "))),
      kinds_(std::move(kinds)) {}

// ---- the prepared request ------------------------------------------------------

QString content_text(const json::Json& content) {
    if (content.is_string()) return json::str(content);
    QStringList parts;
    if (content.is_array())
        for (const auto& item : content) {
            const auto it = item.is_object() ? item.find("text") : item.end();
            // An item without a string "text" still adds an empty part, so the items around it
            // stay apart: "a", an image and "b" come out as "a", four line breaks and "b".
            parts << (item.is_object() && it != item.end() && it->is_string() ? json::str(*it) : QString());
        }
    return parts.join(QStringLiteral("\n\n"));
}

Prepared::Prepared(QString task_type_, json::Json messages_, anon::Anonymizer anon_, QString scope_,
                   QStringList leaks_, std::optional<QString> mode_, QString user_text_)
    : task_type(std::move(task_type_)),
      messages(std::move(messages_)),
      anon(std::move(anon_)),
      scope(std::move(scope_)),
      leaks(std::move(leaks_)),
      mode(std::move(mode_)),
      user_text(std::move(user_text_)) {
    // Runs after messages is filled, because preview_text reads that member. A non-empty list from
    // the caller is kept as it is; an empty one means "not checked yet" and triggers the scan of
    // everything the preview shows.
    if (leaks.isEmpty()) leaks = anon::detect_leaks(preview_text());
}

// Renders the message contents as the user reads them before sending. The leak scan runs on this
// same text, so content left out here would also escape the scan.
QString Prepared::preview_text() const {
    if (!messages.is_array() || messages.empty()) return {};
    const QString last = content_text(messages.back().value("content", json::Json()));
    // A one-message request has no dialogue to set apart, so the headings for history and new
    // message are left out.
    if (messages.size() == 1) return last;
    QStringList turns;
    // The bound is written as i + 1 < size so that the last message stays out of the history; it
    // is appended under its own heading below.
    for (size_t i = 0; i + 1 < messages.size(); ++i) {
        const json::Json& m = messages[i];
        const std::string role = m.value("role", std::string());
        turns << u'[' + label_of_role(role) + S("]: ") + content_text(m.value("content", json::Json()));
    }
    return S("═══ История диалога (тоже уходит) ═══\n") + turns.join(S("\n\n")) + S("\n\n═══ Новое сообщение ═══\n") +
           last;
}

// Hides one more phrase, chosen by hand, in a request that is already prepared. It takes a token
// for the phrase from the request's own anonymizer, replaces the phrase in every message, scans
// again and returns the token. Since the run steps save and restore with that same anonymizer, the
// answer can be turned back. user_text is left as typed.
QString Prepared::hide_text(const QString& real) {
    const QStringList words = text::split_ws(real);
    const QString norm = words.join(u' ');
    // Length is counted after whitespace is collapsed, so a selection of one letter with spaces
    // around it is refused. Without this a single character would be replaced all through the
    // request.
    if (text::cp_len(norm) < 2) throw ValueError(S("Выделите хотя бы два символа."));
    const QString key = anon._token_for(norm, S("word"));
    QStringList escaped;
    for (const QString& w : words) escaped << rx::re_escape(w);
    // Words are escaped one by one and joined with \s+, so a phrase selected on one line is also
    // found where the text breaks it over two lines or doubles a space. Escaping the joined phrase
    // instead would tie it to single spaces.
    const QRegularExpression re = rx::make_i(escaped.join(S("\\s+")));
    auto hide = [&](const QString& s) { return anon::sub_outside_tokens(re, key, s).first; };
    for (json::Json& m : messages) {
        if (!m.is_object() || !m.contains("content")) continue;
        json::Json& content = m["content"];
        if (content.is_string()) {
            content = hide(json::str(content)).toStdString();
        } else if (content.is_array()) {
            for (json::Json& item : content) {
                // In array content only items of type "text" are rewritten; other items pass
                // through unchanged.
                if (!item.is_object() || item.value("type", json::Json()) != "text") continue;
                const auto it = item.find("text");
                const QString t = it != item.end() && it->is_string() ? json::str(*it) : QString();
                item["text"] = hide(t).toStdString();
            }
        }
    }
    // Replaces the earlier result, so a leak that the new token has covered no longer makes the
    // run step refuse the request. Any later change to messages needs the same rescan.
    leaks = anon::detect_leaks(preview_text());
    return key;
}

// ---- set-up -------------------------------------------------------------------------

namespace {

// The card file's registration with the version of the file it was read at.
struct CardCache {
    quint64 version = 0;
    std::shared_ptr<const anon::CardRegistration> cards;
};

// Builds the card of the request's own patient from the record in hand, by column name.
// card_registration fills the same structure by position from the whole card file; identifiers
// must follow CARD_IDENTIFIERS order in both.
anon::Card card_of(const Record& p) {
    anon::Card c{.id = p.value(S("id")).toLongLong(),
                 .last = field(p, "last_name"),
                 .first = field(p, "first_name"),
                 .middle = field(p, "middle_name"),
                 .birth_date = field(p, "birth_date"),
                 .identifiers = {}};
    for (const auto& [column, kind] : anon::CARD_IDENTIFIERS()) c.identifiers << prompts::value_text(p.value(column));
    return c;
}

}  // namespace

// Returns the registration of all patient cards, reusing the one stored with the database while it
// still fits. It is shared and const, so several requests can hold it at once; a rebuild puts a
// new object in the cache and leaves the old one to those still using it.
std::shared_ptr<const anon::CardRegistration> card_registration(storage::Database& db, const QStringList& allowlist) {
    // The cast is unchecked, so the card cache slot of the database must hold nothing but a
    // CardCache.
    const auto cached = std::static_pointer_cast<const CardCache>(db.card_cache());
    // Two things make the cached copy stale: a new version of the patients data, or an allowlist
    // other than the one it was made for. Checking the version alone would keep serving cards
    // registered under the old allowlist.
    if (cached && cached->version == db.patients_version() && anon::made_for(*cached->cards, allowlist))
        return cached->cards;
    // The version goes with the rows: both are read under the connection's lock.
    quint64 version = 0;
    QList<QVariantList> rows;
    {
        // Were the version read outside the lock, a card saved between the two reads could pair
        // old rows with the new version, and the cache would then look current while missing that
        // card. The lock ends with this block, so the registration below does not hold up the
        // connection.
        std::lock_guard guard(db.lock());
        version = db.patients_version();
        rows = repo::patient_columns(db, CARD_COLUMNS());
    }
    std::vector<anon::Card> cards;
    cards.reserve(size_t(rows.size()));
    const qsizetype n_ids = anon::CARD_IDENTIFIERS().size();
    for (const QVariantList& r : rows) {
        anon::Card c{.id = r.at(0).toLongLong(),
                     .last = prompts::value_text(r.at(1)),
                     .first = prompts::value_text(r.at(2)),
                     .middle = prompts::value_text(r.at(3)),
                     .birth_date = prompts::value_text(r.at(4)),
                     .identifiers = {}};
        // With five leading columns, identifier 0 is read from position 5, identifier 1 from
        // position 6, and so on.
        for (qsizetype k = 0; k < n_ids; ++k) c.identifiers << prompts::value_text(r.at(CARD_NAME_COLUMNS + k));
        cards.push_back(std::move(c));
    }
    auto made = std::make_shared<CardCache>(CardCache{version, anon::register_cards(std::move(cards), allowlist)});
    db.set_card_cache(made);
    return made->cards;
}

// Does the costly card work ahead of the first request. It uses the same allowlist check as any
// request, so warming up with other lists than the settings hold later only leads to a rebuild.
WarmUp warm_up(storage::Database& db, const anon::Lists& lists, std::stop_token stop) {
    WarmUp out;
    QElapsedTimer timer;
    timer.start();
    // Stored with the connection: the first request reuses it.
    const auto cards = card_registration(db, lists.allowlist);
    // Taken before make_ready, so the figure covers reading and registering the cards, or just the
    // cache lookup, and not the preparation of patterns.
    out.register_ms = timer.elapsed();
    out.ready = anon::make_ready(*cards, stop, WARM_UP_PATTERNS);
    return out;
}

// Common first step of the prepare functions. It loads the anonymizer saved under the scope, adds
// the registered cards and, if there is a patient, that patient's own card. The scope is returned
// too because the run step must save the anonymizer under the same name for later requests to find
// its tokens.
std::pair<anon::Anonymizer, QString> _anon(const Env& env, const std::optional<Record>& patient) {
    storage::Database& db = *env.db;
    const bool has = given(patient);
    // A patient with id 42 gets the scope "patient:42"; requests without a patient share the one
    // scope "global".
    const QString scope = has ? S("patient:") + QString::number(patient->value(S("id")).toLongLong()) : S("global");
    anon::Anonymizer a = anon::load_anonymizer(db, scope, {env.settings.stoplist, env.settings.allowlist});
    // One read of the card file serves every request until it changes.
    a.add_cards(card_registration(db, env.settings.allowlist), has ? std::optional(card_of(*patient)) : std::nullopt);
    return {std::move(a), scope};
}

// An explicit, non-empty mode wins. Otherwise only the "deep" setting is passed on; with any other
// setting the result is nullopt, so no mode is named in the request.
std::optional<QString> _mode(const Env& env, const std::optional<QString>& explicit_mode) {
    if (explicit_mode && !explicit_mode->isEmpty()) return explicit_mode;
    if (env.settings.mode == S("deep")) return S("deep");
    return std::nullopt;
}

QString _reference(const Env& env, const QString& query_text, anon::Anonymizer& anon) {
    return prompts::reference_block(*env.db, query_text, anon);
}

// Picks the newest messages that fit both limits, walking back from the end, and returns them in
// their original order. Length is counted in code points of the stored text, before
// de-identification. An empty history gives an empty list.
QList<Record> _history_tail(const QList<Record>& history) {
    const qsizetype from = std::max<qsizetype>(0, history.size() - HISTORY_MAX_MESSAGES);
    qsizetype total = 0;
    qsizetype first = history.size();
    for (qsizetype i = history.size() - 1; i >= from; --i) {
        total += text::cp_len(prompts::value_text(history[i].value(S("text"))));
        // The first test lets the newest message through whatever its length, because first still
        // equals the size at that point. If that message alone exceeds the limit, the next older
        // one ends the loop and the tail is exactly one message.
        if (first < history.size() && total > HISTORY_MAX_CHARS) break;
        first = i;
    }
    return history.mid(first);
}

// ---- chat ----------------------------------------------------------------------------------

Prepared prepare_chat(const Env& env, qint64 conv_id, const QString& question, const std::optional<Record>& patient,
                      bool include_history, const QList<FileText>& files_text, const std::optional<QString>& mode) {
    auto [a, scope] = _anon(env, patient);
    storage::Database& db = *env.db;
    std::vector<std::optional<QString>> blocks;
    if (given(patient)) {
        blocks.push_back(prompts::patient_block(db, *patient, a));
        if (include_history) blocks.push_back(prompts::history_block(db, patient->value(S("id")).toLongLong(), a));
    }
    for (const FileText& f : files_text)
        blocks.push_back(prompts::document_block(f.text, a, {.title = f.title, .kind = f.kind}));
    const QString ref = _reference(env, question, a);
    if (!ref.isEmpty()) blocks.push_back(ref);

    // The new question is not in this list yet: run_chat stores it only after preparation. Storing
    // it earlier would send it twice, once as history and once in the task block.
    const repo::Records stored = repo::list_messages(db, conv_id);
    // Looks for an answer, not for any message, so a conversation whose first request failed and
    // left only the user's message still counts as a first turn.
    const bool first_turn = std::none_of(stored.begin(), stored.end(), [](const Record& m) {
        return m.value(S("role")).toString() == S("assistant");
    });
    // Tests the mode passed by the caller, not the result of _mode, so a "deep" setting alone does
    // not prevent triage, while an explicit mode does. Attached files also lead to the ordinary
    // chat task.
    const bool triage = first_turn && given(patient) && files_text.isEmpty() && (!mode || mode->isEmpty());
    const QString task_type = triage ? S("triage") : S("chat");
    blocks.push_back(prompts::task_block(task_type, question, a));

    QList<Record> turns;
    // History is stored with real names restored, so every old turn has to be de-identified again
    // before it goes out.
    for (const Record& m : _history_tail(stored))
        turns << Record{{S("role"), m.value(S("role"))},
                        {S("text"), a.anonymize(prompts::value_text(m.value(S("text")))).text}};
    json::Json messages = prompts::chat_messages(turns, prompts::build_user_content(blocks));
    std::optional<QString> m = _mode(env, mode);
    return Prepared(task_type, std::move(messages), std::move(a), scope, {}, std::move(m), question);
}

// ---- documents -------------------------------------------------------------------------

Prepared prepare_file_analysis(const Env& env, const Record& file_row, const std::optional<Record>& patient,
                               const QString& question, const std::optional<QString>& mode) {
    auto [a, scope] = _anon(env, patient);
    storage::Database& db = *env.db;
    QString kind = field(file_row, "kind");
    // A row without a kind is treated as "other", which leads to the summary task; only "lab"
    // selects the analysis of lab results and its matching default task text.
    if (kind.isEmpty()) kind = S("other");
    const QString task_type = kind == S("lab") ? S("lab_analysis") : S("document_summary");
    std::vector<std::optional<QString>> blocks;
    if (given(patient)) blocks.push_back(prompts::patient_block(db, *patient, a));
    const QString doc_text = field(file_row, "text");
    blocks.push_back(prompts::document_block(doc_text, a, {.title = field(file_row, "title"), .kind = kind}));
    const QString analysis = field(file_row, "analysis");
    // The earlier analysis is added only for a follow-up question. Without a question the request
    // asks for a fresh reading, and the old answer would go in as a source for its own
    // replacement.
    if (!question.isEmpty() && !text::strip(analysis).isEmpty())
        blocks.push_back(prompts::document_block(
            analysis, a, {.title = S("Готовая расшифровка этого документа"), .kind = S("prior_analysis")}));
    // Only the first 3000 code points of the document serve as the search text for reference
    // material; the document block above receives the full text.
    const QString ref = _reference(env, text::cp_left(doc_text, 3000), a);
    if (!ref.isEmpty()) blocks.push_back(ref);
    QString task = question;
    if (task.isEmpty())
        task = task_type == S("lab_analysis")
                   ? S("Расшифруй результаты: таблица показателей с референсами и отклонениями, пояснение простым "
                       "языком, что обсудить с врачом, с учётом карточки пациента.")
                   : S("Сделай резюме документа: диагнозы, назначения, рекомендации, контрольные даты, что "
                       "уточнить у врача, с учётом карточки пациента.");
    blocks.push_back(prompts::task_block(task_type, task, a));
    return one_shot(task_type, blocks, std::move(a), scope, _mode(env, mode));
}

Prepared prepare_documents_qa(const Env& env, const QList<Record>& files, const std::optional<Record>& patient,
                              const QString& question, const std::optional<QString>& mode) {
    auto [a, scope] = _anon(env, patient);
    storage::Database& db = *env.db;
    QList<Record> kept;
    for (const Record& f : files)
        if (!text::strip(field(f, "text")).isEmpty()) kept << f;
    // Besides telling the user, this guarantees that n below is at least 1, so the division for
    // the share cannot be by zero.
    if (kept.isEmpty())
        throw NoDocumentText(S("Ни в одном из выбранных документов нет текста: распознайте сканы («Расшифровать») и "
                               "повторите."));
    // The date taken is preferred; otherwise the first ten characters of the creation time are
    // used, so "2024-03-05 14:20" gives "2024-03-05" and compares with plain dates.
    auto date_key = [](const Record& f) {
        const QString taken = field(f, "taken_at");
        return taken.isEmpty() ? text::cp_left(field(f, "created_at"), 10) : taken;
    };
    // Dates are compared as strings, which is chronological for year-month-day text. Documents
    // with equal dates keep the caller's order, and those with no date at all come first.
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const Record& x, const Record& y) { return date_key(x) < date_key(y); });
    const int n = int(kept.size());
    // Splits the total evenly, then bounds it: twice as many documents halve the share, but not
    // below MIN_DOC_IN_SET, and a single document gets no more than MAX_DOC_IN_SET. When the floor
    // applies, the set as a whole can exceed MAX_MULTI_DOC_CHARS.
    const int share = std::min(std::max(MAX_MULTI_DOC_CHARS / n, MIN_DOC_IN_SET), MAX_DOC_IN_SET);

    std::vector<std::optional<QString>> blocks;
    if (given(patient)) blocks.push_back(prompts::patient_block(db, *patient, a));
    for (const Record& f : kept) {
        QString body = field(f, "text");
        const QString analysis = text::strip(field(f, "analysis"));
        // The analysis goes in front of the original text in one body, so both count against the
        // same share. The bracketed headings keep the two apart for the model.
        if (!analysis.isEmpty())
            body = S("[Готовая расшифровка ардексуля]\n") + analysis + S("\n\n[Исходный текст документа]\n") + body;
        QString kind = field(f, "kind");
        if (kind.isEmpty()) kind = S("other");
        blocks.push_back(prompts::document_block(
            body, a, {.title = field(f, "title"), .kind = kind, .date = date_key(f), .limit = share}));
    }
    QString q = text::strip(question);
    if (q.isEmpty()) q = DEFAULT_DOCS_QUESTION;
    const QString ref = _reference(env, q, a);
    if (!ref.isEmpty()) blocks.push_back(ref);
    blocks.push_back(prompts::task_block(S("documents_qa"), q, a, {{S("documents"), n}}));
    // q is passed on as user_text because run_documents_qa stores it as the user's message; it is
    // the trimmed question or the default one.
    return one_shot(S("documents_qa"), blocks, std::move(a), scope, _mode(env, mode), q);
}

// ---- visits ------------------------------------------------------------------------------

const QStringList& VISIT_STRUCTURE_FIELDS() {
    static const QStringList t = {S("complaints"), S("anamnesis"),     S("examination"), S("diagnosis"),
                                  S("icd10"),      S("prescriptions"), S("plan"),        S("next_visit")};
    return t;
}

// The raw note travels as the task text itself, with no history or reference blocks. No mode is
// chosen here, and run_visit_structure sends none either.
Prepared prepare_visit_structure(const Env& env, const Record& patient, const QString& raw_text) {
    auto [a, scope] = _anon(env, patient);
    std::vector<std::optional<QString>> blocks;
    blocks.push_back(prompts::patient_block(*env.db, patient, a));
    blocks.push_back(prompts::task_block(S("visit_structure"), raw_text, a));
    return one_shot(S("visit_structure"), blocks, std::move(a), scope, std::nullopt, raw_text);
}

Prepared prepare_second_opinion(const Env& env, const Record& patient, const Record& visit, const QString& question) {
    auto [a, scope] = _anon(env, patient);
    storage::Database& db = *env.db;
    // The labelled text is used twice: as the document to be judged and as the search text for
    // reference material.
    const QString visit_text = visit_lines(visit, OPINION_LABELS());
    std::vector<std::optional<QString>> blocks;
    blocks.push_back(prompts::patient_block(db, patient, a));
    blocks.push_back(prompts::history_block(db, patient.value(S("id")).toLongLong(), a));
    blocks.push_back(prompts::document_block(visit_text, a, {.title = S("Запись приёма"), .kind = S("visit")}));
    const QString ref = _reference(env, visit_text, a);
    if (!ref.isEmpty()) blocks.push_back(ref);
    const QString task = !question.isEmpty()
                             ? question
                             : S("Дай второе мнение по записи приёма: дифференциальный ряд, упущенные вопросы и "
                                 "обследования, настораживающие признаки, что проверить с учётом карточки пациента.");
    blocks.push_back(prompts::task_block(S("second_opinion"), task, a));
    // The mode is fixed to "deep" whatever the settings say; run_second_opinion sends and stores
    // the same value.
    return one_shot(S("second_opinion"), blocks, std::move(a), scope, S("deep"));
}

// ---- document drafting ----------------------------------------------------------------------

Prepared prepare_document(const Env& env, const QString& kind_code, const std::optional<Record>& patient,
                          const QVariantMap& fields, const std::optional<Record>& visit, const QString& extra) {
    // Checked before anything else, so an unknown code fails without loading an anonymizer or
    // registering cards.
    const json::Json* kind = catalog::kind(kind_code);
    if (!kind) throw ValueError(S("неизвестный вид документа"));
    auto [a, scope] = _anon(env, patient);
    storage::Database& db = *env.db;
    std::vector<std::optional<QString>> blocks;
    if (given(patient)) {
        blocks.push_back(prompts::patient_block(db, *patient, a));
        blocks.push_back(prompts::history_block(db, patient->value(S("id")).toLongLong(), a, 4));
    }
    if (visit && !visit->isEmpty())
        blocks.push_back(prompts::document_block(visit_lines(*visit, DRAFT_LABELS()), a,
                                                 {.title = S("Запись приёма"), .kind = S("visit")}));
    const QString profile = prompts::profile_block(db);
    if (!profile.isEmpty()) blocks.push_back(profile);

    json::Json form = json::Json::object();
    if (const auto f = kind->find("fields"); f != kind->end() && f->is_array())
        for (const json::Json& fd : *f) {
            if (!fd.is_object()) continue;
            // The caller's values are looked up by the field's name but written under its label. A
            // field left empty is omitted from the form, and values whose names the catalog does
            // not list are ignored.
            const QVariant v = fields.value(json::str(fd.value("name", json::Json(""))));
            // De-identified before it is written as JSON: the writer turns a
            // line break into "\n", after which a name no longer stands apart.
            if (truthy(v)) form[fd.value("label", std::string())] = a.anonymize(v.toString()).text.toStdString();
        }
    json::Json request = json::Json::object();
    request["kind"] = kind_code.toStdString();
    request["title"] = kind->value("title", json::Json());
    request["sections"] = kind->value("sections", json::Json());
    request["fields"] = std::move(form);
    QString task = S("Подготовь проект документа строго по структуре:\n") +
                   json::dumps(request, {.ensure_ascii = false, .indent = 1});
    if (!extra.isEmpty()) task += S("\nДополнительно: ") + extra;
    // run_document depends on this shape: it looks for a "sections" array and falls back to a
    // single plain section when there is none.
    task += S("\nОтвет — только JSON {\"title\": str, \"sections\": [{\"heading\": str, \"text\": str}], "
              "\"missing\": [str], \"warnings\": [str]} с разделами в заданном порядке.");
    blocks.push_back(prompts::task_block(S("generate_document"), task, a, {{S("doc_kind"), kind_code}}));
    return one_shot(S("generate_document"), blocks, std::move(a), scope, _mode(env, std::nullopt));
}

// ---- drug check and patient brief -------------------------------------------------------------

Prepared prepare_drug_check(const Env& env, const Record& patient, const QStringList& drugs, const QString& question) {
    auto [a, scope] = _anon(env, patient);
    QStringList lines;
    for (const QString& d : drugs)
        if (!text::strip(d).isEmpty()) lines << S("- ") + d;
    QString task = S("Препараты для проверки:\n") + lines.join(u'\n');
    if (!question.isEmpty()) task += u'\n' + question;
    std::vector<std::optional<QString>> blocks;
    blocks.push_back(prompts::patient_block(*env.db, patient, a));
    const QString ref = _reference(env, drugs.join(u' '), a);
    if (!ref.isEmpty()) blocks.push_back(ref);
    blocks.push_back(prompts::task_block(S("drug_check"), task, a));
    // The full task, with the drug list and any question, is also kept as user_text, so the stored
    // conversation shows what was checked.
    return one_shot(S("drug_check"), blocks, std::move(a), scope, _mode(env, std::nullopt), task);
}

Prepared prepare_patient_brief(const Env& env, const Record& patient) {
    auto [a, scope] = _anon(env, patient);
    storage::Database& db = *env.db;
    std::vector<std::optional<QString>> blocks;
    blocks.push_back(prompts::patient_block(db, patient, a));
    blocks.push_back(prompts::history_block(db, patient.value(S("id")).toLongLong(), a, 12));
    blocks.push_back(prompts::task_block(
        S("patient_brief"),
        S("Составь краткую сводку по пациенту: ключевые диагнозы, риски, что требует контроля, ближайшие шаги."), a));
    return one_shot(S("patient_brief"), blocks, std::move(a), scope, std::nullopt);
}

}  // namespace kalivra::tasks
