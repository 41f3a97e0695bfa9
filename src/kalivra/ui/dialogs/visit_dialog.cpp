/*
 * Edits one visit, new or stored, and lets AI tasks work on what is typed. The constructor builds
 * the widgets and _load() fills them for a stored visit; values() then reads the whole form for
 * saving, the second opinion and the Word export, so the last two work on unsaved edits.
 * structure() sends the free text and puts proposals into empty fields, while second_opinion()
 * streams its answer into a ResultDialog. Both use `runner` in the order busy check, prepare,
 * confirm, run. The visit record itself is written only in _save().
 */
#include "kalivra/ui/dialogs/visit_dialog.h"

#include "kalivra/core.h"
#include "kalivra/docx/exports.h"
#include "kalivra/docx/writer.h"
#include "kalivra/errors.h"
#include "kalivra/json.h"
#include "kalivra/repo.h"
#include "kalivra/tasks.h"
#include "kalivra/text.h"
#include "kalivra/ui/ai_runner.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/date_fields.h"
#include "kalivra/ui/dialogs/result.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QEvent>
#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <memory>

namespace kalivra::ui {
namespace {

using text::cp_len;
using text::strip;

QString S(const char* s) { return QString::fromUtf8(s); }

const QString TOPIC = QStringLiteral("visits");
const QString BANNER_STRUCTURED =
    QStringLiteral("Поля заполнены предложениями ардексуля — проверьте и поправьте. Код МКБ-10 — предположение.");
const QString BANNER_NOTHING_PROPOSED =
    QStringLiteral("Ардексуль не предложил значений для полей — заполните их вручную.");

// A trimmed text, or no value when nothing is left.
QVariant text_or_none(const QString& s) {
    const QString t = strip(s);
    return t.isEmpty() ? QVariant() : QVariant(t);
}

// A missing column, an invalid value and a null all become the empty text, so one isEmpty() test
// covers them.
QString text_of(const repo::Record& r, const char* key) {
    const QVariant v = r.value(QString::fromLatin1(key));
    return v.isValid() && !v.isNull() ? v.toString() : QString();
}

void fill_codes(QComboBox* box, const VisitDialog::Codes& codes) {
    for (const auto& [code, label] : codes) box->addItem(label, code);
}

void select_code(QComboBox* box, const QString& code, const QString& fallback) {
    const int i = box->findData(code.isEmpty() ? fallback : code);
    box->setCurrentIndex(i < 0 ? 0 : i);
}

// A reply that is not an object, lacks the key or holds something other than a string gives the
// empty text, which structure() treats as no proposal. If "icd10" holds the number 10, for
// example, it is ignored.
QString json_text(const json::Json& obj, const QString& key) {
    if (!obj.is_object()) return {};
    const auto it = obj.find(key.toStdString());
    return it != obj.end() && it->is_string() ? json::str(*it) : QString();
}

}  // namespace

// The order matters: the constructor picks index 1, "done", for a new visit.
const VisitDialog::Codes VisitDialog::STATUS = {
    {QStringLiteral("planned"), QStringLiteral("запланирован")},
    {QStringLiteral("done"), QStringLiteral("проведён")},
    {QStringLiteral("canceled"), QStringLiteral("отменён")},
};

const VisitDialog::Codes VisitDialog::KIND = {
    {QStringLiteral("visit"), QStringLiteral("приём")},
    {QStringLiteral("call"), QStringLiteral("консультация по телефону/видео")},
    {QStringLiteral("procedure"), QStringLiteral("процедура")},
    {QStringLiteral("note"), QStringLiteral("заметка")},
};

// The keys serve as names of the record's columns, as keys of the AI result and as keys of
// `fields`, so they must agree in all three. The order is that of the form rows.
const VisitDialog::Codes VisitDialog::FIELDS = {
    {QStringLiteral("complaints"), QStringLiteral("Жалобы")},
    {QStringLiteral("anamnesis"), QStringLiteral("Анамнез")},
    {QStringLiteral("examination"), QStringLiteral("Осмотр")},
    {QStringLiteral("diagnosis"), QStringLiteral("Диагноз")},
    {QStringLiteral("prescriptions"), QStringLiteral("Назначения")},
    {QStringLiteral("plan"), QStringLiteral("План")},
};

VisitDialog::VisitDialog(AppContext& ctx_, repo::Record patient_, std::optional<repo::Record> visit_,
                         QWidget* parent)
    : QDialog(parent), ctx(ctx_), patient(std::move(patient_)), visit(std::move(visit_)) {
    runner = new AiRunner(&ctx, this);
    setWindowTitle((existing() ? S("Приём: ") : S("Новый приём: ")) + repo::full_name(patient));
    setMinimumSize(760, 620);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(24, 20, 24, 18);

    auto* top = new QFormLayout;
    when = make_datetime_edit();
    when->setDateTime(QDateTime::currentDateTime());
    kind = new QComboBox;
    fill_codes(kind, KIND);
    status = new QComboBox;
    fill_codes(status, STATUS);
    status->setCurrentIndex(1);
    top->addRow(S("Дата и время"), when);
    top->addRow(S("Вид"), kind);
    top->addRow(S("Статус"), status);
    lay->addLayout(top);

    tabs = new QTabWidget;
    auto* free_tab = new QWidget;
    auto* free_lay = new QVBoxLayout(free_tab);
    raw = new QPlainTextEdit;
    raw->setTabChangesFocus(true);
    raw->setPlaceholderText(S("Надиктуйте или вставьте текст приёма свободно: жалобы, что выяснили, что увидели, "
                              "что назначили… Videdovud разложит по полям."));
    free_lay->addWidget(raw, 1);
    btn_structure = button(S("Разложить по полям (videdovud)"), {.primary = true, .slot = [this] { structure(); }});
    free_lay->addLayout(hrow({btn_structure, nullptr}));
    tabs->addTab(free_tab, S("Свободный текст"));

    auto* fields_tab = new QWidget;
    auto* form = new QFormLayout(fields_tab);
    for (const auto& [key, label] : FIELDS) {
        auto* box = new QPlainTextEdit;
        box->setFixedHeight(56);
        box->setTabChangesFocus(true);
        // The layout gives the box its parent and owner; `fields` just points to it under its key,
        // so _load(), values() and structure() can go through all six in one loop.
        fields.append({key, box});
        form->addRow(label, box);
    }
    icd = new QLineEdit;
    icd->setPlaceholderText(QStringLiteral("I10"));
    form->addRow(S("МКБ-10"), icd);
    next_visit = new QLineEdit;
    next_visit->setPlaceholderText(S("через 2 недели / 05.11.2026"));
    form->addRow(S("Следующий визит"), next_visit);
    tabs->addTab(fields_tab, S("Поля приёма"));
    lay->addWidget(tabs, 1);

    banner = new Banner(QString(), QStringLiteral("info"));
    banner->hide();
    lay->addWidget(banner);

    btn_opinion = button(S("Второе мнение"), {.slot = [this] { second_opinion(); }});
    QPushButton* save = button(S("Сохранить"), {.primary = true, .is_default = true, .slot = [this] { _save(); }});
    lay->addLayout(hrow({btn_opinion, button(S("В Word"), {.slot = [this] { export_(); }}), nullptr,
                         button(S("Отмена"), {.slot = [this] { reject(); }}), save}));

    connect(runner, &AiRunner::stage_changed, this, guard([this](const QString& stage) {
                if (stage.isEmpty())
                    banner->hide();
                else
                    banner->show_text(stage, QStringLiteral("info"));
            }));

    // A stored visit opens on its fields, a new one on the free text.
    if (existing()) {
        _load(*visit);
        tabs->setCurrentIndex(1);
    }
    when->setFocus();
}

// The larger value wins in each dimension: with a layout minimum of 700 by 680 the least size is
// 760 by 680, and a window of 900 by 620 becomes 900 by 680. The window is not made smaller here,
// though its minimum can fall back when the banner goes.
void VisitDialog::_fit() {
    // With the application's style the six fixed-height boxes and a two-line
    // banner need more than 620 px: the window grows rather than lay the
    // boxes over each other.
    const QSize least = QSize(760, 620).expandedTo(layout()->minimumSize());
    // Setting the minimum only on a change avoids needless layout work, since _fit() itself runs
    // on layout requests.
    if (minimumSize() != least) setMinimumSize(least);
    if (height() < least.height() || width() < least.width()) resize(size().expandedTo(least));
}

void VisitDialog::showEvent(QShowEvent* e) {
    _fit();
    QDialog::showEvent(e);
}

bool VisitDialog::event(QEvent* e) {
    const bool done = QDialog::event(e);
    // The banner appearing, or its text wrapping onto another line, changes the layout's minimum
    // and is reported to the dialog as a LayoutRequest.
    if (e->type() == QEvent::LayoutRequest) _fit();
    return done;
}

// Gives null for a key outside FIELDS, so the caller must check before using the box.
QPlainTextEdit* VisitDialog::field(const QString& key) const {
    for (const auto& [k, box] : fields)
        if (k == key) return box;
    return nullptr;
}

void VisitDialog::_load(const repo::Record& v) {
    // Any stored text the field cannot show is kept: a plain save must not
    // turn it into the moment of opening.
    when_kept_.load(when, text_of(v, "visited_at"), true);
    select_code(kind, text_of(v, "kind"), QStringLiteral("visit"));
    select_code(status, text_of(v, "status"), QStringLiteral("done"));
    raw->setPlainText(text_of(v, "raw_text"));
    for (const auto& [key, box] : fields) box->setPlainText(v.value(key).isNull() ? QString() : v.value(key).toString());
    icd->setText(text_of(v, "icd10"));
    next_visit->setText(text_of(v, "next_visit"));
}

// Blank texts become no value, so clearing a box clears the column instead of storing an empty
// string. `visited_at` must come through `when_kept_` and not straight from the widget, or a
// stored text that the field cannot show would be lost.
repo::Record VisitDialog::values() const {
    repo::Record r;
    for (const auto& [key, box] : fields) r.insert(key, text_or_none(box->toPlainText()));
    r.insert(QStringLiteral("visited_at"), when_kept_.value(when));
    r.insert(QStringLiteral("kind"), kind->currentData());
    r.insert(QStringLiteral("status"), status->currentData());
    r.insert(QStringLiteral("raw_text"), text_or_none(raw->toPlainText()));
    r.insert(QStringLiteral("icd10"), text_or_none(icd->text()));
    r.insert(QStringLiteral("next_visit"), text_or_none(next_visit->text()));
    return r;
}

void VisitDialog::_save() {
    if (!typed_dates_ok(this, {when})) return;
    const repo::Id id = existing() ? repo::Id(visit->value(QStringLiteral("id")).toLongLong()) : std::nullopt;
    repo::save_visit(ctx.db(), patient.value(QStringLiteral("id")).toLongLong(), values(), id);
    // Sent after the write, so a listener that reads the database finds the new state. accept()
    // comes last, so an exception from the save does not close the dialog.
    Q_EMIT ctx.data_changed(TOPIC);
    accept();
}

void VisitDialog::structure() {
    const QString text = strip(raw->toPlainText());
    if (cp_len(text) < 10) {
        warn(this, S("Введите текст приёма."));
        return;
    }
    if (runner->busy_warn(this)) return;
    tasks::Prepared prep = tasks::prepare_visit_structure(tasks::env_of(*ctx.core()), patient, text);
    if (!runner->confirm(prep, this)) return;
    // confirm() gets `prep` itself, so the move into the shared constant object has to come after
    // it; the job then runs on what was confirmed.
    auto shared = std::make_shared<const tasks::Prepared>(std::move(prep));
    runner->run(
        [this, shared] {
            // The inner job holds just shared pointers to its environment and request, so it does
            // not reach into the dialog or its widgets while it runs.
            auto env = std::make_shared<const tasks::Env>(tasks::env_of(*ctx.core()));
            return [env, shared](const JobContext& c, const tasks::OnDelta&, const tasks::OnEvent&) {
                return tasks::run_visit_structure(c, *env, *shared);
            };
        },
        // The page keeps a closed dialog until this has run: no check needed.
        [this](const json::Json& result) {
            bool proposed = false;
            // Whether a box is empty is tested when the reply arrives, so text typed while waiting
            // is kept. A proposal for a filled box still counts as proposed: with complaints typed
            // and nothing but complaints offered, no field changes, yet the "ok" banner is shown.
            for (const auto& [key, box] : fields) {
                const QString v = json_text(result, key);
                proposed = proposed || !v.isEmpty();
                if (!v.isEmpty() && strip(box->toPlainText()).isEmpty()) box->setPlainText(v);
            }
            const QString code = json_text(result, QStringLiteral("icd10"));
            if (!code.isEmpty() && icd->text().isEmpty()) icd->setText(code);
            const QString next = json_text(result, QStringLiteral("next_visit"));
            if (!next.isEmpty() && next_visit->text().isEmpty()) next_visit->setText(next);
            proposed = proposed || !code.isEmpty() || !next.isEmpty();
            tabs->setCurrentIndex(1);
            if (proposed)
                banner->show_text(BANNER_STRUCTURED, QStringLiteral("ok"));
            else
                banner->show_text(BANNER_NOTHING_PROPOSED, QStringLiteral("warn"));
        },
        {}, {}, this);
}

void VisitDialog::second_opinion() {
    if (!typed_dates_ok(this, {when})) return;
    const repo::Record v = values();
    // One of these four fields is enough; free text, prescriptions or a plan alone are refused.
    bool filled = false;
    for (const char* key : {"complaints", "diagnosis", "examination", "anamnesis"})
        if (!text_of(v, key).isEmpty()) filled = true;
    if (!filled) {
        warn(this, S("Заполните поля приёма или разложите свободный текст."));
        return;
    }
    if (runner->busy_warn(this)) return;
    tasks::Prepared prep = tasks::prepare_second_opinion(tasks::env_of(*ctx.core()), patient, v);
    if (!runner->confirm(prep, this)) return;
    // Created after the confirmation, so a cancelled request leaves no empty conversation behind.
    // The title takes the first ten characters of the visit time.
    const qint64 conv = repo::create_conversation(
        ctx.db(), patient.value(QStringLiteral("id")).toLongLong(),
        S("Второе мнение · ") + text_of(v, "visited_at").left(10), QStringLiteral("second_opinion"));
    // The doctor can close this window, and so destroy it, while the answer is on its way; the
    // callbacks below therefore hold a QPointer.
    QPointer<ResultDialog> win =
        new ResultDialog(&ctx, S("Второе мнение ардексуля"), S("_Глубокий анализ…_"), patient, this);
    win->show();
    auto shared = std::make_shared<const tasks::Prepared>(std::move(prep));
    AppContext* c = &ctx;
    AiRunner* r = runner;
    QPointer<QWidget> self = this;
    runner->run(
        [c, shared, conv] {
            auto env = std::make_shared<const tasks::Env>(tasks::env_of(*c->core()));
            return [env, shared, conv](const JobContext& job, const tasks::OnDelta& d, const tasks::OnEvent& e) {
                return tasks::run_second_opinion(job, *env, *shared, conv, d, e);
            };
        },
        [win, c](const QString& answer) {
            // Does nothing if the window was closed. The signal still goes out, so a listener
            // learns of the changed conversation either way.
            ResultDialog::set_markdown(win, answer);
            Q_EMIT c->data_changed(QStringLiteral("conversations"));
        },
        [win](const QString& text) { ResultDialog::stream_markdown(win, text); },
        // Runs only while the runner, a child of this dialog, still exists.
        [win, r, self](std::exception_ptr e) {
            // The window with the placeholder or a partial answer goes first, so it does not stay
            // behind looking like a result.
            ResultDialog::close_safe(win);
            r->show_error(e, self.data());
        },
        this);
}

void VisitDialog::export_() {
    if (!typed_dates_ok(this, {when})) return;
    // The date in the name comes from the form, so a changed but unsaved visit date already shows
    // in the proposed file name.
    const QString name = docx::safe_name(S("Приём ") + repo::full_name(patient) + u' ' +
                                         values().value(QStringLiteral("visited_at")).toString().left(10)) +
                         QStringLiteral(".docx");
    const QString proposed = QDir::toNativeSeparators(ctx.core()->paths.exports_dir() + u'/' + name);
    const QString path =
        get_save_file_name(this, S("Сохранить протокол приёма"), proposed, S("Документ Word (*.docx)"));
    if (path.isEmpty()) return;
    try {
        // Takes the form as it stands and leaves the visit itself unsaved: cancelling the dialog
        // afterwards keeps the Word file but drops the edits.
        docx::visit_export(values(), patient, repo::get_profile(ctx.db()), path);
    } catch (const OSError& e) {
        error(this, S("Не удалось сохранить: ") + e.message());
        return;
    }
    info(this, S("Сохранено: ") + path);
}

}  // namespace kalivra::ui
