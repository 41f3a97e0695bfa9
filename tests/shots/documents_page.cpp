// The documents page with a filled form, a draft beside it and documents
// saved earlier in the history.
#include "shots.h"

#include "kalivra/json.h"
#include "kalivra/repo.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/markdown.h"
#include "kalivra/ui/pages/documents_page.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

using namespace kalivra;

namespace {

void seed_history(storage::Database& db, const testing::CardFile& card) {
    // A single saved document is enough to skip the seeding.
    if (!repo::list_generated(db).isEmpty()) return;
    // These are history rows alone: no .docx is written, and the paths point to a folder that is
    // not meant to exist. The second row has no patient_id, so the history also shows a document
    // that belongs to nobody.
    repo::save_generated(db, {{"patient_id", card.patient_id}, {"kind", QStringLiteral("referral")},
                              {"title", QStringLiteral("Направление к пульмонологу")},
                              {"path", QStringLiteral("/nonexistent/Направление.docx")}, {"content_json", QStringLiteral("{}")}});
    repo::save_generated(db, {{"kind", QStringLiteral("recommendations")}, {"title", QStringLiteral("Памятка: питание при подагре")},
                              {"path", QStringLiteral("/nonexistent/Памятка.docx")}, {"content_json", QStringLiteral("{}")}});
}

}  // namespace

KALIVRA_SHOT("documents-page") {
    const testing::CardFile& card = env.card();
    seed_history(*env.core()->db, card);
    auto ctx = ui::AppContext::open();
    ui::DocumentsPage page(*ctx);
    // Both combo boxes are set by stored value, not by position. findData() gives -1 for a value
    // it does not find, which would leave the box with nothing selected.
    page.kind->setCurrentIndex(page.kind->findData(QStringLiteral("conclusion")));
    page.patient->setCurrentIndex(page.patient->findData(card.patient_id));
    // The casts are unchecked: "specialty" has to be a QLineEdit and "reason" a QPlainTextEdit. If
    // the page changes the widget of either field, change it here too.
    for (const auto& [name, w] : page.field_widgets) {
        if (name == QLatin1String("specialty")) static_cast<QLineEdit*>(w)->setText(QStringLiteral("терапевт"));
        if (name == QLatin1String("reason"))
            static_cast<QPlainTextEdit*>(w)->setPlainText(QStringLiteral("Кашель в течение двух недель, субфебрилитет"));
    }
    // A ready draft takes the place of a generated one. Besides its sections it fills "missing"
    // and "warnings", so the preview has those to show as well.
    const json::Json draft = json::parse(QStringLiteral(
        R"({"title": "Заключение терапевта", "sections": [
            {"heading": "Жалобы", "text": "Сухой кашель в течение двух недель, температура до 37,4 °C по вечерам."},
            {"heading": "Данные осмотра", "text": "Дыхание жёсткое, единичные сухие хрипы. ЧДД 18 в минуту, SpO2 97 %."},
            {"heading": "Заключение", "text": "Острый бронхит, затяжное течение. Рекомендована рентгенография органов грудной клетки."}],
           "missing": ["Результаты общего анализа крови"], "warnings": ["Уточните аллергоанамнез перед назначением антибиотика."]})"));
    // Three things are set together because no generation runs to do it: the content, its preview
    // and the save button. The preview text comes from the page's own _to_md(), so the image
    // follows that conversion.
    page.content = draft;
    page.preview->set_markdown(ui::DocumentsPage::_to_md(draft));
    page.btn_save->setEnabled(true);
    page.resize(1280, 820);
    env.save(page);
}
