// The program's real message boxes, not the test seam: texts from the
// service, the card file, documents and update notes show literally, and a
// click where markup would have put a link opens nothing. The card's heading
// and sub line show names as typed.
#include "kalivra/repo.h"
#include "kalivra/update.h"
#include "kalivra/ui/dialogs/visit_dialog.h"
#include "kalivra/ui/main_window.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/pages/files_page.h"
#include "kalivra/ui/pages/patient_card.h"
#include "kalivra/ui/pages/patients.h"
#include "kalivra/ui/update_notice.h"
#include "support/print.h"
#include "support/ui_fixture.h"
#include "support/ui_helpers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <functional>

using namespace kalivra;
using namespace kalivra::ui;
using kalivra::testing::FakeReply;
using kalivra::testing::UiEnv;

namespace {

// Feeds text with markup into message boxes, the card heading and the delete and update questions,
// and checks that it stays plain text. A box blocks its caller until it is closed, so a RealBoxes
// object must exist before the call that opens one: its timer fires inside the box's own event
// loop, notes the box and presses a button. Meanwhile the UrlCatcher in the fixture collects
// whatever Qt is asked to open, and the tests expect that list to stay empty.
QString U(const char* s) { return QString::fromUtf8(s); }

// Notes every address the desktop is asked to open, whatever its scheme.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    UrlCatcher() {
        // Qt calls the handler by the name "open", so the slot of that name must stay invokable
        // through the meta-object.
        for (const char* scheme : SCHEMES) QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~UrlCatcher() override {
        // Without this Qt would keep handlers that point to a destroyed object.
        for (const char* scheme : SCHEMES) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl& url) { opened << url; }

private:
    // Only these four schemes are intercepted. The file scheme is among them because LINKED uses
    // it; a test link with another scheme needs an entry here.
    static constexpr const char* SCHEMES[] = {"file", "http", "https", "mailto"};
};

// Whether a label shows its text as it is: plain text, or automatic text
// that the toolkit would not read as markup.
bool literal(const QLabel* l) {
    // For automatic text the label decides with the same Qt::mightBeRichText test, so this gives
    // the answer the label itself would reach. An explicit rich text format is never literal.
    return l->textFormat() == Qt::PlainText || (l->textFormat() == Qt::AutoText && !Qt::mightBeRichText(l->text()));
}

// literal starts as false and is set only when a label with the box's text is found, so a box
// without such a label fails the check as well.
struct SeenBox {
    QString title, text;
    bool literal = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
};

// Takes the prompt seam away, so that the program shows its real boxes, and
// answers each from a timer: notes it, clicks its text at the start (where a
// leading link would be), then presses the button named by `answer` (the
// escape button when empty). Other modal dialogs are accepted.
class RealBoxes {
public:
    // set_prompt_seam hands back the seam it replaces. That one is kept for the destructor, so the
    // recorder works again once this object goes out of scope.
    RealBoxes() : saved_(set_prompt_seam({})) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        // Polling is needed because the code that opens a box does not return before the box is
        // closed.
        timer_.start(20);
    }
    ~RealBoxes() { set_prompt_seam(std::move(saved_)); }

    QString answer;
    std::vector<SeenBox> seen;

private:
    void poll() {
        QWidget* w = QApplication::activeModalWidget();
        // A box may still be the active one on the next tick, so each widget is dealt with once.
        // The list holds QPointers, which turn null when a widget dies, so a new box at a reused
        // address is not mistaken for an old one.
        if (!w || handled_.contains(w)) return;
        handled_ << w;
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) {
            // Other dialogs, such as the request preview, are accepted without an entry in seen.
            if (auto* d = qobject_cast<QDialog*>(w)) d->accept();
            return;
        }
        SeenBox s{box->windowTitle(), box->text(), false, box->icon(), {}};
        for (QAbstractButton* b : box->buttons()) s.buttons << b->text();
        for (QLabel* l : box->findChildren<QLabel*>())
            if (l->text() == box->text()) {
                s.literal = literal(l);
                // Clicks 8 pixels from the left edge at half height, where the link at the start
                // of LINKED would lie if it were rendered.
                QTest::mouseClick(l, Qt::LeftButton, {}, QPoint(8, l->height() / 2));
            }
        // Recorded before the press, because the press closes the box and lets the waiting test go
        // on to read seen.
        seen.push_back(s);
        // The escape button is the default choice. A button whose text equals answer replaces it,
        // and an answer that matches no button leaves the default in force.
        QAbstractButton* press = box->escapeButton();
        for (QAbstractButton* b : box->buttons())
            if (!answer.isEmpty() && b->text() == answer) press = b;
        if (press)
            press->click();
        else
            box->reject();
    }

    PromptSeam saved_;
    QTimer timer_;
    QList<QPointer<QWidget>> handled_;
};

// The anchor stands first, so as markup it would put a clickable word right at the left edge.
const QString LINKED = QStringLiteral("<a href=\"file:///etc/passwd\">Подробнее</a> о лимите");

// u is declared before urls, so the environment is up before the URL handlers are installed and
// outlives them.
class PlainBoxes : public ::testing::Test {
protected:
    UiEnv u;
    storage::Database& db() { return u.db(); }
    UrlCatcher urls;
};

}  // namespace

