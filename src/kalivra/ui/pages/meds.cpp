/*
 * Shows one patient's medicines in a table, lets the user edit them, and sends them for a check
 * whose answer streams into the view beside the table. The patient combo decides what is shown and
 * checked: changing it clears the answer and refills the table. Edits are written to the database
 * and announced under the "meds" topic; the page hears its own signal and reloads there, so the
 * editing methods do not refresh by themselves. A check is confirmed first, then gets a
 * conversation, then runs as a job tied to the patient it was started for.
 */
#include "kalivra/ui/pages/meds.h"

#include "kalivra/repo.h"
#include "kalivra/tasks.h"
#include "kalivra/text.h"
#include "kalivra/ui/ai_runner.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/dialogs/patient_dialog.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/dialogs/medication_dialog.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include <memory>

namespace kalivra::ui {

// Empty fields are left out so that no double spaces appear: name "Аспирин", dose "100 мг" and no
// schedule give "Аспирин 100 мг".
QString drug_line(const QVariantMap& m) {
    QStringList parts;
    for (const char* key : {"name", "dose", "schedule"}) {
        const QString v = text_of(m.value(QString::fromLatin1(key)));
        if (!v.isEmpty()) parts << v;
    }
    return parts.join(u' ');
}

MedsPage::MedsPage(AppContext* ctx_, QWidget* parent) : QWidget(parent), ctx(ctx_) {
    runner = new AiRunner(ctx, this);
    QVBoxLayout* lay = page_layout(this);
    lay->addWidget(title(QStringLiteral("Лекарства"),
                         QStringLiteral("Список препаратов пациента и проверка взаимодействий, дублирования и "
                                        "противопоказаний с учётом диагнозов и аллергий. Только информация — "
                                        "назначения делает врач.")));
    patient = fit_combo(new QComboBox, 30);
    lay->addLayout(hrow({new QLabel(QStringLiteral("Пациент:")), patient, nullptr}));

    table = make_table(
        {QStringLiteral("Препарат"), QStringLiteral("Доза"), QStringLiteral("Схема"), QStringLiteral("Статус")}, 0);
    btn_add = button(QStringLiteral("Добавить"), {.slot = [this] { add(); }});
    btn_edit = button(QStringLiteral("Изменить"), {.slot = [this] { edit(); }});
    btn_delete = button(QStringLiteral("Удалить"), {.danger = true, .slot = [this] { delete_(); }});
    extra = new QPlainTextEdit;
    extra->setPlaceholderText(QStringLiteral(
        "Что ещё проверить: новый препарат, который планируется добавить; жалобы на побочные эффекты…"));
    extra->setFixedHeight(70);
    btn_check = button(QStringLiteral("Проверить взаимодействия"), {.primary = true, .slot = [this] { check(); }});
    stage = new QLabel;
    stage->setObjectName(QStringLiteral("PageHint"));

    auto* left = new QWidget;
    auto* left_lay = new QVBoxLayout(left);
    left_lay->setContentsMargins(0, 0, 0, 0);
    left_lay->addWidget(table, 1);
    left_lay->addLayout(hrow({btn_add, btn_edit, btn_delete, nullptr}));
    left_lay->addWidget(extra);
    left_lay->addLayout(hrow({btn_check, nullptr}));
    left_lay->addWidget(stage);
    result = new MarkdownView;
    // The doctor may read on while the answer grows.
    result->set_keep_scroll(true);
    auto* split = new QSplitter(Qt::Horizontal);
    split->addWidget(left);
    split->addWidget(result);
    split->setSizes({520, 640});
    lay->addWidget(split, 1);

    connect(runner, &AiRunner::stage_changed, this, guard([this](const QString& s) { stage->setText(s); }));
    connect(patient, &QComboBox::currentIndexChanged, this, guard([this] { _patient_changed(); }));
    connect(ctx, &AppContext::data_changed, this, guard([this](const QString& topic) {
        if (topic == QLatin1String("patients"))
            _fill_patients();
        else if (topic == QLatin1String("meds"))
            refresh();
    }));
    _fill_patients();
}

// An empty combo has no current data and gives nullopt, which the callers treat as no patient.
std::optional<qint64> MedsPage::_current_pid() const {
    const QVariant id = patient->currentData();
    if (!id.isValid()) return std::nullopt;
    return id.toLongLong();
}

void MedsPage::_fill_patients() {
    // Read before clear(), which drops the current item; the same patient is looked up again after
    // the refill.
    const QVariant remembered = patient->currentData();
    {
        // Clearing and refilling would otherwise emit index changes for passing states, each
        // wiping the answer and reloading the table. The blocker ends with this scope, and
        // _patient_changed() then runs once, even if the patient stayed the same.
        const QSignalBlocker block(patient);
        patient->clear();
        for (const auto& p : repo::list_patients(ctx->db()))
            patient->addItem(repo::full_name(p), p.value(QStringLiteral("id")).toLongLong());
        const int i = remembered.isValid() ? patient->findData(remembered.toLongLong()) : -1;
        // A patient no longer in the list gives -1 and the first entry is taken instead. With an
        // empty list the combo stays without a current item.
        patient->setCurrentIndex(i >= 0 ? i : 0);
    }
    _patient_changed();
}

void MedsPage::_patient_changed() {
    // The shown answer belongs to the previous selection, so it goes before the new list appears.
    result->set_markdown(QString());
    refresh();
}

void MedsPage::refresh() {
    // rows and ids grow together, so ids[i] belongs to rows[i]; edit() and delete_() find their
    // record through it. Without a patient both stay empty and the table is cleared.
    QList<QVariantList> rows;
    QList<qint64> ids;
    if (const auto pid = _current_pid()) {
        for (const repo::Record& m : repo::list_medications(ctx->db(), *pid)) {
            rows.append({m.value(QStringLiteral("name")), text_of(m.value(QStringLiteral("dose"))),
                         text_of(m.value(QStringLiteral("schedule"))),
                         medication_state_text(m.value(QStringLiteral("active")))});
            ids << m.value(QStringLiteral("id")).toLongLong();
        }
    }
    fill_table(table, rows, ids);
}

// Returns false, with a warning, when the patient is not in the combo, and the selection stays as
// it was. Choosing the patient already selected emits no index change, so a shown answer remains.
bool MedsPage::set_patient(qint64 pid) {
    const int i = patient->findData(pid);
    if (i < 0) {
        warn(this, QStringLiteral("Карточка пациента в архиве. Верните её из архива на странице «Пациенты»."));
        return false;
    }
    patient->setCurrentIndex(i);
    return true;
}

void MedsPage::add() {
    const auto pid = _current_pid();
    if (!pid) {
        warn(this, QStringLiteral("Сначала создайте карточку пациента."));
        return;
    }
    MedicationDialog dlg(std::nullopt, this);
    if (run_modal(&dlg) != QDialog::Accepted) return;
    repo::save_medication(ctx->db(), *pid, dlg.values());
    Q_EMIT ctx->data_changed(QStringLiteral("meds"));
}

void MedsPage::edit() {
    const std::optional<qint64> id = selected_id(table);
    if (!id) return;
    // The dialog is filled from the stored record and not from the table cells; a record deleted
    // in the meantime ends the edit quietly.
    const auto row = ctx->db().get(QStringLiteral("medication"), *id);
    if (!row) return;
    MedicationDialog dlg(row, this);
    if (run_modal(&dlg) != QDialog::Accepted) return;
    // The owner comes from the record and not from the combo, so an edit cannot move a medicine to
    // another patient.
    repo::save_medication(ctx->db(), row->value(QStringLiteral("patient_id")).toLongLong(), dlg.values(),
                          *id);
    Q_EMIT ctx->data_changed(QStringLiteral("meds"));
}

void MedsPage::delete_() {
    const std::optional<qint64> id = selected_id(table);
    if (!id) return;
    if (!ask(this, QStringLiteral("Удалить препарат?"), APP_TITLE, QStringLiteral("Удалить"), ASK_NO, true)) return;
    ctx->db().delete_(QStringLiteral("medication"), *id);
    Q_EMIT ctx->data_changed(QStringLiteral("meds"));
}

void MedsPage::check() {
    const auto pid = _current_pid();
    if (!pid) return;
    const std::optional<repo::Record> record = repo::get_patient(ctx->db(), *pid);
    if (!record) return;
    QStringList drugs;
    for (const repo::Record& m : repo::list_medications(ctx->db(), *pid, true)) drugs << drug_line(m);
    const QString question = text::strip(extra->toPlainText());
    // Either a medicine or a question is enough to start. This test must come before the
    // placeholder line is added below, or an empty list would no longer be noticed.
    if (drugs.isEmpty() && question.isEmpty()) {
        warn(this, QStringLiteral("Добавьте препараты или укажите, что проверить."));
        return;
    }
    if (runner->busy_warn(this)) return;
    if (drugs.isEmpty()) drugs << QStringLiteral("(список пуст)");
    auto prep = std::make_shared<tasks::Prepared>(
        tasks::prepare_drug_check(tasks::env_of(*ctx->core()), *record, drugs, question));
    if (!runner->confirm(*prep, this)) return;
    // Follows the confirmation, so a refused check leaves no conversation behind.
    const qint64 conv_id =
        repo::create_conversation(ctx->db(), *pid, QStringLiteral("Проверка лекарств"), QStringLiteral("drugs"));
    result->set_markdown(QStringLiteral("_Videdovud проверяет…_"));

    const qint64 check_pid = *pid;
    QPointer<MedsPage> page = this;
    // Text of a check reaches the view only while its patient is selected.
    auto current = [page, check_pid] { return page && page->_current_pid() == check_pid; };
    // Holding the core by shared pointer keeps it alive for the function that makes the job, which
    // then needs nothing from the page.
    std::shared_ptr<core::Core> core = ctx->core();
    runner->run(
        [core, prep, conv_id]() {
            return [env = tasks::env_of(*core), prep, conv_id](const JobContext& job, const tasks::OnDelta& on_delta,
                                                               const tasks::OnEvent& on_event) {
                return tasks::run_drug_check(job, env, *prep, conv_id, on_delta, on_event);
            };
        },
        [this, current](const QString& answer) {
            // With another patient selected the answer is not shown, but the conversation change
            // is announced either way.
            if (current()) result->set_markdown(answer);
            Q_EMIT ctx->data_changed(QStringLiteral("conversations"));
        },
        [page, current](const QString& text) {
            if (current()) page->result->stream_markdown(text);
        },
        {}, this);
}

}  // namespace kalivra::ui
