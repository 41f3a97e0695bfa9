// The consent to send page images: only a ticked box lets the doctor agree,
// every other way out refuses, and the policy link can neither inject markup
// nor open anything but a web page.
#include "kalivra/ui/dialogs/consent.h"

#include "kalivra/platform/shell.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QUrl>

// Drives a ConsentDialog with simulated mouse and key events, then checks its result, the state of
// its button and the addresses it hands to the shell opener. The label's rich text is parsed with
// QTextDocument, so links and wording are compared as a reader would get them, after entities are
// decoded. The fixture replaces the opener for the length of one test, so a clicked link is
// recorded and no browser starts. PrintTo makes gtest show a QString as readable text when a
// comparison fails.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using namespace kalivra;
using kalivra::ui::ConsentDialog;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

// Every link target of a rich text, as the label's own engine reads it.
QStringList hrefs(const QString& html) {
    QTextDocument doc;
    doc.setHtml(html);
    QStringList out;
    // A block is a paragraph and its iterator steps through fragments, which are runs of text with
    // one format.
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isAnchor()) out << it.fragment().charFormat().anchorHref();
    // A link whose text changes format is split into several fragments with the same target, which
    // would otherwise be listed more than once.
    out.removeDuplicates();
    return out;
}

QString plain(const QString& html) {
    QTextDocument doc;
    doc.setHtml(html);
    return doc.toPlainText();
}

// Records what reaches the shell opener instead of a browser.
struct OpenerSpy {
    QList<QUrl> opened;
    platform::Opener previous;
    OpenerSpy() {
        // set_opener hands back the opener it replaces, which the destructor needs. The lambda
        // holds this, so the spy must stay at one address while it is installed.
        previous = platform::set_opener([this](const QUrl& u) {
            opened << u;
            return true;
        });
    }
    // Without this the installed opener would keep pointing at a destroyed spy.
    ~OpenerSpy() { platform::set_opener(previous); }
};

// Moves the mouse over the label until it is over the link, then clicks there.
bool click_link(QLabel* label) {
    bool over = false;
    // linkHovered carries the address when the pointer enters a link and an empty string when it
    // leaves, so over follows the current position.
    auto conn = QObject::connect(label, &QLabel::linkHovered, label,
                                 [&](const QString& link) { over = !link.isEmpty(); });
    QPoint hit(-1, -1);
    // Scans the label in steps of 6 by 3 pixels, fine enough to meet a line of text. Setting hit
    // ends both loops.
    for (int y = 2; y < label->height() && hit.x() < 0; y += 3)
        for (int x = 2; x < label->width() && hit.x() < 0; x += 6) {
            QTest::mouseMove(label, QPoint(x, y));
            // Relies on the hover signal having arrived by the time mouseMove returns.
            if (over) hit = QPoint(x, y);
        }
    // The connected lambda refers to a local variable, so it must not outlive this call.
    QObject::disconnect(conn);
    // No link was found under any probed point.
    if (hit.x() < 0) return false;
    QTest::mouseClick(label, Qt::LeftButton, {}, hit);
    return true;
}

class Consent : public ::testing::Test {
protected:
    // As a fixture member it is installed before the test body starts and removed after it ends,
    // with a fresh list each time.
    OpenerSpy opener;
    void show(ConsentDialog& d) {
        d.show();
        // A failed ASSERT leaves only this helper. The calling test is marked as failed but runs
        // on.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    }
};

TEST_F(Consent, WindowTextsAndTheButtonFollowTheBox) {
    ConsentDialog d(3, U("https://example.org/privacy"));
    show(d);
    EXPECT_EQ(d.windowTitle(), U("Распознавание сканов — согласие"));
    EXPECT_GE(d.minimumWidth(), 560);
    EXPECT_EQ(d.cb->text(), U("Я подтверждаю передачу изображений этой партии страниц на распознавание"));
    EXPECT_EQ(d.btn_ok->text(), U("Распознать"));
    EXPECT_TRUE(d.btn_ok->property("primary").toBool());
    // Compares the wording without its tags. The bold parts are checked separately on the raw text
    // below.
    EXPECT_EQ(plain(d.text->text()),
              U("Страниц без текстового слоя: 3. Чтобы прочитать скан или фото, изображение передаётся riruzerud без "
                "обезличивания — на нём могут быть ФИО, дата рождения и номер полиса. Распознанный текст возвращается "
                "на ваш компьютер, изображения на сервере не сохраняются. Подробнее — в политике обработки "
                "персональных данных."));
    EXPECT_TRUE(d.text->text().contains(U("<b>3</b>")));
    EXPECT_TRUE(d.text->text().contains(U("<b>без обезличивания</b>")));
    EXPECT_FALSE(d.cb->isChecked());
    EXPECT_FALSE(d.btn_ok->isEnabled());

    // Ticks, unticks and ticks again, so the button is shown to follow the current state of the
    // box and not just its first change.
    QTest::mouseClick(d.cb, Qt::LeftButton);
    EXPECT_TRUE(d.btn_ok->isEnabled());
    QTest::mouseClick(d.cb, Qt::LeftButton);
    EXPECT_FALSE(d.btn_ok->isEnabled());
    QTest::mouseClick(d.cb, Qt::LeftButton);
    EXPECT_TRUE(d.btn_ok->isEnabled());
    QTest::mouseClick(d.btn_ok, Qt::LeftButton);
    EXPECT_EQ(d.result(), QDialog::Accepted);
}

TEST_F(Consent, TheCountIsShownAsReceived) {
    // 123456 must appear as plain digits with no group separators, followed directly by the full
    // stop.
    for (int n : {1, 123456}) {
        ConsentDialog d(n, U("https://example.org/p"));
        EXPECT_TRUE(plain(d.text->text()).startsWith(U("Страниц без текстового слоя: ") + QString::number(n) + u'.'));
    }
}

TEST_F(Consent, NoKeyAcceptsWhileTheBoxIsUnticked) {
    // Qt has separate codes for the main Return key and the keypad Enter, and in a QDialog either
    // may press the default button.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        ConsentDialog d(2, U("https://example.org/p"));
        show(d);
        // From the box itself and from the disabled button's neighbour.
        for (QWidget* w : {static_cast<QWidget*>(d.cb), static_cast<QWidget*>(&d)}) {
            w->setFocus();
            if (key == Qt::Key_Space && w == d.cb) continue;  // Space ticks the box: that is the way to agree
            QTest::keyClick(w, key);
            EXPECT_NE(d.result(), QDialog::Accepted) << int(key);
        }
        // Shows that no key ticked the box on the way, which would have made the checks above
        // meaningless.
        EXPECT_FALSE(d.cb->isChecked());
    }
}

