/*
 * Lists the patient cards beside a PatientCard and keeps the two in step through searching, the
 * archive switch and changes to the records. _rebuild fills the list and tries to keep the
 * selected id; the card is then loaded by _select, reached through the list's signal or called
 * directly. Archiving and deletion broadcast "patients", and the page reloads by listening to that
 * topic itself. A keystroke runs _rebuild alone, while refresh also counts the cards again.
 */
#include "kalivra/ui/pages/patients.h"

#include "kalivra/core.h"
#include "kalivra/repo.h"
#include "kalivra/text.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/dialogs/patient_dialog.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/pages/patient_card.h"
#include "kalivra/ui/widgets.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QVBoxLayout>

#include <exception>
#include <optional>
#include <utility>

namespace kalivra::ui {

namespace {

// A card without a birth date shows the bare name, with no separator after it. The date is passed
// in, so one rebuild measures every age against the same day.
QString item_text(const repo::Row& p, const QDate& today) {
    QString text = repo::full_name(p);
    const QVariant birth = p.value(QStringLiteral("birth_date"));
    if (birth.isValid() && !birth.toString().isEmpty())
        text += QStringLiteral("  \u00B7 ") + repo::age_text(birth, today);
    return text;
}

// One listed card. The list is rebuilt on every keystroke over thousands of
// cards and shows a screenful of them: each item makes its text when it is
// first asked for it, and answers its id without storing it as item data.
class CardItem : public QListWidgetItem {
public:
    // Members are initialised in the order of their declaration, so card_ is filled before id_
    // reads from it. Moving id_ above card_ in the class would break this, and the parameter
    // itself is already moved from.
    CardItem(repo::Row card, QDate today)
        : card_(std::move(card)), today_(today), id_(card_.value(QStringLiteral("id")).toLongLong()) {}

    qint64 id() const { return id_; }

