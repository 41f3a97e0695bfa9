// The shared widgets, helpers and record tables on real widgets, offscreen.
#include "support/ui_fixture.h"

#include "kalivra/ui/errors.h"
#include "kalivra/ui/theme.h"
#include "kalivra/ui/widgets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <clocale>
#include <memory>

namespace kalivra::ui {
namespace {

// Builds the shared widgets and tables and checks what a caller or user can observe: texts,
// properties, palette colours, grabbed pixels, geometry and cell contents. The fixture applies the
// theme once for its suite, and the colour checks depend on it; the size formatting tests do
// without it. Widgets made without a parent are held by unique_ptr, while those added to a layout
// belong to a local page. Colours are read once the page is shown, and pending events are run by
// hand where geometry or deletion is checked.
class Widgets : public ::testing::Test {
protected:
    // Runs once before the suite's first test. The application is shared, so a test that changes
    // application-wide state has to put it back.
    static void SetUpTestSuite() { apply_theme(*qApp); }
};

// The colour the style sheet gives a widget's background, read from its pixels.
QColor background_of(QWidget* w) {
    // At least 120 by 40, so that the sampled point has room below the text.
    w->resize(std::max(w->sizeHint().width(), 120), std::max(w->sizeHint().height(), 40));
    const QImage img = w->grab().toImage();
    // Centre column, 6 pixels above the bottom edge: row 34 in a widget 40 high, clear of both the
    // text and the border.
    return img.pixelColor(img.width() / 2, img.height() - 6);
}

// ---- fmt_size ----------------------------------------------------------------

TEST(FmtSize, TextsAtAndAroundEachThreshold) {
    // A missing size reads like zero. The unit is chosen before rounding: 1048575 is still below
    // 1024 * 1024, so it is divided by 1024 only, and 1023.999 rounds to 1024.0 КБ instead of
    // moving on to 1.0 МБ. ГБ is the largest unit, hence 5120.0 for five times 1024 ГБ.
    const std::pair<std::optional<double>, const char*> cases[] = {
        {std::nullopt, "0 Б"},
        {0, "0 Б"},
        {1023, "1023 Б"},
        {1024, "1.0 КБ"},
        {1280, "1.2 КБ"},  // exactly 1.25: the tie goes to the even digit
        {1331, "1.3 КБ"},
        {1536, "1.5 КБ"},
        {1048575, "1024.0 КБ"},
        {1048576, "1.0 МБ"},
        {1073741823, "1024.0 МБ"},
        {1073741824, "1.0 ГБ"},
        {5.0 * 1024 * 1024 * 1024 * 1024, "5120.0 ГБ"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(fmt_size(n), QString::fromUtf8(text)) << text;
    // An integer size is accepted as well: 2560 / 1024 = 2.5.
    const qint64 file_size = 2560;
    EXPECT_EQ(fmt_size(file_size), QStringLiteral("2.5 КБ"));
}

// Sets LC_ALL to a locale with a decimal comma, made with localedef when none
// is installed; puts the previous locale back when done.
class CommaLocale {
public:
    // A null name only asks for the current locale. The answer is copied because later setlocale
    // calls may overwrite the C library's buffer.
    CommaLocale() : before_(std::setlocale(LC_ALL, nullptr)) {
        // Spellings of the encoding differ between systems. The first name that can be set ends
        // the constructor, and nothing is generated.
        for (const char* name : {"ru_RU.UTF-8", "ru_RU.utf8", "de_DE.UTF-8", "de_DE.utf8"})
            if (std::setlocale(LC_ALL, name)) return;
        // Each early return leaves the locale as it was; the caller learns of it through comma().
        if (!dir_.isValid()) return;
        // A program that cannot be started gives a negative code, so a system without localedef
        // takes the same way out as a failed run.
        const int rc = QProcess::execute(QStringLiteral("localedef"),
                                         {QStringLiteral("-i"), QStringLiteral("ru_RU"), QStringLiteral("-f"),
                                          QStringLiteral("UTF-8"), dir_.filePath(QStringLiteral("ru_RU.UTF-8"))});
        if (rc != 0) return;
        // Must come before setlocale, since the C library looks for the generated locale in this
        // directory. If setting it still fails, the old locale stays.
        qputenv("LOCPATH", dir_.path().toLocal8Bit());
        std::setlocale(LC_ALL, "ru_RU.UTF-8");
    }
    ~CommaLocale() {
        // The destructor body runs before dir_ is destroyed, so the locale is switched back while
        // its directory still exists.
        std::setlocale(LC_ALL, before_.c_str());
        qunsetenv("LOCPATH");
    }
    bool comma() const {
        char probe[16];
        // Asks the C library itself: snprintf takes the decimal sign from the current locale, so
        // "1,5" proves that a comma locale is really in force.
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        return std::string(probe) == "1,5";
    }

private:
    std::string before_;
    QTemporaryDir dir_;
};

TEST(FmtSize, PointEvenUnderACommaLocale) {
    CommaLocale locale;
    if (!locale.comma()) GTEST_SKIP() << "no locale with a decimal comma could be set";
    // Puts the comma into Qt's default locale too, so that neither printf-style nor QLocale
    // formatting could give a point by accident.
    QLocale::setDefault(QLocale(QLocale::Russian));
    EXPECT_EQ(fmt_size(1536), QStringLiteral("1.5 КБ"));
    EXPECT_EQ(fmt_size(1280), QStringLiteral("1.2 КБ"));
    // 524288 is half of 1048576, so the sum is exactly 3.5 МБ.
    EXPECT_EQ(fmt_size(3 * 1048576 + 524288), QStringLiteral("3.5 МБ"));
    // CommaLocale restores only the C library's locale; Qt's default has to be reset here, or
    // later tests would run with Russian formatting.
    QLocale::setDefault(QLocale::c());
}

// ---- buttons and chips -------------------------------------------------------------

TEST_F(Widgets, ButtonPropertiesOnlyWhenAsked) {
    std::unique_ptr<QPushButton> plain(button(QStringLiteral("Отмена")));
    // A dynamic property that was never set gives an invalid QVariant, which tells it apart from
    // one set to false.
    EXPECT_FALSE(plain->property("primary").isValid());
    EXPECT_FALSE(plain->property("danger").isValid());
    EXPECT_TRUE(plain->toolTip().isEmpty());
    EXPECT_EQ(plain->cursor().shape(), Qt::PointingHandCursor);
    // Without a parent the button belongs to the caller, hence the unique_ptr.
    EXPECT_EQ(plain->parent(), nullptr);

    std::unique_ptr<QPushButton> both(button(QStringLiteral("Удалить"), {.primary = true, .danger = true,
                                                                          .tooltip = QStringLiteral("Навсегда")}));
    EXPECT_EQ(both->property("primary"), QVariant(true));
    EXPECT_EQ(both->property("danger"), QVariant(true));
    EXPECT_EQ(both->toolTip(), QStringLiteral("Навсегда"));
}

TEST_F(Widgets, ButtonSlotRunsOnClickAndAThrowGoesToTheHook) {
    // Has to be in place before a slot throws, so that the message box is recorded and does not
    // wait for a user.
    testing::PromptRecorder prompts;
    int clicks = 0;
    bool fail = true;
    // Counts before it throws: the counter shows that the slot ran, the recorded box that its
    // exception was caught on the way out.
    std::unique_ptr<QPushButton> b(button(QStringLiteral("Сохранить"), {.slot = [&] {
                                              ++clicks;
                                              if (fail) throw std::runtime_error("сбой");
                                          }}));
    b->show();
    QTest::mouseClick(b.get(), Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(prompts.box_texts(), QStringList{UNHANDLED_TEXT});
    fail = false;
    QTest::mouseClick(b.get(), Qt::LeftButton);
    EXPECT_EQ(clicks, 2);
    // Still one box: the second click ran the same slot without a throw, so the button also works
    // on after a failure.
    EXPECT_EQ(prompts.box_texts().size(), 1);

    int chip_clicks = 0;
    std::unique_ptr<QPushButton> c(chip(QStringLiteral("Все"), {.slot = [&] {
                                            ++chip_clicks;
                                            throw std::runtime_error("сбой");
                                        }}));
    c->show();
    QTest::mouseClick(c.get(), Qt::LeftButton);
    EXPECT_EQ(chip_clicks, 1);
    // One box from the button and one from the chip: a chip's slot is guarded in the same way.
    EXPECT_EQ(prompts.box_texts().size(), 2);
}

TEST_F(Widgets, PrimaryAndDangerLooks) {
    QWidget page;
    auto* lay = new QVBoxLayout(&page);
    auto* normal = button(QStringLiteral("Обычная"));
    auto* primary = button(QStringLiteral("Сохранить"), {.primary = true});
    auto* danger = button(QStringLiteral("Удалить"), {.danger = true});
    lay->addWidget(normal);
    lay->addWidget(primary);
    lay->addWidget(danger);
    // Showing the page polishes its children, which is when the style sheet reaches their
    // palettes; the colours are read only after this.
    page.show();
    EXPECT_EQ(primary->palette().color(QPalette::ButtonText), QColor(Qt::white));
    EXPECT_EQ(danger->palette().color(QPalette::ButtonText), QColor(QLatin1String(DANGER)));
    EXPECT_EQ(normal->palette().color(QPalette::ButtonText), QColor(QLatin1String(TEXT)));
    // Six pixels in from the left at half height lies inside the border and left of the centred
    // text, so the pixel is pure background.
    EXPECT_EQ(primary->grab().toImage().pixelColor(6, primary->height() / 2), QColor(QLatin1String(ACCENT)));

    // Under the mouse the primary button darkens: the button tracks hovering from mouse moves.
    primary->setAttribute(Qt::WA_UnderMouse, true);
    const QPointF centre = QRectF(primary->rect()).center();
    QMouseEvent move(QEvent::MouseMove, centre, primary->mapToGlobal(centre), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    // sendEvent delivers the move before it returns, so the next grab already has the hover look.
    // No real pointer takes part.
    QCoreApplication::sendEvent(primary, &move);
    EXPECT_EQ(primary->grab().toImage().pixelColor(6, primary->height() / 2), QColor(QLatin1String(ACCENT_DARK)));
}

TEST_F(Widgets, ChipActiveLookFollowsSetActiveAtOnce) {
    QWidget page;
    auto* lay = new QHBoxLayout(&page);
    int clicks = 0;
    auto* c = chip(QStringLiteral("Активные"), {.slot = [&] { ++clicks; }});
    lay->addWidget(c);
    page.show();
    EXPECT_EQ(c->objectName(), QStringLiteral("Chip"));
    EXPECT_EQ(c->property("active"), QVariant(false));
    // The active state lives in the property alone; Qt's own checked state is not used, so a click
    // cannot toggle it.
    EXPECT_FALSE(c->isCheckable());
    const QColor off = c->palette().color(QPalette::ButtonText);
    EXPECT_EQ(off, QColor(QLatin1String(TEXT)));

    // Qt does not restyle a widget just because a dynamic property changed. The palette is read
    // straight afterwards with no events run, so set_active has to refresh the style itself.
    set_active(c, true);
    EXPECT_EQ(c->property("active"), QVariant(true));
    EXPECT_EQ(c->palette().color(QPalette::ButtonText), QColor(QLatin1String(ACCENT_DARK)));
    // Three pixels below the top edge, above the text.
    EXPECT_EQ(c->grab().toImage().pixelColor(c->width() / 2, 3), QColor(QLatin1String(ACCENT_SOFT)));
    set_active(c, false);
    EXPECT_EQ(c->palette().color(QPalette::ButtonText), off);

    QTest::mouseClick(c, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(c->property("active"), QVariant(false));  // a click alone changes no look
}

// ---- titles, sections, combos, layouts -------------------------------------------

TEST_F(Widgets, TitleWithAndWithoutHint) {
    // A null and an empty hint count the same: one label only, and no blank line under the title.
    for (const QString& hint : {QString(), QStringLiteral("")}) {
        std::unique_ptr<QWidget> t(title(QStringLiteral("Пациенты"), hint));
        const auto labels = t->findChildren<QLabel*>();
        // Ends the test here on a wrong count, before labels[0] is read.
        ASSERT_EQ(labels.size(), 1);
        EXPECT_EQ(labels[0]->objectName(), QStringLiteral("PageTitle"));
        EXPECT_FALSE(labels[0]->wordWrap());
    }
    std::unique_ptr<QWidget> t(title(QStringLiteral("Пациенты"), QStringLiteral("Длинная подсказка")));
    auto* lay = qobject_cast<QVBoxLayout*>(t->layout());
    ASSERT_TRUE(lay);
    EXPECT_EQ(lay->contentsMargins(), QMargins(0, 0, 0, 6));
    EXPECT_EQ(lay->spacing(), 2);
    auto* hint = t->findChild<QLabel*>(QStringLiteral("PageHint"));
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->text(), QStringLiteral("Длинная подсказка"));
    EXPECT_TRUE(hint->wordWrap());

    std::unique_ptr<QLabel> s(section(QStringLiteral("Диагнозы")));
    EXPECT_EQ(s->objectName(), QStringLiteral("SectionTitle"));
}

TEST_F(Widgets, FitComboAndPageLayout) {
    QComboBox box;
    // Returns its argument, so a combo can be fitted within a larger expression.
    EXPECT_EQ(fit_combo(&box), &box);
    EXPECT_EQ(box.minimumContentsLength(), 24);
    // With this policy the width follows the character count set here and not the longest entry,
    // so long entries cannot widen a page.
    EXPECT_EQ(box.sizeAdjustPolicy(), QComboBox::AdjustToMinimumContentsLengthWithIcon);
    fit_combo(&box, 40);
    EXPECT_EQ(box.minimumContentsLength(), 40);

    QWidget page;
    // Creates the layout and also installs it on the page, which then owns it; the caller only
    // adds to the returned pointer.
    QVBoxLayout* lay = page_layout(&page);
    EXPECT_EQ(page.layout(), lay);
    EXPECT_EQ(lay->contentsMargins(), QMargins(28, 22, 28, 22));
    EXPECT_EQ(lay->spacing(), 12);
}

// Describes a row as letters: w (widget, its stretch), s (stretch), l (layout).
QString shape(QHBoxLayout* row) {
    QString out;
    for (int i = 0; i < row->count(); ++i) {
        QLayoutItem* item = row->itemAt(i);
        // A layout item is a widget, a layout or a spacer, so one branch applies. A nested layout
        // is written as a bare l, and its stretch does not show in the result.
        if (item->widget()) out += u'w' + QString::number(row->stretch(i));
        else if (item->layout()) out += u'l';
        else if (item->spacerItem()) out += u's' + QString::number(row->stretch(i));
        if (i + 1 < row->count()) out += u' ';
    }
    return out;
}

TEST_F(Widgets, HrowShapes) {
    QWidget owner;  // owns the widgets of every row
    // Each label gets its parent at once, since deleting a row's layout does not delete the
    // widgets in it.
    auto w = [&] { return new QLabel(QStringLiteral("x"), &owner); };
    struct Case {
        const char* name;
        QHBoxLayout* row;
        const char* expected;
    };
    // A nullptr turns into a stretch of factor 1, and stretch_end appends another. stretch_first
    // gives factor 1 to a widget in first place: {w, w} becomes "w1 w0". With a nullptr in first
    // place nothing is added: {nullptr, w} stays "s1 w0".
    const Case cases[] = {
        {"empty", hrow(), ""},
        {"only the end stretch", hrow({}, {.stretch_end = true}), "s1"},
        {"left and right edge", hrow({w(), nullptr, w()}), "w0 s1 w0"},
        {"right edge", hrow({nullptr, w()}), "s1 w0"},
        {"stretch first", hrow({w(), w()}, {.stretch_first = true}), "w1 w0"},
        {"nothing first", hrow({nullptr, w()}, {.stretch_first = true}), "s1 w0"},
        {"layout first", hrow({hrow({w()}), w()}, {.stretch_first = true, .stretch_end = true}), "l w0 s1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shape(c.row), QString::fromLatin1(c.expected)) << c.name;
        EXPECT_EQ(c.row->spacing(), 8) << c.name;
        // A row without a parent belongs to the caller. Deleting it takes its spacers and nested
        // layouts along, while the labels stay with owner.
        delete c.row;
    }
}

TEST_F(Widgets, HrowPutsWidgetsAtTheEdges) {
    QWidget page;
    auto* left = button(QStringLiteral("Назад"));
    auto* right = button(QStringLiteral("Далее"));
    page.setLayout(hrow({left, nullptr, right}));
    page.resize(600, 60);
    page.show();
    // Lets the pending layout pass run; the geometries read below are not settled before it.
    QApplication::processEvents();
    // Read from the layout because the default margins depend on the style.
    const int margin = page.layout()->contentsMargins().left();
    EXPECT_EQ(left->geometry().left(), margin);
    // QRect::right() is the last column inside the rectangle: in a page 600 wide that is 599, less
    // the right margin.
    EXPECT_EQ(right->geometry().right(), page.width() - 1 - page.layout()->contentsMargins().right());
}

TEST_F(Widgets, Alive) {
    EXPECT_FALSE(alive(nullptr));
    EXPECT_FALSE(alive(QPointer<QWidget>()));
    auto* win = new QWidget;
    win->setAttribute(Qt::WA_DeleteOnClose);
    // QPointer turns null when its object is deleted, so it can still be asked afterwards; the raw
    // pointer would dangle.
    QPointer<QWidget> held(win);
    win->show();
    win->hide();
    // Being hidden does not count as gone.
    EXPECT_TRUE(alive(held));
    win->show();
    win->close();
    // WA_DeleteOnClose only posts the deletion. No event loop runs here to carry it out, so the
    // deferred delete is delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(alive(held));
}

// ---- shared widgets --------------------------------------------------------------

TEST_F(Widgets, BannerShowsPlainTextUntilAnEmptyText) {
    QWidget page;
    auto* lay = new QVBoxLayout(&page);
    auto* b = new Banner();
    lay->addWidget(b);
    page.show();
    EXPECT_EQ(b->objectName(), QStringLiteral("Banner"));
    EXPECT_TRUE(b->wordWrap());
    EXPECT_EQ(b->textFormat(), Qt::PlainText);
    EXPECT_EQ(b->property("kind"), QVariant(QStringLiteral("info")));
    EXPECT_TRUE(b->isVisible());  // made visible even without text

    // The tags must come back as literal characters, since the banner's format is plain text.
    b->show_text(QStringLiteral("<b>Нет связи</b>"), QStringLiteral("danger"));
    EXPECT_TRUE(b->isVisible());
    EXPECT_EQ(b->text(), QStringLiteral("<b>Нет связи</b>"));
    EXPECT_EQ(b->palette().color(QPalette::WindowText), QColor(QStringLiteral("#7a1620")));
    EXPECT_EQ(background_of(b), QColor(QStringLiteral("#fde3e5")));

    b->show_text(QStringLiteral("Сохранено"));  // no kind: the previous one stays
    EXPECT_EQ(b->property("kind"), QVariant(QStringLiteral("danger")));
    b->show_text(QStringLiteral("Готово"), QString());  // empty kind: unchanged
    EXPECT_EQ(b->property("kind"), QVariant(QStringLiteral("danger")));
    b->show_text(QString(), QStringLiteral("ok"));  // hidden, kind still changed
    EXPECT_FALSE(b->isVisible());
    EXPECT_EQ(b->property("kind"), QVariant(QStringLiteral("ok")));
    // A non-empty text shows the banner again after the empty one hid it.
    b->show_text(QStringLiteral("Снова"));
    EXPECT_TRUE(b->isVisible());
}

TEST_F(Widgets, BannerKindsSelectTheirColours) {
    QWidget page;
    auto* lay = new QVBoxLayout(&page);
    auto* b = new Banner(QStringLiteral("Текст"));
    lay->addWidget(b);
    page.show();
    // The kinds run on one and the same banner, so a colour left over from the previous kind would
    // fail the next check. The unknown kind comes last, after danger had set a background.
    const std::pair<const char*, QColor> kinds[] = {
        {"ok", QColor(QStringLiteral("#e5f7ec"))},
        {"info", QColor(QLatin1String(ACCENT_SOFT))},
        {"warn", QColor(QLatin1String(WARN_BG))},
        {"danger", QColor(QStringLiteral("#fde3e5"))},
        {"другое", page.palette().color(QPalette::Window)},  // the common rule only: no background
    };
    for (const auto& [kind, colour] : kinds) {
        // No events run between this and the grab, so set_kind must restyle the banner at once.
        b->set_kind(QString::fromUtf8(kind));
        EXPECT_EQ(background_of(b), colour) << kind;
    }
}

TEST_F(Widgets, CardsAndStatCards) {
    // The second argument is the margin on all four sides; without it a card gets 16, as the one
    // below shows.
    Card card(nullptr, 0);
    EXPECT_EQ(card.objectName(), QStringLiteral("Card"));
    EXPECT_EQ(card.lay->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(card.lay->spacing(), 10);
    Card standard;
    EXPECT_EQ(standard.lay->contentsMargins(), QMargins(16, 16, 16, 16));

    StatCard stat(QStringLiteral("Пациентов"));
    EXPECT_EQ(stat.objectName(), QStringLiteral("StatCard"));
    EXPECT_EQ(stat.value->objectName(), QStringLiteral("StatValue"));
    EXPECT_EQ(stat.label->objectName(), QStringLiteral("StatLabel"));
    // The dash stands until set() is called, so a card without a figure is not mistaken for zero.
    EXPECT_EQ(stat.value->text(), QStringLiteral("—"));
    EXPECT_TRUE(stat.label->wordWrap());
    stat.set(QStringLiteral("42"));
    EXPECT_EQ(stat.value->text(), QStringLiteral("42"));
    EXPECT_EQ(stat.label->text(), QStringLiteral("Пациентов"));
}

TEST_F(Widgets, PageStackAnswersForTheCurrentPageOnly) {
    QWidget window;
    auto* lay = new QVBoxLayout(&window);
    auto* stack = new CurrentPageStack;
    lay->addWidget(stack);
    // With no page there is no current one to ask, and the stack must answer as a plain
    // QStackedWidget does.
    const QSize plain_min = stack->minimumSizeHint();
    const QSize plain_hint = stack->sizeHint();
    EXPECT_EQ(plain_min, QStackedWidget().minimumSizeHint());
    EXPECT_FALSE(stack->hasHeightForWidth());

    auto* big = new QWidget;
    big->setMinimumSize(700, 500);
    auto* small = new QLabel(QStringLiteral("Маленькая страница"));
    auto* wide = new QLabel(QStringLiteral("Страница"));
    wide->setMinimumWidth(900);  // wider than its hint, not taller
    stack->addWidget(big);
    stack->addWidget(small);
    stack->addWidget(wide);
    window.show();
    QApplication::processEvents();
    // The first page added becomes the current one. The page 900 wide must not count while it is
    // hidden, as it would in a plain QStackedWidget.
    EXPECT_EQ(stack->minimumSizeHint(), QSize(700, 500));
    // The minimum reaches the window through its layout: 700 plus the left and right margins.
    EXPECT_EQ(window.minimumSizeHint().width(), 700 + lay->contentsMargins().left() + lay->contentsMargins().right());

    stack->setCurrentWidget(small);
    EXPECT_EQ(stack->minimumSizeHint(), small->minimumSizeHint());
    EXPECT_EQ(stack->sizeHint(), small->sizeHint());
    // The enclosing layout is told at once.
    EXPECT_LT(window.minimumSizeHint().width(), 700);

    stack->setCurrentWidget(wide);
    // Width and height are settled separately: the explicit minimum of 900 replaces the label's
    // own width, while the height, with no minimum set, comes from its hint.
    EXPECT_EQ(stack->minimumSizeHint(), QSize(900, wide->minimumSizeHint().height()));
    (void)plain_hint;
}

// ---- tables ------------------------------------------------------------------------------

TEST_F(Widgets, MakeTableSettings) {
    std::unique_ptr<QTableWidget> t(make_table({QStringLiteral("Дата"), QStringLiteral("Препарат")}));
    EXPECT_EQ(t->parent(), nullptr);
    EXPECT_EQ(t->rowCount(), 0);
    EXPECT_EQ(t->columnCount(), 2);
    EXPECT_EQ(t->horizontalHeaderItem(1)->text(), QStringLiteral("Препарат"));
    EXPECT_FALSE(t->verticalHeader()->isVisible());
    EXPECT_EQ(t->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(t->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(t->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_FALSE(t->showGrid());
    EXPECT_FALSE(t->wordWrap());
    EXPECT_EQ(t->textElideMode(), Qt::ElideRight);
    EXPECT_FALSE(t->tabKeyNavigation());
    EXPECT_FALSE(t->horizontalHeader()->highlightSections());
    EXPECT_EQ(t->horizontalHeader()->defaultAlignment(), Qt::AlignLeft | Qt::AlignVCenter);
    EXPECT_EQ(t->horizontalHeader()->sectionResizeMode(0), QHeaderView::ResizeToContents);
    EXPECT_EQ(t->horizontalHeader()->sectionResizeMode(1), QHeaderView::ResizeToContents);
    EXPECT_EQ(t->horizontalHeader()->maximumSectionSize(), 220);
    // The minimum of 48 comes only with a stretch column, as in the second table below; here the
    // style's own value stays.
    EXPECT_NE(t->horizontalHeader()->minimumSectionSize(), 48);
    EXPECT_EQ(t->verticalHeader()->defaultSectionSize(), 34);

    // The second argument is the index of the column that takes the spare width; the others still
    // fit their contents.
    std::unique_ptr<QTableWidget> s(make_table({QStringLiteral("А"), QStringLiteral("Б")}, 1));
    EXPECT_EQ(s->horizontalHeader()->sectionResizeMode(0), QHeaderView::ResizeToContents);
    EXPECT_EQ(s->horizontalHeader()->sectionResizeMode(1), QHeaderView::Stretch);
    EXPECT_EQ(s->horizontalHeader()->minimumSectionSize(), 48);
}

TEST_F(Widgets, MakeTableFontHalfAPointSmallerNotBelowEight) {
    // Kept so that the font can be put back after the loop.
    const QFont app_font = QApplication::font();
    // Half a point is taken off, then 8 is the floor: 10.0 gives 9.5, and 8.2 would give 7.7 and
    // is held at 8.0. A font of 7.0 is even raised to 8.0.
    for (const auto& [before, after] : {std::pair{10.0, 9.5}, std::pair{8.2, 8.0}, std::pair{7.0, 8.0}}) {
        QFont f = app_font;
        f.setPointSizeF(before);
        // Set before make_table, which works out the table's font from the application's at that
        // moment.
        QApplication::setFont(f);
        std::unique_ptr<QTableWidget> t(make_table({QStringLiteral("А")}));
        EXPECT_DOUBLE_EQ(t->font().pointSizeF(), after) << before;
    }
    QApplication::setFont(app_font);
}

TEST_F(Widgets, WideContentsStayAt220) {
    std::unique_ptr<QTableWidget> t(make_table({QStringLiteral("Текст"), QStringLiteral("Б")}));
    // 200 wide letters need far more than 220 pixels, and the table is 900 wide, so only the
    // maximum section size can hold the column back.
    fill_table(t.get(), {{QString(200, u'ж'), QStringLiteral("б")}});
    t->resize(900, 300);
    t->show();
    QApplication::processEvents();
    EXPECT_EQ(t->columnWidth(0), 220);
}

TEST_F(Widgets, FillTableAndSelectedId) {
    std::unique_ptr<QTableWidget> t(make_table({QStringLiteral("ФИО"), QStringLiteral("Визиты")}, 0));
    t->show();
    fill_table(t.get(),
               {{QStringLiteral("Соколов"), 0}, {QStringLiteral("Белова"), QVariant()}, {QStringLiteral("Орлов")}},
               {11, 12, 13});
    ASSERT_EQ(t->rowCount(), 3);
    EXPECT_EQ(t->item(0, 1)->text(), QStringLiteral("0"));  // zero is not an empty cell
    // An empty QVariant still makes a cell, with no text; a value missing at the end of a row
    // makes no item, so the next check finds null.
    EXPECT_EQ(t->item(1, 1)->text(), QString());
    EXPECT_EQ(t->item(2, 1), nullptr);
    EXPECT_EQ(t->currentRow(), 0);
    // Filling selects the first row by default, and the id comes from the list in the same
    // position.
    EXPECT_EQ(selected_id(t.get()), 11);

    // The user moves to the last row; a refill selects the first again.
    QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, t->visualItemRect(t->item(2, 0)).center());
    EXPECT_EQ(selected_id(t.get()), 13);
    fill_table(t.get(), {{QStringLiteral("Соколов")}, {QStringLiteral("Орлов")}}, {11, 13});
    // The refill drops the choice of 13 although that id is still present: the selection goes by
    // position, not by id.
    EXPECT_EQ(selected_id(t.get()), 11);
    QTest::keyClick(t.get(), Qt::Key_Down);
    EXPECT_EQ(selected_id(t.get()), 13);

    fill_table(t.get(), {{QStringLiteral("Соколов")}}, {11}, {.select_first = false});
    EXPECT_EQ(t->currentRow(), -1);
    // nullopt means no selected row here; below it also means a selected row that was filled
    // without an id.
    EXPECT_EQ(selected_id(t.get()), std::nullopt);

    fill_table(t.get(), {{QStringLiteral("Без id")}});
    EXPECT_EQ(t->currentRow(), 0);
    EXPECT_EQ(selected_id(t.get()), std::nullopt);

    fill_table(t.get(), {});
    EXPECT_EQ(t->rowCount(), 0);
    // With no rows the default first selection has nothing to select and must leave no current row
    // behind.
    EXPECT_EQ(t->currentRow(), -1);
    EXPECT_TRUE(t->selectedItems().isEmpty());
    EXPECT_EQ(selected_id(t.get()), std::nullopt);
}

TEST_F(Widgets, RefillOverEarlierCells) {
    std::unique_ptr<QTableWidget> t(make_table({QStringLiteral("ФИО"), QStringLiteral("Визиты")}, 0));
    t->resize(300, 200);
    t->show();
    QList<QVariantList> many;
    QList<qint64> ids;
    // Row r gets the id 100 + r, so the 200 rows run from 100 to 299.
    for (int r = 0; r < 200; ++r) {
        many << QVariantList{QStringLiteral("Пациент %1").arg(r), r};
        ids << 100 + r;
    }
    fill_table(t.get(), many, ids);
    // Must come before the click: the rectangle of a row scrolled out of sight lies outside the
    // viewport, and the click would miss it.
    t->scrollToBottom();
    QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, t->visualItemRect(t->item(199, 0)).center());
    ASSERT_EQ(selected_id(t.get()), 299);
    // Makes sure that the table really scrolls, or the later check for 0 would prove nothing.
    ASSERT_GT(t->verticalScrollBar()->value(), 0);

    // Fewer rows, a shorter row, a row without its id, texts partly the same.
    fill_table(t.get(), {{QStringLiteral("Пациент 0"), 7}, {QStringLiteral("Орлов")}, {QStringLiteral("Белова"), 1}},
               {100, 5}, {.select_first = false});
    ASSERT_EQ(t->rowCount(), 3);
    EXPECT_EQ(t->item(0, 0)->text(), QStringLiteral("Пациент 0"));
    EXPECT_EQ(t->item(0, 1)->text(), QStringLiteral("7"));
    EXPECT_EQ(t->item(1, 0)->text(), QStringLiteral("Орлов"));
    // The first fill left an item here; the shorter row must remove it, not keep its old number.
    EXPECT_EQ(t->item(1, 1), nullptr);
    // The id is stored under UserRole on the item in the first column.
    EXPECT_EQ(t->item(1, 0)->data(Qt::UserRole).toLongLong(), 5);
    // Row 2 carried 102 before. Two ids for three rows leave it without one, and the old id must
    // be cleared, or selected_id would name a wrong record.
    EXPECT_FALSE(t->item(2, 0)->data(Qt::UserRole).isValid());
    EXPECT_EQ(t->currentRow(), -1);
    EXPECT_TRUE(t->selectedItems().isEmpty());

    // Back to many: every cell as given, the top row in view and selected.
    t->scrollToBottom();
    fill_table(t.get(), many, ids);
    // The first row is selected anew, and the view must follow it up from the bottom.
    EXPECT_EQ(t->verticalScrollBar()->value(), 0);
    EXPECT_EQ(selected_id(t.get()), 100);
    EXPECT_EQ(t->item(1, 1)->text(), QStringLiteral("1"));
    // 100 + 2: the row that had just lost its id has it again.
    EXPECT_EQ(t->item(2, 0)->data(Qt::UserRole).toLongLong(), 102);
}

TEST_F(Widgets, FillingLeavesPaintingAsItFoundIt) {
    QWidget parent;
    QTableWidget* t = make_table({QStringLiteral("ФИО")});
    t->setParent(&parent);
    parent.show();
    fill_table(t, {{QStringLiteral("Соколов")}, {QStringLiteral("Белова")}}, {1, 2});
    // Filling may switch painting off for its duration but must hand it back switched on.
    EXPECT_TRUE(t->updatesEnabled());
    EXPECT_EQ(selected_id(t), 1);
    // Off because its window is off: on again with the window.
    parent.setUpdatesEnabled(false);
    // The table is off only through its parent. Qt keeps a widget's own switch apart from that; if
    // filling set it, the table would stay dark once the window is switched on again.
    fill_table(t, {{QStringLiteral("Орлов")}}, {3});
    EXPECT_FALSE(t->updatesEnabled());
    parent.setUpdatesEnabled(true);
    EXPECT_TRUE(t->updatesEnabled());
    // Switched off by its owner: stays off.
    t->setUpdatesEnabled(false);
    fill_table(t, {{QStringLiteral("Сидоров")}}, {4});
    // Here the table's own switch is off, and filling must not turn it on. The cells are filled
    // all the same, as the next checks show.
    EXPECT_FALSE(t->updatesEnabled());
    ASSERT_EQ(t->rowCount(), 1);
    EXPECT_EQ(t->item(0, 0)->text(), QStringLiteral("Сидоров"));
}

TEST_F(Widgets, DatesPassedOn) {
    // Year, month and day come out in reverse order; day 5 and month 3 differ, so a mix-up of the
    // two would show.
    EXPECT_EQ(fmt_date(QStringLiteral("2024-03-05")), QStringLiteral("05.03.2024"));
}

}  // namespace
}  // namespace kalivra::ui
