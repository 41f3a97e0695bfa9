#pragma once
// The prompt blocks of AI requests (patient card, history, document, reference
// rows, profile, task) and the request's message list. Each block carries data
// only, is de-identified the moment it is built (where it may hold personal
// data), and is the empty text when it has nothing to say.

#include "kalivra/anon/anon.h"
#include "kalivra/json.h"
#include "kalivra/storage/db.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace kalivra::prompts {

using Record = QVariantMap;

// Sex code and diagnosis status to their labels, in table order.
const QList<QPair<QString, QString>>& SEX();
const QList<QPair<QString, QString>>& DIAG_STATUS();

inline constexpr int MAX_DOC_CHARS = 60000;
inline constexpr int MAX_HISTORY_ITEMS = 8;

// The text form of a value: texts unchanged, whole numbers in decimal, reals
// as Python writes them (175.0, 72.5), no value as the empty text.
QString value_text(const QVariant& v);

// "- label: value\n", or the empty text when the value is absent or blank.
QString _line(const QString& label, const QVariant& value);

// Attribute value escaping: & < > " and '.
QString attr_escape(const QString& s);

// The patient card; registers the patient with `anon` as a person.
QString patient_block(storage::Database& db, const Record& patient, anon::Anonymizer& anon);

// The patient's recent visits, then documents; empty when there are none.
QString history_block(storage::Database& db, qint64 patient_id, anon::Anonymizer& anon,
                      int limit = MAX_HISTORY_ITEMS);

struct DocumentAttrs {
    QString title = {};
    QString kind = {};
    QString date = {};
    int limit = MAX_DOC_CHARS;
};
QString document_block(const QString& text, anon::Anonymizer& anon, const DocumentAttrs& attrs = {});

// The rows of the doctor's reference tables that match the words of `query_text`.
QString reference_block(storage::Database& db, const QString& query_text, anon::Anonymizer& anon);

// Specialty, position and organisation; empty unless two of them are filled.
QString profile_block(storage::Database& db);

// Named attributes of the task block, written in the given order.
using Attrs = std::vector<std::pair<QString, QVariant>>;
QString task_block(const QString& kind, const QString& text, anon::Anonymizer& anon, const Attrs& attrs = {});

// ---- request messages --------------------------------------------------------

// {"type": "text", "text": text} with "cache": true when asked.
json::Json text_block(const QString& text, bool cache = false);

// One content item per non-empty block, the first with the cache mark.
json::Json build_user_content(const std::vector<std::optional<QString>>& blocks);

// Earlier turns ({role, text} records, oldest first, already de-identified)
// merged into alternating messages that start with the doctor and never end
// with an unanswered doctor's turn, then the new user message.
json::Json chat_messages(const QList<Record>& history, const json::Json& new_user_content);

}  // namespace kalivra::prompts
