/*
 * Drafts medical documents with the AI, shows them as Markdown and saves them to Word. The chosen
 * kind's catalog record decides which input fields are built, and generate() checks the same
 * record for required fields before it prepares a request, has it confirmed and hands it to the
 * runner. The finished draft, joined with its kind, patient and visit ids, becomes content, the
 * state shared by the preview and save(). Saving writes the Word file, then a history record, then
 * announces the change, which refills the history list. Opening a history entry puts its stored
 * draft back into content, so it can be saved again.
 */
#include "kalivra/ui/pages/documents_page.h"

#include "kalivra/catalog/catalog.h"
#include "kalivra/core.h"
#include "kalivra/docx/exports.h"
#include "kalivra/docx/writer.h"
#include "kalivra/errors.h"
#include "kalivra/platform/shell.h"
#include "kalivra/repo.h"
#include "kalivra/tasks.h"
#include "kalivra/text.h"
#include "kalivra/ui/ai_runner.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/markdown.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cerrno>
#include <memory>

namespace kalivra::ui {
namespace {

using json::Json;

const QString TOPIC = QStringLiteral("documents");
const QString DRAFTING = QStringLiteral("_Videdovud готовит проект документа…_");
const QString WORD_FILTER = QStringLiteral("Документ Word (*.docx)");

// The key is checked before it is read because operator[] on a const Json must not be given a
// missing key.
bool is_text(const Json& j, const char* key) { return j.is_object() && j.contains(key) && j[key].is_string(); }

// A member as text: a text as itself, anything else as its JSON.
QString text_of(const Json& v) {
    if (v.is_string()) return json::str(v);
    return json::dumps(v, {.ensure_ascii = false});
}

// Absent, null, an empty text or an empty list or object.
bool blank(const Json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key)) return true;
    const Json& v = obj[key];
    if (v.is_null()) return true;
    if (v.is_string()) return v.get<std::string>().empty();
    if (v.is_array() || v.is_object()) return v.empty();
    // Numbers and booleans count as filled, so 0 and false are shown as "0" and "false" rather
    // than dropped.
    return false;
}

// A null member reads as an empty text here, where text_of() alone would give the word "null".
QString member_text(const Json& obj, const char* key) { return blank(obj, key) ? QString() : text_of(obj[key]); }

// Kinds without a code or a title are not offered.
bool offered(const Json& k) { return is_text(k, "code") && is_text(k, "title"); }

// A static object, so that kind_of() can return it by reference without the reference outliving
// its target.
const Json& empty_object() {
    static const Json e = Json::object();
    return e;
}

// The kind record of the code again, or an empty record; a catalog that
// cannot be read goes on as an error.
const Json& kind_of(const QVariant& code) {
    if (!code.isValid()) return empty_object();
    const Json* k = catalog::kind(code.toString());
    return k && k->is_object() ? *k : empty_object();
}

// The usable field records of a kind: objects with a name, the first of each name.
std::vector<const Json*> fields_of(const Json& k) {
    // The pointers lead into k itself, so the caller must keep that record alive and unchanged
    // while it uses them.
    std::vector<const Json*> out;
    if (!k.contains("fields") || !k["fields"].is_array()) return out;
    QStringList seen;
    for (const Json& f : k["fields"]) {
        if (!is_text(f, "name")) continue;
        const QString name = json::str(f["name"]);
        // Names are the keys of the collected values, so a second field with the same name would
        // overwrite the first one's input.
        if (seen.contains(name)) continue;
        seen << name;
        out.push_back(&f);
    }
    return out;
}

// Falls back to the name without checking it, so it may only be given records that passed
// fields_of(), which guarantees a text name.
QString label_of(const Json& f) { return is_text(f, "label") ? json::str(f["label"]) : json::str(f["name"]); }

// No selection and a database null both become JSON null, so the id keys are present in the draft
// even without a patient or visit.
Json id_json(const QVariant& v) { return v.isValid() && !v.isNull() ? Json(v.toLongLong()) : Json(nullptr); }

// The reverse of id_json(): anything that is not an integer, JSON null included, becomes an
// invalid QVariant, meaning no id.
QVariant id_variant(const Json& v) { return v.is_number_integer() ? QVariant(v.get<qint64>()) : QVariant(); }

}  // namespace

