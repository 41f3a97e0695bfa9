/*
 * Builds the exported Word files and turns a Word file back into plain text. An export starts from
 * the prepared document of _doc(), appends its blocks in reading order, closes with _footer() and
 * hands the result to _save(), whose path it returns. The output file is not touched before that
 * last call, so an exception raised while the blocks are built leaves it as it was. Drafting
 * answers arrive as loosely shaped JSON, and the small helpers at the top absorb missing keys and
 * unexpected types.
 */
#include "kalivra/docx/exports.h"

#include "kalivra/catalog/catalog.h"
#include "kalivra/docx/writer.h"
#include "kalivra/errors.h"
#include "kalivra/repo_time.h"
#include "kalivra/resource_file.h"
#include "kalivra/text.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace kalivra::docx {
namespace {

using json::Json;

// A Word file larger than this is not read back.
constexpr qint64 MAX_DOCX_FILE = 100LL * 1024 * 1024;

// Null, false, zero, an empty text, an empty list and an empty object count as absent; the text
// "0" and the list [0] count as present. Callers use this to choose between a value and its
// fallback.
bool json_truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();  // json's empty() is false for texts
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// The value as text the way the drafting answer is shown: texts unchanged,
// numbers in their usual form, true/false as True/False, lists and objects in
// their JSON form.
QString json_str(const Json& v) {
    if (v.is_string()) return json::str(v);
    if (v.is_boolean()) return v.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    if (v.is_null()) return QStringLiteral("None");
    // This test has to come before is_number(), which is true for floats as well.
    if (v.is_number_float()) return json::float_repr(v.get<double>());
    if (v.is_number()) return json_text(v);
    return json::dumps(v, {.ensure_ascii = false, .indent = -1});
}

// Null means that obj is no object or lacks the key. A key holding a JSON null still yields a
// pointer, so the value needs its own check. The pointer leads into obj and must not outlive it.
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

QString record_text(const Record& r, const char* key) { return r.value(QString::fromLatin1(key)).toString(); }

void patient_paragraphs(Document& doc, const std::optional<Record>& patient) {
    for (const QString& line : _patient_lines(patient)) doc.add_paragraph(_strip_ctrl(line));
}

Paragraph& centred_bold(Document& doc, const QString& text) {
    Paragraph& p = doc.add_paragraph();
    p.centered = true;
    p.add_run(text).bold = true;
    return p;
}

// Items are collected before anything is written, so a missing or non-array list, or one without a
// usable item, adds no heading either. For [null, "", "ЭКГ"] the result is the heading and one
// bullet.
void bullet_list(Document& doc, const Json* list, const QString& heading) {
    QStringList items;
    if (list && list->is_array()) {
        for (const Json& item : *list) {
            if (!json_truthy(item)) continue;
            const QString t = _strip_ctrl(json_str(item));
            if (!t.isEmpty()) items << t;
        }
    }
    if (items.isEmpty()) return;
    doc.add_heading(heading, 2);
    for (const QString& t : items) doc.add_paragraph(t, QStringLiteral("List Bullet"));
}

QString today_text() { return repo::local_today().toString(QStringLiteral("dd.MM.yyyy")); }

}  // namespace

QString medical_document(const QString& kind_code, const Json& content, const std::optional<Record>& patient,
                         const Record& profile, const QString& out_path) {
    QString kind_title = kind_code;
    if (const Json* kind = catalog::kind(kind_code)) {
        if (const Json* t = member(*kind, "title")) kind_title = json_text(*t);
    }

    Document doc = _doc();
    _header(doc, profile);

    const Json* title = member(content, "title");
    // A title in the answer wins over the catalog's. Markers are removed before the upper-casing
    // below, so "**Выписка**" is printed as "ВЫПИСКА".
    const QString title_text = title && json_truthy(*title) ? json_str(*title) : kind_title;
    centred_bold(doc, _plain(title_text).toUpper());

    patient_paragraphs(doc, patient);
    doc.add_paragraph(QStringLiteral("Дата: ") + today_text());

    if (const Json* sections = member(content, "sections"); sections && sections->is_array()) {
        for (const Json& sec : *sections) {
            // An entry that is no object is skipped. Heading and text are optional separately:
            // without a heading the text follows the previous block directly, and an empty text
            // adds no paragraph.
            if (!sec.is_object()) continue;
            const Json* heading = member(sec, "heading");
            if (heading && json_truthy(*heading)) doc.add_heading(_plain(json_str(*heading)), 2);
            const Json* body = member(sec, "text");
            _add_markdownish(doc, body && json_truthy(*body) ? json_str(*body) : QString());
        }
    }

    bullet_list(doc, member(content, "missing"), QStringLiteral("Требует уточнения"));
    bullet_list(doc, member(content, "warnings"), QStringLiteral("Примечания ардексуля"));

    _footer(doc, profile, true);
    return _save(doc, out_path);
}

