#pragma once
// The AI tasks. Each is a pair: a prepare step on the UI thread that reads the
// records, de-identifies every block as it is built and returns a Prepared
// request for the preview; and a run step, a blocking job on a worker thread,
// that saves the key map, sends the request, puts the real values back into
// the answer and stores what the task stores. Nothing here writes to the log.

#include "kalivra/anon/anon.h"
#include "kalivra/api/client.h"
#include "kalivra/config.h"
#include "kalivra/datasets.h"
#include "kalivra/errors.h"
#include "kalivra/files/intake.h"
#include "kalivra/job.h"
#include "kalivra/json.h"
#include "kalivra/storage/db.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace kalivra::core {
class Core;
}

namespace kalivra::tasks {

using Record = QVariantMap;

inline constexpr int HISTORY_MAX_MESSAGES = 40;
inline constexpr int HISTORY_MAX_CHARS = 150000;
inline constexpr int MAX_MULTI_DOC_CHARS = 120000;
inline constexpr int MAX_DOC_IN_SET = 40000;
inline constexpr int MIN_DOC_IN_SET = 2000;
extern const QString DEFAULT_DOCS_QUESTION;

// What the tasks use of the application core. Shared ownership, so that a run
// still going at shut-down never touches freed objects; the settings are a
// snapshot taken when the task starts.
struct Env {
    storage::DatabasePtr db;
    std::shared_ptr<api::ServerClient> client;  // only the run steps need it
    config::Settings settings;
};
// The core's database, client and a snapshot of its settings.
Env env_of(const core::Core& core);

// Personal data are still detected in a request that is about to be sent.
class LeakDetected : public ValueError {
public:
    explicit LeakDetected(QStringList kinds);
    const QStringList& kinds() const noexcept { return kinds_; }
    const char* type_name() const noexcept override { return "LeakDetected"; }

private:
    QStringList kinds_;
};

// None of the chosen documents has text.
KALIVRA_DECLARE_ERROR(NoDocumentText, ValueError);

// Called on the job's thread: the whole answer so far with the real values
// put back, and every event of the stream.
using OnDelta = std::function<void(const QString&)>;
using OnEvent = std::function<void(const api::StreamEvent&)>;
// Pages done, pages in all.
using OnProgress = std::function<void(int, int)>;

// One prepared AI request: what will be sent, already de-identified, and the
// anonymizer that holds every key used in it.
class Prepared {
public:
    Prepared(QString task_type, json::Json messages, anon::Anonymizer anon, QString scope,
             QStringList leaks = {}, std::optional<QString> mode = std::nullopt, QString user_text = {});

    // Everything that is sent: earlier turns under a banner, then the new message.
    QString preview_text() const;
    // Hides the fragment in every message (outside keys) and returns its key;
    // ValueError for fewer than two characters. Recomputes the leaks.
    QString hide_text(const QString& real);

