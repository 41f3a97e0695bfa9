/*
 * Builds the shared widgets, buttons, rows and record tables that pages are assembled from.
 * Appearance is not set by colour here: the code gives object names and dynamic properties, and
 * repolish() makes the style sheet look at a property again after it changed. Click slots pass
 * through one guarded connection. For tables, make_table() fixes the behaviour, fill_table()
 * writes the cells and hides each row's id in column 0, and selected_id() reads it back from
 * there.
 */
#include "kalivra/ui/widgets.h"

#include "kalivra/ui/errors.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>

namespace kalivra::ui {

// ---- shared widgets -------------------------------------------------------

CurrentPageStack::CurrentPageStack(QWidget* parent) : QStackedWidget(parent) {
    // The hints depend on the page shown, so the surrounding layout must be told to ask again when
    // the page changes.
    connect(this, &QStackedWidget::currentChanged, this, [this](int) { updateGeometry(); });
}

QSize CurrentPageStack::minimumSizeHint() const {
    // A page's hint does not include a minimum size set on it explicitly, so the larger of the two
    // is taken in each direction. Without a page the base class answers.
    if (const QWidget* page = currentWidget()) return page->minimumSizeHint().expandedTo(page->minimumSize());
    return QStackedWidget::minimumSizeHint();
}

QSize CurrentPageStack::sizeHint() const {
    if (const QWidget* page = currentWidget()) return page->sizeHint();
    return QStackedWidget::sizeHint();
}

// The stacked layout would say yes if any page, even a hidden one, had a height that depends on
// its width.
bool CurrentPageStack::hasHeightForWidth() const { return false; }

Card::Card(QWidget* parent, int margins) : QFrame(parent), lay(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("Card"));
    lay->setContentsMargins(margins, margins, margins, margins);
    lay->setSpacing(10);
}

StatCard::StatCard(const QString& label_text, const QString& value_text, QWidget* parent)
    : QFrame(parent), value(new QLabel(value_text)), label(new QLabel(label_text)) {
    setObjectName(QStringLiteral("StatCard"));
    value->setObjectName(QStringLiteral("StatValue"));
    label->setObjectName(QStringLiteral("StatLabel"));
    label->setWordWrap(true);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(14, 12, 14, 12);
    lay->setSpacing(2);
    // Adding the labels to the layout makes the card their parent and owner.
    lay->addWidget(value);
    lay->addWidget(label);
}

void StatCard::set(const QString& value_text) { value->setText(value_text); }

Banner::Banner(const QString& text, const QString& kind, QWidget* parent) : QLabel(text, parent) {
    setObjectName(QStringLiteral("Banner"));
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    set_kind(kind);
}

void Banner::set_kind(const QString& kind) {
    setProperty("kind", kind);
    repolish(this);
}

void Banner::show_text(const QString& text, const QString& kind) {
    // An empty kind keeps the colours of the previous message.
    if (!kind.isEmpty()) set_kind(kind);
    setText(text);
    setVisible(!text.isEmpty());
}

// ---- helpers ----------------------------------------------------------------

namespace {

// A slot's exception goes to the global hook instead of through Qt's frames.
void connect_clicked(QPushButton* b, const std::function<void()>& slot) {
    // An empty slot leaves the button unconnected, as calling an empty std::function would throw.
    // The button is also the context, so the connection ends with it.
    if (slot) QObject::connect(b, &QPushButton::clicked, b, guard(slot));
}

}  // namespace

void repolish(QWidget* w) {
    // The style evaluates property selectors when it polishes a widget; a changed property alone
    // would leave the old look in place.
    w->style()->unpolish(w);
    w->style()->polish(w);
}

QPushButton* button(const QString& text, const ButtonOptions& options) {
    auto* b = new QPushButton(text);
    if (options.primary) b->setProperty("primary", true);
    if (options.danger) b->setProperty("danger", true);
    if (!options.tooltip.isEmpty()) b->setToolTip(options.tooltip);
    b->setCursor(Qt::PointingHandCursor);
    // Qt's auto-default stays: Enter on a focused button presses that button,
    // and Enter elsewhere in a dialog presses the button named its default.
    b->setDefault(options.is_default);
    connect_clicked(b, options.slot);
    return b;
}