TEST_F(PlainBoxes, TheFourBoxesShowMarkupAsTextAndKeepTheirLooks) {
    struct Case {
        std::function<void()> show;
        QMessageBox::Icon icon;
        QStringList buttons;
    };
    const QString text = U("<b>Орлов</b> & ") + LINKED;
    // The last two rows both call ask: the plain form gives the question icon with «Да» and «Нет»,
    // while the one with its own button text and a final true gives the warning icon.
    const std::vector<Case> cases = {
        {[&] { info(nullptr, text); }, QMessageBox::Information, {U("OK")}},
        {[&] { warn(nullptr, text); }, QMessageBox::Warning, {U("OK")}},
        {[&] { error(nullptr, text); }, QMessageBox::Critical, {U("OK")}},
        {[&] { ask(nullptr, text); }, QMessageBox::Question, {U("Да"), U("Нет")}},
        {[&] { ask(nullptr, text, APP_TITLE, U("Удалить"), ASK_NO, true); }, QMessageBox::Warning,
         {U("Удалить"), U("Нет")}},
    };
    for (const Case& c : cases) {
        // A fresh object for each case starts with an empty seen list and an empty answer, so the
        // escape button closes each box.
        RealBoxes boxes;
        c.show();
        ASSERT_EQ(boxes.seen.size(), 1u);
        const SeenBox& s = boxes.seen[0];
        EXPECT_EQ(s.title, U("Вельмора"));
        EXPECT_EQ(s.text, text);
        EXPECT_TRUE(s.literal);
        EXPECT_EQ(s.icon, c.icon);
        EXPECT_EQ(s.buttons, c.buttons);
    }
    // The catcher lives through the whole loop, so this one check covers the clicks in all five
    // boxes.
    EXPECT_TRUE(urls.opened.isEmpty());
}

TEST_F(PlainBoxes, AServiceErrorWithALinkOpensNothing) {
    const qint64 pid = repo::save_patient(db(), {{"last_name", U("Орлов")}, {"first_name", U("Пётр")}});
    VisitDialog d(u.ctx(), *repo::get_patient(db(), pid));
    d.show();
    kalivra::testing::type_text(d.raw, U("кашель неделю, температура"));
    u.service.push("/llm/messages", FakeReply::error(500, U("upstream_error"), LINKED));
    RealBoxes boxes;  // accepts the preview, notes the error box
    kalivra::testing::click(d, U("Разложить по полям (videdovud)"));
    // The error arrives only after the request has run, so the box does not exist yet when click
    // returns.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.seen.empty(); }, 10000));
    // Index 0 is the error box, since the accepted preview leaves no entry.
    EXPECT_EQ(boxes.seen[0].text, LINKED);
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(boxes.seen[0].literal);
    QTest::qWait(50);
    EXPECT_TRUE(urls.opened.isEmpty());
}

TEST_F(PlainBoxes, ACardNameShowsAsTypedInTheHeadingAndTheDeleteQuestion) {
    // Both the name and the role carry tags, because the heading and the sub line are separate
    // labels.
    const qint64 pid = repo::save_patient(
        db(), {{"last_name", U("<b>Орлов</b>")}, {"first_name", U("Пётр")}, {"relation", U("<i>я</i>")}});
    PatientsPage page(&u.ctx());
    page.show();
    page.select_patient(pid);
    EXPECT_EQ(page.card->head->text(), U("<b>Орлов</b> Пётр"));
    EXPECT_TRUE(literal(page.card->head));
    EXPECT_TRUE(page.card->sub->text().contains(U("<i>я</i>")));
    EXPECT_TRUE(literal(page.card->sub));

    RealBoxes boxes;
    boxes.answer = U("Нет");
    // Blocks until the timer has pressed «Нет».
    page.delete_();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_TRUE(boxes.seen[0].text.startsWith(U("Удалить карточку «<b>Орлов</b> Пётр»")));
    EXPECT_TRUE(boxes.seen[0].literal);
    EXPECT_TRUE(repo::get_patient(db(), pid)) << "«Нет» deletes nothing";
}

TEST_F(PlainBoxes, ADocumentTitleShowsAsTypedInTheDeleteQuestion) {
    const QString title = U("<i>ОАК</i> ") + LINKED;
    const qint64 fid = repo::save_file(db(), {{"title", title}, {"kind", U("lab")}});
    FilesPage page(u.ctx());
    page.show();
    // Stops here if the document cannot be selected, since delete_ works on the selection.
    ASSERT_TRUE(page._select(fid));
    RealBoxes boxes;
    boxes.answer = U("Нет");
    page.delete_();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].text, U("Удалить документ «") + title + U("»?"));
    EXPECT_TRUE(boxes.seen[0].literal);
    EXPECT_TRUE(urls.opened.isEmpty());
    EXPECT_TRUE(db().get(QStringLiteral("file"), fid));
}

TEST_F(PlainBoxes, UpdateNotesShowAsText) {
    MainWindow w(u.ctx());
    UpdateNotifier& n = *w.updates;
    // The offer is filled in by hand, so _ask has something to show without a check for updates.
    n.info = update::UpdateInfo{U("9.0.0"), U("https://127.0.0.1:1/dl/Setup-9.0.0.exe"), QString(64, u'a'),
                                U("c2lnbmF0dXJl"), U("<h1>Новое</h1> ") + LINKED};
    RealBoxes boxes;
    boxes.answer = U("Позже");
    n._ask();
    ASSERT_EQ(boxes.seen.size(), 1u);
    // The notes stand unchanged between the version sentence and the closing question.
    EXPECT_EQ(boxes.seen[0].text, U("Доступна версия 9.0.0. <h1>Новое</h1> ") + LINKED +
                                      U("\n\nУстановить сейчас? Программа перезапустится."));
    EXPECT_TRUE(boxes.seen[0].literal);
    EXPECT_EQ(boxes.seen[0].buttons, (QStringList{U("Обновить"), U("Позже")}));
    EXPECT_TRUE(urls.opened.isEmpty());
}

#include "test_ui_plain_boxes.moc"
