#include "kalivra/prompts.h"

#include "kalivra/files/keywords.h"
#include "kalivra/repo.h"
#include "kalivra/text.h"

#include <cmath>

namespace kalivra::prompts {

namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

QString label_in(const QList<QPair<QString, QString>>& table, const QString& code, const QString& fallback) {
    for (const auto& [k, v] : table)
        if (k == code) return v;
    return fallback;
}

// Python float() of a stored height or weight.
std::optional<double> as_real(const QVariant& v) {
    bool ok = false;
    double d = 0;
    switch (v.typeId()) {
    case QMetaType::Double: case QMetaType::Float: case QMetaType::Int: case QMetaType::LongLong:
    case QMetaType::UInt: case QMetaType::ULongLong:
        d = v.toDouble(&ok);
        break;
    case QMetaType::QString:
        d = text::strip(v.toString()).toDouble(&ok);
        break;
    default:
        return std::nullopt;
    }
    if (!ok) return std::nullopt;
    return d;
}

QString str_of(const Record& r, const char* key) { return value_text(r.value(QString::fromLatin1(key))); }

}  // namespace

const QList<QPair<QString, QString>>& SEX() {
    static const QList<QPair<QString, QString>> t = {
        {S("m"), S("мужской")}, {S("f"), S("женский")}, {S(""), S("не указан")}};
    return t;
}

const QList<QPair<QString, QString>>& DIAG_STATUS() {
    static const QList<QPair<QString, QString>> t = {{S("active"), S("текущий")},
                                                     {S("chronic"), S("хронический")},
                                                     {S("resolved"), S("в анамнезе (разрешён)")},
                                                     {S("suspected"), S("под вопросом")}};
    return t;
}

QString value_text(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return {};
    switch (v.typeId()) {
    case QMetaType::Double: case QMetaType::Float: return json::float_repr(v.toDouble());
    case QMetaType::Bool: return v.toBool() ? S("True") : S("False");
    case QMetaType::Int: case QMetaType::LongLong: case QMetaType::UInt: case QMetaType::ULongLong:
    case QMetaType::Long: case QMetaType::Short:
        return QString::number(v.toLongLong());
    default: return v.toString();
    }
}

QString _line(const QString& label, const QVariant& value) {
    if (!value.isValid() || value.isNull()) return {};
    const QString v = text::strip(value_text(value));
    if (v.isEmpty()) return {};
    return S("- ") + label + S(": ") + v + u'\n';
}

QString attr_escape(const QString& s) { return text::html_escape(s, true); }

