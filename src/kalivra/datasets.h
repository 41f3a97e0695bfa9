#pragma once
// Reference tables from links: the link of a Google Sheets table or of a CSV
// file on an https server, its limited download, the CSV parsing, the refresh
// of a stored data set, and the import of patient cards from such a table.

#include "kalivra/api/http.h"
#include "kalivra/errors.h"
#include "kalivra/job.h"
#include "kalivra/storage/db.h"

#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <utility>

namespace kalivra::datasets {

using Record = QVariantMap;

// One downloaded table: header names and rows of exactly as many cells.
struct Fetched {
    QStringList columns;
    QList<QStringList> rows;
    bool operator==(const Fetched&) const = default;
};

// Every failure of a data set, with the finished message for the user.
KALIVRA_DECLARE_ERROR(DatasetError, ValueError);

inline constexpr int MAX_ROWS = 5000;
inline constexpr qint64 MAX_BYTES = 10485760;
// The Google Sheets web host the links are matched against and converted to.
inline const QString SHEETS_HOST = QStringLiteral("docs.google.com");

namespace detail {
// "https://<host>/spreadsheets/[u/<n>/]d/[e/]<id>" at the start of a link.
const QRegularExpression& SHEET_RE();
// "[#?&]gid=(\d+)" anywhere in a link.
const QRegularExpression& GID_RE();
}  // namespace detail

// The link to download: a Sheets link becomes its CSV export, any other https
// link is returned trimmed. DatasetError for a link without "https://".
QString csv_export_url(const std::optional<QString>& url);

// The table of a decoded CSV text. DatasetError "Таблица пуста." when no row
// has a non-empty cell.
Fetched parse_csv(const QString& text);

// Settings of the client a download makes for itself: no shared connections,
// no cookies, redirects to https only (at most 20), the body capped.
api::HttpOptions client_options();

// The body of `url` (no link conversion) decoded by its charset. The checks
// and failures of fetch; a given client is used with its own settings.
QString _download(const JobContext& ctx, const QString& url, api::HttpClient* client = nullptr);

// Converts the link, downloads it and parses the table.
Fetched fetch(const JobContext& ctx, const QString& url, api::HttpClient* client = nullptr);

// Downloads the data set (`id`, `url`) and replaces its stored rows. A
// DatasetError is recorded as the data set's `error` and thrown again; the
// stored rows stay as they were.
Fetched sync(const JobContext& ctx, storage::Database& db, const Record& dataset,
             api::HttpClient* client = nullptr);

// ---- patient import ----------------------------------------------------------

// Patient field and its header synonyms (lower case), in matching order.
extern const QList<std::pair<QString, QStringList>> PATIENT_COLUMNS;

// Patient field to the index of the first column whose header names it.
QMap<QString, int> map_patient_columns(const QStringList& columns);
// "yyyy-mm-dd" of a day-first date or of a text starting with an ISO date.
std::optional<QString> _norm_date(const QString& s);
// "m", "f" or the empty text.
QString _norm_sex(const QString& s);
// Creates one card per row with a name that is not yet stored (by lower-case
// full name and birth date); returns (created, skipped).
std::pair<int, int> import_patients(storage::Database& db, const Fetched& data);

}  // namespace kalivra::datasets
