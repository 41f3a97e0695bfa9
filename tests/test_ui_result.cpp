// The result window: a non-modal, self-destroying window that late callbacks
// may only reach through a guarded pointer; copy gives the Markdown source;
// the Word save proposes one clean file name and writes exactly the path chosen.
#include "kalivra/ui/dialogs/result.h"

#include "kalivra/core.h"
#include "kalivra/docx/exports.h"
#include "kalivra/repo.h"
#include "kalivra/ui/ai_runner.h"
#include "kalivra/ui/markdown.h"
#include "support/card_fixture.h"
#include "support/print.h"
#include "support/ui_fixture.h"
#include "support/ui_helpers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

using namespace kalivra;
using namespace kalivra::ui;
using Kind = kalivra::ui::PromptKind;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

// Searches nested children too and returns the first button whose caption matches exactly, or null
// if there is none. Captions with an ellipsis must be given with it.
QPushButton* button_named(QWidget* w, const QString& text) {
    for (QPushButton* b : w->findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

// Members are destroyed in reverse order, so owner goes first and takes any window still open with
// it while ui, whose context those windows hold, is still alive.
class Result : public ::testing::Test {
protected:
    kalivra::testing::UiEnv ui;
    QWidget owner;

    // A shown window owned by `owner`, held as callers hold it.
    QPointer<ResultDialog> open(const QString& title, const QString& md,
                                std::optional<QVariantMap> patient = std::nullopt) {
        // Allocated on the heap because the window deletes itself when closed; a dialog on the
        // stack would be destroyed twice. If a test leaves it open, the owner deletes it.
        auto* d = new ResultDialog(&ui.ctx(), title, md, std::move(patient), &owner);
        d->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(d));
        // The returned raw pointer turns into a QPointer, which becomes null once the window is
        // destroyed. Tests use that to see that it is gone.
        return d;
    }
    QString exports() { return ui.core().paths.exports_dir(); }
    // Clicks "Сохранить в Word…" with `answer` as the chooser's reply.
    void save(const QPointer<ResultDialog>& d, const QStringList& answer) {
        // Queued before the click, since the chooser asks for its answer during it. An empty list
        // stands for a cancelled chooser.
        ui.prompts.answer_paths(answer);
        QTest::mouseClick(button_named(d, U("Сохранить в Word…")), Qt::LeftButton);
    }
};

TEST_F(Result, TheWindowAsBuilt) {
    auto* d = new ResultDialog(&ui.ctx(), U("Сводка: пациент"), U("_Готовим ответ…_"), std::nullopt, &owner);
    QPointer<ResultDialog> p(d);
    // Building the window does not show it; that is left to the caller.
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->parent(), &owner);
    EXPECT_EQ(d->windowTitle(), U("Сводка: пациент — Вельмора"));
    EXPECT_GE(d->minimumWidth(), 760);
    EXPECT_GE(d->minimumHeight(), 560);
    EXPECT_TRUE(d->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_FALSE(d->isModal());
    EXPECT_EQ(d->view->markdown(), U("_Готовим ответ…_"));
    QStringList heads;
    for (QLabel* l : d->findChildren<QLabel*>())
        if (l->objectName() == u"PageTitle") heads << l->text();
    // Comparing the whole list ensures that there is exactly one page heading, carrying the title
    // without the application name.
    EXPECT_EQ(heads, QStringList{U("Сводка: пациент")});
    QPushButton* close = button_named(d, U("Закрыть"));
    ASSERT_NE(close, nullptr);
    EXPECT_TRUE(close->property("primary").toBool());
    ASSERT_NE(button_named(d, U("Скопировать")), nullptr);
    d->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
    // The page behind stays usable.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    QTest::mouseClick(close, Qt::LeftButton);
    // Closing only schedules the deletion, so events have to run until the guard turns null. From
    // then on the raw pointer d must not be used.
    ASSERT_TRUE(kalivra::testing::wait_until([&] { return p.isNull(); }));
}

TEST_F(Result, LateCallsAfterCloseDoNothing) {
    // The three ways of closing are Escape, close() and close_safe(). Each must destroy the window
    // and leave the guard null for the late calls that follow.
    for (int way = 0; way < 3; ++way) {
        QPointer<ResultDialog> d = open(U("Второе мнение"), U("_…_"));
        // A static function taking the guard can still be called after the window is gone, where a
        // member call through a null pointer would be undefined behaviour.
        ResultDialog::set_markdown(d, U("Часть ответа"));
        EXPECT_EQ(d->view->markdown(), U("Часть ответа"));
        EXPECT_TRUE(d->view->toPlainText().contains(U("Часть ответа")));
        if (way == 0) QTest::keyClick(d, Qt::Key_Escape);
        if (way == 1) d->close();
        if (way == 2) ResultDialog::close_safe(d);
        ASSERT_TRUE(kalivra::testing::wait_until([&] { return d.isNull(); })) << way;
        // A late answer and a late error for the closed window.
        ResultDialog::set_markdown(d, U("Поздний ответ"));
        ResultDialog::close_safe(d);
        ResultDialog::close_safe(d);
    }
    EXPECT_TRUE(owner.findChildren<ResultDialog*>().isEmpty());
}

TEST_F(Result, CopyGivesTheMarkdownShownAtThatMoment) {
    QPointer<ResultDialog> d = open(U("Ответ"), U("_Готовим ответ…_"));
    QPushButton* copy = button_named(d, U("Скопировать"));
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), U("_Готовим ответ…_"));
    // The heading, the bold marks and the literal "<b>" must all reach the clipboard as typed,
    // which text taken from the rendered view would not give.
    ResultDialog::set_markdown(d, U("# Итог\n- **важно** <b>"));
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), U("# Итог\n- **важно** <b>"));
    // An empty answer is copied as well: it replaces the earlier clipboard text instead of leaving
    // it there.
    ResultDialog::set_markdown(d, QString());
    EXPECT_TRUE(d->view->toPlainText().isEmpty());
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), QString());
    EXPECT_TRUE(d->isVisible());
    EXPECT_TRUE(ui.prompts.shown().empty());
}

