// The patient records pages over the fictional card file: the patients page
// with each tab of the card, the patient dialog (also refusing a typed date
// that does not exist or comes before its minimum), the diagnosis and
// medication dialogs,
// the patient brief's window, the medications page with a drug check answer,
// the visits page and the visit dialog on both tabs with its banner, and
// refusing a time the clock change skips.
#include "shots.h"

#include "kalivra/repo.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/dialogs/diagnosis_dialog.h"
#include "kalivra/ui/dialogs/medication_dialog.h"
#include "kalivra/ui/dialogs/patient_dialog.h"
#include "kalivra/ui/dialogs/result.h"
#include "kalivra/ui/dialogs/visit_dialog.h"
#include "kalivra/ui/markdown.h"
#include "kalivra/ui/pages/meds.h"
#include "kalivra/ui/pages/patient_card.h"
#include "kalivra/ui/pages/patients.h"
#include "kalivra/ui/pages/visits_page.h"
#include "kalivra/ui/widgets.h"

#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

using namespace kalivra;

namespace {

// A fixed answer, so the shot sends no request. It mixes a heading, a table, bullets, bold text
// and a plain closing line to show how the page renders them together.
const QString DRUG_ANSWER = QStringLiteral(
    "## Взаимодействия\n"
    "| Пара | Риск | Что делать |\n"
    "|---|---|---|\n"
    "| Лизиноприл + Метформин | низкий | контроль глюкозы |\n"
    "| Лизиноприл + ибупрофен | умеренный | избегать длительного приёма, контроль креатинина |\n"
    "- **Дублирования** нет.\n"
    "- Противопоказаний с учётом аллергии на пенициллин не выявлено.\n"
    "⚠️ Сухой кашель у 10% принимающих иАПФ — уточните при жалобах.");

// Has a numbered list next to the bullets, which the drug answer does not contain.
const QString BRIEF = QStringLiteral(
    "## Ключевое\n"
    "- Гипертоническая болезнь II стадии, сахарный диабет 2 типа.\n"
    "- Аллергия: пенициллин (сыпь).\n"
    "## Что требует контроля\n"
    "1. АД и гликированный гемоглобин.\n"
    "2. Под вопросом ИБС — нужна ЭКГ.\n");

}  // namespace

KALIVRA_SHOT("patients-page") {
    env.card();
    auto ctx = ui::AppContext::open();
    ui::PatientsPage page(ctx.get());
    page.resize(1280, 760);
    // The order has to match the tabs of the card: the index opens the tab and also picks the name
    // of its image. A tab inserted on the card without a name here would shift the names after it.
    const QStringList tabs = {QStringLiteral("details"), QStringLiteral("diagnoses"), QStringLiteral("medications"),
                              QStringLiteral("history")};
    for (int i = 0; i < tabs.size(); ++i) {
        page.card->tabs->setCurrentIndex(i);
        env.save(page, tabs[i]);
    }
    // Comes last because it empties the card that the images of the tabs need filled.
    page.card->set_patient(std::nullopt);
    env.save(page, QStringLiteral("no-patient"));
}

KALIVRA_SHOT("patient-dialog") {
    const testing::CardFile& card = env.card();
    auto ctx = ui::AppContext::open();
    ui::PatientDialog dlg(ctx.get(), repo::get_patient(ctx->db(), card.patient_id));
    env.save(dlg, QStringLiteral("details"));
    // The same dialog is saved twice, once for each tab, under different suffixes.
    dlg.tabs->setCurrentIndex(1);
    env.save(dlg, QStringLiteral("health"));
    ui::PatientDialog fresh(ctx.get());
    // The refusal is shown by filling the banner directly; nothing is saved or checked here.
    fresh.banner->show_text(QStringLiteral("Укажите фамилию и имя."), QStringLiteral("danger"));
    env.save(fresh, QStringLiteral("new-refused"));
}

namespace {

// A new card with its names and `typed` in the birth date, saved: the box
// that refuses the date is the shot's "box" image.
void refuse_birth_date(shots::Env& env, ui::PatientDialog& dlg, const QString& typed) {
    // Both names are filled in so that the birth date is the thing left to refuse.
    dlg.last->setText(QStringLiteral("Петров"));
    dlg.first->setText(QStringLiteral("Олег"));
    // The dialog is shown and its events handled first, so that the field can take the focus and
    // the keys.
    dlg.show();
    shots::Env::settle();
    dlg.birth->setFocus();
    // The date is typed as text because a QDate cannot carry a day that does not exist, such as 31
    // February.
    QTest::keyClicks(dlg.birth, typed);
    // _save() runs into the refusing box and waits there until save_modal() has written and
    // dismissed it; then control comes back here with the dialog still open.
    env.save_modal([&] { dlg._save(); }, QStringLiteral("box"));
}

}  // namespace

KALIVRA_SHOT("patient-dialog-refused-date") {
    auto ctx = ui::AppContext::open();
    ui::PatientDialog dlg(ctx.get());
    // The day and month look right one by one, but February has no 31st, so the text as a whole is
    // not a date.
    refuse_birth_date(env, dlg, QStringLiteral("31.02.2020"));
    // The box closed: the typed text is still in the field.
    env.save(dlg);
}

KALIVRA_SHOT("patient-dialog-early-date") {
    auto ctx = ui::AppContext::open();
    ui::PatientDialog dlg(ctx.get());
    // A real calendar day, the last one before 1900, so the lower limit of the field is what
    // refuses it.
    refuse_birth_date(env, dlg, QStringLiteral("31.12.1899"));
}

