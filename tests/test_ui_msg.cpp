// Message boxes, the modal run and the choosers: real boxes driven by keys,
// and the test seam.
#include "kalivra/ui/msg.h"
#include "support/ui_fixture.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace kalivra::ui;
using kalivra::testing::PromptRecorder;

namespace {

// The real boxes for one test.
class RealBoxes : public ::testing::Test {
protected:
    // Holds the seam that was installed before the test. Setting an empty one makes the prompt
    // functions open real boxes, and TearDown puts the old one back so that later tests don't
    // block on a real modal window.
    PromptSeam saved;
    void SetUp() override { saved = set_prompt_seam({}); }
    void TearDown() override { set_prompt_seam(std::move(saved)); }
};

// Once the next modal window is up, hands it to `act` (from inside its loop).
void when_modal(std::function<void(QWidget*)> act) {
    // On the heap because this function returns before the window exists. Call it ahead of the
    // blocking call: the timer then fires inside the modal's own event loop, and frees itself
    // after its one use.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) return;
        // Stopped before act runs, since act may process events and another tick would call it a
        // second time.
        timer->stop();
        // Deletion is deferred because this lambda is running from the timer's own signal and
        // still needs its captured act.
        timer->deleteLater();
        act(modal);
    });
    timer->start();
}

// Finds a button by role, so the tests can check its text separately. Gives the first match, or
// null if no button has the role.
QAbstractButton* button_with(QMessageBox* box, QMessageBox::ButtonRole role) {
    for (QAbstractButton* b : box->buttons())
        if (box->buttonRole(b) == role) return b;
    return nullptr;
}

}  // namespace

TEST_F(RealBoxes, AskAnswersByKeysAndFreesItsBoxLater) {
    // Danger changes only what Enter does: the default button moves from yes to no, so Enter
    // answers true for a plain question and false for a dangerous one. Escape and closing the
    // window mean no in both.
    enum class Act { Enter, Escape, Close };
    struct Case {
        bool danger;
        Act act;
        bool expected;
    } cases[] = {
        {false, Act::Enter, true},  {true, Act::Enter, false}, {false, Act::Escape, false},
        {true, Act::Escape, false}, {false, Act::Close, false}, {true, Act::Close, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "danger " << c.danger << " act " << int(c.act));
        // Becomes null by itself when the box is destroyed, which is how the test tells a box that
        // still exists from one already freed.
        QPointer<QMessageBox> seen;
        // Capturing by reference works because ask blocks until the box is closed, so these locals
        // outlive the handler.
        when_modal([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_TRUE(box);
            seen = box;
            EXPECT_EQ(box->windowTitle(), QStringLiteral("Вельмора"));
            EXPECT_EQ(box->text(), QStringLiteral("Удалить карточку?"));
            EXPECT_EQ(box->icon(), c.danger ? QMessageBox::Warning : QMessageBox::Question);
            QAbstractButton* yes = button_with(box, QMessageBox::AcceptRole);
            QAbstractButton* no = button_with(box, QMessageBox::RejectRole);
            ASSERT_TRUE(yes && no);
            EXPECT_EQ(yes->text(), QStringLiteral("Удалить"));
            EXPECT_EQ(no->text(), QStringLiteral("Оставить"));
            EXPECT_EQ(box->defaultButton(), c.danger ? no : yes);
            switch (c.act) {
            case Act::Enter: QTest::keyClick(box, Qt::Key_Return); break;
            case Act::Escape: QTest::keyClick(box, Qt::Key_Escape); break;
            case Act::Close: box->close(); break;
            }
        });
        // Does not return until the handler above has closed the box, so everything that handler
        // checks is done by the next line.
        const bool answer = ask(nullptr, QStringLiteral("Удалить карточку?"), APP_TITLE, QStringLiteral("Удалить"),
                                QStringLiteral("Оставить"), c.danger);
        EXPECT_EQ(answer, c.expected);
        ASSERT_TRUE(seen);  // still there right after ask
        QTest::qWait(0);
        EXPECT_FALSE(seen);  // gone once the event loop has run
    }
}

TEST_F(RealBoxes, OneButtonBoxesReturnAfterTheyAreClosed) {
    // The lambdas give the three functions one two-argument shape, leaving the title to its
    // default.
    struct Case {
        std::function<void(QWidget*, const QString&)> show;
        QMessageBox::Icon icon;
    } cases[] = {
        {[](QWidget* p, const QString& t) { info(p, t); }, QMessageBox::Information},
        {[](QWidget* p, const QString& t) { warn(p, t); }, QMessageBox::Warning},
        {[](QWidget* p, const QString& t) { error(p, t); }, QMessageBox::Critical},
    };
    for (const Case& c : cases) {
        bool closed = false;
        when_modal([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_TRUE(box);
            EXPECT_EQ(box->windowTitle(), APP_TITLE);
            EXPECT_EQ(box->icon(), c.icon);
            EXPECT_EQ(box->buttons().size(), 1);
            // Set from inside the box's loop, so it proves that a box really came up and that the
            // call waited for it.
            closed = true;
            box->buttons().first()->click();
        });
        c.show(nullptr, QStringLiteral("Готово."));
        EXPECT_TRUE(closed);
    }
    bool titled = false;
    when_modal([&](QWidget* w) {
        titled = w->windowTitle() == QStringLiteral("Своё");
        w->close();
    });
    // A title passed by the caller replaces the default one.
    info(nullptr, QStringLiteral("Текст"), QStringLiteral("Своё"));
    EXPECT_TRUE(titled);
}

