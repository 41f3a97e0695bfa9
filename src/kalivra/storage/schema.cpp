/*
 * Holds the SQL that builds the database and hands it out as an ordered list of scripts. The first
 * script creates the tables and their indexes on an empty file; the second adds one column to a
 * table made by the first, so they work only in that order. Neither uses IF NOT EXISTS, so a
 * script run twice on one file fails, and the file's stored version has to decide which are due.
 * Rows that belong to a patient, conversation or dataset are removed with it by ON DELETE CASCADE,
 * which SQLite carries out only while foreign keys are switched on for the connection.
 */
#include "kalivra/storage/schema.h"

namespace kalivra::storage {

namespace {

// Step 1: every table and index, in creation order; `reminder` without repeat_day.
const char* const STEP_1 = R"sql(
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE profile (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    last_name TEXT,
    first_name TEXT,
    middle_name TEXT,
    specialty TEXT,
    position TEXT,
    license_no TEXT,
    clinic_name TEXT,
    clinic_address TEXT,
    clinic_phone TEXT,
    clinic_license TEXT,
    phone TEXT,
    email TEXT,
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

CREATE TABLE patient (
    id INTEGER PRIMARY KEY,
    last_name TEXT NOT NULL,
    first_name TEXT NOT NULL,
    middle_name TEXT,
    birth_date TEXT,
    sex TEXT CHECK (sex IN ('m','f','')) DEFAULT '',
    height_cm REAL,
    weight_kg REAL,
    blood_group TEXT,
    phone TEXT,
    email TEXT,
    address TEXT,
    policy_no TEXT,
    snils TEXT,
    passport TEXT,
    relation TEXT,
    allergies TEXT,
    chronic TEXT,
    medications TEXT,
    anamnesis TEXT,
    notes TEXT,
    archived INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

CREATE TABLE diagnosis (
    id INTEGER PRIMARY KEY,
    patient_id INTEGER NOT NULL REFERENCES patient(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    icd10 TEXT,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active','chronic','resolved','suspected')),
    diagnosed_at TEXT,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX ix_diagnosis_patient ON diagnosis (patient_id);

CREATE TABLE medication (
    id INTEGER PRIMARY KEY,
    patient_id INTEGER NOT NULL REFERENCES patient(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    dose TEXT,
    schedule TEXT,
    started_at TEXT,
    ended_at TEXT,
    active INTEGER NOT NULL DEFAULT 1,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX ix_medication_patient ON medication (patient_id);

CREATE TABLE visit (
    id INTEGER PRIMARY KEY,
    patient_id INTEGER NOT NULL REFERENCES patient(id) ON DELETE CASCADE,
    visited_at TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'visit' CHECK (kind IN ('visit','call','note','procedure')),
    complaints TEXT,
    anamnesis TEXT,
    examination TEXT,
    diagnosis TEXT,
    icd10 TEXT,
    prescriptions TEXT,
    plan TEXT,
    next_visit TEXT,
    raw_text TEXT,
    status TEXT NOT NULL DEFAULT 'done' CHECK (status IN ('planned','done','canceled')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX ix_visit_patient ON visit (patient_id, visited_at);

CREATE TABLE conversation (
    id INTEGER PRIMARY KEY,
    patient_id INTEGER REFERENCES patient(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'chat',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX ix_conversation_patient ON conversation (patient_id, updated_at);

CREATE TABLE message (
    id INTEGER PRIMARY KEY,
    conversation_id INTEGER NOT NULL REFERENCES conversation(id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK (role IN ('user','assistant')),
    text TEXT NOT NULL,
    engine TEXT,
    mode TEXT,
    task_type TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX ix_message_conv ON message (conversation_id, id);

CREATE TABLE file (
    id INTEGER PRIMARY KEY,
    patient_id INTEGER REFERENCES patient(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'other' CHECK (kind IN ('lab','discharge','prescription','imaging','other')),
    original_name TEXT,
    mime TEXT,
    size INTEGER,
    sha256 TEXT,
    stored_name TEXT,
    pages INTEGER,
    text TEXT,
    text_source TEXT CHECK (text_source IN ('layer','ocr','manual','none')) DEFAULT 'none',
    analysis TEXT,
    analysis_engine TEXT,
    taken_at TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX ix_file_patient ON file (patient_id, created_at);

CREATE TABLE reminder (
    id INTEGER PRIMARY KEY,
    patient_id INTEGER REFERENCES patient(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    due_at TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'other' CHECK (kind IN ('visit','medication','lab','other')),
    repeat TEXT NOT NULL DEFAULT 'none' CHECK (repeat IN ('none','daily','weekly','monthly')),
    done INTEGER NOT NULL DEFAULT 0,
    notified_at TEXT,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX ix_reminder_due ON reminder (done, due_at);

CREATE TABLE generated_doc (
    id INTEGER PRIMARY KEY,
    patient_id INTEGER REFERENCES patient(id) ON DELETE CASCADE,
    visit_id INTEGER REFERENCES visit(id) ON DELETE SET NULL,
    kind TEXT NOT NULL,
    title TEXT NOT NULL,
    path TEXT,
    content_json TEXT,
    engine TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX ix_generated_patient ON generated_doc (patient_id, created_at);

CREATE TABLE anon_map (
    id INTEGER PRIMARY KEY,
    scope TEXT NOT NULL,
    token TEXT NOT NULL,
    real_value TEXT NOT NULL,
    kind TEXT NOT NULL,
    UNIQUE (scope, token)
);

CREATE TABLE consent_log (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    pages INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

CREATE TABLE task (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    payload TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'queued',
    error TEXT,
    result TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

CREATE TABLE dataset (
    id INTEGER PRIMARY KEY,
    title TEXT NOT NULL,
    url TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'reference' CHECK (kind IN ('reference','patients')),
    use_in_ai INTEGER NOT NULL DEFAULT 1,
    columns_json TEXT,
    rows_count INTEGER NOT NULL DEFAULT 0,
    synced_at TEXT,
    error TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

CREATE TABLE dataset_row (
    id INTEGER PRIMARY KEY,
    dataset_id INTEGER NOT NULL REFERENCES dataset(id) ON DELETE CASCADE,
    n INTEGER NOT NULL,
    values_json TEXT NOT NULL,
    search TEXT NOT NULL
);
CREATE INDEX ix_dataset_row ON dataset_row (dataset_id, n);
)sql";

// Step 2: the day a monthly reminder returns to when it is rolled forward.
const char* const STEP_2 = "ALTER TABLE reminder ADD COLUMN repeat_day INTEGER;";

}  // namespace

// The position in the list is the version a script starts from: a file at version 0 gets both
// scripts, one at version 1 only STEP_2, one at version 2 none. A schema change therefore belongs
// in a new script at the end. An edit to STEP_1 would reach new files only, and inserting or
// reordering scripts would shift the versions existing files already carry. A column added by
// ALTER TABLE must accept NULL or have a non-null default, because rows already exist; repeat_day
// has no default, so older reminders hold NULL there.
const QStringList& MIGRATIONS() {
    // Built on the first call and kept until the program ends; C++ guarantees that a local static
    // is initialised once even when several threads arrive together. STEP_1 must stay first, since
    // STEP_2 alters the reminder table it creates. Each element is a whole script of one or more
    // statements, so it has to be run by something that accepts several in one text, as
    // Connection::executescript does.
    static const QStringList steps{QString::fromUtf8(STEP_1), QString::fromUtf8(STEP_2)};
    // The length of a QStringList is not a compile-time constant here, so the check compares
    // SCHEMA_VERSION with a literal. Raising the constant to 3 stops the build at this spot,
    // beside the list that then needs a third script. The script, the constant and this literal
    // change together: the constant is the version a file reaches after the last script, so two
    // scripts take it from 0 to 2.
    static_assert(SCHEMA_VERSION == 2);
    // The reference points to the static list, so it stays valid after the return and no call
    // copies the scripts.
    return steps;
}

}  // namespace kalivra::storage