QPushButton* chip(const QString& text, const ChipOptions& options) {
    auto* b = new QPushButton(text);
    b->setObjectName(QStringLiteral("Chip"));
    // Set even when false, unlike "primary" and "danger" in button(), so the property exists from
    // the start. No repolish is needed before the first showing.
    b->setProperty("active", options.active);
    b->setCursor(Qt::PointingHandCursor);
    connect_clicked(b, options.slot);
    return b;
}

void set_active(QPushButton* b, bool on) {
    b->setProperty("active", on);
    repolish(b);
}

QWidget* title(const QString& text, const QString& hint) {
    auto* box = new QWidget;
    auto* lay = new QVBoxLayout(box);
    lay->setContentsMargins(0, 0, 0, 6);
    lay->setSpacing(2);
    auto* t = new QLabel(text);
    // Titles may carry a patient's name: never read as markup.
    t->setTextFormat(Qt::PlainText);
    t->setObjectName(QStringLiteral("PageTitle"));
    lay->addWidget(t);
    if (!hint.isEmpty()) {
        auto* h = new QLabel(hint);
        h->setTextFormat(Qt::PlainText);
        h->setObjectName(QStringLiteral("PageHint"));
        h->setWordWrap(true);
        lay->addWidget(h);
    }
    return box;
}

QLabel* section(const QString& text) {
    auto* l = new QLabel(text);
    l->setObjectName(QStringLiteral("SectionTitle"));
    return l;
}

QComboBox* fit_combo(QComboBox* box, int chars) {
    // With this policy the entries no longer decide the width, so one long entry cannot widen the
    // whole form.
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(chars);
    return box;
}

QVBoxLayout* page_layout(QWidget* widget) {
    auto* lay = new QVBoxLayout(widget);
    lay->setContentsMargins(28, 22, 28, 22);
    lay->setSpacing(12);
    return lay;
}

QHBoxLayout* hrow(const QList<RowItem>& items, const RowOptions& options) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    for (qsizetype i = 0; i < items.size(); ++i) {
        const RowItem& item = items[i];
        // A nested layout is taken first, then a widget; an item with neither becomes a stretch.
        // The stretch_first option has no effect when position 0 holds a layout or a stretch.
        if (item.layout) row->addLayout(item.layout);
        else if (item.widget) row->addWidget(item.widget, options.stretch_first && i == 0 ? 1 : 0);
        else row->addStretch(1);
    }
    if (options.stretch_end) row->addStretch(1);
    return row;
}

QString fmt_size(std::optional<double> n) {
    static const char* const units[] = {"Б", "КБ", "МБ", "ГБ"};
    double v = n.value_or(0.0);
    int unit = 0;
    // Division stops at the last unit, so 5 * 1024^4 bytes give "5120.0 ГБ" instead of running
    // past the array. A missing size counts as 0 and gives "0 Б".
    while (v >= 1024 && unit < 3) {
        v /= 1024;
        ++unit;
    }
    // to_chars: locale-independent, and an exact tie rounds to the even digit.
    char buf[64];
    // Bytes get no decimals, larger units one: 1536 gives "1.5 КБ", and 1280, an exact 1.25, gives
    // "1.2 КБ".
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, unit == 0 ? 0 : 1);
    return QString::fromLatin1(buf, res.ptr - buf) + u' ' + QString::fromUtf8(units[unit]);
}

// ---- tables -------------------------------------------------------------------

