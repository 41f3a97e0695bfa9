/*
 * Shows what a folder scan found and collects one set of choices for the whole batch. The paths
 * and the skipped count arrive ready-made and serve only the summary text, while the patient list
 * is read from the database once, in the constructor. Nothing is imported here: the buttons accept
 * or reject, and values turns the current state of the widgets into a FolderChoice.
 */
#include "kalivra/ui/dialogs/folder_import_dialog.h"

#include "kalivra/files/intake.h"
#include "kalivra/repo.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/dialogs/add_file_dialog.h"
#include "kalivra/ui/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>

#include <map>

namespace kalivra::ui {

QString folder_found_text(const QStringList& paths, int skipped) {
    // std::map orders the extensions by character code.
    std::map<QString, int> by_ext;
    // A missing key starts at 0, so the first file of an extension counts as 1.
    for (const QString& p : paths) ++by_ext[files::_suffix_of(QFileInfo(p).fileName())];
    QStringList counts;
    for (const auto& [ext, n] : by_ext) counts << ext + u' ' + QString::number(n);
    QString s = QStringLiteral("Найдено файлов: ") + QString::number(paths.size()) + QStringLiteral(" (") +
                counts.join(QStringLiteral(", ")) + u')';
    if (skipped != 0)
        s += QStringLiteral(". Пропущено сверх лимита ") + QString::number(files::MAX_FOLDER_FILES) +
             QStringLiteral(": ") + QString::number(skipped) + u'.';
    s += QStringLiteral(
        "\nВложенные папки включены. Уже загруженные файлы (тот же пациент, то же содержимое) пропускаются. "
        "После загрузки откроется окно вопроса ко всем документам папки.");
    return s;
}

FolderImportDialog::FolderImportDialog(AppContext& ctx, const QString& folder, const QStringList& paths,
                                       int skipped, std::optional<qint64> default_patient, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Анализ папки документов"));
    setMinimumWidth(560);
    auto* form = new QFormLayout(this);

    patient = fit_combo(new QComboBox, 28);
    // The invalid variant marks "no patient" for values. The entry has to stay first, because
    // index 0 is also the fallback below.
    patient->addItem(QStringLiteral("— без пациента —"), QVariant());
    for (const auto& p : repo::list_patients(ctx.db())) patient->addItem(repo::full_name(p), p.value("id"));
    if (default_patient) {
        // A default patient who is not in the list gives -1 and falls back to the entry without a
        // patient.
        const int i = patient->findData(*default_patient);
        patient->setCurrentIndex(i >= 0 ? i : 0);
    }

    kind = new QComboBox;
    kind->addItem(QStringLiteral("Определять по содержимому"), QStringLiteral("auto"));
    for (const auto& [code, label] : FILE_KINDS) kind->addItem(label, code);
    kind->setCurrentIndex(0);

    ocr = new QCheckBox(QStringLiteral("Распознавать сканы и фото (videdovud, по отдельному согласию)"));
    ocr->setChecked(true);

    auto* folder_label = new QLabel(folder);
    // A label guesses the format by default; plain text shows a folder name with markup characters
    // as it is written.
    folder_label->setTextFormat(Qt::PlainText);
    form->addRow(QStringLiteral("Папка"), folder_label);
    form->addRow(QStringLiteral("Пациент"), patient);
    form->addRow(QStringLiteral("Тип документов"), kind);
    form->addRow(new QLabel, ocr);

    auto* info = new QLabel(folder_found_text(paths, skipped));
    info->setObjectName(QStringLiteral("PageHint"));
    info->setWordWrap(true);
    // Plain text also keeps the line break inside the summary, which rich text would fold into a
    // blank.
    info->setTextFormat(Qt::PlainText);
    form->addRow(info);

    QPushButton* go = button(QStringLiteral("Загрузить и спросить"),
                             {.primary = true, .is_default = true, .slot = [this] { accept(); }});
    form->addRow(hrow({nullptr, button(QStringLiteral("Отмена"), {.slot = [this] { reject(); }}), go}));
}

FolderChoice FolderImportDialog::values() const {
    FolderChoice c;
    const QVariant pid = patient->currentData();
    // Tested for validity, not for value: an invalid variant converts to 0, which would pass for
    // an id.
    if (pid.isValid()) c.patient_id = pid.toLongLong();
    c.kind = kind->currentData().toString();
    c.ocr = ocr->isChecked();
    return c;
}

}  // namespace kalivra::ui