DocumentsPage::DocumentsPage(AppContext& ctx_, QWidget* parent) : QWidget(parent), ctx(ctx_) {
    runner = new AiRunner(&ctx, this);
    connect(runner, &AiRunner::stage_changed, this, guard([this](const QString& t) { stage->setText(t); }));

    QVBoxLayout* lay = page_layout(this);
    lay->addWidget(title(QStringLiteral("Медицинские документы"),
                         QStringLiteral("Проекты заключений, направлений, эпикризов, планов лечения, согласий и "
                                        "памяток в Word. Документ подписывает врач.")));

    auto* split = new QSplitter;
    auto* left = new QWidget;
    auto* left_lay = new QVBoxLayout(left);
    left_lay->setContentsMargins(0, 0, 0, 0);
    auto* form = new QFormLayout;

    kind = fit_combo(new QComboBox, 30);
    for (const Json* k : catalog::kinds())
        if (offered(*k)) kind->addItem(json::str((*k)["title"]), json::str((*k)["code"]));
    // Connected after the list is filled, so adding the kinds does not rebuild the form; the
    // constructor calls _kind_changed() once itself at the end.
    connect(kind, &QComboBox::currentIndexChanged, this, guard([this] { _kind_changed(); }));
    patient = fit_combo(new QComboBox, 30);
    connect(patient, &QComboBox::currentIndexChanged, this, guard([this] { _fill_visits(); }));
    visit = fit_combo(new QComboBox, 30);
    form->addRow(QStringLiteral("Вид документа"), kind);
    form->addRow(QStringLiteral("Пациент"), patient);
    form->addRow(QStringLiteral("Приём (контекст)"), visit);
    left_lay->addLayout(form);

    desc = new QLabel;
    desc->setWordWrap(true);
    desc->setObjectName(QStringLiteral("PageHint"));
    desc->setTextFormat(Qt::PlainText);
    left_lay->addWidget(desc);
    fields_box = new QGroupBox(QStringLiteral("Сведения для документа"));
    fields_form = new QFormLayout(fields_box);
    left_lay->addWidget(fields_box);
    extra = new QPlainTextEdit;
    extra->setPlaceholderText(QStringLiteral("Дополнительные указания riruzerud (необязательно)"));
    extra->setFixedHeight(60);
    left_lay->addWidget(extra);
    btn_gen = button(QStringLiteral("Подготовить проект"), {.primary = true, .slot = [this] { generate(); }});
    left_lay->addLayout(hrow({btn_gen, nullptr}));
    stage = new QLabel;
    stage->setObjectName(QStringLiteral("PageHint"));
    left_lay->addWidget(stage);
    left_lay->addWidget(new QLabel(QStringLiteral("Ранее подготовленные")));
    history = make_table({QStringLiteral("Дата"), QStringLiteral("Документ"), QStringLiteral("Пациент")}, 1);
    connect(history, &QTableWidget::doubleClicked, this, guard([this] { open_saved(); }));
    left_lay->addWidget(history, 1);
    split->addWidget(left);

    auto* right = new QWidget;
    auto* right_lay = new QVBoxLayout(right);
    right_lay->setContentsMargins(0, 0, 0, 0);
    preview = new MarkdownView;
    right_lay->addWidget(preview, 1);
    btn_save = button(QStringLiteral("Сохранить в Word…"), {.primary = true, .slot = [this] { save(); }});
    // Stays disabled until a finished draft or an opened history entry has set content.
    btn_save->setEnabled(false);
    right_lay->addLayout(
        hrow({btn_save, button(QStringLiteral("Открыть папку документов"), {.slot = [this] { open_folder(); }}), nullptr}));
    split->addWidget(right);
    split->setSizes({520, 640});
    lay->addWidget(split, 1);

    connect(&ctx, &AppContext::data_changed, this, guard([this](const QString& what) {
                // Visits need no branch of their own, since refilling the patients ends by
                // refilling the visits.
                if (what == QLatin1String("patients") || what == QLatin1String("visits")) _fill_patients();
                else if (what == TOPIC) _fill_history();
            }));
    _fill_patients();
    _kind_changed();
    _fill_history();
}

// ---- context and form ----------------------------------------------------------------

