// The application theme: style, font, palette and the one style sheet.
#include "kalivra/ui/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QStyle>

namespace kalivra::ui {
namespace {

// Applies the theme to the running QApplication and reads it back through Qt, then checks the text
// of the style sheet constant. The first test changes application-wide state and leaves it themed.
// The second reads only QSS, so it does not depend on the first having run.
TEST(Theme, AppliesStyleFontPaletteAndStyleSheet) {
    apply_theme(*qApp);
    // The style sheet wraps the widget style; the application owns the Fusion style beneath.
    bool fusion = false;
    // With a style sheet set, QApplication::style() may return the wrapper, so the search goes
    // through the application's child objects instead.
    for (const QStyle* st : qApp->findChildren<QStyle*>()) fusion |= st->name().toLower() == u"fusion";
    EXPECT_TRUE(fusion);
    EXPECT_EQ(QApplication::font().family(), QStringLiteral("Segoe UI"));
    EXPECT_EQ(QApplication::font().pointSizeF(), 10.0);
    EXPECT_EQ(qApp->styleSheet(), QSS);
    const QPalette pal = QApplication::palette();
    // Qt stores palette colours per group, so a colour set for Active alone would fail here for
    // the other two.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        EXPECT_EQ(pal.color(group, QPalette::Window).name(), QStringLiteral("#f4f6fa"));
        EXPECT_EQ(pal.color(group, QPalette::Base).name(), QStringLiteral("#ffffff"));
        EXPECT_EQ(pal.color(group, QPalette::Text).name(), QStringLiteral("#1c2236"));
        EXPECT_EQ(pal.color(group, QPalette::WindowText).name(), QStringLiteral("#1c2236"));
        EXPECT_EQ(pal.color(group, QPalette::Highlight).name(), QStringLiteral("#0e9f8e"));
    }
    apply_theme(*qApp);  // a second call changes nothing
    EXPECT_EQ(qApp->styleSheet(), QSS);
}

TEST(Theme, StyleSheetHasEveryColourFilledIn) {
    // An '@' left in the text would be a placeholder that was never replaced.
    EXPECT_FALSE(QSS.contains(u'@'));
    EXPECT_TRUE(QSS.startsWith(QStringLiteral("QWidget { color: #1c2236; }")));
    EXPECT_TRUE(QSS.contains(QStringLiteral(
        "QPushButton#Chip[active=\"true\"] { background: #e3f5f2; border-color: #0e9f8e; color: #0b7f72;")));
    EXPECT_TRUE(QSS.contains(QStringLiteral("#NavList::item:selected { background: #0e9f8e; color: #ffffff; }")));
    EXPECT_TRUE(QSS.trimmed().endsWith(QStringLiteral("QTextBrowser#Markdown { background: transparent; border: none; }")));
}

}  // namespace
}  // namespace kalivra::ui
