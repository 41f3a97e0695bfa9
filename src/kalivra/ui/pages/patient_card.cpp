/*
 * Shows one patient record as a heading, a details tab and three tables, and starts the edits,
 * deletions and AI brief that belong to it. set_patient stores a record and enables or disables
 * the controls; refresh then reads the row again by its id, so the held record is a snapshot that
 * refresh replaces. Diagnosis changes reload the card directly, while medication changes broadcast
 * "meds" and come back through _on_changed. Requests meant for other pages leave as signals
 * carrying the patient id. The brief runs through the AiRunner and fills a separate window, which
 * may be closed before the answer arrives.
 */
#include "kalivra/ui/pages/patient_card.h"

#include "kalivra/repo.h"
#include "kalivra/tasks.h"
#include "kalivra/text.h"
#include "kalivra/ui/ai_runner.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/dialogs/diagnosis_dialog.h"
#include "kalivra/ui/dialogs/medication_dialog.h"
#include "kalivra/ui/dialogs/patient_dialog.h"
#include "kalivra/ui/dialogs/result.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <memory>

namespace kalivra::ui {

namespace {

const QString NO_PATIENT = QStringLiteral("Выберите пациента слева или создайте карточку");

// An unset or unknown value gives the empty text, which patient_sub_line leaves out, so no stray
// separator appears for it.
QString sex_word(const QVariant& sex) {
    const QString s = sex.isValid() ? sex.toString() : QString();
    if (s == QLatin1String("m")) return QStringLiteral("муж.");
    if (s == QLatin1String("f")) return QStringLiteral("жен.");
    return {};
}

// An unknown kind is shown as stored: a new sort of history entry then still has a visible type
// instead of an empty cell.
QString kind_word(const QString& kind) {
    if (kind == QLatin1String("visit")) return QStringLiteral("Приём");
    if (kind == QLatin1String("conversation")) return QStringLiteral("Консультация");
    if (kind == QLatin1String("file")) return QStringLiteral("Документ");
    if (kind == QLatin1String("generated")) return QStringLiteral("Сформирован документ");
    return kind;
}

// A tab page with margins 8 holding a table over a row of buttons or a hint.
QWidget* table_page(QTableWidget* table, QLayout* below) {
    // Made without a parent: addTab takes the page over later, and the page's layout makes the
    // table and the widgets of the lower row its children.
    auto* page = new QWidget;
    auto* lay = new QVBoxLayout(page);
    lay->setContentsMargins(8, 8, 8, 8);
    lay->addWidget(table, 1);
    lay->addLayout(below);
    return page;
}

}  // namespace

// Empty parts are dropped before the join. With an empty age text, sex "f" and relation "мать" the
// line reads "жен. · мать".
QString patient_sub_line(const Record& p) {
    QStringList parts;
    for (const QString& part : {repo::age_text(p.value(QStringLiteral("birth_date"))),
                                sex_word(p.value(QStringLiteral("sex"))),
                                text_of(p.value(QStringLiteral("relation")))})
        if (!part.isEmpty()) parts << part;
    return parts.join(QStringLiteral(" · "));
}

// Short facts become list items and long texts become headed sections after them. The order of the
// two tables below is the order on screen, and a new field needs just a new pair unless its value
// wants special formatting.
QString patient_details_markdown(const Record& p) {
    static const QList<std::pair<QString, QString>> details = {
        {QStringLiteral("Дата рождения"), QStringLiteral("birth_date")},
        {QStringLiteral("Телефон"), QStringLiteral("phone")},
        {QStringLiteral("E-mail"), QStringLiteral("email")},
        {QStringLiteral("Адрес"), QStringLiteral("address")},
        {QStringLiteral("Полис ОМС"), QStringLiteral("policy_no")},
        {QStringLiteral("СНИЛС"), QStringLiteral("snils")},
        {QStringLiteral("Рост"), QStringLiteral("height_cm")},
        {QStringLiteral("Вес"), QStringLiteral("weight_kg")},
        {QStringLiteral("Группа крови"), QStringLiteral("blood_group")},
    };
    static const QList<std::pair<QString, QString>> health = {
        {QStringLiteral("Аллергии"), QStringLiteral("allergies")},
        {QStringLiteral("Хронические заболевания"), QStringLiteral("chronic")},
        {QStringLiteral("Постоянные лекарства"), QStringLiteral("medications")},
        {QStringLiteral("Анамнез жизни"), QStringLiteral("anamnesis")},
        {QStringLiteral("Заметки"), QStringLiteral("notes")},
    };
    QStringList parts;
    for (const auto& [label, key] : details) {
        const QVariant v = p.value(key);
        // Unfilled fields are skipped together with their label, so an almost empty card does not
        // show a column of bare names.
        if (!truthy(v)) continue;
        QString shown;
        // Three keys need their own format. The 'g' format with six significant digits drops
        // trailing zeros: a stored 72.50 is shown as "72.5 кг" and 180.0 as "180 см".
        if (key == QLatin1String("birth_date"))
            shown = repo::fmt_date(v);
        else if (key == QLatin1String("height_cm"))
            shown = QString::number(v.toDouble(), 'g', 6) + QStringLiteral(" см");
        else if (key == QLatin1String("weight_kg"))
            shown = QString::number(v.toDouble(), 'g', 6) + QStringLiteral(" кг");
        else
            shown = v.toString();
        parts << QStringLiteral("- **") + label + QStringLiteral(":** ") + shown;
    }
    for (const auto& [heading, key] : health) {
        const QString v = text_of(p.value(key));
        // The newline in front of the heading, added to the one from the final join, leaves a
        // blank line there and so closes the list or paragraph above it.
        if (!v.isEmpty()) parts << QStringLiteral("\n### ") + heading + u'\n' + v;
    }
    // Reached when neither table gave a part; a single filled field is enough to suppress this
    // hint.
    if (parts.isEmpty()) return QStringLiteral("_Сведения не заполнены. Нажмите «Изменить карточку»._");
    return parts.join(u'\n');
}

PatientCard::PatientCard(AppContext* ctx_, QWidget* parent) : QWidget(parent), ctx(ctx_) {
    runner = new AiRunner(ctx, this);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(10);

    head = new QLabel(NO_PATIENT);
    head->setObjectName(QStringLiteral("SectionTitle"));
    head->setWordWrap(true);
    // Names and family roles are the doctor's records, never markup.
    head->setTextFormat(Qt::PlainText);
    sub = new QLabel;
    sub->setObjectName(QStringLiteral("PageHint"));
    sub->setWordWrap(true);
    sub->setTextFormat(Qt::PlainText);
    lay->addWidget(head);
    lay->addWidget(sub);

    // The order matters: the row below picks the buttons by index. The buttons inside the tabs are
    // not in this list, since they follow the enabled state of the tabs.
    actions = {
        button(QStringLiteral("Изменить карточку"), {.slot = [this] { edit(); }}),
        button(QStringLiteral("Консультация"),
               {.primary = true, .slot = [this] { _emit(&PatientCard::consult_requested); }}),
        button(QStringLiteral("Новый приём"), {.slot = [this] { _emit(&PatientCard::visit_requested); }}),
        button(QStringLiteral("Документы"), {.slot = [this] { _emit(&PatientCard::files_requested); }}),
        button(QStringLiteral("Сводка ИИ"), {.slot = [this] { brief(); }}),
    };
    lay->addLayout(hrow({actions[0], actions[1], actions[2], actions[3], actions[4], nullptr}));

    tabs = new QTabWidget;
    info = new MarkdownView;
    tabs->addTab(info, QStringLiteral("Сведения"));

    diag_table = make_table({QStringLiteral("Диагноз"), QStringLiteral("МКБ-10"), QStringLiteral("Статус"),
                             QStringLiteral("Установлен")},
                            0);
    tabs->addTab(table_page(diag_table,
                            hrow({button(QStringLiteral("Добавить диагноз"), {.slot = [this] { add_diag(); }}),
                                  button(QStringLiteral("Изменить"), {.slot = [this] { edit_diag(); }}),
                                  button(QStringLiteral("Удалить"), {.danger = true, .slot = [this] { del_diag(); }}),
                                  nullptr})),
                 QStringLiteral("Диагнозы"));

    med_table = make_table(
        {QStringLiteral("Препарат"), QStringLiteral("Доза"), QStringLiteral("Схема"), QStringLiteral("Статус")}, 0);
    tabs->addTab(table_page(med_table,
                            hrow({button(QStringLiteral("Добавить препарат"), {.slot = [this] { add_med(); }}),
                                  button(QStringLiteral("Изменить"), {.slot = [this] { edit_med(); }}),
                                  button(QStringLiteral("Удалить"), {.danger = true, .slot = [this] { del_med(); }}),
                                  button(QStringLiteral("Проверить взаимодействия"),
                                         {.slot = [this] { _emit(&PatientCard::meds_requested); }}),
                                  nullptr})),
                 QStringLiteral("Лекарства"));

    timeline = make_table({QStringLiteral("Дата"), QStringLiteral("Тип"), QStringLiteral("Название")}, 2);
    auto* history_hint = new QLabel(QStringLiteral(
        "Приёмы, консультации, документы и сгенерированные документы пациента. Открыть запись — на "
        "соответствующей странице меню."));
    history_hint->setObjectName(QStringLiteral("PageHint"));
    history_hint->setWordWrap(true);
    auto* history_row = new QHBoxLayout;
    history_row->addWidget(history_hint);
    tabs->addTab(table_page(timeline, history_row), QStringLiteral("История"));
    lay->addWidget(tabs, 1);

    // Puts the card into its empty state. It must come after the labels, buttons, tabs and tables
    // are made, because set_patient and refresh touch them without checking.
    set_patient(std::nullopt);
    // The card itself is the context of the connection, so Qt drops it when the card is destroyed.
    connect(ctx, &AppContext::data_changed, this, guard([this](const QString& topic) { _on_changed(topic); }));
}

// No value means no patient is shown. Otherwise the id comes from the held record, where a missing
// id would read as 0.
std::optional<qint64> PatientCard::_patient_id() const {
    if (!patient) return std::nullopt;
    return patient->value(QStringLiteral("id")).toLongLong();
}

// Reloads the whole card for topics whose data it displays and ignores the others. Diagnoses have
// no topic in this list, which is why the diagnosis methods call refresh themselves.
void PatientCard::_on_changed(const QString& topic) {
    static const QStringList shown = {QStringLiteral("patients"), QStringLiteral("visits"), QStringLiteral("files"),
                                      QStringLiteral("conversations"), QStringLiteral("documents"),
                                      QStringLiteral("meds")};
    if (shown.contains(topic)) refresh();
}

// Takes a pointer to one of the card's own signals, so the buttons that lead to other pages share
// one check: without a patient nothing is emitted.
void PatientCard::_emit(void (PatientCard::*signal)(qint64)) {
    if (const auto id = _patient_id()) Q_EMIT(this->*signal)(*id);
}

// The record given may be stale, as refresh reads it again from the database. Disabling the tabs
// also disables the tables and buttons inside them, since Qt passes the disabled state on to
// children.
void PatientCard::set_patient(const std::optional<Record>& p) {
    patient = p;
    const bool enabled = patient.has_value();
    for (QPushButton* b : actions) b->setEnabled(enabled);
    tabs->setEnabled(enabled);
    refresh();
}

// Uses the held record for its id alone and loads the patient and the three lists anew. Without a
// patient it clears what an earlier one left on screen, so no data of that person stays visible.
void PatientCard::refresh() {
    if (!patient) {
        head->setText(NO_PATIENT);
        sub->clear();
        info->set_markdown(QString());
        fill_table(diag_table, {});
        fill_table(med_table, {});
        fill_table(timeline, {});
        return;
    }
    const qint64 id = *_patient_id();
    const std::optional<Record> fresh = repo::get_patient(ctx->db(), id);
    // The row was deleted elsewhere. set_patient calls refresh once more, but with no patient that
    // call ends in the first branch, so the two do not loop.
    if (!fresh) {
        set_patient(std::nullopt);
        return;
    }
    // Replaced before anything is drawn, so that edit and brief later start from the same values
    // the card shows.
    patient = fresh;
    const Record& p = *patient;
    head->setText(repo::full_name(p));
    sub->setText(patient_sub_line(p));
    info->set_markdown(patient_details_markdown(p));

    // The two lists run in parallel: the id at position n belongs to row n. Editing and deleting
    // get the record id back from the table through selected_id, so a row must not be added
    // without its id.
    QList<QVariantList> rows;
    QList<qint64> ids;
    for (const Record& d : repo::list_diagnoses(ctx->db(), id)) {
        rows.append({d.value(QStringLiteral("title")), text_of(d.value(QStringLiteral("icd10"))),
                     diag_status_text(text_of(d.value(QStringLiteral("status")))),
                     repo::fmt_date(d.value(QStringLiteral("diagnosed_at")))});
        ids << d.value(QStringLiteral("id")).toLongLong();
    }
    fill_table(diag_table, rows, ids);

    // The lists are reused for the next table. Both must be cleared together, or the ids would
    // shift against the rows.
    rows.clear();
    ids.clear();
    for (const Record& m : repo::list_medications(ctx->db(), id)) {
        rows.append({m.value(QStringLiteral("name")), text_of(m.value(QStringLiteral("dose"))),
                     text_of(m.value(QStringLiteral("schedule"))),
                     medication_state_text(m.value(QStringLiteral("active")))});
        ids << m.value(QStringLiteral("id")).toLongLong();
    }
    fill_table(med_table, rows, ids);

    rows.clear();
    ids.clear();
    for (const Record& item : repo::patient_timeline(ctx->db(), id)) {
        rows.append({repo::fmt_dt(item.value(QStringLiteral("when"))),
                     kind_word(text_of(item.value(QStringLiteral("kind")))), item.value(QStringLiteral("title"))});
        ids << item.value(QStringLiteral("id")).toLongLong();
    }
    fill_table(timeline, rows, ids);
}

// Nothing is saved here, unlike with the diagnosis and medication dialogs, whose values the card
// stores itself: after acceptance the card just reloads.
void PatientCard::edit() {
    if (!patient) return;
    PatientDialog dlg(ctx, patient, this);
    if (run_modal(&dlg) == QDialog::Accepted) refresh();
}

// The order is deliberate: a busy runner stops the method before anything is prepared, and the
// doctor confirms the prepared request before a window opens or a job starts.
void PatientCard::brief() {
    if (!patient) return;
    if (runner->busy_warn(this)) return;
    // A copy, because the held record can be replaced by a refresh while the confirmation is open.
    // Request and window then still speak of the same patient.
    const Record record = *patient;
    // Shared, since the job needs the prepared request after this method has returned.
    auto prep = std::make_shared<tasks::Prepared>(tasks::prepare_patient_brief(tasks::env_of(*ctx->core()), record));
    if (!runner->confirm(*prep, this)) return;

    auto* win = new ResultDialog(ctx, QStringLiteral("Сводка по пациенту: ") + repo::full_name(record),
                                 QStringLiteral("_Videdovud готовит сводку…_"), record, this);
    win->show();
    // Becomes null when the window is destroyed. The callbacks hand this pointer to static helpers
    // instead of calling a method through a window that may be gone.
    QPointer<ResultDialog> window = win;
    std::shared_ptr<core::Core> core = ctx->core();
    // The first function builds the job, capturing the environment and the prepared request; the
    // job ignores deltas and events, so the window keeps its waiting text until the full answer
    // comes.
    runner->run(
        [core, prep]() {
            return [env = tasks::env_of(*core), prep](const JobContext& job, const tasks::OnDelta&,
                                                      const tasks::OnEvent&) {
                return tasks::run_patient_brief(job, env, *prep);
            };
        },
        [window](const QString& answer) { ResultDialog::set_markdown(window, answer); }, {},
        [this, window](std::exception_ptr error) {
            // The waiting window would otherwise stay open with no answer to follow; the error is
            // then shown over the card.
            ResultDialog::close_safe(window);
            runner->show_error(error, this);
        },
        this);
}

// Saving without a diagnosis id adds a row, whereas edit_diag passes the id of the row to change.
void PatientCard::add_diag() {
    if (!patient) return;
    DiagnosisDialog dlg(std::nullopt, this);
    if (run_modal(&dlg) != QDialog::Accepted) return;
    repo::save_diagnosis(ctx->db(), *_patient_id(), dlg.values());
    refresh();
}

void PatientCard::edit_diag() {
    const std::optional<qint64> id = selected_id(diag_table);
    if (!id) return;
    // Read from the database and not from the table, whose cells hold display texts such as a
    // formatted date and a status word. The row may also have gone since the table was filled, and
    // then nothing opens.
    const auto row = ctx->db().get(QStringLiteral("diagnosis"), *id);
    if (!row) return;
    DiagnosisDialog dlg(row, this);
    if (run_modal(&dlg) != QDialog::Accepted) return;
    repo::save_diagnosis(ctx->db(), _patient_id().value_or(0), dlg.values(), *id);
    refresh();
}

// Without a selected row nothing is asked. The direct refresh takes the deleted row out of the
// table.
void PatientCard::del_diag() {
    const std::optional<qint64> id = selected_id(diag_table);
    if (!id) return;
    if (!ask(this, QStringLiteral("Удалить диагноз из карточки?"), APP_TITLE, QStringLiteral("Удалить"), ASK_NO, true))
        return;
    ctx->db().delete_(QStringLiteral("diagnosis"), *id);
    refresh();
}

// The broadcast takes the place of a direct refresh: "meds" is a topic _on_changed accepts, so
// this card reloads through it and other listeners learn of the change too. edit_med and del_med
// do the same.
void PatientCard::add_med() {
    if (!patient) return;
    MedicationDialog dlg(std::nullopt, this);
    if (run_modal(&dlg) != QDialog::Accepted) return;
    repo::save_medication(ctx->db(), *_patient_id(), dlg.values());
    Q_EMIT ctx->data_changed(QStringLiteral("meds"));
}

void PatientCard::edit_med() {
    const std::optional<qint64> id = selected_id(med_table);
    if (!id) return;
    // As with diagnoses, the dialog starts from the stored row, because the status column shows a
    // worded form of the "active" value.
    const auto row = ctx->db().get(QStringLiteral("medication"), *id);
    if (!row) return;
    MedicationDialog dlg(row, this);
    if (run_modal(&dlg) != QDialog::Accepted) return;
    repo::save_medication(ctx->db(), _patient_id().value_or(0), dlg.values(), *id);
    Q_EMIT ctx->data_changed(QStringLiteral("meds"));
}

void PatientCard::del_med() {
    const std::optional<qint64> id = selected_id(med_table);
    if (!id) return;
    if (!ask(this, QStringLiteral("Удалить препарат из карточки?"), APP_TITLE, QStringLiteral("Удалить"), ASK_NO, true))
        return;
    ctx->db().delete_(QStringLiteral("medication"), *id);
    Q_EMIT ctx->data_changed(QStringLiteral("meds"));
}

}  // namespace kalivra::ui