void DocumentsPage::_fill_patients() {
    const QVariant cur = patient->currentData();
    {
        // Clearing and refilling would change the current index several times, and each change
        // would query the visits again. With signals blocked, the single call after this block
        // does it once.
        const QSignalBlocker block(patient);
        patient->clear();
        // This entry carries no data, so currentData() is invalid for it; the rest of the page
        // reads an invalid value as "no patient".
        patient->addItem(QStringLiteral("— без пациента —"));
        for (const auto& p : repo::list_patients(ctx.db())) patient->addItem(repo::full_name(p), p.value("id"));
        // Looks the earlier choice up by id, since its row may have moved. If that patient is
        // gone, findData() gives -1 and the next line falls back to row 0, the entry without a
        // patient.
        const int row = cur.isValid() ? patient->findData(cur) : 0;
        patient->setCurrentIndex(row >= 0 ? row : 0);
    }
    _fill_visits();
}

// Runs on a change of patient and after each refill of the patient list. The chosen visit survives
// if the new list still has its id; otherwise the entry without a visit is selected.
void DocumentsPage::_fill_visits() {
    const QVariant cur = visit->currentData();
    visit->clear();
    visit->addItem(QStringLiteral("— без приёма —"));
    const QVariant pid = patient->currentData();
    if (pid.isValid()) {
        for (const repo::Row& v : repo::list_visits(ctx.db(), pid.toLongLong(), 30)) {
            // The label takes the first text that is not empty: the diagnosis, then the
            // complaints, then a plain word for a visit, so an entry never ends after the date.
            QString about = v.value("diagnosis").toString();
            if (about.isEmpty()) about = v.value("complaints").toString();
            if (about.isEmpty()) about = QStringLiteral("приём");
            visit->addItem(fmt_dt(v.value("visited_at")) + QStringLiteral(" · ") + text::cp_left(about, 50), v.value("id"));
        }
    }
    const int row = cur.isValid() ? visit->findData(cur) : 0;
    visit->setCurrentIndex(row >= 0 ? row : 0);
}

void DocumentsPage::_kind_changed() {
    while (fields_form->rowCount() > 0) fields_form->removeRow(0);
    // removeRow() has deleted the input widgets along with their rows, so the pointers kept here
    // are dangling and must be dropped before anything reads them.
    field_widgets.clear();
    const Json& k = kind_of(kind->currentData());
    desc->setText(member_text(k, "description"));
    const std::vector<const Json*> fields = fields_of(k);
    for (const Json* f : fields) {
        const QString type = is_text(*f, "type") ? json::str((*f)["type"]) : QString();
        const QString placeholder = is_text(*f, "placeholder") ? json::str((*f)["placeholder"]) : QString();
        QWidget* w = nullptr;
        if (type == QLatin1String("multiline")) {
            auto* e = new QPlainTextEdit;
            e->setFixedHeight(56);
            e->setPlaceholderText(placeholder);
            w = e;
        } else if (type == QLatin1String("choice")) {
            auto* c = new QComboBox;
            if (f->contains("options") && (*f)["options"].is_array())
                for (const Json& o : (*f)["options"]) c->addItem(text_of(o));
            // A choice whose options are absent or not an array stays an empty box; its value then
            // reads as an empty text, so a required one stops generate().
            w = c;
        } else {
            // A missing or unfamiliar type ends up here as a single-line input, so the field can
            // still be filled in.
            auto* e = new QLineEdit;
            e->setPlaceholderText(placeholder);
            w = e;
        }
        field_widgets.emplace_back(json::str((*f)["name"]), w);
        const bool required = f->contains("required") && (*f)["required"].is_boolean() && (*f)["required"].get<bool>();
        auto* label = new QLabel(label_of(*f) + (required ? QStringLiteral("*") : QString()));
        label->setTextFormat(Qt::PlainText);
        fields_form->addRow(label, w);
    }
    fields_box->setVisible(!k.contains("fields") ? false : k["fields"].is_array() && !k["fields"].empty());
}

// Collects the inputs by field name. Typed text is stripped, so an input holding only spaces
// counts as empty in the check for required fields.
QVariantMap DocumentsPage::_field_values() const {
    QVariantMap out;
    for (const auto& [name, w] : field_widgets) {
        if (auto* e = qobject_cast<QPlainTextEdit*>(w))
            out.insert(name, text::strip(e->toPlainText()));
        else if (auto* c = qobject_cast<QComboBox*>(w))
            out.insert(name, c->currentIndex() >= 0 ? c->currentText() : QString());
        else if (auto* l = qobject_cast<QLineEdit*>(w))
            out.insert(name, text::strip(l->text()));
    }
    return out;
}

// ---- drafting ----------------------------------------------------------------------------