QString patient_block(storage::Database& db, const Record& patient, anon::Anonymizer& anon) {
    QString t = S("<patient>\n");
    const QVariant middle = patient.value(S("middle_name"));
    QString key = anon.add_person(str_of(patient, "last_name"), str_of(patient, "first_name"),
                                  value_text(middle), {.birth_date = str_of(patient, "birth_date")});
    if (key.isEmpty()) key = S("[ПАЦИЕНТ]");
    t += _line(S("Пациент"), key);
    const QString age = repo::age_text(patient.value(S("birth_date")));
    t += _line(S("Возраст"), age.isEmpty() ? S("не указан") : age);
    t += _line(S("Пол"), label_in(SEX(), str_of(patient, "sex"), S("не указан")));

    const QVariant height = patient.value(S("height_cm"));
    const QVariant weight = patient.value(S("weight_kg"));
    if (truthy(height)) t += _line(S("Рост, см"), height);
    if (truthy(weight)) t += _line(S("Вес, кг"), weight);
    if (truthy(height) && truthy(weight)) {
        const auto h = as_real(height), w = as_real(weight);
        if (h && w && *h != 0.0) {
            const double bmi = *w / std::pow(*h / 100.0, 2);
            t += _line(S("ИМТ"), QString::number(bmi, 'f', 1));
        }
    }
    t += _line(S("Группа крови"), patient.value(S("blood_group")));
    const QVariant allergies = patient.value(S("allergies"));
    t += _line(S("Аллергии и непереносимость"), truthy(allergies) ? allergies : QVariant(S("не указаны")));
    t += _line(S("Хронические заболевания (со слов)"), patient.value(S("chronic")));

    const qint64 pid = patient.value(S("id")).toLongLong();
    const repo::Records diagnoses = repo::list_diagnoses(db, pid);
    if (!diagnoses.isEmpty()) {
        t += S("- Диагнозы в карточке:\n");
        for (const Record& d : diagnoses) {
            QString line = S("  - ") + str_of(d, "title");
            if (truthy(d.value(S("icd10")))) line += S(" (") + str_of(d, "icd10") + u')';
            QString status = str_of(d, "status");
            if (status.isEmpty()) status = S("active");
            line += S(" — ") + label_in(DIAG_STATUS(), status, status);
            if (truthy(d.value(S("diagnosed_at")))) line += S(", с ") + str_of(d, "diagnosed_at");
            t += line + u'\n';
        }
    }
    const repo::Records meds = repo::list_medications(db, pid, true);
    if (!meds.isEmpty()) {
        t += S("- Постоянно принимает:\n");
        for (const Record& m : meds) {
            QString line = S("  - ") + str_of(m, "name");
            QStringList extra;
            for (const char* k : {"dose", "schedule"})
                if (truthy(m.value(QString::fromLatin1(k)))) extra << str_of(m, k);
            if (!extra.isEmpty()) line += S(" (") + extra.join(S(", ")) + u')';
            t += line + u'\n';
        }
    } else {
        t += _line(S("Постоянно принимает (со слов)"), patient.value(S("medications")));
    }
    t += _line(S("Анамнез жизни, операции, наследственность, привычки"), patient.value(S("anamnesis")));
    t += _line(S("Заметки"), patient.value(S("notes")));
    t += S("</patient>");
    return anon.anonymize(t).text;
}

QString history_block(storage::Database& db, qint64 patient_id, anon::Anonymizer& anon, int limit) {
    QStringList items;
    for (const Record v : repo::list_visits(db, patient_id, qint64(limit))) {
        QString item = u'[' + text::cp_left(str_of(v, "visited_at"), 10) + S("] приём");
        if (truthy(v.value(S("complaints")))) item += S("; жалобы: ") + text::cp_left(str_of(v, "complaints"), 300);
        if (truthy(v.value(S("diagnosis")))) {
            item += S("; диагноз: ") + text::cp_left(str_of(v, "diagnosis"), 200);
            if (truthy(v.value(S("icd10")))) item += S(" (") + str_of(v, "icd10") + u')';
        }
        if (truthy(v.value(S("prescriptions"))))
            item += S("; назначения: ") + text::cp_left(str_of(v, "prescriptions"), 300);
        if (truthy(v.value(S("plan")))) item += S("; план: ") + text::cp_left(str_of(v, "plan"), 200);
        items << item;
    }
    const repo::Records docs = repo::list_files(db, patient_id);
    for (qsizetype i = 0; i < docs.size() && i < limit; ++i) {
        const Record& f = docs[i];
        const auto row = db.one(S("SELECT analysis, text FROM file WHERE id = ?"), {f.value(S("id"))});
        QString summary;
        if (row && truthy(row->value(S("analysis")))) summary = str_of(*row, "analysis");
        else if (row && truthy(row->value(S("text")))) summary = str_of(*row, "text");
        summary = text::cp_left(summary, 600).replace(u'\n', u' ');
        const QString when = truthy(f.value(S("taken_at"))) ? str_of(f, "taken_at") : str_of(f, "created_at");
        items << u'[' + text::cp_left(when, 10) + S("] документ «") + str_of(f, "title") + S("» (") +
                     str_of(f, "kind") + S("): ") + summary;
    }
    if (items.isEmpty()) return {};
    QStringList lines;
    for (qsizetype i = 0; i < items.size() && i < 2 * qsizetype(limit); ++i) lines << S("- ") + items[i];
    return anon.anonymize(S("<history>\n") + lines.join(u'\n') + S("\n</history>")).text;
}