TEST_F(RealBoxes, RunModalGivesTheDialogsResult) {
    struct Case {
        std::function<void(QDialog*)> act;
        int expected;
    } cases[] = {
        {[](QDialog* d) { d->accept(); }, QDialog::Accepted},
        {[](QDialog* d) { d->reject(); }, QDialog::Rejected},
        {[](QDialog* d) { d->close(); }, QDialog::Rejected},
        {[](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, QDialog::Rejected},
    };
    for (const Case& c : cases) {
        // Lives on the stack and is read by its owner, so run_modal must not delete it. Only
        // accept gives Accepted; reject, close and Escape all give Rejected.
        QDialog dlg;
        when_modal([&](QWidget* w) { c.act(qobject_cast<QDialog*>(w)); });
        EXPECT_EQ(run_modal(&dlg), c.expected);
    }
}

TEST(PromptSeam, RecordsEveryPromptAndAnswersFromTheScript) {
    PromptRecorder prompts;
    QWidget parent;
    // Answers are used up in the order they were queued, separately for questions, paths and
    // dialogs. The open, save and directory choosers share the path queue: the first entry goes to
    // open, the second to save, and the directory chooser finds none left and returns an empty
    // string.
    prompts.answer_ask(true);
    prompts.answer_paths({QStringLiteral("/tmp/a.pdf"), QStringLiteral("/tmp/b.pdf")});
    prompts.answer_paths({QStringLiteral("/tmp/out.docx")});
    prompts.answer_modal([](QDialog& d) {
        // The script gets the dialog already shown, as a user would, and run_modal has hidden it
        // again by the time it returns.
        EXPECT_TRUE(d.isVisible());
        d.accept();
    });

    warn(&parent, QStringLiteral("Нет данных."));
    EXPECT_TRUE(ask(&parent, QStringLiteral("Продолжить?"), APP_TITLE, ASK_YES, ASK_NO, true));
    EXPECT_FALSE(ask(nullptr, QStringLiteral("Ещё раз?")));  // nothing scripted: no
    EXPECT_EQ(get_open_file_names(&parent, QStringLiteral("Добавить документы"), {}, QStringLiteral("*.pdf")),
              (QStringList{QStringLiteral("/tmp/a.pdf"), QStringLiteral("/tmp/b.pdf")}));
    EXPECT_EQ(get_save_file_name(&parent, QStringLiteral("Сохранить в Word"), QStringLiteral("/tmp/x.docx")),
              QStringLiteral("/tmp/out.docx"));
    EXPECT_EQ(get_existing_directory(&parent, QStringLiteral("Папка")), QString());  // cancelled
    QDialog accepted(&parent), rejected(&parent);
    accepted.setWindowTitle(QStringLiteral("Пароль"));
    EXPECT_EQ(run_modal(&accepted), QDialog::Accepted);
    // No script is left for the second dialog, so it counts as rejected.
    EXPECT_EQ(run_modal(&rejected), QDialog::Rejected);
    EXPECT_FALSE(accepted.isVisible());

    const auto& shown = prompts.shown();
    // One warning, two questions, three choosers and two dialogs make eight, recorded in call
    // order, including those that had no scripted answer.
    ASSERT_EQ(shown.size(), 8u);
    EXPECT_EQ(shown[0].kind, PromptKind::Warn);
    EXPECT_EQ(shown[0].title, QStringLiteral("Вельмора"));
    EXPECT_EQ(shown[1].kind, PromptKind::Ask);
    EXPECT_TRUE(shown[1].danger);
    EXPECT_EQ(shown[1].yes, QStringLiteral("Да"));
    EXPECT_EQ(shown[1].no, QStringLiteral("Нет"));
    EXPECT_EQ(shown[3].filter, QStringLiteral("*.pdf"));
    // For the save chooser this field carries the whole suggested path, file name included.
    EXPECT_EQ(shown[4].dir, QStringLiteral("/tmp/x.docx"));
    EXPECT_EQ(shown[5].kind, PromptKind::Directory);
    EXPECT_EQ(shown[6].title, QStringLiteral("Пароль"));
    EXPECT_EQ(shown[6].dialog_class, QStringLiteral("QDialog"));
    // Questions are not counted among the box texts, so the warning is the only entry.
    EXPECT_EQ(prompts.box_texts(), QStringList{QStringLiteral("Нет данных.")});
}
