// The program icon and the tray icon, with the desktop faked.
#include "kalivra/ui/tray.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QSignalSpy>

namespace kalivra::ui {
namespace {

// Runs Tray against a fake desktop: the fixture replaces the functions behind tray_system() with
// lambdas that answer from its own fields and record every balloon as a Shown. Tests set the
// fields, build a Tray, call notify or emit its signals, then read the records and signal counts.
// Availability has to be set before the Tray is built, because it is read once, while the markup
// answer may change between two calls. The icon test stands apart and samples pixels of
// app_icon().
struct Shown {
    QString title, text;
    QSystemTrayIcon::MessageIcon icon;
    int ms;
};

// A desktop whose answers the test sets; restores the toolkit's when done.
class Tray_ : public ::testing::Test {
protected:
    void SetUp() override {
        tray_system() = {[this] { return available; }, [this] { return supports; }, [this] { return markup; },
                         [this](QSystemTrayIcon&, const QString& title, const QString& text,
                                QSystemTrayIcon::MessageIcon icon, int ms) { shown.push_back({title, text, icon, ms}); }};
    }
    // The installed lambdas hold this fixture's address, so they have to be replaced before the
    // fixture is destroyed.
    void TearDown() override { tray_system() = default_tray_system(); }

    bool available = true;
    bool supports = true;
    bool markup = false;
    std::vector<Shown> shown;
};

TEST_F(Tray_, NotifyOnlyWhenAvailableSupportingAndVisible) {
    struct Case {
        bool available, supports, visible, shown;
    };
    // One row meets all three conditions, and each other row switches off exactly one, so a
    // dropped condition in notify fails in its own row.
    const Case cases[] = {
        {true, true, true, true},
        {false, true, true, false},
        {true, false, true, false},
        {true, true, false, false},
    };
    for (const Case& c : cases) {
        // Both answers are set before the Tray is constructed below, since it takes availability
        // at that moment.
        available = c.available;
        supports = c.supports;
        shown.clear();
        Tray tray;
        EXPECT_EQ(tray.available, c.available);
        EXPECT_FALSE(tray.isVisible());  // the owner shows it
        tray.setVisible(c.visible);
        const bool result = tray.notify(QStringLiteral("Вельмора · напоминание"), QStringLiteral("Позвонить"));
        EXPECT_EQ(result, c.shown);
        // ASSERT rather than EXPECT: shown[0] below would index an empty vector if the balloon had
        // not arrived.
        ASSERT_EQ(shown.size(), c.shown ? 1u : 0u);
        if (c.shown) {
            EXPECT_EQ(shown[0].title, QStringLiteral("Вельмора · напоминание"));
            EXPECT_EQ(shown[0].text, QStringLiteral("Позвонить"));
            EXPECT_EQ(shown[0].icon, QSystemTrayIcon::Information);
            EXPECT_EQ(shown[0].ms, 10000);
        }
    }
}

TEST_F(Tray_, MarkupIsEscapedOnlyForANotificationServiceThatReadsIt) {
    Tray tray;
    tray.show();
    const QString text = QStringLiteral("Орлов: <b>анализы</b> & <a href=\"file:///etc/passwd\">бланк</a>");
    // The flag flips between two calls on the same Tray, so the markup question has to be asked
    // for each notification and not remembered.
    markup = true;
    ASSERT_TRUE(tray.notify(QStringLiteral("Вельмора · напоминание"), text));
    markup = false;
    ASSERT_TRUE(tray.notify(QStringLiteral("Вельмора · напоминание"), text));
    ASSERT_EQ(shown.size(), 2u);
    // The characters <, > and & become entities, but the double quotes stay as they are.
    // QString::toHtmlEscaped would also turn them into &quot; and fail this check.
    EXPECT_EQ(shown[0].text, QStringLiteral("Орлов: &lt;b&gt;анализы&lt;/b&gt; &amp; &lt;a href=\"file:///etc/passwd\"&gt;"
                                            "бланк&lt;/a&gt;"));
    EXPECT_EQ(shown[1].text, text) << "the plain-text balloon shows the text as it is";
    EXPECT_EQ(shown[0].title, QStringLiteral("Вельмора · напоминание"));
}

TEST_F(Tray_, AvailabilityIsTakenOnce) {
    Tray tray;
    // The desktop goes away after construction, yet the Tray keeps its stored true and notify
    // still delivers.
    available = false;
    tray.show();
    EXPECT_TRUE(tray.available);
    EXPECT_TRUE(tray.notify(QStringLiteral("Вельмора"), QStringLiteral("x")));
}

TEST_F(Tray_, ClicksMenuAndTooltip) {
    Tray tray;
    EXPECT_EQ(tray.toolTip(), QStringLiteral("Вельмора"));
    QSignalSpy show(&tray, &Tray::show_requested);
    QSignalSpy quit(&tray, &Tray::quit_requested);
    // Emitting the signal by hand stands in for a real click. Trigger and DoubleClick each add one
    // show request; Context and MiddleClick below add none.
    Q_EMIT tray.activated(QSystemTrayIcon::Trigger);
    Q_EMIT tray.activated(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(show.count(), 2);
    Q_EMIT tray.activated(QSystemTrayIcon::Context);
    Q_EMIT tray.activated(QSystemTrayIcon::MiddleClick);
    EXPECT_EQ(show.count(), 2);
    EXPECT_EQ(quit.count(), 0);

    ASSERT_EQ(tray.contextMenu(), tray.menu());
    const auto actions = tray.contextMenu()->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Открыть"));
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), QStringLiteral("Выход"));
    // trigger() fires the action without opening the menu, and the other signal's count must stay
    // unchanged.
    actions[0]->trigger();
    EXPECT_EQ(show.count(), 3);
    EXPECT_EQ(quit.count(), 0);
    actions[2]->trigger();
    EXPECT_EQ(quit.count(), 1);
    EXPECT_EQ(show.count(), 3);
}

TEST(AppIcon, SevenSizesWithTransparentCorners) {
    const QIcon icon = app_icon();
    QList<int> sizes;
    for (const QSize& s : icon.availableSizes()) {
        EXPECT_EQ(s.width(), s.height());
        sizes << s.width();
    }
    // Comparing the lists also fixes the order, smallest size first.
    EXPECT_EQ(sizes, (QList<int>{16, 24, 32, 48, 64, 128, 256}));
    for (const int size : sizes) {
        const QImage img = icon.pixmap(size, size).toImage();
        // An image of another size would put the sample points below in the wrong place or outside
        // it.
        ASSERT_EQ(img.size(), QSize(size, size));
        EXPECT_EQ(img.pixelColor(0, 0).alpha(), 0) << size;
        EXPECT_EQ(img.pixelColor(size - 1, size - 1).alpha(), 0) << size;
        // The point is at mid-width just under the top edge and scales by integer division: (8, 1)
        // for size 16 and (128, 13) for size 256.
        EXPECT_EQ(img.pixelColor(size / 2, size / 20 + 1).name(), QStringLiteral("#1a1f3d")) << size;
    }
    // The cross at the centre and the shield beside it, on the largest one.
    const QImage big = icon.pixmap(256, 256).toImage();
    EXPECT_EQ(big.pixelColor(128, 132).name(), QStringLiteral("#ffffff"));
    EXPECT_EQ(big.pixelColor(80, 100).name(), QStringLiteral("#0e9f8e"));
    EXPECT_EQ(big.pixelColor(188, 68).name(), QStringLiteral("#8fe3d4"));
    EXPECT_NE(app_icon().cacheKey(), icon.cacheKey());  // a new icon each call
}

}  // namespace
}  // namespace kalivra::ui