TEST_F(Result, SavingWritesTheAnswerWhereChosen) {
    const kalivra::testing::CardFile card = kalivra::testing::CardFile::make(ui.db());
    const QVariantMap patient = card.patient(ui.db());
    QPointer<ResultDialog> d = open(U("Сводка"), U("## Риски\n- давление"), patient);
    // The exports folder must not exist yet, so that its appearance later can only come from the
    // save.
    ASSERT_FALSE(QFileInfo::exists(exports()));
    // Neither the exports folder nor the subfolder exists, so the save has to create the whole
    // path.
    const QString path = exports() + U("/Пациенты/Сводка.docx");
    save(d, {path});

    const auto choosers = ui.prompts.of(Kind::SaveFile);
    ASSERT_EQ(choosers.size(), 1u);
    EXPECT_EQ(choosers[0].title, U("Сохранить в Word"));
    EXPECT_EQ(choosers[0].dir, QDir::toNativeSeparators(exports() + U("/Сводка.docx")));
    EXPECT_EQ(choosers[0].filter, U("Документ Word (*.docx)"));
    // The folder is not made before the doctor chose.
    ASSERT_TRUE(QFileInfo::exists(path));
    const QString text = docx::docx_text(path);
    EXPECT_TRUE(text.contains(U("Сводка")));
    EXPECT_TRUE(text.contains(U("Риски")));
    EXPECT_TRUE(text.contains(U("давление")));
    EXPECT_TRUE(text.contains(U("Пациент: ")));
    EXPECT_EQ(ui.prompts.box_texts(), QStringList{U("Сохранено: ") + path});
    EXPECT_EQ(ui.prompts.of(Kind::Info).size(), 1u);
    EXPECT_EQ(ui.prompts.of(Kind::Info)[0].title, U("Вельмора"));
    EXPECT_TRUE(d->isVisible());

    // Saving while text is still arriving writes what is shown, without
    // patient lines for a window without a patient; a second save proposes the
    // same file again.
    QPointer<ResultDialog> e = open(U("Ответ"), U("_Готовим ответ…_"));
    ResultDialog::set_markdown(e, U("Первая часть"));
    // A name chosen without an extension is used exactly as given; no ".docx" is added behind the
    // doctor's back.
    const QString bare = exports() + U("/без расширения");
    save(e, {bare});
    ASSERT_TRUE(QFileInfo(bare).isFile());
    EXPECT_FALSE(QFileInfo::exists(bare + U(".docx")));
    EXPECT_TRUE(docx::docx_text(bare).contains(U("Первая часть")));
    EXPECT_FALSE(docx::docx_text(bare).contains(U("Пациент: ")));
    save(e, {});  // cancelled
    // Still two boxes, one for each file written: cancelling adds no message.
    EXPECT_EQ(ui.prompts.box_texts().size(), 2);
    const auto all = ui.prompts.of(Kind::SaveFile);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].dir, QDir::toNativeSeparators(exports() + U("/Ответ.docx")));
    // The proposal comes from the title and not from the last path chosen, so the file saved
    // without an extension does not change it.
    EXPECT_EQ(all[2].dir, all[1].dir);
}

TEST_F(Result, ATitleWithForbiddenCharactersProposesACleanName) {
    QPointer<ResultDialog> d = open(U("Анализ:кровь/моча?"), U("текст"));
    EXPECT_EQ(d->windowTitle(), U("Анализ:кровь/моча? — Вельмора"));
    save(d, {});
    ASSERT_EQ(ui.prompts.of(Kind::SaveFile).size(), 1u);
    // The colon and the slash each become a space, and the question mark at the end leaves none
    // behind: "Анализ:кровь/моча?" gives "Анализ кровь моча". The window title above keeps the
    // original characters.
    EXPECT_EQ(ui.prompts.of(Kind::SaveFile)[0].dir, QDir::toNativeSeparators(exports() + U("/Анализ кровь моча.docx")));
    EXPECT_TRUE(ui.prompts.box_texts().isEmpty());

    // An empty title leaves nothing to build a name from, so a general word takes its place.
    QPointer<ResultDialog> e = open(QString(), U("текст"));
    save(e, {});
    EXPECT_EQ(ui.prompts.of(Kind::SaveFile)[1].dir, QDir::toNativeSeparators(exports() + U("/Документ.docx")));
}