void DocumentsPage::generate() {
    const QVariant code = kind->currentData();
    if (!code.isValid()) return;
    const Json* found = catalog::kind(code.toString());
    if (!found) return;
    // A local copy, because the pointers from fields_of() lead into it and a warning may be shown
    // while the loop is still using them.
    const Json k = *found;
    const QVariantMap fields = _field_values();
    for (const Json* f : fields_of(k)) {
        const bool required = f->contains("required") && (*f)["required"].is_boolean() && (*f)["required"].get<bool>();
        if (required && fields.value(json::str((*f)["name"])).toString().isEmpty()) {
            warn(this, QStringLiteral("Заполните поле «") + label_of(*f) + QStringLiteral("»."));
            return;
        }
    }
    const QVariant pid = patient->currentData();
    // The record is read from the database at this moment, so the request carries the patient's
    // current data rather than what the list was filled with.
    const std::optional<repo::Record> patient_rec =
        pid.isValid() ? repo::get_patient(ctx.db(), pid.toLongLong()) : std::nullopt;
    const QVariant vid = visit->currentData();
    const std::optional<repo::Record> visit_rec =
        vid.isValid() ? ctx.db().get(QStringLiteral("visit"), vid.toLongLong()) : std::nullopt;
    if (runner->busy_warn(this)) return;
    // Held by a shared pointer because the confirmation, the factory and the job itself use the
    // same prepared request, and the job outlasts this method.
    auto prep = std::make_shared<tasks::Prepared>(tasks::prepare_document(
        tasks::env_of(*ctx.core()), code.toString(), patient_rec, fields, visit_rec, text::strip(extra->toPlainText())));
    if (!runner->confirm(*prep, this)) return;
    preview->set_markdown(DRAFTING);
    // content still holds the previous document at this point; with the button off, it cannot be
    // saved while the preview shows the drafting note.
    btn_save->setEnabled(false);

    auto factory = [this, prep] {
        auto env = std::make_shared<tasks::Env>(tasks::env_of(*ctx.core()));
        // The job captures only the environment and the prepared request, not the page or its
        // widgets.
        return [env, prep](const JobContext& job, const tasks::OnDelta&, const tasks::OnEvent&) {
            return tasks::run_document(job, *env, *prep);
        };
    };
    // The kind and ids are captured by value as they were when the draft was requested, so
    // changing the lists while waiting does not attach the draft to another patient.
    auto done = [this, code = code.toString(), pid, vid](const Json& draft) {
        // A draft that is not an object is replaced by an empty one, so that the three keys below
        // can be set.
        Json c = draft.is_object() ? draft : Json::object();
        c["kind"] = code.toStdString();
        c["patient_id"] = id_json(pid);
        c["visit_id"] = id_json(vid);
        content = c;
        preview->set_markdown(_to_md(draft));
        btn_save->setEnabled(true);
    };
    runner->run(factory, done, {}, {}, this);
}

// Builds the preview text and skips blank parts. The title "T" with one section, heading "H" and
// text "X", gives "# T", an empty line, "## H" and "X"; the newline in front of each heading makes
// that empty line. The catalog's notice closes the text whatever the draft holds.
QString DocumentsPage::_to_md(const Json& c) {
    QStringList lines;
    const QString heading = member_text(c, "title");
    lines << QStringLiteral("# ") + (heading.isEmpty() ? QStringLiteral("Документ") : heading);
    if (!blank(c, "sections") && c["sections"].is_array()) {
        for (const Json& s : c["sections"]) {
            if (!s.is_object()) continue;
            if (!blank(s, "heading")) lines << QStringLiteral("\n## ") + text_of(s["heading"]);
            lines << member_text(s, "text");
        }
    }
    const std::pair<const char*, QString> lists[] = {
        {"missing", QStringLiteral("\n## Требует уточнения")},
        {"warnings", QStringLiteral("\n## Примечания ардексуля")},
    };
    for (const auto& [key, title_line] : lists) {
        if (blank(c, key) || !c[key].is_array()) continue;
        lines << title_line;
        for (const Json& item : c[key]) lines << QStringLiteral("- ") + text_of(item);
    }
    lines << QStringLiteral("\n_") + catalog::notice() + QStringLiteral("_");
    return lines.join(u'\n');
}

// ---- Word and history ------------------------------------------------------------------------

