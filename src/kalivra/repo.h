#pragma once
// The doctor's records: plain functions over the database. Every function takes
// the Database first and returns records keyed by column name (no value is an
// invalid QVariant), lists in the order of their statement, ids, or nothing.
//
// Saves write only the columns of their field list that are present as keys in
// `values` (a key with no value writes NULL, an absent key is left alone, other
// keys are ignored). With an id that is given and not zero they update that row
// and return the id without testing that it exists; otherwise they insert.
// Database errors reach the caller unchanged.

#include "kalivra/repo_time.h"
#include "kalivra/storage/db.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <optional>
#include <utility>

namespace kalivra::repo {

using storage::Database;
using Records = QList<Record>;
using storage::Row;
using storage::Rows;
using Id = std::optional<qint64>;

// ---- patients ----------------------------------------------------------------

extern const QStringList PATIENT_FIELDS;
// Identifier columns and the key-map kinds they are stored under, in order.
extern const QList<std::pair<QString, QString>> PATIENT_IDENTIFIER_KINDS;

// Cards ordered by surname and first name. `search` (trimmed, lower case) is a
// LIKE pattern over "surname first patronymic" and the phone; `archived` no
// value lists active and archived cards. Compact rows: the search runs on
// every keystroke over the whole card file.
Rows list_patients(Database& db, const QString& search = {}, std::optional<bool> archived = false);
// The same cards in the same order with only id, the three names and the
// birth date: what a list of cards shows, without reading the whole card.
Rows list_patient_names(Database& db, const QString& search = {}, std::optional<bool> archived = false);
// Every card, archived ones included, in the order of list_patients: each row
// the card's values of `columns` in that order. Only "id" and the columns of
// PATIENT_FIELDS are accepted (ValueError otherwise).
QList<QVariantList> patient_columns(Database& db, const QStringList& columns);
qint64 count_patients(Database& db);
qint64 save_patient(Database& db, const Record& values, Id patient_id = std::nullopt);
std::optional<Record> get_patient(Database& db, qint64 patient_id);
// Deletes the card (its dependent rows go by cascade) and, in one transaction,
// the key-map rows of its own scope and those of every scope that hold its full
// name, birth date (dd.mm.yyyy) or identifiers.
void delete_patient(Database& db, qint64 patient_id);

// ---- diagnoses, medications, visits ----------------------------------------

extern const QStringList DIAGNOSIS_FIELDS;
extern const QStringList MEDICATION_FIELDS;
extern const QStringList VISIT_FIELDS;

Records list_diagnoses(Database& db, qint64 patient_id);
qint64 save_diagnosis(Database& db, qint64 patient_id, const Record& values, Id row_id = std::nullopt);
Records list_medications(Database& db, qint64 patient_id, bool active_only = false);
qint64 save_medication(Database& db, qint64 patient_id, const Record& values, Id row_id = std::nullopt);
// Visits with the patient's three name columns, newest first. A patient id of
// no value or 0 lists every visit; `limit` 0 or no value lists all. Rows
// over one shared result: a practice's tens of thousands of visits cost a
// fraction of as many records to build and to release.
Rows list_visits(Database& db, Id patient_id = std::nullopt, Id limit = std::nullopt);
// Planned visits from the current local minute to 23:59 `days` days ahead.
Records upcoming_visits(Database& db, int days = 14);
qint64 save_visit(Database& db, qint64 patient_id, const Record& values, Id visit_id = std::nullopt);

// ---- timeline ----------------------------------------------------------------

// Items {when, kind, title, id, status | sub} of visits, conversations, files and
// generated documents, newest first, at most `limit`. UTC stamps are shown as
// local minutes so that they sort together with visit times.
Records patient_timeline(Database& db, qint64 patient_id, int limit = 200);

// ---- conversations and messages ----------------------------------------------

inline constexpr int TITLE_LIMIT = 120;

// Conversations with their message count `n`, last changed first. A given
// patient id (0 included) filters; an empty kind lists every kind.
Records list_conversations(Database& db, Id patient_id = std::nullopt, const QString& kind = {});
qint64 create_conversation(Database& db, Id patient_id, const QString& title,
                           const QString& kind = QStringLiteral("chat"));
void rename_conversation(Database& db, qint64 conv_id, const QString& title);
Records list_messages(Database& db, qint64 conv_id);
// Stores the message, then stamps the conversation (two commits).
qint64 add_message(Database& db, qint64 conv_id, const QString& role, const QString& text,
                   const std::optional<QString>& engine = std::nullopt,
                   const std::optional<QString>& mode = std::nullopt,
                   const std::optional<QString>& task_type = std::nullopt);

// ---- files and generated documents ----------------------------------------

extern const QStringList FILE_FIELDS;
extern const QStringList GENERATED_FIELDS;

// Short document records with `analyzed` and the patient's names, newest first.
Records list_files(Database& db, Id patient_id = std::nullopt);
// {id, title} of an earlier upload with this digest for this patient (or for
// no patient when `patient_id` is no value).
std::optional<Record> find_file_by_sha(Database& db, const QString& sha256, Id patient_id);
qint64 save_file(Database& db, const Record& values, Id file_id = std::nullopt);
Records list_generated(Database& db, Id patient_id = std::nullopt);
qint64 save_generated(Database& db, const Record& values);

// ---- reminders -----------------------------------------------------------------

extern const QStringList REMINDER_FIELDS;
inline constexpr int REMINDER_MAX_STEPS = 100000;

Records list_reminders(Database& db, bool include_done = false, Id patient_id = std::nullopt);
// Open reminders due at `now_local` (default: local_now) not shown since.
Records due_reminders(Database& db, const QString& now_local = {});
qint64 save_reminder(Database& db, const Record& values, Id row_id = std::nullopt);
// Closes a one-off reminder, or moves a repeating one on until its due time is
// later than `until_after` (one step when that is empty). `row` is the stored
// record; only the row with its id is written.
void complete_reminder(Database& db, const Record& row, const QString& until_after = {});

// ---- doctor's profile ----------------------------------------------------------

extern const QStringList PROFILE_FIELDS;

// The stored profile row, or the 12 fields as empty texts when none was saved.
Record get_profile(Database& db);
// Writes all 12 fields (empty values as the empty text).
void save_profile(Database& db, const Record& values);

// ---- reference tables ----------------------------------------------------------

extern const QStringList DATASET_FIELDS;

Records list_datasets(Database& db);
qint64 save_dataset(Database& db, const Record& values, Id row_id = std::nullopt);
// Replaces the cached rows and sets columns, count and sync time in one transaction.
void replace_dataset_rows(Database& db, qint64 dataset_id, const QStringList& columns,
                          const QList<QStringList>& rows);
// The first `limit` cached rows, each the list of its cells.
QList<QVariantList> dataset_rows(Database& db, qint64 dataset_id, int limit = 500);
// Rows of reference tables enabled for AI that contain any word of four or more
// characters: records {dataset, columns, values}.
Records search_dataset_rows(Database& db, const QStringList& words, int limit = 12);

}  // namespace kalivra::repo
