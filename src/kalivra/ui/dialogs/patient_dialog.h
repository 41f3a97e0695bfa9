#pragma once
// The form of one patient card (new or existing), and the date fields that
// may stay unset, shared with the diagnosis dialog.

#include <QDate>
#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>
#include <utility>

class QComboBox;
class QDateEdit;
class QDoubleSpinBox;
class QLineEdit;
class QPlainTextEdit;
class QTabWidget;

namespace kalivra::ui {

class AppContext;
class Banner;

using Record = QVariantMap;

// (stored value, shown text)
extern const QList<std::pair<QString, QString>> SEX_ITEMS;
extern const QStringList RELATIONS;
// The empty first item, then the eight groups; negative ones with U+2212.
extern const QStringList BLOOD_GROUPS;

// A text with white space removed at both ends; no value (invalid QVariant) when
// nothing is left. Every record dialog reads its text fields through it.
QVariant text_or_none(const QString& text);
// A stored value as text; the empty text for no value.
QString text_of(const QVariant& v);

// The earliest date a field holds; it shows the field's "not set" text.
QDate unset_date();
// A date field with a calendar, "dd.MM.yyyy", the unset minimum and `unset_text`.
QDateEdit* make_date_edit(const QString& unset_text);
// "yyyy-MM-dd" when the field holds a valid date after the year 1900, else no value.
std::optional<QString> _date_or_none(const QDateEdit* edit);
// Puts the first ten characters of `iso` ("yyyy-MM-dd") into the field; an
// empty text or no value sets the unset minimum.
void _set_date(QDateEdit* edit, const QVariant& iso);

// A stored date that the field cannot hold (before 1900, or no real date) is
// written back unchanged unless the doctor changes the field: otherwise saving
// after any other edit would erase it.
class KeptDate {
public:
    // `_set_date` with the stored value, remembering what the field then holds.
    void load(QDateEdit* edit, const QVariant& stored);
    // The stored text while it could not be shown and the field is untouched;
    // otherwise `_date_or_none` as a record value (no value: invalid QVariant).
    QVariant value(const QDateEdit* edit) const;

private:
    std::optional<QString> kept_;
    QDate loaded_;
};

class PatientDialog : public QDialog {
    Q_OBJECT
public:
    PatientDialog(AppContext* ctx, std::optional<Record> patient = std::nullopt, QWidget* parent = nullptr);

    // The 19 columns the form edits, read from the fields as they stand.
    Record values() const;

    AppContext* const ctx;
    const std::optional<Record> patient;
    std::optional<qint64> saved_id;

    QTabWidget* tabs;
    QLineEdit* last;
    QLineEdit* first;
    QLineEdit* middle;
    QDateEdit* birth;
    QComboBox* sex;
    QComboBox* relation;
    QDoubleSpinBox* height;
    QDoubleSpinBox* weight;
    QComboBox* blood;
    QLineEdit* phone;
    QLineEdit* email;
    QLineEdit* address;
    QLineEdit* policy;
    QLineEdit* snils;
    QPlainTextEdit* allergies;
    QPlainTextEdit* chronic;
    QPlainTextEdit* medications;
    QPlainTextEdit* anamnesis;
    QPlainTextEdit* notes;
    Banner* banner;

    void _save();

private:
    void _load(const Record& p);

    KeptDate birth_kept_;
};

}  // namespace kalivra::ui