void DocumentsPage::save() {
    if (!content || !content->is_object() || content->empty()) return;
    // A copy, because the file dialog keeps the program running and a draft that finishes
    // meanwhile would replace content; the file and its history record must describe the same
    // document.
    const Json c = *content;
    std::optional<repo::Record> patient_rec;
    if (c.contains("patient_id") && c["patient_id"].is_number_integer())
        patient_rec = repo::get_patient(ctx.db(), c["patient_id"].get<qint64>());
    const QString code = member_text(c, "kind");
    const Json* found = catalog::kind(code);
    // A kind that is no longer in the catalog is named by its bare code, so older documents can
    // still be saved.
    const QString kind_title = found && is_text(*found, "title") ? json::str((*found)["title"]) : code;
    const QString name = docx::safe_name(patient_rec ? kind_title + QStringLiteral(" — ") + repo::full_name(patient_rec)
                                                     : kind_title);
    const QString proposed = QDir(ctx.core()->paths.exports_dir()).filePath(name + QStringLiteral(".docx"));
    const QString path = get_save_file_name(this, QStringLiteral("Сохранить документ"), proposed, WORD_FILTER);
    if (path.isEmpty()) return;
    try {
        // The file is written before the history record, so a failed write returns early and
        // leaves no entry pointing to a file that was not made.
        docx::medical_document(code, c, patient_rec, repo::get_profile(ctx.db()), path);
    } catch (const OSError& e) {
        error(this, QStringLiteral("Не удалось сохранить: ") + e.message());
        return;
    }
    Json stored = c;
    // The engine goes into a field of its own in the record below, so it is taken out of the
    // stored content.
    stored.erase("engine");
    const QString doc_title = member_text(c, "title");
    repo::save_generated(ctx.db(), {{"patient_id", id_variant(c.value("patient_id", Json()))},
                                    {"visit_id", id_variant(c.value("visit_id", Json()))},
                                    {"kind", code},
                                    {"title", doc_title.isEmpty() ? kind_title : doc_title},
                                    {"path", path},
                                    {"content_json", json::dumps(stored, {.ensure_ascii = false})},
                                    {"engine", is_text(c, "engine") ? QVariant(json::str(c["engine"])) : QVariant()}});
    // This page listens to the topic as well, and that is how the new entry reaches its own
    // history list.
    Q_EMIT ctx.data_changed(TOPIC);
    info(this, QStringLiteral("Сохранено: ") + path);
}

void DocumentsPage::_fill_history() {
    QList<QVariantList> rows;
    QList<qint64> ids;
    for (const repo::Record& g : repo::list_generated(ctx.db())) {
        QStringList who;
        // Empty name parts are left out before joining, so a document without a patient gets an
        // empty cell and a lone surname has no trailing space.
        for (const char* key : {"last_name", "first_name"}) {
            const QString s = g.value(key).toString();
            if (!s.isEmpty()) who << s;
        }
        rows << QVariantList{fmt_dt(g.value("created_at")), g.value("title"), who.join(u' ')};
        ids << g.value("id").toLongLong();
    }
    fill_table(history, rows, ids, {.select_first = false});
}

void DocumentsPage::open_saved() {
    const std::optional<qint64> gid = selected_id(history);
    if (!gid) return;
    const auto g = ctx.db().get(QStringLiteral("generated_doc"), *gid);
    if (!g) return;
    const QString stored = g->value("content_json").toString();
    // Empty stored content is read as an empty object, which the next check rejects together with
    // unreadable text; the preview and content then stay as they were.
    const std::optional<Json> parsed = json::try_parse(stored.isEmpty() ? QStringLiteral("{}") : stored);
    if (parsed && parsed->is_object() && !parsed->empty()) {
        Json c = *parsed;
        // The kind and ids come from the record's own columns and replace whatever the stored JSON
        // says about them.
        c["kind"] = g->value("kind").isNull() ? Json(nullptr) : json::from(g->value("kind").toString());
        c["patient_id"] = id_json(g->value("patient_id"));
        c["visit_id"] = id_json(g->value("visit_id"));
        content = c;
        preview->set_markdown(_to_md(*parsed));
        btn_save->setEnabled(true);
    }
    const QString path = g->value("path").toString();
    // A file that has been moved or deleted is passed over quietly; the stored draft is still
    // shown and can be saved again.
    if (!path.isEmpty() && QFileInfo::exists(path)) platform::open_path(path);
}

void DocumentsPage::open_folder() {
    const QString d = ctx.core()->paths.exports_dir();
    // mkpath() creates missing parent folders as well and succeeds if the folder already exists,
    // so opening it before the first saved document works.
    if (!QDir().mkpath(d)) throw OSError::from_errno(errno, d);
    platform::open_path(d);
}

}  // namespace kalivra::ui
