/*
 * Edits a whole patient card and provides the text and date helpers that the diagnosis and
 * medication dialogs use too. A stored record goes through _load into the widgets and comes back
 * through values, so both must use the same keys. _save takes in a half-typed date, checks the
 * names and then the date, writes the record, announces the change and closes. The birth date
 * passes through KeptDate, which returns a stored text that the field cannot show for as long as
 * the field's date stays as loaded.
 */
#include "kalivra/ui/dialogs/patient_dialog.h"

#include "kalivra/repo.h"
#include "kalivra/text.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/date_fields.h"
#include "kalivra/ui/widgets.h"

#include <QCalendarWidget>
#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace kalivra::ui {

const QList<std::pair<QString, QString>> SEX_ITEMS = {
    {QStringLiteral(""), QStringLiteral("не указан")},
    {QStringLiteral("m"), QStringLiteral("мужской")},
    {QStringLiteral("f"), QStringLiteral("женский")},
};

const QStringList RELATIONS = {
    QStringLiteral(""),         QStringLiteral("я"),    QStringLiteral("ребёнок"),     QStringLiteral("супруг(а)"),
    QStringLiteral("мать"),     QStringLiteral("отец"), QStringLiteral("родственник"), QStringLiteral("пациент"),
};

// The minus is U+2212, not the ASCII hyphen. The lookup in _load is exact, so a group stored with
// a hyphen does not match and is added as an entry of its own.
const QStringList BLOOD_GROUPS = {
    QStringLiteral(""),
    QStringLiteral("O(I) Rh+"),    QStringLiteral("O(I) Rh\u2212"),
    QStringLiteral("A(II) Rh+"),   QStringLiteral("A(II) Rh\u2212"),
    QStringLiteral("B(III) Rh+"),  QStringLiteral("B(III) Rh\u2212"),
    QStringLiteral("AB(IV) Rh+"),  QStringLiteral("AB(IV) Rh\u2212"),
};

// "  a " gives "a", and blanks alone give a null value, so a cleared field is stored as absent.
QVariant text_or_none(const QString& text) {
    const QString s = text::strip(text);
    return s.isEmpty() ? QVariant() : QVariant(s);
}

QString text_of(const QVariant& v) { return v.isValid() ? v.toString() : QString(); }

// Doubles as the mark for "no date": Qt shows the special value text when the field stands at its
// minimum, which make_date_edit sets to this day.
QDate unset_date() { return QDate(1900, 1, 1); }

QDateEdit* make_date_edit(const QString& unset_text) {
    auto* edit = new TypedDateField<QDateEdit>;
    // Has to come before calendarWidget is called below, which returns null while the popup is
    // off.
    edit->setCalendarPopup(true);
    edit->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    edit->setMinimumDate(unset_date());
    edit->setSpecialValueText(unset_text);
    // Digits typed into the open calendar would go to its own date editor,
    // which corrects them.
    edit->calendarWidget()->setDateEditEnabled(false);
    return edit;
}

std::optional<QString> _date_or_none(const QDateEdit* edit) {
    const QDate d = edit->date();
    if (!d.isValid() || d.year() <= 1900) return std::nullopt;
    // Writes the same form that _set_date parses, so a saved date loads again unchanged.
    return d.toString(QStringLiteral("yyyy-MM-dd"));
}

void _set_date(QDateEdit* edit, const QVariant& iso) {
    const QString s = text_of(iso);
    QDate d;
    // Only the first ten characters count, so a time after the date is dropped: "1985-03-07 10:30"
    // reads as 1985-03-07.
    if (!s.isEmpty()) d = QDate::fromString(s.left(10), QStringLiteral("yyyy-MM-dd"));
    // A text that is no real date, or one before the minimum, shows as unset
    // rather than leaving the field's previous date in place.
    if (!d.isValid() || d < unset_date()) d = unset_date();
    edit->setDate(d);
}

