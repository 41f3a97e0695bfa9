/*
 * Gives the application a single light look made of the Fusion style, a base font, a palette and a
 * style sheet. The sheet is a template whose @ placeholders are replaced by colour constants once,
 * during static initialisation, and kept in QSS. apply_theme() installs the four parts on an
 * existing application object. Palette and sheet draw on the same constants, so a changed colour
 * reaches both.
 */
#include "kalivra/ui/theme.h"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleHints>

namespace kalivra::ui {

namespace {

// Substitution is plain text replacement, so a new placeholder in the rules needs a row in the
// colours table; without one it stays in the sheet as written and its declaration is invalid.
// Selectors with # match a widget's objectName, and those in brackets match dynamic properties
// such as kind or primary, so widgets must set exactly these strings. Changing such a property on
// a widget already shown takes effect only after its style is applied again.
QString build_qss() {
    const QString rules = QStringLiteral(R"(
QWidget { color: @TEXT; }
QMainWindow, #Workspace { background: @WORK_BG; }
#Sidebar { background: @SIDEBAR_BG; }
#Sidebar QLabel { color: @SIDEBAR_TEXT; }
#AppTitle { color: #ffffff; font-size: 13pt; font-weight: 700; }
#AppSubtitle { color: #8f97b8; font-size: 8pt; }
#NavList { background: transparent; border: none; outline: none; font-size: 10pt; }
#NavList::item { color: @SIDEBAR_TEXT; padding: 9px 14px; border-radius: 8px; margin: 1px 8px; }
#NavList::item:hover { background: @SIDEBAR_HOVER; }
#NavList::item:selected { background: @ACCENT; color: #ffffff; }
#NavList::item:disabled { color: #5d6584; }
#PageTitle { font-size: 17pt; font-weight: 700; }
#PageHint { color: @MUTED; }
#SectionTitle { font-size: 11pt; font-weight: 600; }
#Card { background: @CARD_BG; border: 1px solid @BORDER; border-radius: 12px; }
#StatCard { background: @CARD_BG; border: 1px solid @BORDER; border-radius: 12px; }
#StatValue { font-size: 18pt; font-weight: 700; color: @ACCENT_DARK; }
#StatLabel { color: @MUTED; font-size: 9pt; }
#ChatUser { background: #e8f1ff; border: 1px solid #c9dafb; border-radius: 12px; }
#ChatAnswer { background: @CARD_BG; border: 1px solid @BORDER; border-radius: 12px; }
#ChatMeta { color: @MUTED; font-size: 8pt; }
#ChatFeed { background: transparent; }
#Banner { border-radius: 8px; padding: 10px 12px; }
#Banner[kind="warn"] { background: @WARN_BG; border: 1px solid #f0d27a; }
#Banner[kind="danger"] { background: #fde3e5; border: 1px solid #f2a1a8; color: #7a1620; }
#Banner[kind="info"] { background: @ACCENT_SOFT; border: 1px solid #b6e4dc; }
#Banner[kind="ok"] { background: #e5f7ec; border: 1px solid #a9dfbf; }
QPushButton { background: @CARD_BG; border: 1px solid @BORDER; border-radius: 7px; padding: 6px 14px; }
QPushButton:hover { border-color: @ACCENT; }
QPushButton:focus { border: 2px solid @ACCENT; }
QPushButton:disabled { color: #a0a7b5; background: #eef0f4; }
QPushButton[primary="true"] { background: @ACCENT; color: white; border: 1px solid @ACCENT; font-weight: 600; }
QPushButton[primary="true"]:hover { background: @ACCENT_DARK; }
QPushButton[primary="true"]:focus { border: 2px solid #7fd9cb; }
QPushButton[primary="true"]:disabled { background: #9fd3cb; border-color: #9fd3cb; }
QPushButton[danger="true"] { color: @DANGER; }
QPushButton:checked { background: @ACCENT_SOFT; border-color: @ACCENT; color: @ACCENT_DARK; }
QPushButton#Chip { padding: 4px 10px; border-radius: 13px; font-size: 9pt; }
QPushButton#Chip[active="true"] { background: @ACCENT_SOFT; border-color: @ACCENT; color: @ACCENT_DARK; font-weight: 600; }
QLineEdit, QPlainTextEdit, QTextEdit, QComboBox, QDateEdit, QDateTimeEdit, QSpinBox, QDoubleSpinBox {
    background: white; border: 1px solid @BORDER; border-radius: 7px; padding: 5px 7px;
    selection-background-color: @ACCENT; }
QLineEdit:disabled, QPlainTextEdit:disabled, QComboBox:disabled { background: #eef0f4; color: #9aa2b1; }
QComboBox::drop-down, QDateEdit::drop-down, QDateTimeEdit::drop-down {
    subcontrol-origin: padding; subcontrol-position: center right; width: 24px; border: none; }
QComboBox::down-arrow, QDateEdit::down-arrow, QDateTimeEdit::down-arrow { image: url(:/ui/arrow-down.png); }
QSpinBox, QDoubleSpinBox { padding-right: 22px; }
QSpinBox::up-button, QDoubleSpinBox::up-button, QSpinBox::down-button, QDoubleSpinBox::down-button {
    subcontrol-origin: border; width: 20px; border: none; background: transparent; }
QSpinBox::up-button, QDoubleSpinBox::up-button { subcontrol-position: top right; margin-top: 3px; }
QSpinBox::down-button, QDoubleSpinBox::down-button { subcontrol-position: bottom right; margin-bottom: 3px; }
QSpinBox::up-arrow, QDoubleSpinBox::up-arrow { image: url(:/ui/arrow-up.png); }
QSpinBox::down-arrow, QDoubleSpinBox::down-arrow { image: url(:/ui/arrow-down.png); }
QComboBox QAbstractItemView { background: white; border: 1px solid @BORDER;
    selection-background-color: @ACCENT_SOFT; selection-color: @TEXT; outline: none; }
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QComboBox:focus, QDateEdit:focus, QDateTimeEdit:focus {
    border: 1px solid @ACCENT; }
QTableWidget, QTreeWidget, QListWidget#Plain { background: white; border: 1px solid @BORDER; border-radius: 10px;
    gridline-color: #eef0f4; selection-background-color: @ACCENT_SOFT; selection-color: @TEXT; }
QHeaderView::section { background: #f7f8fb; border: none; border-bottom: 1px solid @BORDER; padding: 6px 8px;
    font-weight: 600; color: @MUTED; }
QTabWidget::pane { border: 1px solid @BORDER; border-radius: 10px; background: white; top: -1px; }
QTabBar::tab { background: transparent; padding: 8px 16px; margin-right: 2px; color: @MUTED; }
QTabBar::tab:selected { color: @ACCENT_DARK; border-bottom: 2px solid @ACCENT; font-weight: 600; }
QGroupBox { border: 1px solid @BORDER; border-radius: 10px; margin-top: 14px; padding: 10px; background: white; }
QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 4px; color: @MUTED; font-weight: 600; }
QScrollArea { border: none; background: transparent; }
QTextBrowser#Markdown { background: transparent; border: none; }
)");
    // Longer names first, so that @ACCENT does not eat the start of @ACCENT_DARK.
    const std::pair<const char*, const char*> colours[] = {
        {"@SIDEBAR_HOVER", SIDEBAR_HOVER}, {"@SIDEBAR_TEXT", SIDEBAR_TEXT}, {"@SIDEBAR_BG", SIDEBAR_BG},
        {"@ACCENT_DARK", ACCENT_DARK},     {"@ACCENT_SOFT", ACCENT_SOFT},   {"@ACCENT", ACCENT},
        {"@WORK_BG", WORK_BG},             {"@CARD_BG", CARD_BG},           {"@BORDER", BORDER},
        {"@TEXT", TEXT},                   {"@MUTED", MUTED},               {"@DANGER", DANGER},
        {"@WARN_BG", WARN_BG},
    };
    // Trimming removes the line breaks next to the raw string's delimiters, and one final newline
    // is put back.
    QString qss = rules.trimmed() + u'\n';
    // Each pass replaces its name throughout the text, in table order. Were "@ACCENT" handled
    // first, "@ACCENT_DARK" would become the accent colour followed by "_DARK", which is not a
    // colour. Inserted values are scanned by the later passes too, so a value must not contain a
    // placeholder.
    for (const auto& [name, value] : colours) qss.replace(QLatin1String(name), QLatin1String(value));
    return qss;
}

}  // namespace

// Built before main() starts, which works because build_qss() only handles strings and needs no
// application object.
const QString QSS = build_qss();

// The order of steps counts: the colour scheme and style are set before the standard palette is
// read, so the palette starts from Fusion's light colours rather than those of the platform style.
void apply_theme(QApplication& app) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    // This setter exists from Qt 6.8 on, hence the version test. Without it, a dark system setting
    // can still shape the palette roles that are not set below.
    app.styleHints()->setColorScheme(Qt::ColorScheme::Light);
#endif
    // The application takes ownership of the style object, so it is not deleted here.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Sets the default of 10 pt; sheet rules with their own font-size, such as 17pt for
    // #PageTitle, override it. Where the family is not installed, Qt substitutes another.
    app.setFont(QFont(QStringLiteral("Segoe UI"), 10));
    // Works on a copy: the five roles set below are replaced, the others keep Fusion's values. The
    // palette matters for whatever the style sheet does not style.
    QPalette pal = app.style()->standardPalette();
    // Without a colour group, setColor sets the role in every group.
    pal.setColor(QPalette::Window, QColor(QLatin1String(WORK_BG)));
    pal.setColor(QPalette::Base, QColor(QStringLiteral("#ffffff")));
    pal.setColor(QPalette::Text, QColor(QLatin1String(TEXT)));
    pal.setColor(QPalette::WindowText, QColor(QLatin1String(TEXT)));
    pal.setColor(QPalette::Highlight, QColor(QLatin1String(ACCENT)));
    app.setPalette(pal);
    app.setStyleSheet(QSS);
}

}  // namespace kalivra::ui