TEST_F(Result, AFileSystemFailureIsToldAndTheWindowStays) {
    QDir().mkpath(exports());
    // A plain file stands where the path chosen below needs a folder, so creating that folder must
    // fail.
    const QString blocker = exports() + U("/файл");
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    QPointer<ResultDialog> d = open(U("Ответ"), U("текст"));
    save(d, {blocker + U("/внутри/Ответ.docx")});
    const auto errors = ui.prompts.of(Kind::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].text.startsWith(U("Не удалось сохранить файл: "))) << errors[0].text.toStdString();
    // The text must be longer than its fixed beginning, meaning that a reason follows it.
    EXPECT_GT(errors[0].text.size(), U("Не удалось сохранить файл: ").size());
    EXPECT_EQ(errors[0].title, U("Вельмора"));
    EXPECT_TRUE(ui.prompts.of(Kind::Info).empty());
    ASSERT_FALSE(d.isNull());
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(d->view->markdown(), U("текст"));
    // A later save can succeed.
    save(d, {exports() + U("/Ответ.docx")});
    EXPECT_EQ(ui.prompts.of(Kind::Info).size(), 1u);
}

// The answer so far after each of `n` lines.
QStringList growing_lines(int n) {
    return kalivra::testing::answer_so_far(n, [](int i) { return U("Строка ответа номер ") + QString::number(i) + u'\n'; });
}

TEST_F(Result, EveryPieceOfALongStreamReachesTheWindowWhichEndsWhole) {
    QPointer<ResultDialog> d = open(U("Второе мнение"), U("_Глубокий анализ…_"));
    const QStringList steps = growing_lines(1000);
    AiRunner runner(&ui.ctx());
    QStringList received;
    // Counted inside the callback because a lag of the window's source behind the stream would no
    // longer show once the final answer is set.
    int stale = 0;
    std::optional<QString> done;
    runner.run(
        [steps] {
            // The job keeps its own copy of the steps, so it does not depend on the test's locals
            // wherever the runner executes it.
            return [steps](const JobContext&, const tasks::OnDelta& on_delta, const tasks::OnEvent&) {
                for (const QString& s : steps) on_delta(s);
                return steps.last();
            };
        },
        [&](const QString& answer) {
            done = answer;
            ResultDialog::set_markdown(d, answer);
        },
        [&](const QString& text) {
            received << text;
            ResultDialog::stream_markdown(d, text);
            // Copy and save act on this text, drawn or not.
            if (d->view->markdown() != text) ++stale;
        });
    ASSERT_TRUE(kalivra::testing::wait_until([&] { return done.has_value(); }, 60000));
    // Equality of the full lists rules out pieces that were lost, merged, repeated or out of
    // order.
    EXPECT_EQ(received, steps);
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(*done, steps.last());
    EXPECT_EQ(d->view->markdown(), steps.last());
    const QString shown = d->view->toPlainText();
    EXPECT_TRUE(shown.startsWith(U("Строка ответа номер 1\n")));
    // The Markdown ends in a line break, but the rendered text stops at the last line itself.
    EXPECT_TRUE(shown.endsWith(U("Строка ответа номер 1000"))) << shown.right(40).toStdString();
    QTest::mouseClick(button_named(d, U("Скопировать")), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), steps.last());
}

TEST_F(Result, TheReaderKeepsThePlaceWhileTheAnswerGrowsAndEnds) {
    const QStringList steps = growing_lines(400);
    QPointer<ResultDialog> d = open(U("Анализ 3 документов"), steps[199]);
    QScrollBar* bar = d->view->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    // Halfway down, a jump to the top and a jump to the end would both change the value; at either
    // edge one of them could go unnoticed.
    bar->setValue(bar->maximum() / 2);
    const int place = bar->value();
    ASSERT_GT(place, 0);
    for (int i : {249, 299, 349}) {
        ResultDialog::stream_markdown(d, steps[i]);
        const QString last = U("Строка ответа номер ") + QString::number(i + 1);
        // Streamed text may be drawn later than it is set, so the test waits for the newest line,
        // number 250 for index 249. Checking the scroll bar sooner could pass merely because
        // nothing had been redrawn.
        ASSERT_TRUE(kalivra::testing::wait_until([&] { return d->view->toPlainText().endsWith(last); })) << i;
        EXPECT_EQ(bar->value(), place) << i;
    }
    // The finished answer is checked without waiting: set_markdown draws at once, and even this
    // full redraw must keep the reader's place.
    ResultDialog::set_markdown(d, steps.last());  // the finished answer
    EXPECT_TRUE(d->view->toPlainText().endsWith(U("Строка ответа номер 400")));
    EXPECT_EQ(bar->value(), place);
}

}  // namespace
