/*
 * Builds and runs the SQL for patient cards, visits, conversations, files, reminders, the profile
 * and reference tables, with no state of its own beyond constant lists. A record to be saved is
 * first reduced to a fixed column list, because its keys become column names in the statement.
 * Reads extend a fixed SELECT with optional filters and add each bound value in the order of its
 * `?`. The timeline merges several of these reads in memory, and edits of several statements that
 * must hold together run inside one db.tx call. Visit and reminder times are local minutes while
 * updated_at and created_at are UTC stamps, so stamps are converted before the two are sorted
 * together.
 */
#include "kalivra/repo.h"

#include "kalivra/errors.h"
#include "kalivra/json.h"
#include "kalivra/rx.h"
#include "kalivra/text.h"

#include <algorithm>

namespace kalivra::repo {

using storage::Connection;
using storage::Params;

// Serves twice: save_patient writes only these columns, and patient_columns lets callers read only
// these and id. A column added here becomes available to both. updated_at is absent, so a caller's
// value for it is dropped.
const QStringList PATIENT_FIELDS = {
    "last_name", "first_name", "middle_name", "birth_date", "sex", "height_cm", "weight_kg",
    "blood_group", "phone", "email", "address", "policy_no", "snils", "passport",
    "relation", "allergies", "chronic", "medications", "anamnesis", "notes", "archived"};

// The first name is the card's column, the second the `kind` stored in anon_map; they differ for
// policy_no, which is kept as "policy". delete_patient searches by the second, so a wrong kind
// here would leave the patient's entries in the map.
const QList<std::pair<QString, QString>> PATIENT_IDENTIFIER_KINDS = {
    {"phone", "phone"}, {"email", "email"}, {"snils", "snils"},
    {"policy_no", "policy"}, {"passport", "passport"}, {"address", "address"}};

const QStringList DIAGNOSIS_FIELDS = {"title", "icd10", "status", "diagnosed_at", "notes"};
const QStringList MEDICATION_FIELDS = {"name", "dose", "schedule", "started_at", "ended_at", "active", "notes"};
const QStringList VISIT_FIELDS = {
    "visited_at", "kind", "complaints", "anamnesis", "examination", "diagnosis",
    "icd10", "prescriptions", "plan", "next_visit", "raw_text", "status"};
// patient_id is an ordinary writable column here, so save_file can move a file to another patient
// or, with a null value, detach it. Diagnoses, medications and visits instead get it from an
// argument, on insert only.
const QStringList FILE_FIELDS = {
    "patient_id", "title", "kind", "original_name", "mime", "size", "sha256",
    "stored_name", "pages", "text", "text_source", "analysis", "analysis_engine", "taken_at"};
const QStringList GENERATED_FIELDS = {"patient_id", "visit_id", "kind", "title", "path", "content_json", "engine"};
const QStringList REMINDER_FIELDS = {
    "patient_id", "title", "due_at", "kind", "repeat", "done", "notes", "notified_at", "repeat_day"};
const QStringList PROFILE_FIELDS = {
    "last_name", "first_name", "middle_name", "specialty", "position", "license_no",
    "clinic_name", "clinic_address", "clinic_phone", "clinic_license", "phone", "email"};
const QStringList DATASET_FIELDS = {
    "title", "url", "kind", "use_in_ai", "columns_json", "rows_count", "synced_at", "error"};

namespace {

// The entries of `values` whose keys are in `fields`.
Record take(const Record& values, const QStringList& fields) {
    Record rec;
    for (const QString& f : fields) {
        const auto it = values.constFind(f);
        // The key is looked up rather than its value, so a key holding null is copied and writes
        // NULL, while an absent key leaves the column out of the statement.
        if (it != values.constEnd()) rec.insert(f, it.value());
    }
    return rec;
}

// The rule for saves and list_visits: 0 counts as no id. Functions that test the optional itself,
// such as list_files and list_reminders, compare with 0 as with any other id.
bool given(const Id& id) { return id.has_value() && *id != 0; }

// Tests only whether there is a value, so an id of 0 is bound as 0 and not as NULL.
QVariant id_or_null(const Id& id) { return id ? QVariant(*id) : QVariant(); }

QVariant opt_text(const std::optional<QString>& v) { return v ? QVariant(*v) : QVariant(); }

// The save rule: update the given row, or insert and return the new id.
qint64 save_row(Database& db, const QString& table, const Record& rec, const Id& row_id) {
    if (given(row_id)) {
        db.update(table, *row_id, rec);
        return *row_id;
    }
    return db.insert(table, rec);
}

QString str(const QVariant& v) { return v.isValid() ? v.toString() : QString(); }

QString json_array(const QStringList& items) {
    json::Json a = json::Json::array();
    for (const QString& s : items) a.push_back(json::from(s));
    return json::dumps(a, {.ensure_ascii = false});
}

QVariantList parse_list(const QVariant& v) { return json::to_variant(json::parse(str(v))).toList(); }

// A UTC stamp as a local minute; the stamp's own first 16 characters without
// "Z" when it cannot be read.
QString local_minute_of_stamp(const QVariant& stamp) {
    const QString s = str(stamp);
    if (const auto local = utc_stamp_to_local(s)) return minute_text(*local);
    // Z is removed after the cut, which matters for text shorter than 16 characters: an unreadable
    // "2024-03Z" becomes "2024-03".
    return text::cp_left(s, 16).remove(u'Z');
}

// Stops before WHERE so that callers can add their own conditions and order. Both tables have an
// id, so added conditions need the v. or p. prefix. The inner join leaves out a visit whose
// patient row is missing.
constexpr auto VISIT_SELECT =
    "SELECT v.*, p.last_name, p.first_name, p.middle_name FROM visit v JOIN patient p ON p.id = v.patient_id";

}  // namespace

// ---- patients ----------------------------------------------------------------

namespace {

// Holds the filter and order shared by both patient lists, so they cannot drift apart. `columns`
// goes into the statement as it stands, so it must be fixed text from this code and never a
// caller's input. WHERE 1=1 lets each optional filter start with AND.
Rows select_patients(Database& db, const QString& columns, const QString& search, std::optional<bool> archived) {
    QString sql = QStringLiteral("SELECT ") + columns + QStringLiteral(" FROM patient WHERE 1=1");
    Params params;
    if (archived) {
        sql += QStringLiteral(" AND archived = ?");
        params << qint64(*archived ? 1 : 0);
    }
    if (!search.isEmpty()) {
        // A search of " ABC " becomes "%abc%". One of spaces alone is not empty but gives "%%",
        // which matches through the phone test, so it filters nothing.
        const QString pattern = u'%' + text::strip(search).toLower() + u'%';
        // Without coalesce a missing middle name would turn the whole joined name into NULL, and
        // the card could not be found by its surname. The phone is tested separately, so the
        // pattern is bound twice.
        sql += QStringLiteral(
            " AND (lower_u(last_name || ' ' || first_name || ' ' || coalesce(middle_name,'')) LIKE ?"
            " OR coalesce(phone,'') LIKE ?)");
        params << pattern << pattern;
    }
    // ORDER BY last_name, first_name, done here: the engine's sorter would copy
    // every column of every listed card. Ties keep the table's order, as there.
    return db.rows(sql, params, {QStringLiteral("last_name"), QStringLiteral("first_name")});
}

}  // namespace

Rows list_patients(Database& db, const QString& search, std::optional<bool> archived) {
    return select_patients(db, QStringLiteral("*"), search, archived);
}

Rows list_patient_names(Database& db, const QString& search, std::optional<bool> archived) {
    return select_patients(db, QStringLiteral("id, last_name, first_name, middle_name, birth_date"), search,
                           archived);
}

QList<QVariantList> patient_columns(Database& db, const QStringList& columns) {
    static const QSet<QString> allowed = [] {
        QSet<QString> t(PATIENT_FIELDS.begin(), PATIENT_FIELDS.end());
        t.insert(QStringLiteral("id"));
        return t;
    }();
    // An empty list would otherwise build a SELECT with no columns and fail as a database error
    // instead of a ValueError.
    if (columns.isEmpty()) throw ValueError(QStringLiteral("недопустимое имя в запросе"));
    QStringList names;
    // Column names cannot be bound as parameters, so each one is checked against the allowed set
    // before it is joined into the SQL text.
    for (const QString& c : columns) names << storage::ident(c, &allowed);
    // The same statement shape as list_patients, so ties come in the same order.
    return db.query_values(QStringLiteral("SELECT ") + names.join(QStringLiteral(", ")) +
                           QStringLiteral(" FROM patient WHERE 1=1 ORDER BY last_name, first_name"));
}

qint64 count_patients(Database& db) {
    const auto row = db.one(QStringLiteral("SELECT count(*) AS n FROM patient WHERE archived = 0"));
    return row ? row->value("n").toLongLong() : 0;
}

qint64 save_patient(Database& db, const Record& values, Id patient_id) {
    Record rec = take(values, PATIENT_FIELDS);
    // Set after take, so the stamp is written on each save, even when `values` holds no known key.
    rec.insert("updated_at", now_iso());
    if (given(patient_id)) {
        db.update("patient", *patient_id, rec);
        return *patient_id;
    }
    // count_patients and the list filters compare archived with 0 or 1, and NULL equals neither,
    // so a new card needs an explicit 0 to be counted. An update without the key keeps the stored
    // flag.
    if (!values.contains("archived")) rec.insert("archived", qint64(0));
    return db.insert("patient", rec);
}

std::optional<Record> get_patient(Database& db, qint64 patient_id) { return db.get("patient", patient_id); }

void delete_patient(Database& db, qint64 patient_id) {
    // The card is read before anything is deleted, because its name, birth date and identifiers
    // are the search keys for the map. If there is no such card, only the map rows of its own
    // scope are removed.
    const std::optional<Record> card = db.get("patient", patient_id);
    db.tx([&](Connection& c) {
        c.execute(QStringLiteral("DELETE FROM anon_map WHERE scope = ?"),
                  {QStringLiteral("patient:") + QString::number(patient_id)});
        if (card) {
            QStringList parts;
            for (const char* key : {"last_name", "first_name", "middle_name"}) {
                const QString part = text::strip(str(card->value(QString::fromLatin1(key))));
                if (!part.isEmpty()) parts << part;
            }
            // Empty parts were skipped, so a card without a middle name gives surname and first
            // name with one space and no trailing one; the match is on the full text, so an extra
            // space would miss. With no name at all the step is skipped.
            if (!parts.isEmpty()) {
                c.execute(QStringLiteral("DELETE FROM anon_map WHERE kind = 'person' "
                                         "AND lower_u(real_value) = lower_u(?)"),
                          {parts.join(u' ')});
            }
            // Checks the shape only, which ensures that the split below gives exactly three parts.
            // The map holds dates day first, so "1980-03-07" is looked up as "07.03.1980". The cut
            // to 10 characters lets a birth date with a time after it pass too.
            static const QRegularExpression iso_date = rx::make(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}\\z"));
            const QString birth = text::cp_left(str(card->value("birth_date")), 10);
            if (rx::found(iso_date, birth)) {
                const QStringList ymd = birth.split(u'-');
                c.execute(QStringLiteral("DELETE FROM anon_map WHERE kind = 'dob' AND real_value = ?"),
                          {ymd[2] + u'.' + ymd[1] + u'.' + ymd[0]});
            }
            for (const auto& [column, kind] : PATIENT_IDENTIFIER_KINDS) {
                // Trimmed but otherwise compared exactly, unlike the name, where case is ignored.
                const QString value = text::strip(str(card->value(column)));
                if (value.isEmpty()) continue;
                c.execute(QStringLiteral("DELETE FROM anon_map WHERE kind = ? AND real_value = ?"),
                          {kind, value});
            }
        }
        c.execute(QStringLiteral("DELETE FROM patient WHERE id = ?"), {patient_id});
    });
}

// ---- diagnoses, medications, visits ----------------------------------------

Records list_diagnoses(Database& db, qint64 patient_id) {
    return db.query(QStringLiteral("SELECT * FROM diagnosis WHERE patient_id = ? "
                                   "ORDER BY status, diagnosed_at DESC, id"),
                    {patient_id});
}

qint64 save_diagnosis(Database& db, qint64 patient_id, const Record& values, Id row_id) {
    Record rec = take(values, DIAGNOSIS_FIELDS);
    // The owner is set only for a new row. On an update the patient_id argument is not used, so a
    // diagnosis cannot move to another card this way.
    if (!given(row_id)) rec.insert("patient_id", patient_id);
    return save_row(db, "diagnosis", rec, row_id);
}

Records list_medications(Database& db, qint64 patient_id, bool active_only) {
    QString sql = QStringLiteral("SELECT * FROM medication WHERE patient_id = ?");
    if (active_only) sql += QStringLiteral(" AND active = 1");
    sql += QStringLiteral(" ORDER BY active DESC, name");
    return db.query(sql, {patient_id});
}

qint64 save_medication(Database& db, qint64 patient_id, const Record& values, Id row_id) {
    Record rec = take(values, MEDICATION_FIELDS);
    if (!given(row_id)) rec.insert("patient_id", patient_id);
    return save_row(db, "medication", rec, row_id);
}

Rows list_visits(Database& db, Id patient_id, Id limit) {
    QString sql = QString::fromLatin1(VISIT_SELECT);
    Params params;
    if (given(patient_id)) {
        sql += QStringLiteral(" WHERE v.patient_id = ?");
        params << *patient_id;
    }
    // Visits of the same minute keep the order in which they were made.
    if (given(limit)) {
        // With a limit the engine sorts, so that only the newest rows are returned; the unlimited
        // path below must give the same order.
        sql += QStringLiteral(" ORDER BY v.visited_at DESC, v.id DESC LIMIT ?");
        params << *limit;
        return db.rows(sql, params);
    }
    // Sorted ascending by both keys and then reversed, which equals the descending order of the
    // limited query. Visits 4 and 7 at 10:00 and visit 5 at 09:00 sort as 5, 4, 7 and come out as
    // 7, 4, 5. Here "id" is the visit's, since the join adds only name columns.
    Rows rows = db.rows(sql, params, {QStringLiteral("visited_at"), QStringLiteral("id")});
    std::reverse(rows.begin(), rows.end());
    return rows;
}

Records upcoming_visits(Database& db, int days) {
    const QString start = local_now();
    const QDateTime now = current_time().toLocalTime();
    // The range is compared as text, which works because the times are written year first with
    // fixed widths. At 09:30 on 10 May with `days` 14 it runs to 23:59 on 24 May, both ends
    // included; visits from earlier the same morning are left out.
    const QString end = minute_text(Naive{now.date().addDays(days), QTime(23, 59)});
    return db.query(QString::fromLatin1(VISIT_SELECT) +
                        QStringLiteral(" WHERE v.status = 'planned' AND v.visited_at BETWEEN ? AND ? "
                                       "ORDER BY v.visited_at"),
                    {start, end});
}

qint64 save_visit(Database& db, qint64 patient_id, const Record& values, Id visit_id) {
    Record rec = take(values, VISIT_FIELDS);
    rec.insert("updated_at", now_iso());
    if (given(visit_id)) {
        db.update("visit", *visit_id, rec);
        return *visit_id;
    }
    rec.insert("patient_id", patient_id);
    // Only a new visit falls back to the current minute; an update without the key keeps the
    // stored time.
    if (!values.contains("visited_at")) rec.insert("visited_at", local_now());
    return db.insert("visit", rec);
}

// ---- timeline ----------------------------------------------------------------

Records patient_timeline(Database& db, qint64 patient_id, int limit) {
    Records items;
    // The visits of this card only: an id of 0 names no card.
    const Records visits = db.query(QString::fromLatin1(VISIT_SELECT) +
                                        QStringLiteral(" WHERE v.patient_id = ? ORDER BY v.visited_at DESC, v.id DESC"),
                                    {patient_id});
    for (const Record& v : visits) {
        QString title = QStringLiteral("Приём");
        if (truthy(v.value("diagnosis")))
            title = str(v.value("diagnosis"));
        else if (truthy(v.value("complaints")))
            title = str(v.value("complaints"));
        items << Record{{"when", str(v.value("visited_at"))},
                        {"kind", QStringLiteral("visit")},
                        {"title", title},
                        {"id", v.value("id")},
                        {"status", v.value("status")}};
    }
    // The plain number becomes an Id that has a value, so even 0 filters by patient instead of
    // listing every conversation. The same holds for the files and generated documents below.
    for (const Record& c : list_conversations(db, patient_id)) {
        items << Record{{"when", local_minute_of_stamp(c.value("updated_at"))},
                        {"kind", QStringLiteral("conversation")},
                        {"title", c.value("title")},
                        {"id", c.value("id")},
                        {"sub", c.value("kind")}};
    }
    for (const Record& f : list_files(db, patient_id)) {
        const QVariant taken = f.value("taken_at");
        // taken_at is used as local time and only cut to the minute, with no shift from UTC. A
        // date without a time stays 10 characters long and so sorts as older than the timed items
        // of that day. When it is missing, the time the row was created stands in.
        const QString when = (taken.typeId() == QMetaType::QString && !taken.toString().isEmpty())
                                 ? text::cp_left(taken.toString(), 16)
                                 : local_minute_of_stamp(f.value("created_at"));
        items << Record{{"when", when},
                        {"kind", QStringLiteral("file")},
                        {"title", f.value("title")},
                        {"id", f.value("id")},
                        {"sub", f.value("kind")}};
    }
    for (const Record& g : list_generated(db, patient_id)) {
        items << Record{{"when", local_minute_of_stamp(g.value("created_at"))},
                        {"kind", QStringLiteral("generated")},
                        {"title", g.value("title")},
                        {"id", g.value("id")},
                        {"sub", g.value("kind")}};
    }
    // Year-first text sorts in time order. The stable sort keeps items of the same minute as they
    // were added: visits, conversations, files, then generated documents.
    std::stable_sort(items.begin(), items.end(), [](const Record& a, const Record& b) {
        return a.value("when").toString() > b.value("when").toString();
    });
    // Cut only after the merge, because no single source shows which of its items are among the
    // newest overall. The clamp keeps resize from adding empty records when there are fewer items
    // than `limit`, and turns a negative limit into an empty list.
    items.resize(std::clamp<qsizetype>(limit, 0, items.size()));
    return items;
}

// ---- conversations and messages ----------------------------------------------

Records list_conversations(Database& db, Id patient_id, const QString& kind) {
    // Counting in a subquery keeps conversations without messages in the list, with n = 0; an
    // inner join on message would drop them.
    QString sql = QStringLiteral(
        "SELECT c.*, (SELECT count(*) FROM message m WHERE m.conversation_id = c.id) AS n "
        "FROM conversation c WHERE 1=1");
    Params params;
    if (patient_id) {
        sql += QStringLiteral(" AND c.patient_id = ?");
        params << *patient_id;
    }
    if (!kind.isEmpty()) {
        sql += QStringLiteral(" AND c.kind = ?");
        params << kind;
    }
    sql += QStringLiteral(" ORDER BY c.updated_at DESC, c.id DESC");
    return db.query(sql, params);
}

qint64 create_conversation(Database& db, Id patient_id, const QString& title, const QString& kind) {
    QString cut = text::cp_left(title, TITLE_LIMIT);
    // A new conversation always gets a visible title, whereas rename_conversation stores an empty
    // one as given.
    if (cut.isEmpty()) cut = QStringLiteral("Диалог");
    return db.insert("conversation", {{"patient_id", id_or_null(patient_id)}, {"title", cut}, {"kind", kind}});
}

void rename_conversation(Database& db, qint64 conv_id, const QString& title) {
    // A non-null empty text: an empty title is stored as '' (the column is NOT NULL).
    QString cut = text::cp_left(title, TITLE_LIMIT);
    if (cut.isNull()) cut = QStringLiteral("");
    db.update("conversation", conv_id, {{"title", cut}});
}

Records list_messages(Database& db, qint64 conv_id) {
    return db.query(QStringLiteral("SELECT * FROM message WHERE conversation_id = ? ORDER BY id"), {conv_id});
}

qint64 add_message(Database& db, qint64 conv_id, const QString& role, const QString& text,
                   const std::optional<QString>& engine, const std::optional<QString>& mode,
                   const std::optional<QString>& task_type) {
    const qint64 id = db.insert("message", {{"conversation_id", conv_id},
                                            {"role", role},
                                            {"text", text},
                                            {"engine", opt_text(engine)},
                                            {"mode", opt_text(mode)},
                                            {"task_type", opt_text(task_type)}});
    // Moves the conversation to the top of list_conversations and gives it its time in the
    // timeline. Coming after the insert, it does not run when storing the message fails.
    db.update("conversation", conv_id, {{"updated_at", now_iso()}});
    return id;
}

// ---- files and generated documents ----------------------------------------

Records list_files(Database& db, Id patient_id) {
    // Columns are named one by one so that the text and analysis of each file are not loaded for a
    // list; only a 0 or 1 says whether there is an analysis. The left join keeps files without a
    // patient, whose name columns are then null.
    QString sql = QStringLiteral(
        "SELECT f.id, f.patient_id, f.title, f.kind, f.original_name, f.size, f.pages, f.text_source, "
        "f.taken_at, f.created_at, (f.analysis IS NOT NULL AND f.analysis <> '') AS analyzed, "
        "p.last_name, p.first_name FROM file f LEFT JOIN patient p ON p.id = f.patient_id");
    Params params;
    if (patient_id) {
        sql += QStringLiteral(" WHERE f.patient_id = ?");
        params << *patient_id;
    }
    sql += QStringLiteral(" ORDER BY f.created_at DESC, f.id DESC");
    return db.query(sql, params);
}

std::optional<Record> find_file_by_sha(Database& db, const QString& sha256, Id patient_id) {
    // Two statements are needed because in SQL `patient_id = NULL` is never true; files without a
    // patient are found only with IS NULL.
    if (patient_id)
        return db.one(QStringLiteral("SELECT id, title FROM file WHERE sha256 = ? AND patient_id = ?"),
                      {sha256, *patient_id});
    return db.one(QStringLiteral("SELECT id, title FROM file WHERE sha256 = ? AND patient_id IS NULL"), {sha256});
}

qint64 save_file(Database& db, const Record& values, Id file_id) {
    return save_row(db, "file", take(values, FILE_FIELDS), file_id);
}

Records list_generated(Database& db, Id patient_id) {
    QString sql = QStringLiteral(
        "SELECT g.*, p.last_name, p.first_name FROM generated_doc g LEFT JOIN patient p ON p.id = g.patient_id");
    Params params;
    if (patient_id) {
        sql += QStringLiteral(" WHERE g.patient_id = ?");
        params << *patient_id;
    }
    sql += QStringLiteral(" ORDER BY g.created_at DESC, g.id DESC");
    return db.query(sql, params);
}

qint64 save_generated(Database& db, const Record& values) {
    return db.insert("generated_doc", take(values, GENERATED_FIELDS));
}

// ---- reminders -----------------------------------------------------------------

namespace {
// The left join keeps reminders that belong to no patient, with null name columns.
constexpr auto REMINDER_SELECT =
    "SELECT r.*, p.last_name, p.first_name FROM reminder r LEFT JOIN patient p ON p.id = r.patient_id";
}

Records list_reminders(Database& db, bool include_done, Id patient_id) {
    QString sql = QString::fromLatin1(REMINDER_SELECT) + QStringLiteral(" WHERE 1=1");
    Params params;
    if (!include_done) sql += QStringLiteral(" AND r.done = 0");
    if (patient_id) {
        sql += QStringLiteral(" AND r.patient_id = ?");
        params << *patient_id;
    }
    sql += QStringLiteral(" ORDER BY r.done, r.due_at");
    return db.query(sql, params);
}

Records due_reminders(Database& db, const QString& now_local) {
    const QString now = now_local.isEmpty() ? local_now() : now_local;
    // A reminder is due again only when its last notice is older than its due time. Due and
    // notified at 09:00 on 10 May, it is skipped; once due_at moves to 11 May, the old mark is
    // earlier and it is listed again. The comparison is of text, so notified_at must be in the
    // same local form as due_at.
    return db.query(QString::fromLatin1(REMINDER_SELECT) +
                        QStringLiteral(" WHERE r.done = 0 AND r.due_at <= ? "
                                       "AND (r.notified_at IS NULL OR r.notified_at < r.due_at) "
                                       "ORDER BY r.due_at"),
                    {now});
}

qint64 save_reminder(Database& db, const Record& values, Id row_id) {
    // With no anchor stored, complete_reminder counts months from the day of the new due date. If
    // an old anchor of 31 stayed after a move to the 15th, the next repeat would go back to the
    // end of the month.
    Record rec = take(values, REMINDER_FIELDS);
    // A new or moved due time drops the month-day anchor.
    if (rec.contains("due_at") && !rec.contains("repeat_day")) rec.insert("repeat_day", QVariant());
    return save_row(db, "reminder", rec, row_id);
}

void complete_reminder(Database& db, const Record& row, const QString& until_after) {
    // Checked before any write, since toLongLong would turn a missing id into 0 and the update
    // would be aimed at row 0.
    if (!row.contains("id") || !row.value("id").isValid())
        throw KeyError(QStringLiteral("в записи напоминания нет id"));
    const qint64 id = row.value("id").toLongLong();
    const QVariant repeat = row.value("repeat");
    const QString rule = truthy(repeat) ? repeat.toString() : QStringLiteral("none");
    const bool daily = rule == u"daily", weekly = rule == u"weekly", monthly = rule == u"monthly";
    // An empty or unknown repeat rule is treated as one-off, so completing the reminder closes it.
    if (!daily && !weekly && !monthly) {
        db.update("reminder", id, {{"done", qint64(1)}});
        return;
    }
    const QVariant due_at = row.value("due_at");
    if (!due_at.isValid()) throw KeyError(QStringLiteral("в записи напоминания нет срока"));
    const auto due = strptime(text::cp_left(due_at.toString(), 16), u"%Y-%m-%dT%H:%M");
    // A repeating reminder whose due time cannot be read has no next date, so it is closed. One
    // with no due time at all raises KeyError above and stays unchanged.
    if (!due) {
        db.update("reminder", id, {{"done", qint64(1)}});
        return;
    }
    const QVariant repeat_day = row.value("repeat_day");
    // The stored anchor outlives short months: if the due date now stands on the 28th for a rule
    // of the 31st, the 31 can be known only from repeat_day. With none stored, or 0, the day of
    // the due date is used.
    const int anchor = truthy(repeat_day) ? repeat_day.toInt() : due->date.day();
    const QString bound = text::cp_left(until_after, 16);

    Naive next = *due;
    int months = 0;
    // Runs at least once, then until the date is strictly later than the bound. Daily from 1 May
    // 09:00 with a bound of 3 May 12:00 passes 2 and 3 May and stops at 4 May 09:00. The step cap
    // ends the loop for a very distant bound, about 273 years of daily steps, and the date reached
    // by then is written.
    for (int step = 0; step < REMINDER_MAX_STEPS; ++step) {
        if (monthly) {
            // Always from the original due date, so the anchor day is kept exactly.
            next.date = add_months_on_day(due->date, ++months, anchor);
        } else {
            next.date = next.date.addDays(daily ? 1 : 7);
            // Text order matches time order only while years have four digits. The exception comes
            // before the update, so the stored reminder is unchanged.
            if (next.date.year() > 9999)
                throw ValueError(QStringLiteral("дата выходит за пределы 9999 года"));
        }
        if (until_after.isEmpty() || minute_text(next) > bound) break;
    }
    // Clearing notified_at lets due_reminders report the new date. done is not touched, so the
    // reminder stays open.
    Record rec{{"due_at", minute_text(next)}, {"notified_at", QVariant()}};
    // Saved on the first monthly move as well, so later calls count from the same day even if this
    // date fell on another one.
    if (monthly) rec.insert("repeat_day", qint64(anchor));
    db.update("reminder", id, rec);
}

// ---- doctor's profile ----------------------------------------------------------

Record get_profile(Database& db) {
    if (auto row = db.one(QStringLiteral("SELECT * FROM profile WHERE id = 1"))) return *row;
    Record empty;
    // Empty but non-null texts, so each profile field is present as a key even before the first
    // save.
    for (const QString& f : PROFILE_FIELDS) empty.insert(f, QStringLiteral(""));
    return empty;
}

void save_profile(Database& db, const Record& values) {
    Params params;
    QStringList assignments, marks;
    for (const QString& f : PROFILE_FIELDS) {
        // Unlike the other saves, a field absent from `values` is cleared and not left alone, so
        // callers must pass the whole profile. This one loop fills all three lists, which keeps
        // columns, marks and values in step.
        const QVariant v = values.value(f);
        params << (truthy(v) ? v : QVariant(QStringLiteral("")));
        assignments << f + QStringLiteral(" = ?");
        marks << QStringLiteral("?");
    }
    // No upsert on this engine: update the one row, insert it when it is missing.
    db.tx([&](Connection& c) {
        // The stamp is added to a copy of the values, matching the last `?` of the UPDATE.
        // `params` itself stays without it, because the INSERT below has marks for the profile
        // fields only.
        c.execute(QStringLiteral("UPDATE profile SET ") + assignments.join(QStringLiteral(", ")) +
                      QStringLiteral(", updated_at = ? WHERE id = 1"),
                  Params(params) << now_iso());
        // No changed row means that the row with id 1 does not exist yet. The count belongs to the
        // last statement, so nothing may run between the UPDATE and this test.
        if (c.changes() == 0) {
            c.execute(QStringLiteral("INSERT INTO profile (id, ") + PROFILE_FIELDS.join(QStringLiteral(", ")) +
                          QStringLiteral(") VALUES (1, ") + marks.join(QStringLiteral(", ")) + u')',
                      params);
        }
    });
}

// ---- reference tables ----------------------------------------------------------

Records list_datasets(Database& db) { return db.query(QStringLiteral("SELECT * FROM dataset ORDER BY id")); }

qint64 save_dataset(Database& db, const Record& values, Id row_id) {
    return save_row(db, "dataset", take(values, DATASET_FIELDS), row_id);
}

void replace_dataset_rows(Database& db, qint64 dataset_id, const QStringList& columns,
                          const QList<QStringList>& rows) {
    db.tx([&](Connection& c) {
        c.execute(QStringLiteral("DELETE FROM dataset_row WHERE dataset_id = ?"), {dataset_id});
        // Rows are numbered from 1 in the order given, and dataset_rows reads them back by this
        // number.
        qint64 n = 0;
        for (const QStringList& cells : rows) {
            // Each row is stored twice: as a JSON array for display and as lower-case text for
            // search_dataset_rows. Cells "ABC" and "10" give the search text "abc 10".
            c.execute(QStringLiteral("INSERT INTO dataset_row (dataset_id, n, values_json, search) "
                                     "VALUES (?, ?, ?, ?)"),
                      {dataset_id, ++n, json_array(cells), cells.join(u' ').toLower()});
        }
        // Clears the error of an earlier sync and sets the count within the same transaction, so
        // rows_count cannot disagree with the rows stored. An empty `rows` leaves the table with
        // no rows and a count of 0.
        c.execute(QStringLiteral("UPDATE dataset SET columns_json = ?, rows_count = ?, synced_at = ?, "
                                 "error = NULL WHERE id = ?"),
                  {json_array(columns), qint64(rows.size()), now_iso(), dataset_id});
    });
}

QList<QVariantList> dataset_rows(Database& db, qint64 dataset_id, int limit) {
    QList<QVariantList> out;
    const Records rows = db.query(
        QStringLiteral("SELECT values_json FROM dataset_row WHERE dataset_id = ? ORDER BY n LIMIT ?"),
        {dataset_id, qint64(limit)});
    for (const Record& r : rows) out << parse_list(r.value("values_json"));
    return out;
}

Records search_dataset_rows(Database& db, const QStringList& words, int limit) {
    QStringList kept;
    for (const QString& w : words) {
        // Short words are passed over without using up the 20 places, which bound the number of
        // LIKE tests in the statement. Words are lowered to match the stored search text.
        if (text::cp_len(w) < 4) continue;
        kept << w.toLower();
        if (kept.size() == 20) break;
    }
    // With no words left the condition would be an empty pair of brackets, which is not valid SQL.
    if (kept.isEmpty()) return {};
    QStringList likes;
    Params params;
    for (const QString& w : kept) {
        likes << QStringLiteral("r.search LIKE ?");
        params << u'%' + w + u'%';
    }
    // Added last because the `?` of LIMIT follows all the word marks.
    params << qint64(limit);
    // The brackets around the OR list are needed: AND binds tighter, so without them a match on
    // the second word alone would bring in rows of tables not enabled for AI. There is no ORDER
    // BY, so when more rows match than `limit` allows, the engine decides which are returned.
    const Records rows = db.query(
        QStringLiteral("SELECT r.values_json, d.title, d.columns_json FROM dataset_row r "
                       "JOIN dataset d ON d.id = r.dataset_id "
                       "WHERE d.use_in_ai = 1 AND d.kind = 'reference' AND (") +
            likes.join(QStringLiteral(" OR ")) + QStringLiteral(") LIMIT ?"),
        params);
    Records hits;
    for (const Record& r : rows) {
        const QVariant columns = r.value("columns_json");
        // A table whose columns were never stored gives an empty list here instead of passing
        // empty text to the JSON parser.
        hits << Record{{"dataset", r.value("title")},
                       {"columns", truthy(columns) ? parse_list(columns) : QVariantList()},
                       {"values", parse_list(r.value("values_json"))}};
    }
    return hits;
}

}  // namespace kalivra::repo
