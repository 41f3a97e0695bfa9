#pragma once
// The pieces every page and dialog is built from: the page stack, cards,
// banners, buttons and chips, titles, rows, combo-box sizing, read-only record
// tables, and small formatters. Each function makes its object without a
// parent and returns it; the layout or window it is put into owns it. Looks
// come only from the application style sheet, through object names and the
// dynamic properties "primary", "danger", "active" and "kind".

#include "kalivra/repo_time.h"
#include "kalivra/ui/markdown.h"

#include <QFrame>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QStackedWidget>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <cstddef>
#include <functional>
#include <optional>

class QComboBox;
class QHBoxLayout;
class QPushButton;
class QTableWidget;
class QVBoxLayout;
class QWidget;

namespace kalivra::ui {

// ---- shared widgets -------------------------------------------------------

// A stack whose size hints, minimum included, are those of the page shown.
class CurrentPageStack : public QStackedWidget {
    Q_OBJECT
public:
    explicit CurrentPageStack(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override;
};

// A framed panel; its content goes into `lay`.
class Card : public QFrame {
    Q_OBJECT
public:
    explicit Card(QWidget* parent = nullptr, int margins = 16);
    QVBoxLayout* lay;
};

// A large figure over a caption.
class StatCard : public QFrame {
    Q_OBJECT
public:
    explicit StatCard(const QString& label, const QString& value = QStringLiteral("—"), QWidget* parent = nullptr);
    void set(const QString& value);
    QLabel* value;
    QLabel* label;
};

// A message strip in plain text; its kind "ok", "info", "warn" or "danger"
// selects the colours. Made visible, also without text.
class Banner : public QLabel {
    Q_OBJECT
public:
    explicit Banner(const QString& text = QString(), const QString& kind = QStringLiteral("info"),
                    QWidget* parent = nullptr);
    void set_kind(const QString& kind);
    // Applies a non-empty `kind`, shows `text`, and hides the banner when the
    // text is empty.
    void show_text(const QString& text, const QString& kind = QString());
};

// ---- helpers ----------------------------------------------------------------

struct ButtonOptions {
    bool primary = false;
    bool danger = false;
    // The button Enter presses in its dialog when no other button has the focus.
    bool is_default = false;
    std::function<void()> slot{};
    QString tooltip{};
};
// A push button with the pointing-hand cursor; "primary" / "danger" set only
// when asked.
QPushButton* button(const QString& text, const ButtonOptions& options = {});

struct ChipOptions {
    bool active = false;
    std::function<void()> slot{};
};
// A toggle-looking push button named "Chip"; its look follows "active" only.
QPushButton* chip(const QString& text, const ChipOptions& options = {});
// Switches a chip's "active" and re-polishes it, so the new look shows at once.
void set_active(QPushButton* b, bool on);

// Re-applies the style sheet to a widget whose dynamic property changed.
void repolish(QWidget* w);

// A page title ("PageTitle") with an optional word-wrapped hint ("PageHint").
QWidget* title(const QString& text, const QString& hint = QString());
// A section heading ("SectionTitle").
QLabel* section(const QString& text);
// The box's width follows `chars` characters, not its longest entry.
QComboBox* fit_combo(QComboBox* box, int chars = 24);
// The standard page margins and spacing, installed on `widget`.
QVBoxLayout* page_layout(QWidget* widget);

// One element of hrow: a widget, nothing (a stretch that pushes what follows
// to the right) or a nested horizontal layout.
struct RowItem {
    RowItem(std::nullptr_t) {}
    RowItem(QWidget* w) : widget(w) {}
    RowItem(QHBoxLayout* l) : layout(l) {}
    QWidget* widget = nullptr;
    QHBoxLayout* layout = nullptr;
};
struct RowOptions {
    bool stretch_first = false;  // the widget at position 0 takes the spare width
    bool stretch_end = false;    // a final stretch
};
QHBoxLayout* hrow(const QList<RowItem>& items = {}, const RowOptions& options = {});

// Whether a window a late callback holds still exists; never touches it.
template <class T>
bool alive(const QPointer<T>& obj) {
    return !obj.isNull();
}
inline bool alive(std::nullptr_t) { return false; }

// "1023 Б", "1.2 КБ", "5120.0 ГБ": a point as decimal separator in every locale.
QString fmt_size(std::optional<double> n);

using repo::fmt_date;
using repo::fmt_dt;

// ---- tables -------------------------------------------------------------------

// A read-only table with whole-row single selection, columns sized to their
// contents (at most 220 px) and, when given, one column taking the spare width.
QTableWidget* make_table(const QStringList& headers, std::optional<int> stretch_col = std::nullopt);

struct FillOptions {
    bool select_first = true;
};
// Replaces every row. Missing values (invalid QVariant) are empty cells. With
// `ids` (one per row), each row's id is kept in its first cell.
void fill_table(QTableWidget* t, const QList<QVariantList>& rows, const QList<qint64>& ids = {},
                const FillOptions& options = {});
// The id kept in the current row; nothing without a current row or an id.
std::optional<qint64> selected_id(const QTableWidget* t);

}  // namespace kalivra::ui