QTableWidget* make_table(const QStringList& headers, std::optional<int> stretch_col) {
    auto* t = new QTableWidget(0, int(headers.size()));
    t->setHorizontalHeaderLabels(headers);
    t->verticalHeader()->setVisible(false);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setShowGrid(false);
    t->setWordWrap(false);
    QHeaderView* h = t->horizontalHeader();
    h->setHighlightSections(false);
    h->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // This sets the mode for all columns, so the stretch column has to be given its own mode
    // afterwards.
    h->setSectionResizeMode(QHeaderView::ResizeToContents);
    h->setMaximumSectionSize(220);
    if (stretch_col) {
        h->setSectionResizeMode(*stretch_col, QHeaderView::Stretch);
        h->setMinimumSectionSize(48);
        t->setColumnWidth(*stretch_col, 180);
    }
    t->setTextElideMode(Qt::ElideRight);
    QFont f = t->font();
    // Half a point smaller than the default font but never under 8: 9 becomes 8.5, and 8 stays 8.
    f.setPointSizeF(std::max(8.0, f.pointSizeF() - 0.5));
    t->setFont(f);
    t->verticalHeader()->setDefaultSectionSize(34);
    // Tab moves on to the next widget instead of walking through the cells.
    t->setTabKeyNavigation(false);
    return t;
}

void fill_table(QTableWidget* t, const QList<QVariantList>& rows, const QList<qint64>& ids,
                const FillOptions& options) {
    // All rows at once with painting off: one relayout for the whole fill,
    // not one per row, which a list of tens of thousands of rows feels.
    const bool own = !t->testAttribute(Qt::WA_ForceUpdatesDisabled);
    if (own) t->setUpdatesEnabled(false);
    // As after emptying the table: nothing selected, no current cell, the top row in view.
    if (t->selectionModel()) t->selectionModel()->clear();
    t->verticalScrollBar()->setValue(0);
    // Done before the model's signals are blocked, because the view and its headers must hear
    // about added and removed rows. Surplus rows are deleted here with their items.
    t->setRowCount(int(rows.size()));
    {
        // The view reads the cells when it paints: a change notice per cell
        // tells it nothing. The cells this function made before are written
        // over, not made again: after the save of one row, a refill of tens
        // of thousands of rows changes almost no text.
        const QSignalBlocker quiet(t->model());
        for (int r = 0; r < int(rows.size()); ++r) {
            const QVariantList& row = rows[r];
            for (int c = 0; c < t->columnCount(); ++c) {
                QTableWidgetItem* item = t->item(r, c);
                if (c >= row.size()) {
                    // A row shorter than the table leaves its remaining cells without an item.
                    // takeItem() hands over ownership, hence the delete; deleting null does
                    // nothing.
                    delete t->takeItem(r, c);
                    continue;
                }
                const QString text = row[c].isValid() ? row[c].toString() : QString();
                // setItem() gives the table ownership of a new item; an existing one keeps its
                // place and only changes its text.
                if (!item) {
                    item = new QTableWidgetItem(text);
                    t->setItem(r, c, item);
                } else {
                    item->setText(text);
                }
                if (c != 0) continue;
                // Reused items may still carry the id of an earlier fill. With 3 rows and 2 ids,
                // row 2 has its old id cleared, so selected_id() cannot return a record that is no
                // longer there.
                if (r < ids.size())
                    item->setData(Qt::UserRole, ids[r]);
                else if (item->data(Qt::UserRole).isValid())
                    item->setData(Qt::UserRole, QVariant());
            }
        }
    }
    if (own) t->setUpdatesEnabled(true);
    // Selecting a row also makes it current, which is what selected_id() looks at. With
    // select_first off there is no current row after the fill.
    if (!rows.isEmpty() && options.select_first) t->selectRow(0);
}

std::optional<qint64> selected_id(const QTableWidget* t) {
    const int r = t->currentRow();
    // The current row is -1 when there is no current cell, as after the clear in fill_table().
    if (r < 0) return std::nullopt;
    const QTableWidgetItem* item = t->item(r, 0);
    if (!item) return std::nullopt;
    const QVariant id = item->data(Qt::UserRole);
    // Without this test a row without an id would come back as id 0, since an invalid QVariant
    // converts to 0.
    if (!id.isValid()) return std::nullopt;
    return id.toLongLong();
}

}  // namespace kalivra::ui