KALIVRA_SHOT("diagnosis-dialog") {
    // The record is built in place, so the dialog needs no database or context. Its date is in ISO
    // form, year first, unlike the day-first text typed in the birth date shots.
    ui::DiagnosisDialog dlg(repo::Record{{QStringLiteral("title"), QStringLiteral("Гипертоническая болезнь II стадии")},
                                         {QStringLiteral("icd10"), QStringLiteral("I11.9")},
                                         {QStringLiteral("status"), QStringLiteral("chronic")},
                                         {QStringLiteral("diagnosed_at"), QStringLiteral("2015-03-01")},
                                         {QStringLiteral("notes"), QStringLiteral("Со слов пациента — с 2012 года.")}});
    env.save(dlg);
    // Without a record the dialog opens empty, as for a new diagnosis.
    ui::DiagnosisDialog fresh;
    env.save(fresh, QStringLiteral("new"));
}

KALIVRA_SHOT("medication-dialog") {
    // Like the diagnosis dialog, this one works from a record alone. The active flag is the number
    // 1, not a bool.
    ui::MedicationDialog dlg(repo::Record{{QStringLiteral("name"), QStringLiteral("Лизиноприл")},
                                          {QStringLiteral("dose"), QStringLiteral("10 мг")},
                                          {QStringLiteral("schedule"), QStringLiteral("утром")},
                                          {QStringLiteral("active"), 1}});
    env.save(dlg);
    ui::MedicationDialog fresh;
    env.save(fresh, QStringLiteral("new"));
}

KALIVRA_SHOT("brief-window") {
    const testing::CardFile& card = env.card();
    auto ctx = ui::AppContext::open();
    const auto p = repo::get_patient(ctx->db(), card.patient_id);
    // env.save() shows the window but does not close or delete it, so it is deleted by hand below,
    // before the context it was given goes out of scope.
    auto* win = new ui::ResultDialog(ctx.get(), QStringLiteral("Сводка по пациенту: ") + repo::full_name(p), BRIEF, p);
    env.save(*win);
    delete win;
}

KALIVRA_SHOT("meds-page") {
    env.card();
    auto ctx = ui::AppContext::open();
    ui::MedsPage page(ctx.get());
    page.resize(1280, 720);
    page.extra->setPlainText(QStringLiteral("Планируется ибупрофен 400 мг при болях в спине."));
    // The answer is put straight into the result view; no drug check is run.
    page.result->set_markdown(DRUG_ANSWER);
    env.save(page);
}

KALIVRA_SHOT("visits-page") {
    env.card();
    auto ctx = ui::AppContext::open();
    ui::VisitsPage page(*ctx);
    page.resize(1200, 640);
    env.save(page);
}

KALIVRA_SHOT("visit-dialog") {
    const testing::CardFile& card = env.card();
    auto ctx = ui::AppContext::open();
    // Dereferenced without a check, since the card file has just stored this patient.
    const repo::Record patient = *repo::get_patient(ctx->db(), card.patient_id);
    // Given no stored visit, the dialog starts a new one, here with nothing but the free text
    // filled in.
    ui::VisitDialog fresh(*ctx, patient);
    fresh.raw->setPlainText(QStringLiteral(
        "Жалобы на головную боль по утрам, мушки перед глазами. АД дома до 160/95. Лизиноприл принимает "
        "нерегулярно. Объективно: АД 155/90, ЧСС 78, отёков нет. Усилить контроль АД, дневник, повтор через 2 "
        "недели."));
    env.save(fresh, QStringLiteral("free-text"));

    // last() needs a list that is not empty, so the card file must hold a visit of this patient.
    // The list supplies the id, and the record for the dialog is then fetched by it.
    const repo::Rows visits = repo::list_visits(ctx->db(), card.patient_id);
    const auto stored = ctx->db().get(QStringLiteral("visit"), visits.last().value(QStringLiteral("id")).toLongLong());
    ui::VisitDialog dlg(*ctx, patient, stored);
    // The banner is filled by hand over the stored fields; no suggestions are requested.
    dlg.banner->show_text(QStringLiteral("Поля заполнены предложениями ардексуля — проверьте и поправьте. Код "
                                         "МКБ-10 — предположение."),
                          QStringLiteral("ok"));
    env.save(dlg, QStringLiteral("fields"));
}

KALIVRA_SHOT("visit-dialog-skipped-time") {
    // 02:00–03:00 on 29 March 2026 does not exist in Berlin.
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    {
        // The inner block destroys the dialog and the context before the zone is put back, so
        // neither lives through the change.
        const testing::CardFile& card = env.card();
        auto ctx = ui::AppContext::open();
        ui::VisitDialog dlg(*ctx, *repo::get_patient(ctx->db(), card.patient_id));
        dlg.show();
        shots::Env::settle();
        dlg.when->setFocus();
        // 02:30 lies in the middle of the skipped hour. It is typed as text, as a user would enter
        // it, so that the dialog itself meets the missing time when saving.
        QTest::keyClicks(dlg.when, QStringLiteral("29.03.2026 02:30"));
        env.save_modal([&] { dlg._save(); }, QStringLiteral("box"));
    }
    // qgetenv() gives an empty array both for an unset variable and for an empty one, so in either
    // case TZ ends up unset.
    if (zone.isEmpty())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
}