    QString task_type;
    json::Json messages;
    anon::Anonymizer anon;
    QString scope;
    QStringList leaks;
    std::optional<QString> mode;
    QString user_text;
};

// The text of a message's content: a text, or the items' texts joined by a blank line.
QString content_text(const json::Json& content);

// ---- set-up shared by the prepare steps -------------------------------------

// The card file registered for de-identification, read again only when it
// changed on this connection or the allow-list differs; kept with the
// connection. Safe to call from any thread (for making it ahead of a request).
std::shared_ptr<const anon::CardRegistration> card_registration(storage::Database& db, const QStringList& allowlist);
// The scope's anonymizer with every person and identifier of the card file
// registered (the given patient first), and the scope.
std::pair<anon::Anonymizer, QString> _anon(const Env& env, const std::optional<Record>& patient);
// Ahead of the first request, on a worker thread: makes the card file's
// registration (card_registration) and what it needs whatever the text
// (anon::make_ready), compiling at most WARM_UP_PATTERNS of the card file's
// patterns, persons first, without machine code, which a pattern gets only
// once its scans make it pay. That is every pattern of 3,000 cards (30,700,
// 400 ms, 45 MB) and about 60 MB on a larger card file, whose requests
// compile the rest they need (some 10 microseconds each).
// Stops between two persons or patterns once `stop` is requested.
inline constexpr qsizetype WARM_UP_PATTERNS = 50000;
struct WarmUp {
    qint64 register_ms = 0;  // the registration, its read under the database's lock
    anon::PrepareCounts ready;
};
WarmUp warm_up(storage::Database& db, const anon::Lists& lists, std::stop_token stop = {});
// "deep" or no value.
std::optional<QString> _mode(const Env& env, const std::optional<QString>& explicit_mode);
QString _reference(const Env& env, const QString& query_text, anon::Anonymizer& anon);
// The newest stored turns that fit the limits, oldest first.
QList<Record> _history_tail(const QList<Record>& history);

// ---- structured answers -------------------------------------------------------

// The JSON object in a model's answer (fenced, or between the first "{" and the
// last "}", trailing commas tolerated); an empty object otherwise. Never throws.
json::Json parse_json(const QString& text);
// A copy with every text restored; keys of objects unchanged.
json::Json restore_json(const anon::Anonymizer& anon, const json::Json& value);

// ---- chat ----------------------------------------------------------------------

// An attached document: title, kind and extracted text.
struct FileText {
    QString title;
    QString kind;
    QString text;
};

Prepared prepare_chat(const Env& env, qint64 conv_id, const QString& question,
                      const std::optional<Record>& patient = std::nullopt, bool include_history = true,
                      const QList<FileText>& files_text = {}, const std::optional<QString>& mode = std::nullopt);
QString run_chat(const JobContext& ctx, const Env& env, const Prepared& prep, qint64 conv_id,
                 const QString& question, const OnDelta& on_delta = {}, const OnEvent& on_event = {},
                 const std::optional<QString>& lang = std::nullopt);

// ---- documents -------------------------------------------------------------------

Prepared prepare_file_analysis(const Env& env, const Record& file_row,
                               const std::optional<Record>& patient = std::nullopt, const QString& question = {},
                               const std::optional<QString>& mode = std::nullopt);
QString run_file_analysis(const JobContext& ctx, const Env& env, const Prepared& prep, qint64 file_id,
                          const OnDelta& on_delta = {}, const OnEvent& on_event = {});

// NoDocumentText when no chosen document has text.
Prepared prepare_documents_qa(const Env& env, const QList<Record>& files,
                              const std::optional<Record>& patient = std::nullopt, const QString& question = {},
                              const std::optional<QString>& mode = std::nullopt);
QString run_documents_qa(const JobContext& ctx, const Env& env, const Prepared& prep, qint64 conv_id,
                         const OnDelta& on_delta = {}, const OnEvent& on_event = {});

// Recognises the pages' images one at a time, in place: each page gets its
// text and loses its image. A failing page ends the run; the pages before it
// keep their text. Pages the doctor agreed to send; nothing is stored.
void ocr_pages(const JobContext& ctx, const Env& env, QList<files::Page>& pages,
               const QString& hint = QStringLiteral("other"), const OnProgress& on_progress = {});

// ---- visits --------------------------------------------------------------------------

// The eight fields of a structured visit, in order.
const QStringList& VISIT_STRUCTURE_FIELDS();

Prepared prepare_visit_structure(const Env& env, const Record& patient, const QString& raw_text);
// An object with exactly the eight fields as trimmed texts.
json::Json run_visit_structure(const JobContext& ctx, const Env& env, const Prepared& prep);

Prepared prepare_second_opinion(const Env& env, const Record& patient, const Record& visit,
                                const QString& question = {});
QString run_second_opinion(const JobContext& ctx, const Env& env, const Prepared& prep, qint64 conv_id,
                           const OnDelta& on_delta = {}, const OnEvent& on_event = {});

// ---- document drafting ---------------------------------------------------------------

// ValueError "неизвестный вид документа" for a code the catalog lacks.
Prepared prepare_document(const Env& env, const QString& kind_code, const std::optional<Record>& patient,
                          const QVariantMap& fields, const std::optional<Record>& visit = std::nullopt,
                          const QString& extra = {});
// The draft: title, sections, missing, warnings (restored) and engine.
json::Json run_document(const JobContext& ctx, const Env& env, const Prepared& prep);

// ---- drug check, patient brief, reference tables -----------------------------------

Prepared prepare_drug_check(const Env& env, const Record& patient, const QStringList& drugs,
                            const QString& question = {});
QString run_drug_check(const JobContext& ctx, const Env& env, const Prepared& prep, qint64 conv_id,
                       const OnDelta& on_delta = {}, const OnEvent& on_event = {});

Prepared prepare_patient_brief(const Env& env, const Record& patient);
QString run_patient_brief(const JobContext& ctx, const Env& env, const Prepared& prep);
// Prepared and run in one job, without preview: LeakDetected, with nothing
// saved or sent, while the request still holds personal data.
QString patient_brief(const JobContext& ctx, const Env& env, const Record& patient);

// Refreshes one reference table; DatasetError passes unchanged.
datasets::Fetched sync_dataset(const JobContext& ctx, const Env& env, const Record& dataset);

}  // namespace kalivra::tasks