// Puts the stored value into the field and remembers what the field then shows. A text such as
// "1985" is no full date: the field shows unset, loaded_ is the unset date and kept_ holds "1985".
// A real date leaves kept_ empty, because the field itself carries it.
void KeptDate::load(QDateEdit* edit, const QVariant& stored) {
    _set_date(edit, stored);
    // Read back from the field after setting it, so value compares with what the field really
    // holds, the fallback included.
    loaded_ = edit->date();
    // Clears the text of an earlier load, which would otherwise be returned for the new record.
    kept_.reset();
    const QString s = text_of(stored);
    if (s.isEmpty()) return;
    const QDate d = QDate::fromString(s.left(10), QStringLiteral("yyyy-MM-dd"));
    // The same test as in _set_date: a text is kept exactly when it is not empty and the field
    // fell back to unset.
    if (!d.isValid() || d < unset_date()) kept_ = s;
}

QVariant KeptDate::value(const QDateEdit* edit) const {
    // An unchanged field returns the stored text as it was, such as "1985". Once the user picks
    // 07.03.1985 the dates differ, and the result is "1985-03-07".
    if (kept_ && edit->date() == loaded_) return *kept_;
    const auto d = _date_or_none(edit);
    return d ? QVariant(*d) : QVariant();
}

namespace {

QString stored_text(const Record& p, const char* key) { return text_of(p.value(QString::fromLatin1(key))); }

QPlainTextEdit* health_box(const QString& placeholder) {
    auto* box = new QPlainTextEdit;
    box->setFixedHeight(64);
    box->setTabChangesFocus(true);
    if (!placeholder.isEmpty()) box->setPlaceholderText(placeholder);
    return box;
}

// 0 is the minimum of both number boxes and is shown there as a dash, so it means "not given". The
// exact comparison works because the box returns its minimum unrounded.
QVariant number_or_none(double v) { return v == 0.0 ? QVariant() : QVariant(v); }

}  // namespace