QString document_block(const QString& text, anon::Anonymizer& anon, const DocumentAttrs& a) {
    QString body = text::cp_left(text, a.limit);
    if (text::cp_len(text) > a.limit) body += S("\n[документ сокращён]");
    QString attrs;
    if (!a.title.isEmpty()) attrs += S(" title=\"") + attr_escape(anon.anonymize(a.title).text) + u'"';
    if (!a.kind.isEmpty()) attrs += S(" kind=\"") + attr_escape(a.kind) + u'"';
    if (!a.date.isEmpty()) attrs += S(" date=\"") + attr_escape(text::cp_left(a.date, 10)) + u'"';
    return S("<document") + attrs + S(">\n") + anon.anonymize(body).text + S("\n</document>");
}

QString reference_block(storage::Database& db, const QString& query_text, anon::Anonymizer& anon) {
    const repo::Records rows = repo::search_dataset_rows(db, files::keywords(query_text));
    if (rows.isEmpty()) return {};
    QStringList lines = {S("<reference>"),
                         S("Справочные данные пользователя (подключённые таблицы). Используй как ориентир, "
                           "если относятся к вопросу:")};
    for (const Record& r : rows) {
        const QVariantList cols = r.value(S("columns")).toList();
        const QVariantList vals = r.value(S("values")).toList();
        QStringList cells;
        for (qsizetype i = 0; i < cols.size() && i < vals.size(); ++i)
            if (truthy(vals[i])) cells << value_text(cols[i]) + S(": ") + value_text(vals[i]);
        lines << S("- [") + str_of(r, "dataset") + S("] ") + text::cp_left(cells.join(S("; ")), 600);
    }
    lines << S("</reference>");
    return anon.anonymize(lines.join(u'\n')).text;
}

QString profile_block(storage::Database& db) {
    const Record p = repo::get_profile(db);
    const QString t = S("<profile>\n") + _line(S("Специальность"), p.value(S("specialty"))) +
                      _line(S("Должность"), p.value(S("position"))) +
                      _line(S("Организация"), p.value(S("clinic_name"))) + S("</profile>");
    return t.count(u'\n') > 2 ? t : QString();
}

QString task_block(const QString& kind, const QString& text, anon::Anonymizer& anon, const Attrs& attrs) {
    QString a;
    for (const auto& [name, value] : attrs)
        if (truthy(value)) a += u' ' + name + S("=\"") + attr_escape(value_text(value)) + u'"';
    return S("<task type=\"") + attr_escape(kind) + u'"' + a + S(">\n") + anon.anonymize(text).text +
           S("\n</task>");
}

// ---- request messages --------------------------------------------------------

json::Json text_block(const QString& text, bool cache) {
    json::Json item = {{"type", "text"}, {"text", text.toStdString()}};
    if (cache) item["cache"] = true;
    return item;
}

json::Json build_user_content(const std::vector<std::optional<QString>>& blocks) {
    json::Json items = json::Json::array();
    for (const auto& b : blocks)
        if (b && !b->isEmpty()) items.push_back(text_block(*b, items.empty()));
    return items;
}

json::Json chat_messages(const QList<Record>& history, const json::Json& new_user_content) {
    json::Json out = json::Json::array();
    for (const Record& turn : history) {
        const QString role = turn.value(S("role")).toString();
        const QString txt = value_text(turn.value(S("text")));
        if ((role != S("user") && role != S("assistant")) || txt.isEmpty()) continue;
        if (role == S("assistant") && out.empty()) continue;
        const std::string r = role.toStdString();
        if (!out.empty() && out.back()["role"] == r) {
            out.back()["content"] = out.back()["content"].get<std::string>() + "\n\n" + txt.toStdString();
        } else {
            out.push_back({{"role", r}, {"content", txt.toStdString()}});
        }
    }
    if (!out.empty() && out.back()["role"] == "user") out.erase(out.size() - 1);
    out.push_back({{"role", "user"}, {"content", new_user_content}});
    return out;
}

}  // namespace kalivra::prompts
