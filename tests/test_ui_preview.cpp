// The request preview: what is highlighted, when sending is blocked, and hiding
// a fragment selected with the mouse in the real view.
#include "kalivra/ui/dialogs/preview.h"

#include "kalivra/errors.h"
#include "kalivra/ui/theme.h"
#include "kalivra/ui/widgets.h"
#include "kalivra/anon/anon.h"
#include "kalivra/tasks.h"
#include "kalivra/ui/ai_runner.h"
#include "support/card_fixture.h"
#include "support/ui_fixture.h"
#include "support/ui_helpers.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>

using namespace kalivra;
using namespace kalivra::ui;
using kalivra::testing::select_text;
using kalivra::testing::wait_until;
using BoxKind = kalivra::ui::PromptKind;

namespace {

// Checks the preview at three levels: highlight() as a plain function from text and leak names to
// HTML, PreviewDialog with a stand-alone hide callback, and the full path through AiRunner to the
// fake service. The dialog gets its leaks from the caller and blocks sending while there are some.
// A hide callback takes the selected fragment and the remember flag and returns the new text with
// the leaks still left, or throws ValueError to refuse. The dialog then redraws itself from that
// result.
QString U(const char* s) { return QString::fromUtf8(s); }

// Spells out the expected HTML for a key. The argument goes in unescaped, so callers must pass
// text without markup characters.
QString key_span(const QString& s) {
    return U("<span style=\"background:#d9f0ec;border-radius:3px;padding:0 2px\">") + s + U("</span>");
}
// The same span in the leak colour, with the same rule about escaping.
QString leak_span(const QString& s) {
    return U("<span style=\"background:#ffb3b8;border-radius:3px;padding:0 2px\">") + s + U("</span>");
}

const QString FIRST_BANNER_HEAD = QString::fromUtf8("В тексте остались персональные данные: ");
// Used while the dialog still shows the text it was opened with. The leak names, joined with a
// comma and a space, stand between head and tail.
const QString FIRST_BANNER_TAIL = QString::fromUtf8(
    ". Отправка заблокирована — удалите их из текста или добавьте в стоп-лист (Профиль → Настройки).");
// Takes over once a hide has succeeded but other leaks remain.
const QString SECOND_BANNER_TAIL = QString::fromUtf8(
    ". Выделите их и нажмите «Скрыть выделенное» или добавьте в стоп-лист (Профиль → Настройки).");

TEST(Highlight, Cases) {
    // Ties the constants to the colours written out in the two span helpers. If a colour changes,
    // these lines fail first and name the cause.
    EXPECT_EQ(QLatin1String(HL_PLACEHOLDER), U("#d9f0ec"));
    EXPECT_EQ(QLatin1String(HL_LEAK), U("#ffb3b8"));
    struct Case {
        const char* text;
        QStringList leaks;
        QString want;
    };
    // A leak is passed by name, and highlight() finds the matching fragments in the text itself.
    // Each line break becomes its own <br>, so the blank line between b and c gives two.
    const Case cases[] = {
        // Markup in a request is shown literally.
        {"<b>1 & 2</b> \"x\" 'y'", {}, U("&lt;b&gt;1 &amp; 2&lt;/b&gt; &quot;x&quot; &#x27;y&#x27;")},
        // A key with its role as a whole; the label of an earlier turn is no key.
        {"[Врач]: [ПАЦИЕНТ_1 (ребёнок)] и [ТЕЛ_2]", {},
         U("[Врач]: ") + key_span(U("[ПАЦИЕНТ_1 (ребёнок)]")) + U(" и ") + key_span(U("[ТЕЛ_2]"))},
        // Leaks by name, in list order; an unknown name is skipped.
        {"тел. +7 916 555-12-34, СНИЛС 112-233-445 95", {U("телефон"), U("СНИЛС"), U("неизвестно")},
         U("тел. ") + leak_span(U("+7 916 555-12-34")) + U(", СНИЛС ") + leak_span(U("112-233-445 95"))},
        // A leak not named is not highlighted.
        {"+7 916 555-12-34", {}, U("+7 916 555-12-34")},
        {"a\nb\n\nc", {}, U("a<br>b<br><br>c")},
        {"[ФИО_1]\n+7 916 555-12-34", {U("телефон")},
         key_span(U("[ФИО_1]")) + U("<br>") + leak_span(U("+7 916 555-12-34"))},
    };
    for (const Case& c : cases) EXPECT_EQ(highlight(U(c.text), c.leaks), c.want) << c.text;
}

// The recorder stands in for the message boxes, so a refused hide notes its box and does not block
// the test waiting for an answer.
class Preview : public ::testing::Test {
protected:
    kalivra::testing::PromptRecorder prompts;
    const std::vector<kalivra::testing::PromptRecorder::Shown>& boxes() const { return prompts.shown(); }
    void clear_boxes() { prompts.clear(); }
    // Child widgets report isVisible() as false until the dialog is shown, so checks on the banner
    // mean something only after this.
    void show(QDialog& d) {
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    }
};

TEST_F(Preview, OpenWithoutLeaks) {
    PreviewDialog d(U("Вопрос про [ПАЦИЕНТ_1]"), {}, U("Заголовок"), nullptr, {}, {});
    show(d);
    EXPECT_EQ(d.windowTitle(), U("Заголовок — Вельмора"));
    EXPECT_GE(d.minimumWidth(), 720);
    EXPECT_GE(d.minimumHeight(), 520);
    // The dialog is on screen by now, so false means that the banner itself is hidden.
    EXPECT_FALSE(d.banner->isVisible());
    EXPECT_TRUE(d.btn_send->isEnabled());
    EXPECT_TRUE(d.btn_send->isDefault());
    // Without a hide callback neither the button nor the checkbox is created, and code that uses
    // them has to allow for null.
    EXPECT_EQ(d.btn_hide, nullptr);
    EXPECT_EQ(d.remember, nullptr);
    // The dialog lives on the stack here, and deleting itself on close would free memory it does
    // not own.
    EXPECT_FALSE(d.testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(d.view->toPlainText(), U("Вопрос про [ПАЦИЕНТ_1]"));
    const auto labels = d.findChildren<QLabel*>();
    QStringList heads, hints;
    for (QLabel* l : labels) {
        if (l->objectName() == u"PageTitle") heads << l->text();
        if (l->objectName() == u"PageHint") hints << l->text();
    }
    EXPECT_EQ(heads, QStringList{U("Заголовок")});
    ASSERT_EQ(hints.size(), 1);
    // Without a callback the hint says nothing about hiding.
    EXPECT_EQ(hints[0], U("Так ваш запрос увидит videdovud: ФИО, даты рождения, контакты и номера документов заменены "
                          "ключами (подсвечены), которые после ответа подставятся обратно на этом компьютере. Videdovud "
                          "учитывает карточку пациента: диагнозы, аллергии, лекарства."));
    // Enter sends.
    QTest::keyClick(&d, Qt::Key_Return);
    EXPECT_EQ(d.result(), QDialog::Accepted);
}

TEST_F(Preview, HintVariants) {
    auto hint_of = [](PreviewDialog& d) {
        for (QLabel* l : d.findChildren<QLabel*>())
            if (l->objectName() == u"PageHint") return l->text();
        return QString();
    };
    // Not called in this test. Its mere presence adds the button, the checkbox and the extra
    // sentence in the hint.
    HideFn hide = [](const QString&, bool) { return std::pair<QString, QStringList>{}; };
    // Added to the default hint and to a custom one alike, but only when there is a callback.
    const QString tail = U(" Если что-то осталось — выделите фрагмент мышью и нажмите «Скрыть выделенное».");
    PreviewDialog plain_info(U("t"), {}, DEFAULT_PREVIEW_TITLE, nullptr, U("Своя подсказка."), {});
    EXPECT_EQ(hint_of(plain_info), U("Своя подсказка."));
    PreviewDialog own(U("t"), {}, DEFAULT_PREVIEW_TITLE, nullptr, U("Своя подсказка."), hide);
    EXPECT_EQ(hint_of(own), U("Своя подсказка.") + tail);
    // The custom hint already names «Скрыть выделенное», so the sentence is not added a second
    // time.
    PreviewDialog says(U("t"), {}, DEFAULT_PREVIEW_TITLE, nullptr, U("Нажмите «Скрыть выделенное»."), hide);
    EXPECT_EQ(hint_of(says), U("Нажмите «Скрыть выделенное»."));
    // An empty hint selects the built-in text, here with the extra sentence at its end.
    PreviewDialog dflt(U("t"), {}, DEFAULT_PREVIEW_TITLE, nullptr, {}, hide);
    EXPECT_TRUE(hint_of(dflt).startsWith(U("Так ваш запрос увидит videdovud: ")));
    EXPECT_TRUE(hint_of(dflt).endsWith(tail));
    EXPECT_EQ(dflt.windowTitle(), U("Проверьте данные перед отправкой — Вельмора"));
    ASSERT_NE(dflt.btn_hide, nullptr);
    EXPECT_EQ(dflt.btn_hide->text(), U("Скрыть выделенное"));
    EXPECT_EQ(dflt.btn_hide->toolTip(), U("Заменить выделенный фрагмент ключом во всём запросе"));
    EXPECT_FALSE(dflt.btn_hide->property("primary").toBool());
    ASSERT_NE(dflt.remember, nullptr);
    EXPECT_EQ(dflt.remember->text(), U("Скрывать и в следующих запросах"));
    // Checked from the start, so the callback receives true for remember unless the user clears
    // the box.
    EXPECT_TRUE(dflt.remember->isChecked());
}

TEST_F(Preview, LeaksBlockSendingUntilAHideRemovesThem) {
    const QString text = U("Тел. +7 916 555-12-34, СНИЛС 112-233-445 95");
    int calls = 0;
    // Plays the de-identification in two steps. The first call replaces the phone and leaves one
    // leak, the second replaces the other number and leaves none, so the list shrinks from 2 to 1
    // to 0.
    HideFn hide = [&](const QString& fragment, bool remember) {
        ++calls;
        EXPECT_TRUE(remember);
        if (calls == 1) {
            EXPECT_EQ(fragment, U("+7 916 555-12-34"));
            return std::pair{U("Тел. [СКРЫТО_1], СНИЛС 112-233-445 95"), QStringList{U("СНИЛС")}};
        }
        return std::pair{U("Тел. [СКРЫТО_1], СНИЛС [СКРЫТО_2]"), QStringList{}};
    };
    PreviewDialog d(text, {U("телефон"), U("СНИЛС")}, DEFAULT_PREVIEW_TITLE, nullptr, {}, hide);
    show(d);
    EXPECT_TRUE(d.banner->isVisible());
    EXPECT_EQ(d.banner->property("kind").toString(), U("danger"));
    EXPECT_EQ(d.banner->text(), FIRST_BANNER_HEAD + U("телефон, СНИЛС") + FIRST_BANNER_TAIL);
    EXPECT_FALSE(d.btn_send->isEnabled());
    // Enter does not send while blocked.
    QTest::keyClick(&d, Qt::Key_Return);
    EXPECT_TRUE(d.isVisible());
    // The default result of a dialog is not Accepted, so this together with the visible window
    // shows that Enter had no effect.
    EXPECT_NE(d.result(), QDialog::Accepted);

    ASSERT_TRUE(select_text(d.view, U("+7 916 555-12-34")));
    QTest::mouseClick(d.btn_hide, Qt::LeftButton);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(d.view->toPlainText(), U("Тел. [СКРЫТО_1], СНИЛС 112-233-445 95"));
    // The banner now lists only what the callback returned, and its tail has switched to the one
    // about hiding.
    EXPECT_EQ(d.banner->text(), FIRST_BANNER_HEAD + U("СНИЛС") + SECOND_BANNER_TAIL);
    EXPECT_TRUE(d.banner->isVisible());
    // One remaining leak is enough to keep sending blocked.
    EXPECT_FALSE(d.btn_send->isEnabled());

    // The first hide replaced the text, so the second fragment has to be selected anew in the new
    // content.
    ASSERT_TRUE(select_text(d.view, U("112-233-445 95")));
    QTest::mouseClick(d.btn_hide, Qt::LeftButton);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(d.banner->isVisible());
    EXPECT_TRUE(d.btn_send->isEnabled());
    // A successful hide reports nothing; boxes are for refusals.
    EXPECT_TRUE(boxes().empty());
}

TEST_F(Preview, RefusedSelectionsChangeNothing) {
    int calls = 0;
    HideFn hide = [&](const QString& fragment, bool) -> std::pair<QString, QStringList> {
        ++calls;
        // A refusal comes as an exception, and its message is what the user sees in the warning.
        if (fragment == u"отказ") throw ValueError(U("Такой фрагмент скрыть нельзя."));
        // If a fragment that should be turned away got this far, the view would change to x and
        // the checks below would notice.
        return {U("x"), {}};
    };
    const QString text = U("[ПАЦИЕНТ_1] и [Врач] тел. +7 916 555-12-34 отказ");
    PreviewDialog d(text, {U("телефон")}, DEFAULT_PREVIEW_TITLE, nullptr, {}, hide);
    show(d);
    // The HTML is kept and not just the plain text, so a lost highlight would count as a change
    // too.
    const QString html = d.view->toHtml();
    const QString banner = d.banner->text();

    struct Case {
        QString select;
        BoxKind kind;
        QString box;
        int calls;
    };
    const QString short_text = U("Выделите в тексте фрагмент, который нужно скрыть (например, фамилию с инициалами или дату).");
    const QString key_text = U("Это уже ключ — фрагмент скрыт.");
    // One letter, one space and no selection are too short. Keys are refused alone and also as two
    // keys with a word between them. These six stop before the callback, hence 0 calls; only
    // «отказ» reaches it and is refused there.
    const Case cases[] = {
        {U("т"), BoxKind::Warn, short_text, 0},
        {U(" "), BoxKind::Warn, short_text, 0},
        {QString(), BoxKind::Warn, short_text, 0},
        {U("[ПАЦИЕНТ_1]"), BoxKind::Info, key_text, 0},
        {U("[Врач]"), BoxKind::Info, key_text, 0},
        {U("[ПАЦИЕНТ_1] и [Врач]"), BoxKind::Info, key_text, 0},
        {U("отказ"), BoxKind::Warn, U("Такой фрагмент скрыть нельзя."), 1},
    };
    for (const Case& c : cases) {
        clear_boxes();
        calls = 0;
        // A fresh cursor has no selection, which also drops the one left over from the previous
        // case.
        if (c.select.isEmpty())
            d.view->setTextCursor(QTextCursor(d.view->document()));
        else
            ASSERT_TRUE(select_text(d.view, c.select));
        QTest::mouseClick(d.btn_hide, Qt::LeftButton);
        EXPECT_EQ(calls, c.calls) << c.select.toStdString();
        ASSERT_EQ(boxes().size(), 1u) << c.select.toStdString();
        EXPECT_EQ(boxes()[0].kind, c.kind);
        EXPECT_EQ(boxes()[0].text, c.box);
        EXPECT_EQ(boxes()[0].title, U("Вельмора"));
        EXPECT_EQ(d.view->toHtml(), html);
        EXPECT_EQ(d.banner->text(), banner);
        // The phone is still in the text, so a refusal must not unlock sending.
        EXPECT_FALSE(d.btn_send->isEnabled());
    }
}

TEST_F(Preview, EscapeCancelAndCloseReject) {
    for (int way = 0; way < 3; ++way) {
        // A new dialog for each way of closing, since a closed one keeps its result.
        PreviewDialog d(U("t"), {}, DEFAULT_PREVIEW_TITLE, nullptr, {}, {});
        show(d);
        if (way == 0) QTest::keyClick(&d, Qt::Key_Escape);
        if (way == 1) QTest::mouseClick(d.btn_cancel, Qt::LeftButton);
        if (way == 2) d.close();
        EXPECT_EQ(d.result(), QDialog::Rejected) << way;
        // Needed beside the result: a dialog that was never closed also reports Rejected, because
        // that is the initial value.
        EXPECT_FALSE(d.isVisible());
    }
}

// The whole road: a number the de-identification did not catch blocks the
// preview; the doctor drags the mouse from a word at the end of the first line
// across the line break through the number, hides it, sends, and the service
// sees neither.
TEST(PreviewRoad, ASelectionAcrossALineBreakIsHiddenAndNeverSent) {
    kalivra::testing::UiEnv ui;
    const kalivra::testing::CardFile card = kalivra::testing::CardFile::make(ui.db());
    AiRunner runner(&ui.ctx());
    // The place name ends the first line and the number stands in the second, so one selection has
    // to cross the break.
    const QString question = U("Пациентка живёт в Березняках\nзвонить +7 916 555-12-34 после обеда");
    tasks::Prepared prep(U("chat"), json::Json::array({json::Json{{"role", "user"}, {"content", question.toStdString()}}}),
                         anon::load_anonymizer(ui.db(), U("global"), {}), U("global"));
    // Only the phone is recognised. The place name is not flagged, so it is up to the person to
    // select it.
    ASSERT_EQ(prep.leaks, QStringList{U("телефон")});

    // Filled inside the dialog handler and checked after confirm() returns.
    bool blocked = false, open = false;
    QString selected, shown;
    ui.prompts.answer_modal([&](QDialog& dlg) {
        // The static_cast relies on the preview being the only modal dialog that confirm() opens.
        auto& d = static_cast<PreviewDialog&>(dlg);
        blocked = d.banner->isVisible() && !d.btn_send->isEnabled();
        // If the selection fails, shown stays empty and open stays false, and the checks further
        // down report it.
        if (!select_text(d.view, U("Березняках\nзвонить +7 916 555-12-34"))) return;
        selected = d.view->textCursor().selectedText();
        QTest::mouseClick(d.btn_hide, Qt::LeftButton);
        shown = d.view->toPlainText();
        open = !d.banner->isVisible() && d.btn_send->isEnabled();
        QTest::mouseClick(d.btn_send, Qt::LeftButton);
    });
    ASSERT_TRUE(runner.confirm(prep, nullptr));
    EXPECT_TRUE(blocked);
    // The view hands the line break over as U+2028, which hiding takes for white space.
    EXPECT_EQ(selected, U("Березняках") + QChar(0x2028) + U("звонить +7 916 555-12-34"));
    // Place name, line break and number become one single key, and the words on both sides stay as
    // they were.
    EXPECT_EQ(shown, U("Пациентка живёт в [СКРЫТО_1] после обеда"));
    EXPECT_TRUE(open);
    // confirm() changes prep in place, so the run below sends the text as it stood after hiding.
    EXPECT_TRUE(prep.leaks.isEmpty());
    EXPECT_TRUE(ui.prompts.box_texts().isEmpty());

    // A complete streamed answer: a start, one piece of text and the end of the turn.
    ui.service.push("/llm/messages", kalivra::testing::FakeReply::events(
                                         {{U("start"), {{"engine", "e"}}},
                                          {U("delta"), {{"text", "Хорошо."}}},
                                          {U("done"), {{"stop_reason", "end_turn"}}}}));
    const tasks::Env env = tasks::env_of(ui.core());
    const qint64 conv = card.conv_id;
    std::optional<QString> answer;
    runner.run(
        [&] {
            // Captures by value, so the job works on its own copy of prep. The copy is made after
            // confirm() and therefore holds the hidden text.
            return [env, prep, conv, question](const JobContext& c, const tasks::OnDelta& d, const tasks::OnEvent& e) {
                // The question goes in with its original wording next to prep. The checks on the
                // request show that only the text from prep is sent.
                return tasks::run_chat(c, env, prep, conv, question, d, e);
            };
        },
        [&](const QString& a) { answer = a; });
    ASSERT_TRUE(wait_until([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, U("Хорошо."));
    const auto sent = ui.service.requests("/llm/messages");
    ASSERT_EQ(sent.size(), 1u);
    const QString body = QString::fromUtf8(sent[0].body);
    const QString text = json::str(sent[0].json()["messages"][0]["content"]);
    // The same string the preview displayed, so the service gets what was confirmed on screen.
    EXPECT_EQ(text, U("Пациентка живёт в [СКРЫТО_1] после обеда"));
    // The search uses a lower-case stem on folded text, so neither case nor ending hides a match.
    // The decoded text is added to the raw body because JSON may carry Cyrillic as escapes.
    EXPECT_FALSE(kalivra::testing::fold(text + body).contains(U("березняк")));
    // Compares digits only, so the number would be found however it is spaced or hyphenated.
    EXPECT_FALSE(kalivra::testing::digits_of(body).contains(U("9165551234")));
}

}  // namespace