// ctx is kept as a pointer and used by _save, so it must be valid for as long as the dialog can
// save. Whether patient holds a record decides between editing and creating, both here and in
// _save.
PatientDialog::PatientDialog(AppContext* ctx_, std::optional<Record> patient_, QWidget* parent)
    : QDialog(parent), ctx(ctx_), patient(std::move(patient_)) {
    setMinimumWidth(680);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(24, 20, 24, 18);

    tabs = new QTabWidget;
    auto* about = new QWidget;
    auto* form = new QFormLayout(about);
    last = new QLineEdit;
    first = new QLineEdit;
    middle = new QLineEdit;
    birth = make_date_edit(QStringLiteral("не указана"));
    sex = new QComboBox;
    for (const auto& [value, shown] : SEX_ITEMS) sex->addItem(shown, value);
    relation = new QComboBox;
    // The listed relations are only suggestions; the user may type another, and values reads the
    // text rather than the index.
    relation->setEditable(true);
    relation->addItems(RELATIONS);
    height = new QDoubleSpinBox;
    height->setRange(0, 250);
    height->setDecimals(0);
    height->setSuffix(QStringLiteral(" см"));
    // Shown in place of 0, the minimum of the range, and so also for a record without a height.
    height->setSpecialValueText(QStringLiteral("—"));
    weight = new QDoubleSpinBox;
    weight->setRange(0, 400);
    weight->setDecimals(1);
    weight->setSuffix(QStringLiteral(" кг"));
    weight->setSpecialValueText(QStringLiteral("—"));
    blood = new QComboBox;
    blood->addItems(BLOOD_GROUPS);
    phone = new QLineEdit;
    email = new QLineEdit;
    address = new QLineEdit;
    policy = new QLineEdit;
    snils = new QLineEdit;
    form->addRow(QStringLiteral("&Фамилия*"), last);
    form->addRow(QStringLiteral("&Имя*"), first);
    form->addRow(QStringLiteral("&Отчество"), middle);
    form->addRow(QStringLiteral("Дата &рождения"), birth);
    form->addRow(QStringLiteral("&Пол"), sex);
    form->addRow(QStringLiteral("Кто это"), relation);
    form->addRow(QStringLiteral("Рост"), height);
    form->addRow(QStringLiteral("Вес"), weight);
    form->addRow(QStringLiteral("Группа крови"), blood);
    form->addRow(QStringLiteral("&Телефон"), phone);
    form->addRow(QStringLiteral("E-mail"), email);
    form->addRow(QStringLiteral("Адрес"), address);
    form->addRow(QStringLiteral("Полис ОМС"), policy);
    form->addRow(QStringLiteral("СНИЛС"), snils);
    tabs->addTab(about, QStringLiteral("Сведения"));

    auto* health = new QWidget;
    auto* hform = new QFormLayout(health);
    allergies = health_box(QStringLiteral("лекарственная аллергия, пищевая, непереносимость…"));
    chronic = health_box(QStringLiteral(
        "хронические заболевания со слов пациента; подробные диагнозы — на вкладке «Диагнозы»"));
    medications = health_box(QStringLiteral("постоянно принимаемые препараты (кратко); подробно — «Лекарства»"));
    anamnesis = health_box(QStringLiteral("операции, травмы, наследственность, вредные привычки, беременность…"));
    notes = health_box(QString());
    hform->addRow(QStringLiteral("Аллергии"), allergies);
    hform->addRow(QStringLiteral("Хронические заболевания"), chronic);
    hform->addRow(QStringLiteral("Постоянные лекарства"), medications);
    hform->addRow(QStringLiteral("Анамнез жизни"), anamnesis);
    hform->addRow(QStringLiteral("Заметки"), notes);
    tabs->addTab(health, QStringLiteral("Здоровье"));
    lay->addWidget(tabs, 1);

    auto* hint = new QLabel(QStringLiteral(
        "Videdovud учитывает эти сведения при каждой консультации, расшифровке анализов и подготовке "
        "документов. ФИО, контакты, полис и СНИЛС на сервер не передаются — заменяются ключами."));
    hint->setObjectName(QStringLiteral("PageHint"));
    hint->setWordWrap(true);
    lay->addWidget(hint);

    banner = new Banner(QString(), QStringLiteral("danger"));
    // Stays hidden until _save has a missing name to report.
    banner->hide();
    lay->addWidget(banner);

    QPushButton* cancel = button(QStringLiteral("Отмена"), {.slot = [this] { reject(); }});
    QPushButton* save = button(QStringLiteral("Сохранить"),
                               {.primary = true, .is_default = true, .slot = [this] { _save(); }});
    lay->addLayout(hrow({nullptr, cancel, save}));

    if (patient) {
        setWindowTitle(QStringLiteral("Карточка: ") + repo::full_name(*patient));
        _load(*patient);
    } else {
        setWindowTitle(QStringLiteral("Новая карточка пациента"));
        // A plain QDateEdit starts at 2000-01-01. Loading an empty value puts the field at unset,
        // so that a new card does not save that day as a birth date.
        birth_kept_.load(birth, QVariant());
    }
    last->setFocus();
}

void PatientDialog::_load(const Record& p) {
    last->setText(stored_text(p, "last_name"));
    first->setText(stored_text(p, "first_name"));
    middle->setText(stored_text(p, "middle_name"));
    birth_kept_.load(birth, p.value(QStringLiteral("birth_date")));
    const int sex_index = sex->findData(stored_text(p, "sex"));
    // A sex code that is not in the list selects the first entry.
    sex->setCurrentIndex(sex_index < 0 ? 0 : sex_index);
    // The combo is editable, so a relation outside the list appears as it was stored.
    relation->setCurrentText(stored_text(p, "relation"));
    // A missing number converts to 0, which the box shows as a dash and number_or_none turns back
    // into a null value.
    height->setValue(p.value(QStringLiteral("height_cm")).toDouble());
    weight->setValue(p.value(QStringLiteral("weight_kg")).toDouble());
    const QString group = stored_text(p, "blood_group");
    // A card without a group leaves the combo on its first entry.
    if (!group.isEmpty()) {
        int i = blood->findText(group);
        // A group written in another form (an import) stays choosable, so that
        // saving the card keeps it.
        if (i < 0) {
            blood->addItem(group);
            i = blood->count() - 1;
        }
        blood->setCurrentIndex(i);
    }
    phone->setText(stored_text(p, "phone"));
    email->setText(stored_text(p, "email"));
    address->setText(stored_text(p, "address"));
    policy->setText(stored_text(p, "policy_no"));
    snils->setText(stored_text(p, "snils"));
    allergies->setPlainText(stored_text(p, "allergies"));
    chronic->setPlainText(stored_text(p, "chronic"));
    medications->setPlainText(stored_text(p, "medications"));
    anamnesis->setPlainText(stored_text(p, "anamnesis"));
    notes->setPlainText(stored_text(p, "notes"));
}