    // Builds the text on the first request for it and keeps it in text_, which is mutable because
    // data is const. current_id, _select and _make_current rely on the answer for UserRole; other
    // roles go to the base class.
    QVariant data(int role) const override {
        if (role == Qt::DisplayRole) {
            if (!text_) text_ = item_text(card_, today_);
            return *text_;
        }
        if (role == Qt::UserRole) return id_;
        return QListWidgetItem::data(role);
    }

private:
    repo::Row card_;
    QDate today_;
    qint64 id_;
    mutable std::optional<QString> text_;
};

}  // namespace

PatientsPage::PatientsPage(AppContext* ctx_, QWidget* parent) : QWidget(parent), ctx(ctx_) {
    QVBoxLayout* lay = page_layout(this);
    lay->addWidget(title(QStringLiteral("Пациенты"),
                         QStringLiteral("Карточки пациентов и членов семьи. Videdovud учитывает диагнозы, аллергии "
                                        "и лекарства из карточки.")));

    search = new QLineEdit;
    search->setPlaceholderText(QStringLiteral("Поиск по ФИО или телефону"));
    list = new QListWidget;
    list->setObjectName(QStringLiteral("Plain"));
    // Every row is one line of text: one measured size for all keeps a
    // rebuild over thousands of cards from laying out each row's text.
    list->setUniformItemSizes(true);
    show_archived = new QPushButton(QStringLiteral("Показать архив"));
    show_archived->setCheckable(true);
    btn_new = button(QStringLiteral("Новая карточка"), {.primary = true, .slot = [this] { add(); }});
    btn_archive = button(QStringLiteral("В архив / вернуть"), {.slot = [this] { archive(); }});
    btn_delete = button(QStringLiteral("Удалить"), {.danger = true, .slot = [this] { delete_(); }});
    count = new QLabel;
    count->setObjectName(QStringLiteral("PageHint"));

    auto* left = new QWidget;
    auto* left_lay = new QVBoxLayout(left);
    left_lay->setContentsMargins(0, 0, 0, 0);
    left_lay->addWidget(search);
    left_lay->addWidget(list, 1);
    left_lay->addLayout(hrow({btn_new, show_archived}));
    left_lay->addLayout(hrow({btn_archive, btn_delete, nullptr}));
    left_lay->addWidget(count);

    card = new PatientCard(ctx);
    auto* split = new QSplitter(Qt::Horizontal);
    split->addWidget(left);
    split->addWidget(card);
    // Extra width goes to the card; the list column keeps its size when the window grows.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({300, 800});
    lay->addWidget(split, 1);

    // A keystroke changes which cards are listed, never how many the file holds:
    // the count line keeps what the last refresh counted (every write of a card
    // broadcasts "patients", which refreshes).
    connect(search, &QLineEdit::textChanged, this, guard([this] { _rebuild(); }));
    connect(list, &QListWidget::currentItemChanged, this,
                    guard([this](QListWidgetItem* cur, QListWidgetItem* prev) { _select(cur, prev); }));
    // The signal clicked does not fire on setChecked, so select_patient can leave the archive view
    // without a rebuild from here and calls refresh itself.
    connect(show_archived, &QPushButton::clicked, this, guard([this] { _toggle_archive(); }));
    connect(ctx, &AppContext::data_changed, this, guard([this](const QString& topic) {
        if (topic == QLatin1String("patients")) refresh();
    }));
    // Must follow the connections: the first row becomes current here, and the card is filled
    // because currentItemChanged already leads to _select.
    refresh();
}

// No value when no row is current, as after a search without matches; archive and delete_ then do
// nothing.
std::optional<qint64> PatientsPage::current_id() const {
    QListWidgetItem* item = list->currentItem();
    if (!item) return std::nullopt;
    const QVariant id = item->data(Qt::UserRole);
    if (!id.isValid()) return std::nullopt;
    return id.toLongLong();
}

void PatientsPage::refresh() {
    _rebuild();
    _update_count();
}

void PatientsPage::_rebuild() {
    // Taken before the list is cleared, since the items and the selection vanish with clear.
    const std::optional<qint64> remembered = current_id();
    const repo::Rows cards = repo::list_patient_names(ctx->db(), search->text(), show_archived->isChecked());
    QListWidgetItem* current = nullptr;
    const QDate today = repo::local_today();
    {
        // Without the block, clearing and filling would emit selection changes and load cards from
        // the database for selections that last a moment.
        const QSignalBlocker block(list);
        // One repaint for the whole rebuild: a search runs on every keystroke.
        list->setUpdatesEnabled(false);
        list->clear();
        for (const repo::Row& p : cards) {
            auto* item = new CardItem(p, today);
            list->addItem(item);
            if (remembered && item->id() == *remembered) current = item;
        }
        if (current) list->setCurrentItem(current);
        list->setUpdatesEnabled(true);
    }
    // Three outcomes. If the remembered card is no longer listed, row 0 becomes current and its
    // signal, now unblocked, loads the card. An empty list clears the card. If the remembered card
    // was found, it was made current while signals were blocked, so _select has to be called by
    // hand.
    if (!current && list->count() > 0)
        list->setCurrentRow(0);
    else if (!current)
        card->set_patient(std::nullopt);
    else
        _select(current, nullptr);
}

// Reads the record by id from the database, since the list works with the rows of
// list_patient_names. A record that no longer exists gives no value, which empties the card.
void PatientsPage::_select(QListWidgetItem* current, QListWidgetItem*) {
    const QVariant id = current ? current->data(Qt::UserRole) : QVariant();
    if (id.isValid())
        card->set_patient(repo::get_patient(ctx->db(), id.toLongLong()));
    else
        card->set_patient(std::nullopt);
}

// Returns whether pid is listed. Changing the current row emits currentItemChanged, so the card
// follows without a further call.
bool PatientsPage::_make_current(qint64 pid) {
    for (int row = 0; row < list->count(); ++row) {
        if (list->item(row)->data(Qt::UserRole).toLongLong() == pid) {
            list->setCurrentRow(row);
            return true;
        }
    }
    return false;
}

// Tries the list as it stands first, which keeps the archive view if the card is in it. Otherwise
// it returns to the normal view and tries again; if pid is still not listed, the selection made by
// the rebuild stays.
void PatientsPage::select_patient(qint64 pid) {
    if (_make_current(pid)) return;
    show_archived->setChecked(false);
    refresh();
    _make_current(pid);
}

void PatientsPage::_toggle_archive() { refresh(); }

void PatientsPage::add() {
    PatientDialog dlg(ctx, std::nullopt, this);
    if (run_modal(&dlg) != QDialog::Accepted) return;
    // The new card has to be in the list before it can be selected.
    refresh();
    if (dlg.saved_id) select_patient(*dlg.saved_id);
}

void PatientsPage::archive() {
    const std::optional<qint64> id = current_id();
    if (!id) return;
    // The stored record decides, not the list row: archived 1 becomes 0 and archived 0 becomes 1,
    // so one button serves both directions.
    const std::optional<repo::Record> p = repo::get_patient(ctx->db(), *id);
    if (!p) return;
    const qint64 flag = truthy(p->value(QStringLiteral("archived"))) ? 0 : 1;
    repo::save_patient(ctx->db(), {{QStringLiteral("archived"), flag}}, *id);
    Q_EMIT ctx->data_changed(QStringLiteral("patients"));
}

void PatientsPage::delete_() {
    const std::optional<qint64> id = current_id();
    const std::optional<repo::Record> p = id ? repo::get_patient(ctx->db(), *id) : std::nullopt;
    // Checked before the question, so the doctor is not asked to confirm a deletion that would
    // then be refused.
    if (p && ctx->is_busy()) {
        warn(this, QStringLiteral("Дождитесь завершения запросов к riruzerud, затем удалите карточку."));
        return;
    }
    if (!p) return;
    if (!ask(this,
             QStringLiteral("Удалить карточку «") + repo::full_name(*p) +
                 QStringLiteral("» вместе с приёмами, консультациями и документами? Это необратимо."),
             APP_TITLE, QStringLiteral("Удалить"), ASK_NO, true))
        return;

    // The names of the copies are collected before the rows are deleted, because afterwards the
    // database can no longer tell which files belonged to the patient.
    QList<std::optional<QString>> stored;
    for (const repo::Record& f : repo::list_files(ctx->db(), *id)) {
        const auto row = ctx->db().get(QStringLiteral("file"), f.value(QStringLiteral("id")).toLongLong());
        const QVariant name = row ? row->value(QStringLiteral("stored_name")) : QVariant();
        stored << (name.isValid() ? std::optional<QString>(name.toString()) : std::nullopt);
    }
    repo::delete_patient(ctx->db(), *id);
    // The rows are gone: a copy left behind now has no row that could reach it,
    // so one failure must not keep the other copies on disk or the card listed.
    std::exception_ptr first_failure;
    for (const std::optional<QString>& name : stored) {
        try {
            ctx->core()->delete_file(name);
        } catch (...) {
            if (!first_failure) first_failure = std::current_exception();
        }
    }
    // Sent before the error is raised again, so the list already shows the deletion when the
    // failure is reported. Just the first failure is kept; later ones are dropped.
    Q_EMIT ctx->data_changed(QStringLiteral("patients"));
    if (first_failure) std::rethrow_exception(first_failure);
}

void PatientsPage::_update_count() {
    count->setText(QStringLiteral("Карточек: ") + QString::number(repo::count_patients(ctx->db())));
}

}  // namespace kalivra::ui
