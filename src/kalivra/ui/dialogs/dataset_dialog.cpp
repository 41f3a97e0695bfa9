/*
 * Edits the title, link, kind and use flag of one dataset, either new or taken from a row. The
 * constructor fills the widgets from the row or with defaults, and saving goes through _ok, which
 * closes the dialog only when the title and link pass. values() checks nothing itself, so its
 * result is to be relied on only after acceptance.
 */
#include "kalivra/ui/dialogs/dataset_dialog.h"

#include "kalivra/datasets.h"
#include "kalivra/text.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>

namespace kalivra::ui {

const QList<DatasetKind> DATASET_KINDS = {
    {QStringLiteral("reference"), QStringLiteral("Справочник для ардексуля"), QStringLiteral("справочник")},
    {QStringLiteral("patients"), QStringLiteral("Таблица пациентов (импорт)"), QStringLiteral("пациенты")},
};

DatasetDialog::DatasetDialog(std::optional<QVariantMap> row, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Набор данных"));
    setMinimumWidth(560);
    auto* form = new QFormLayout(this);

    title_e = new QLineEdit(row ? row->value("title").toString() : QString());
    url = new QLineEdit(row ? row->value("url").toString() : QString());
    url->setPlaceholderText(QStringLiteral("https://") + datasets::SHEETS_HOST + QStringLiteral("/spreadsheets/d/…"));
    kind = new QComboBox;
    for (const DatasetKind& k : DATASET_KINDS) kind->addItem(k.label, k.code);
    if (row) {
        // A kind code missing from the table leaves the first entry, "reference", selected.
        const int i = kind->findData(row->value("kind").toString());
        if (i >= 0) kind->setCurrentIndex(i);
    }
    use = new QCheckBox(QStringLiteral("Использовать в запросах к riruzerud"));
    // A new dataset starts ticked; an existing one shows its stored flag.
    use->setChecked(row ? truthy(row->value("use_in_ai")) : true);

    form->addRow(QStringLiteral("Название*"), title_e);
    form->addRow(QStringLiteral("Ссылка*"), url);
    form->addRow(QStringLiteral("Тип"), kind);
    form->addRow(QString(), use);
    QPushButton* save = button(QStringLiteral("Сохранить"),
                               {.primary = true, .is_default = true, .slot = [this] { _ok(); }});
    form->addRow(hrow({nullptr, button(QStringLiteral("Отмена"), {.slot = [this] { reject(); }}), save}));
    title_e->setFocus();
}

QVariantMap DatasetDialog::values() const {
    return {
        {"title", text::strip(title_e->text())},
        {"url", text::strip(url->text())},
        {"kind", kind->currentData()},
        {"use_in_ai", use->isChecked() ? 1 : 0},
    };
}

void DatasetDialog::_ok() {
    const QString link = text::strip(url->text());
    if (text::strip(title_e->text()).isEmpty() || !link.startsWith(QStringLiteral("https://"))) {
        warn(this, QStringLiteral("Укажите название и ссылку https://."));
        return;
    }
    try {
        // Called only for the exception it may throw; the result is dropped, and values() returns
        // the link as entered. On failure the message is shown and the dialog stays open for
        // correction.
        datasets::csv_export_url(url->text());
    } catch (const datasets::DatasetError& e) {
        warn(this, e.message());
        return;
    }
    accept();
}

}  // namespace kalivra::ui