Record PatientDialog::values() const {
    Record r;
    // Both names are stored as stripped strings and not as null values; _save tests these same
    // strings for being empty.
    r.insert(QStringLiteral("last_name"), text::strip(last->text()));
    r.insert(QStringLiteral("first_name"), text::strip(first->text()));
    r.insert(QStringLiteral("middle_name"), text_or_none(middle->text()));
    r.insert(QStringLiteral("birth_date"), birth_kept_.value(birth));
    r.insert(QStringLiteral("sex"), sex->currentData().toString());
    r.insert(QStringLiteral("relation"), text_or_none(relation->currentText()));
    r.insert(QStringLiteral("height_cm"), number_or_none(height->value()));
    r.insert(QStringLiteral("weight_kg"), number_or_none(weight->value()));
    // Taken without stripping: this combo is not editable, so the text is one of its entries, and
    // a group added by _load goes back exactly as stored.
    r.insert(QStringLiteral("blood_group"),
             blood->currentText().isEmpty() ? QVariant() : QVariant(blood->currentText()));
    r.insert(QStringLiteral("phone"), text_or_none(phone->text()));
    r.insert(QStringLiteral("email"), text_or_none(email->text()));
    r.insert(QStringLiteral("address"), text_or_none(address->text()));
    r.insert(QStringLiteral("policy_no"), text_or_none(policy->text()));
    r.insert(QStringLiteral("snils"), text_or_none(snils->text()));
    r.insert(QStringLiteral("allergies"), text_or_none(allergies->toPlainText()));
    r.insert(QStringLiteral("chronic"), text_or_none(chronic->toPlainText()));
    r.insert(QStringLiteral("medications"), text_or_none(medications->toPlainText()));
    r.insert(QStringLiteral("anamnesis"), text_or_none(anamnesis->toPlainText()));
    r.insert(QStringLiteral("notes"), text_or_none(notes->toPlainText()));
    return r;
}

void PatientDialog::_save() {
    // A date still being typed is part of what is saved.
    read_typed_dates({birth});
    // Built after the typed date has been read in, because this same record is what gets written
    // below.
    const Record v = values();
    if (v.value(QStringLiteral("last_name")).toString().isEmpty() ||
        v.value(QStringLiteral("first_name")).toString().isEmpty()) {
        banner->show_text(QStringLiteral("Укажите фамилию и имя."), QStringLiteral("danger"));
        return;
    }
    // Returns before anything is written, so a refused date leaves both the database and the
    // dialog as they were.
    if (!typed_dates_ok(this, {birth})) return;
    repo::Id id;
    // An existing card passes its own id to the save; for a new card the id keeps its default.
    if (patient) id = patient->value(QStringLiteral("id")).toLongLong();
    // The result is stored before the signal and the accept, so it is already set when either is
    // handled. If the save throws, the signal is not sent and the dialog stays open.
    saved_id = repo::save_patient(ctx->db(), v, id);
    // Sent after the save, so a receiver that reads the patients again finds the new values.
    Q_EMIT ctx->data_changed(QStringLiteral("patients"));
    accept();
}

}  // namespace kalivra::ui
