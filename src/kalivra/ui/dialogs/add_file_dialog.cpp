/*
 * Builds the form that confirms one file and turns its widgets back into a record. The constructor
 * fills the widgets from the extracted content, the patient list and a guessed kind; values()
 * reads them afresh at each call, so it must run while the dialog object still exists. One table
 * of kinds feeds both the combo box and the label lookup. The typed date is parsed only in
 * values(), so an unreadable one never holds up the button.
 */
#include "kalivra/ui/dialogs/add_file_dialog.h"

#include "kalivra/files/folder_scan.h"
#include "kalivra/repo.h"
#include "kalivra/text.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/widgets.h"

#include <QComboBox>
#include <QDate>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

namespace kalivra::ui {

const QList<std::pair<QString, QString>> FILE_KINDS = {
    {QStringLiteral("lab"), QStringLiteral("Анализы")},
    {QStringLiteral("discharge"), QStringLiteral("Выписка")},
    {QStringLiteral("prescription"), QStringLiteral("Назначения")},
    {QStringLiteral("imaging"), QStringLiteral("Исследование")},
    {QStringLiteral("other"), QStringLiteral("Другое")},
};

QString file_kind_label(const QString& code) {
    for (const auto& [c, label] : FILE_KINDS)
        if (c == code) return label;
    return code;
}

std::optional<QString> _iso_date(const std::optional<QString>& text) {
    const QString s = text::strip(text.value_or(QString()));
    // Year, month, day positions of each accepted form, tried in order.
    struct Form {
        QRegularExpression rx;
        int y, m, d;
        bool two_digit_year;
    };
    // Built on the first call and kept, so the patterns are not set up again each time. The three
    // numbers are capture groups: the dotted forms have the year in group 3, the dashed one in
    // group 1.
    static const Form forms[] = {
        {QRegularExpression(QStringLiteral("^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})$")), 1, 2, 3, false},
        {QRegularExpression(QStringLiteral("^([0-9]{1,2})\\.([0-9]{1,2})\\.([0-9]{4})$")), 3, 2, 1, false},
        {QRegularExpression(QStringLiteral("^([0-9]{1,2})\\.([0-9]{1,2})\\.([0-9]{2})$")), 3, 2, 1, true},
    };
    for (const Form& f : forms) {
        const QRegularExpressionMatch m = f.rx.match(s);
        if (!m.hasMatch()) continue;
        int year = m.captured(f.y).toInt();
        // Two digits are split at 68: "68" gives 2068, "69" gives 1969.
        if (f.two_digit_year) year += year <= 68 ? 2000 : 1900;
        const QDate date(year, m.captured(f.m).toInt(), m.captured(f.d).toInt());
        // The patterns check only the shape, QDate checks the calendar: "31.02.2024" matches the
        // second form, is invalid here, fits no later form and ends as nullopt. "5.3.24" comes out
        // as "2024-03-05".
        if (date.isValid()) return date.toString(QStringLiteral("yyyy-MM-dd"));
    }
    return std::nullopt;
}

AddFileDialog::AddFileDialog(AppContext& ctx, const QString& path, const files::Extracted& ex,
                             std::optional<qint64> default_patient, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Добавить документ"));
    setMinimumWidth(520);
    auto* form = new QFormLayout(this);

    title_e = new QLineEdit(ex.title);
    form->addRow(QStringLiteral("Название"), title_e);

    patient = fit_combo(new QComboBox, 28);
    // Must stay the first row: index 0 is the fallback below, and its null data is what values()
    // returns as patient_id.
    patient->addItem(QStringLiteral("— без пациента —"), QVariant());
    for (const auto& p : repo::list_patients(ctx.db())) patient->addItem(repo::full_name(p), p.value("id"));
    if (default_patient) {
        // findData gives -1 for a patient the list lacks; passing that on would leave the combo
        // box with no selection at all.
        const int i = patient->findData(*default_patient);
        patient->setCurrentIndex(i >= 0 ? i : 0);
    }
    form->addRow(QStringLiteral("Пациент"), patient);

    kind = new QComboBox;
    for (const auto& [code, label] : FILE_KINDS) kind->addItem(label, code);
    // A guessed code outside the table falls back to the first kind, "lab".
    const int k = kind->findData(files::guess_kind(path, ex.text()));
    kind->setCurrentIndex(k >= 0 ? k : 0);
    form->addRow(QStringLiteral("Тип"), kind);

    taken = new QLineEdit;
    taken->setPlaceholderText(QStringLiteral("ДД.ММ.ГГГГ или ГГГГ-ММ-ДД (дата исследования, необязательно)"));
    form->addRow(QStringLiteral("Дата исследования"), taken);

    QString info = QStringLiteral("Файл: ") + QFileInfo(path).fileName() + QStringLiteral(", ") +
                   fmt_size(double(ex.size)) + QStringLiteral(", страниц: ") + QString::number(ex.pages.size());
    const qsizetype scans = ex.ocr_pages().size();
    if (scans > 0) info += QStringLiteral(", требуют распознавания: ") + QString::number(scans);
    auto* hint = new QLabel(info);
    hint->setObjectName(QStringLiteral("PageHint"));
    hint->setWordWrap(true);
    // The file name is part of this text; left to detect the format itself, the label could render
    // a name containing tags as markup.
    hint->setTextFormat(Qt::PlainText);
    form->addRow(hint);

    QPushButton* add = button(QStringLiteral("Добавить"),
                              {.primary = true, .is_default = true, .slot = [this] { accept(); }});
    form->addRow(hrow({nullptr, button(QStringLiteral("Отмена"), {.slot = [this] { reject(); }}), add}));
    title_e->setFocus();
}

repo::Record AddFileDialog::values() const {
    const QString t = text::strip(title_e->text());
    // A date that does not parse becomes a null value, just like an empty field, and the doctor
    // gets no message about it.
    const std::optional<QString> date = _iso_date(taken->text());
    return {
        {QStringLiteral("title"), t.isEmpty() ? QStringLiteral("Документ") : t},
        {QStringLiteral("patient_id"), patient->currentData()},
        {QStringLiteral("kind"), kind->currentData()},
        {QStringLiteral("taken_at"), date ? QVariant(*date) : QVariant()},
    };
}

}  // namespace kalivra::ui
