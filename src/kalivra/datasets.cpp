/*
 * Turns a link to an online table into rows of stripped text, and turns such rows into patient
 * records. A fetch rewrites the link to a CSV address, downloads it under a size limit, decodes
 * the bytes and cuts the text into a header and rows of equal width. The sync path stores that
 * result in the database, or the error text when the fetch fails. The patient import works on a
 * table already fetched: it matches headers to patient fields, normalises dates and sex, and skips
 * rows without a name or already known. Expected failures are thrown as DatasetError with a
 * Russian message.
 */
#include "kalivra/datasets.h"

#include "kalivra/datasets_csv.h"
#include "kalivra/repo.h"
#include "kalivra/rx.h"
#include "kalivra/text.h"

#include <QSet>
#include <QStringDecoder>

#include <curl/curl.h>

namespace kalivra::datasets {
namespace {

// These texts travel in a DatasetError; one raised during a sync is also saved as the data set's
// error.
const QString MSG_HTTPS = QStringLiteral("Ссылка должна начинаться с https://");
const QString MSG_ACCESS = QStringLiteral(
    "Доступ закрыт: откройте таблицу «всем, у кого есть ссылка» или опубликуйте лист в интернете.");
const QString MSG_PAGE = QStringLiteral(
    "По ссылке открывается страница, а не таблица: используйте «Файл → Поделиться → Опубликовать в интернете (CSV)».");
const QString MSG_TOO_LARGE = QStringLiteral("Таблица больше 10 МБ.");
const QString MSG_NO_CONNECTION = QStringLiteral("Нет соединения с источником данных.");
const QString MSG_EMPTY = QStringLiteral("Таблица пуста.");
const QString MSG_NO_NAME_COLUMNS = QStringLiteral("В таблице нет столбцов «Фамилия» / «Имя».");

constexpr qsizetype SNIFF_SAMPLE = 4096;

// A Content-Length of decimal digits only that is above the limit.
bool declared_too_large(const QByteArray& value) {
    // A missing or non-numeric length counts as not too large: the body's real size is still
    // checked after the download.
    if (value.isEmpty()) return false;
    for (const char c : value)
        if (c < '0' || c > '9') return false;
    // Leading zeros would spoil the test by length below; the last digit stays, so "000" becomes
    // "0" and "0000000123" counts as three digits.
    qsizetype i = 0;
    while (i + 1 < value.size() && value[i] == '0') ++i;
    const QByteArray digits = value.mid(i);
    // Deciding by length first also keeps toLongLong from overflowing on a very long run of
    // digits.
    if (digits.size() > 8) return true;  // MAX_BYTES has 8 digits
    return digits.toLongLong() > MAX_BYTES;
}

// The charset parameter of a Content-Type value, unquoted; empty when none.
QByteArray charset_of(const QByteArray& content_type) {
    const QList<QByteArray> parts = content_type.split(';');
    // Part 0 is the media type itself, so the parameters start at 1: `text/csv; Charset="UTF-8"`
    // gives UTF-8.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray p = parts[i].trimmed();
        const qsizetype eq = p.indexOf('=');
        if (eq <= 0 || p.left(eq).trimmed().toLower() != "charset") continue;
        QByteArray v = p.mid(eq + 1).trimmed();
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"')) v = v.mid(1, v.size() - 2);
        return v.trimmed();
    }
    return {};
}

// A charset the decoder does not know is treated like an absent one: the body is read as UTF-8,
// where invalid bytes become replacement characters instead of an error.
QString decode(const QByteArray& body, const QByteArray& charset) {
    if (!charset.isEmpty()) {
        QStringDecoder dec(charset.constData());
        if (dec.isValid()) return dec.decode(body);
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    return utf8.decode(body);
}

// A row shorter than the header reads as empty cells. parse_csv already pads its rows, so this
// matters for a table built in another way.
QString cell_text(const QStringList& row, int index) { return index < row.size() ? row[index] : QString(); }

// Digits of any script as a number written with two ASCII digits at least.
QString two_digits(const QString& digits) {
    // _norm_date passes one or two digits, so "7" becomes "07" and "12" stays as it is.
    int v = 0;
    for (const QChar c : digits) v = v * 10 + c.digitValue();
    return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0'));
}

}  // namespace

// Group 1 is the document id, both in the plain form d/<id> and in the published form d/e/<id>; an
// account part such as u/0/ is allowed before either.
const QRegularExpression& detail::SHEET_RE() {
    static const QRegularExpression re = rx::make(QStringLiteral("^https://") + rx::re_escape(SHEETS_HOST) +
                                                  QStringLiteral("/spreadsheets/(?:u/\\d+/)?d/(?:e/)?([A-Za-z0-9_-]+)"));
    return re;
}

// The character required in front keeps a parameter that merely ends in "gid" from matching.
const QRegularExpression& detail::GID_RE() {
    static const QRegularExpression re = rx::make(QStringLiteral("[#?&]gid=(\\d+)"));
    return re;
}

QString csv_export_url(const std::optional<QString>& url) {
    const QString link = text::strip(url.value_or(QString()));
    if (!link.startsWith(QStringLiteral("https://"))) throw DatasetError(MSG_HTTPS);
    // A link to any other address is returned stripped but otherwise unchanged, and must then
    // deliver the CSV itself.
    const auto m = rx::match(detail::SHEET_RE(), link);
    if (!m.hasMatch()) return link;
    const QString id = m.captured(1);
    const auto g = rx::search(detail::GID_RE(), link);
    // The sheet number is carried over so that the chosen sheet is exported: d/AbC/edit#gid=7
    // becomes d/AbC/export?format=csv&gid=7.
    const QString gid = g.hasMatch() ? QStringLiteral("&gid=") + g.captured(1) : QString();
    const QString base = QStringLiteral("https://") + SHEETS_HOST;
    // A published id works only with the pub address, a plain id only with export, so the two
    // forms must not be mixed.
    if (link.contains(QStringLiteral("/d/e/")))
        return base + QStringLiteral("/spreadsheets/d/e/") + id + QStringLiteral("/pub?output=csv") + gid;
    return base + QStringLiteral("/spreadsheets/d/") + id + QStringLiteral("/export?format=csv") + gid;
}

Fetched parse_csv(const QString& text) {
    // Byte order marks left in the text would become part of the first header and keep it from
    // being recognised.
    qsizetype start = 0;
    while (start < text.size() && text[start] == QChar(0xFEFF)) ++start;
    const QStringView body = QStringView(text).mid(start);
    const Dialect dialect = sniff_dialect(text::cp_left(body, SNIFF_SAMPLE));
    QList<QStringList> records;
    // Rows with only blank cells are dropped before anything else, so the header is the first row
    // with content and blank lines do not use up MAX_ROWS.
    for (QStringList record : read_csv(body, dialect)) {
        bool any = false;
        for (QString& cell : record) {
            cell = text::strip(cell);
            any = any || !cell.isEmpty();
        }
        if (any) records << record;
    }
    if (records.isEmpty()) throw DatasetError(MSG_EMPTY);
    Fetched out;
    out.columns = records.first();
    const qsizetype width = out.columns.size();
    // Rows beyond MAX_ROWS are left out without an error; a table with a header alone is valid and
    // gives no rows.
    for (qsizetype i = 1; i < records.size() && out.rows.size() < MAX_ROWS; ++i) {
        // With three columns, a row of five cells loses the last two and a row of one gains two
        // empty cells, so a column index from the header fits every row.
        QStringList row = records[i].mid(0, width);
        while (row.size() < width) row << QString();
        out.rows << row;
    }
    return out;
}

api::HttpOptions client_options() {
    api::HttpOptions o;
    o.connect_timeout = 15;
    o.idle_timeout = 60;
    o.reuse_connections = false;
    o.https_redirects = true;
    o.max_redirects = 20;
    // Going over this limit ends the transfer with a TooLarge error, which _download reports as
    // MSG_TOO_LARGE.
    o.max_body = MAX_BYTES;
    return o;
}

QString _download(const JobContext& ctx, const QString& url, api::HttpClient* client) {
    std::optional<api::HttpClient> own;
    // Only a client made here is closed, on return and on a throw alike; a caller's client stays
    // open. The guard is declared after `own`, so it runs while the client still exists.
    if (!client) client = &own.emplace(client_options());
    struct CloseOwned {
        std::optional<api::HttpClient>& c;
        ~CloseOwned() {
            if (c) c->close();
        }
    } close_owned{own};

    api::HttpRequest req;
    req.url = url;
    req.headers = {{"Accept", "text/csv,*/*"}};
    // Checked on the answer head, before a byte of the body is kept.
    const api::HttpClient::OnHead on_head = [](const api::HttpResponse& head) {
        if (head.status == 401 || head.status == 403) throw DatasetError(MSG_ACCESS);
        if (head.status != 200)
            throw DatasetError(QStringLiteral("Источник ответил ошибкой ") + QString::number(head.status) + u'.');
        // A sheet that is not shared as CSV can answer with status 200 and a web page, which would
        // otherwise be parsed as a table.
        if (head.header("Content-Type").contains("text/html")) throw DatasetError(MSG_PAGE);
        if (declared_too_large(head.header("Content-Length"))) throw DatasetError(MSG_TOO_LARGE);
        return false;  // collect the body whole, capped at max_body
    };
    api::HttpResponse resp;
    try {
        resp = client->stream(ctx, req, on_head, [](const QByteArray&) {});
    } catch (const api::HttpError& e) {
        using K = api::HttpError::Kind;
        if (e.kind() == K::TooLarge) throw DatasetError(MSG_TOO_LARGE);
        // Too many redirects and an undecodable body are no transport failures.
        if (e.kind() == K::BadBody || e.curl_code() == CURLE_TOO_MANY_REDIRECTS) throw;
        throw DatasetError(MSG_NO_CONNECTION);
    }
    // A given client may allow more than a table may hold.
    if (resp.body.size() > MAX_BYTES) throw DatasetError(MSG_TOO_LARGE);
    return decode(resp.body, charset_of(resp.header("Content-Type")));
}

Fetched fetch(const JobContext& ctx, const QString& url, api::HttpClient* client) {
    const QString link = csv_export_url(url);
    return parse_csv(_download(ctx, link, client));
}

// The stored rows are replaced only after the whole table has been fetched and parsed, so a failed
// fetch leaves the earlier rows in place.
Fetched sync(const JobContext& ctx, storage::Database& db, const Record& dataset, api::HttpClient* client) {
    const qint64 id = dataset.value(QStringLiteral("id")).toLongLong();
    const QVariant url = dataset.value(QStringLiteral("url"));
    Fetched data;
    try {
        // A missing or null link becomes an empty string, which csv_export_url refuses, so it is
        // recorded like any other failure.
        data = fetch(ctx, url.isValid() && !url.isNull() ? url.toString() : QString(), client);
    } catch (const DatasetError& e) {
        // Without an id the save would insert a new data set holding only the error.
        if (id > 0) repo::save_dataset(db, Record{{QStringLiteral("error"), e.message()}}, id);
        throw;
    }
    repo::replace_dataset_rows(db, id, data.columns, data.rows);
    return data;
}

// ---- patient import ----------------------------------------------------------

const QList<std::pair<QString, QStringList>> PATIENT_COLUMNS = {
    {QStringLiteral("last_name"), {"фамилия", "last name", "surname", "lastname"}},
    {QStringLiteral("first_name"), {"имя", "first name", "name", "firstname"}},
    {QStringLiteral("middle_name"), {"отчество", "middle name", "patronymic"}},
    {QStringLiteral("birth_date"), {"дата рождения", "др", "birth", "dob", "birthday"}},
    {QStringLiteral("sex"), {"пол", "sex", "gender"}},
    {QStringLiteral("phone"), {"телефон", "phone", "тел"}},
    {QStringLiteral("email"), {"email", "e-mail", "почта"}},
    {QStringLiteral("allergies"), {"аллергии", "аллергия", "allergies"}},
    {QStringLiteral("chronic"), {"хронические", "заболевания", "диагнозы", "chronic", "diagnoses", "болезни"}},
    {QStringLiteral("medications"), {"лекарства", "препараты", "medications", "drugs"}},
    {QStringLiteral("anamnesis"), {"анамнез", "anamnesis", "history"}},
    {QStringLiteral("notes"), {"заметки", "примечание", "notes", "комментарий"}},
    {QStringLiteral("relation"), {"родство", "отношение", "relation"}},
    {QStringLiteral("policy_no"), {"полис", "омс", "policy"}},
};

// Maps each recognised field to its column index. A column serves one field at most, and the order
// of PATIENT_COLUMNS decides when a header fits several.
QMap<QString, int> map_patient_columns(const QStringList& columns) {
    QMap<QString, int> out;
    for (int i = 0; i < columns.size(); ++i) {
        const QString header = text::strip(columns[i]).toLower();
        for (const auto& [field, synonyms] : PATIENT_COLUMNS) {
            // The leftmost matching column wins: a second "Телефон" does not replace the first,
            // but may still match a later field.
            if (out.contains(field)) continue;
            bool hit = false;
            for (const QString& syn : synonyms) {
                // Short synonyms ("др", "тел", "пол") match only a whole header.
                if (header == syn || (text::cp_len(syn) > 3 && header.startsWith(syn))) {
                    hit = true;
                    break;
                }
            }
            if (hit) {
                out.insert(field, i);
                break;
            }
        }
    }
    return out;
}

std::optional<QString> _norm_date(const QString& s) {
    // Must match the whole cell: "7.3.1985" becomes "1985-03-07".
    static const QRegularExpression day_first = rx::make(QStringLiteral("(\\d{1,2})[./-](\\d{1,2})[./-](\\d{4})"));
    // Anchored only at the start, so a time after the date is ignored: "1985-03-07 00:00" gives
    // "1985-03-07".
    static const QRegularExpression iso = rx::make(QStringLiteral("^(\\d{4})-(\\d{1,2})-(\\d{1,2})"));
    const QString t = text::strip(s);
    if (rx::fullmatch(day_first, t)) {
        const auto m = rx::match(day_first, t);
        return m.captured(3) + u'-' + two_digits(m.captured(2)) + u'-' + two_digits(m.captured(1));
    }
    if (const auto m = rx::match(iso, t); m.hasMatch())
        return m.captured(1) + u'-' + two_digits(m.captured(2)) + u'-' + two_digits(m.captured(3));
    return std::nullopt;
}

QString _norm_sex(const QString& s) {
    static const QSet<QString> male{"м", "муж", "мужской", "m", "male"};
    static const QSet<QString> female{"ж", "жен", "женский", "f", "female"};
    const QString t = text::strip(s).toLower();
    if (male.contains(t)) return QStringLiteral("m");
    if (female.contains(t)) return QStringLiteral("f");
    // An unknown value becomes empty, which the import stores as null.
    return {};
}

std::pair<int, int> import_patients(storage::Database& db, const Fetched& data) {
    const QString LAST = QStringLiteral("last_name"), FIRST = QStringLiteral("first_name"),
                  BIRTH = QStringLiteral("birth_date"), SEX = QStringLiteral("sex");
    const QMap<QString, int> cols = map_patient_columns(data.columns);
    if (!cols.contains(LAST) && !cols.contains(FIRST)) throw DatasetError(MSG_NO_NAME_COLUMNS);

    // Identifies a patient by full name, ignoring case, and birth date. It is generic so that
    // listed patients and new records get their key in the same way.
    auto key_of = [&](const auto& p) {
        return std::pair{repo::full_name(p).toLower(), p.value(BIRTH).toString()};
    };
    // Starts with the patients already stored and grows with each one created, so repeats inside
    // the table are skipped too.
    QSet<std::pair<QString, QString>> seen;
    for (const auto& p : repo::list_patients(db, {}, std::nullopt)) seen.insert(key_of(p));

    int created = 0, skipped = 0;
    for (const QStringList& row : data.rows) {
        Record values;
        for (auto it = cols.begin(); it != cols.end(); ++it) {
            QString v = cell_text(row, it.value());
            // An unreadable date becomes null and the row is still imported; its key then has an
            // empty date.
            if (it.key() == BIRTH) v = _norm_date(v).value_or(QString());
            else if (it.key() == SEX) v = _norm_sex(v);
            values.insert(it.key(), v.isEmpty() ? QVariant() : QVariant(v));
        }
        if (values.value(LAST).toString().isEmpty() && values.value(FIRST).toString().isEmpty()) {
            ++skipped;
            continue;
        }
        // The dash must be filled in before the key is made: the stored patient carries it too, so
        // importing the same row again finds the match.
        for (const QString& f : {LAST, FIRST})
            if (values.value(f).toString().isEmpty()) values.insert(f, QStringLiteral("—"));
        const auto key = key_of(values);
        if (seen.contains(key)) {
            ++skipped;
            continue;
        }
        repo::save_patient(db, values);
        seen.insert(key);
        ++created;
    }
    return {created, skipped};
}

}  // namespace kalivra::datasets