QString medical_document(const QString& kind_code, const QVariantMap& content, const std::optional<Record>& patient,
                         const Record& profile, const QString& out_path) {
    return medical_document(kind_code, json::from_variant(content), patient, profile, out_path);
}

QString conversation_export(const QString& title, const QList<Record>& messages,
                            const std::optional<Record>& patient, const Record& profile, const QString& out_path) {
    Document doc = _doc();
    doc.add_heading(_plain(title.isEmpty() ? QStringLiteral("Консультация") : title), 1);
    patient_paragraphs(doc, patient);
    for (const Record& m : messages) {
        // Any role other than exactly "user", an absent one included, is shown as the answer.
        const QString speaker =
            record_text(m, "role") == u"user" ? QStringLiteral("Вопрос") : QStringLiteral("Ответ ардексуля");
        doc.add_heading(speaker + QStringLiteral(" · ") + repo::fmt_dt(m.value(QStringLiteral("created_at"))), 3);
        _add_markdownish(doc, record_text(m, "text"));
    }
    _footer(doc, profile, false);
    return _save(doc, out_path);
}

QString analysis_export(const QString& title, const QString& analysis, const std::optional<QString>& source_text,
                        const std::optional<Record>& patient, const Record& profile, const QString& out_path,
                        bool include_source) {
    Document doc = _doc();
    _header(doc, profile);
    doc.add_heading(_plain(title.isEmpty() ? QStringLiteral("Расшифровка") : title), 1);
    patient_paragraphs(doc, patient);
    _add_markdownish(doc, analysis);
    if (include_source && source_text && !source_text->isEmpty()) {
        doc.add_heading(QStringLiteral("Исходный текст документа"), 2);
        _add_markdownish(doc, *source_text);
    }
    _footer(doc, profile, false);
    return _save(doc, out_path);
}

QString visit_export(const Record& visit, const std::optional<Record>& patient, const Record& profile,
                     const QString& out_path) {
    // The order of this table is the order of the headings in the file. The first entry is the key
    // in the visit record, the second the printed heading.
    static const std::pair<const char*, const char*> FIELDS[] = {
        {"complaints", "Жалобы"},
        {"anamnesis", "Анамнез"},
        {"examination", "Объективный осмотр"},
        {"diagnosis", "Диагноз"},
        {"icd10", "Код МКБ-10"},
        {"prescriptions", "Назначения"},
        {"plan", "План"},
        {"next_visit", "Следующий визит"},
    };
    Document doc = _doc();
    _header(doc, profile);
    centred_bold(doc, QStringLiteral("ПРОТОКОЛ ПРИЁМА"));
    patient_paragraphs(doc, patient);
    // The first 16 characters reach as far as the minutes: "2024-03-05T14:30:25" is cut to
    // "2024-03-05T14:30" and then printed as "2024-03-05 14:30".
    QString when = text::cp_left(record_text(visit, "visited_at"), 16);
    when.replace(u'T', u' ');
    doc.add_paragraph(QStringLiteral("Дата приёма: ") + when);
    for (const auto& [field, heading] : FIELDS) {
        const QString value = record_text(visit, field);
        if (value.isEmpty()) continue;
        doc.add_heading(QString::fromUtf8(heading), 2);
        _add_markdownish(doc, value);
    }
    _footer(doc, profile, true);
    return _save(doc, out_path);
}

QString docx_text(const QByteArray& package) {
    const BodyText body = read_body(package);
    QStringList lines = body.paragraphs;
    // BodyText keeps tables apart from paragraphs, so the rows come after the whole running text,
    // wherever the table stood in the document.
    for (const auto& table : body.tables) {
        for (const QStringList& row : table) lines << row.join(QStringLiteral(" | "));
    }
    return lines.join(u'\n');
}

QString docx_text(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        // The error code is worked out from whether the path exists: a missing file gives ENOENT,
        // any other failure to open gives EACCES.
        const int err = !QFileInfo::exists(path) ? ENOENT : EACCES;
        throw OSError::from_errno(err, path);
    }
    // The size is checked before readAll(), so an oversized file is refused without being loaded
    // into memory; exactly 104857600 bytes still pass.
    if (f.size() > MAX_DOCX_FILE) throw ValueError(QStringLiteral("Документ Word слишком велик."));
    return docx_text(f.readAll());
}

}  // namespace kalivra::docx