TEST_F(Consent, EscapeAndCloseRefuseEvenWhenTicked) {
    {
        ConsentDialog d(1, U("https://example.org/p"));
        show(d);
        // With the box ticked the dialog could be accepted, so the refusal must come from the way
        // it is closed.
        d.cb->setChecked(true);
        QTest::keyClick(&d, Qt::Key_Escape);
        EXPECT_EQ(d.result(), QDialog::Rejected);
        // A new dialog's result already equals Rejected, so it is the visibility that shows Escape
        // closed it.
        EXPECT_FALSE(d.isVisible());
    }
    {
        ConsentDialog d(1, U("https://example.org/p"));
        show(d);
        d.cb->setChecked(true);
        d.close();
        EXPECT_EQ(d.result(), QDialog::Rejected);
    }
    {
        ConsentDialog d(1, U("https://example.org/p"));
        show(d);
        d.cb->setChecked(true);
        // Taken by position among the child buttons. The text check after it stops the test if the
        // order changes.
        auto* cancel = d.findChildren<QPushButton*>().at(0);
        ASSERT_EQ(cancel->text(), U("Отмена"));
        QTest::mouseClick(cancel, Qt::LeftButton);
        EXPECT_EQ(d.result(), QDialog::Rejected);
    }
}

TEST_F(Consent, TheLinkOpensThePolicyAndTheDialogStaysOpen) {
    // The ampersand has a meaning of its own in HTML, so this address comes back unchanged only if
    // it was escaped correctly.
    const QString url = U("https://example.org/privacy?a=1&b=2");
    ConsentDialog d(1, url);
    show(d);
    EXPECT_EQ(hrefs(d.text->text()), QStringList{url});
    ASSERT_TRUE(click_link(d.text));
    ASSERT_EQ(opener.opened.size(), 1);
    EXPECT_EQ(opener.opened[0], QUrl(url));
    EXPECT_TRUE(d.isVisible());
    EXPECT_NE(d.result(), QDialog::Accepted);
    // Following the link is not consent, so the button stays disabled.
    EXPECT_FALSE(d.btn_ok->isEnabled());
}

TEST_F(Consent, AStoredAddressCannotInjectMarkup) {
    // Pasted in raw, the quote and bracket would end the href attribute and the rest would become
    // bold text.
    const QString url = U("https://example.org/p\"><b>x</b>");
    ConsentDialog d(1, url);
    show(d);
    // One link, to the address exactly as stored; no bold text was added.
    EXPECT_EQ(hrefs(d.text->text()), QStringList{url});
    EXPECT_FALSE(d.text->text().contains(U("<b>x</b>")));
    // The dialog's own wording has no Latin x, and the Cyrillic letter that looks like it is
    // another character, so any x found would come from the address.
    EXPECT_FALSE(plain(d.text->text()).contains(u'x'));
    ASSERT_TRUE(click_link(d.text));
    ASSERT_EQ(opener.opened.size(), 1);
    EXPECT_EQ(opener.opened[0], QUrl(url));
}

TEST_F(Consent, OnlyWebAddressesReachTheOpener) {
    // Covers a local file, a script in two spellings, since schemes ignore case, another network
    // protocol, and a string that tries to add a second link.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "JavaScript:alert(1)", "ftp://example.org/x",
                            "\"><a href=\"file:///etc/passwd\">x</a>"}) {
        ConsentDialog d(1, U(url));
        show(d);
        const QStringList links = hrefs(d.text->text());
        ASSERT_EQ(links.size(), 1) << url;
        // The address is still shown as a link exactly as given, so the refusal happens on the
        // click and not while the text is built.
        EXPECT_EQ(links[0], U(url));
        ASSERT_TRUE(click_link(d.text)) << url;
        // The list is shared by all rounds and never cleared, so one opened address would fail the
        // later rounds too.
        EXPECT_TRUE(opener.opened.isEmpty()) << url;
        EXPECT_TRUE(d.isVisible()) << url;
        EXPECT_NE(d.result(), QDialog::Accepted) << url;
    }
}

}  // namespace
