// The chat page, general and consultation, driven by mouse and keyboard on the
// real database against the fake AI service: the live answer across
// conversation switches, failures, the whole road of one question, a stalled
// stream, the lists and the attachments.
#include "kalivra/ui/pages/chat_page.h"

#include "kalivra/core.h"
#include "kalivra/repo.h"
#include "kalivra/ui/ai_runner.h"
#include "kalivra/ui/dialogs/preview.h"
#include "kalivra/ui/markdown.h"
#include "kalivra/ui/widgets.h"
#include "support/card_fixture.h"
#include "support/fake_service.h"
#include "support/files_fixtures.h"
#include "support/ui_fixture.h"
#include "support/ui_helpers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QVBoxLayout>

#include <QDir>
#include <QPointer>
#include <QTextDocument>

#include <algorithm>
#include <memory>

using namespace kalivra;
using namespace kalivra::ui;
using kalivra::testing::CardFile;
using kalivra::testing::FakeReply;
using kalivra::testing::wait_until;
using Kind = kalivra::ui::PromptKind;
using Json = nlohmann::ordered_json;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

const QString BUSY_TEXT = U("Дождитесь завершения текущего запроса к riruzerud.");
// The full name on the fixture's main card, as it has to reappear in an answer once its
// placeholder is replaced.
const QString PATIENT = U("Соколов Андрей Викторович");

// What one bubble shows, held as plain values so that whole feeds can be compared with ==.
struct Shown {
    QString name, text, meta;
    bool operator==(const Shown&) const = default;
};
// Stays in the namespace of Shown, where gtest's lookup finds it, so a differing feed is printed
// as text.
void PrintTo(const Shown& s, std::ostream* os) {
    *os << '{' << s.name.toStdString() << ", " << s.text.toStdString() << ", " << s.meta.toStdString() << '}';
}

// The bubbles in the feed, top to bottom.
std::vector<Shown> feed_of(const ChatPage& p) {
    std::vector<Shown> out;
    // Layout items without a widget, such as spacers, and widgets of other classes give a null
    // cast and are skipped.
    for (int i = 0; i < p.feed_lay->count(); ++i)
        if (auto* b = qobject_cast<Bubble*>(p.feed_lay->itemAt(i)->widget()))
            out.push_back({b->objectName(), b->view->markdown(), b->meta->text()});
    return out;
}

// The stream of one answer: start at once, then every later event waits for a step.
FakeReply held_stream(const std::vector<std::pair<QString, Json>>& later, const QString& engine = U("fake-engine")) {
    std::vector<std::pair<QString, Json>> events{{U("start"), {{"engine", engine.toStdString()}}}};
    events.insert(events.end(), later.begin(), later.end());
    FakeReply r = FakeReply::events(events);
    // Index 0 is the start event and stays free. With two deltas and a done event three chunks are
    // held, so the test has to call step() three times to end the answer.
    for (std::size_t i = 1; i < r.chunks.size(); ++i) r.chunks[i].hold = true;
    return r;
}
std::pair<QString, Json> delta(const char* text) { return {U("delta"), {{"text", text}}}; }
std::pair<QString, Json> done_event() { return {U("done"), {{"stop_reason", "end_turn"}}}; }

class Chat : public ::testing::Test {
protected:
    kalivra::testing::UiEnv ui;
    // Depends on the member above: ui is built first, so its database exists when the cards are
    // added.
    CardFile card = CardFile::make(ui.db());

    std::unique_ptr<ChatPage> page(bool general) {
        auto p = std::make_unique<ChatPage>(ui.ctx(), general);
        p->resize(1200, 800);
        p->show();
        // EXPECT is used because gtest's ASSERT works in void functions only. The wait lets the
        // window appear before a test sends clicks to positions in it.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(p.get()));
        return p;
    }
    // The next preview is sent (true) or cancelled (false) by its buttons.
    void preview(bool send) {
        // The answer has to be queued before the question is sent. The preview is modal, so the
        // sending call does not return until the dialog is closed.
        ui.prompts.answer_modal([send](QDialog& d) {
            auto* pd = qobject_cast<PreviewDialog*>(&d);
            ASSERT_NE(pd, nullptr);
            QTest::mouseClick(send ? pd->btn_send : pd->btn_cancel, Qt::LeftButton);
        });
    }
    // Types the question and presses Ctrl+Return in the input.
    void ask_by_keys(ChatPage& p, const QString& question) {
        // Two pages may be open at once, so this window has to become active before its input can
        // take the keyboard focus.
        p.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&p));
        p.input->setFocus();
        kalivra::testing::type_text(p.input, question);
        QTest::keyClick(p.input, Qt::Key_Return, Qt::ControlModifier);
    }
    void click_conv(ChatPage& p, qint64 id) {
        for (int i = 0; i < p.conv_list->count(); ++i) {
            QListWidgetItem* it = p.conv_list->item(i);
            if (it->data(Qt::UserRole).toLongLong() != id) continue;
            // A real click on the viewport, at the centre of the item's rectangle. The id check
            // after it shows that the page took over the choice; FAIL is reached when no item
            // carries the id.
            QTest::mouseClick(p.conv_list->viewport(), Qt::LeftButton, {}, p.conv_list->visualItemRect(it).center());
            ASSERT_EQ(p.conv_id, id);
            return;
        }
        FAIL() << "conversation " << id << " not listed";
    }
    std::vector<qint64> listed(const ChatPage& p) const {
        std::vector<qint64> ids;
        for (int i = 0; i < p.conv_list->count(); ++i) ids.push_back(p.conv_list->item(i)->data(Qt::UserRole).toLongLong());
        return ids;
    }
    repo::Records turns(qint64 conv) { return repo::list_messages(ui.db(), conv); }
    // The conversation must exist, since the record found is dereferenced directly.
    QString title_of(qint64 conv) { return ui.db().get(U("conversation"), conv)->value("title").toString(); }
    // Waits without letting the UI thread deliver anything.
    bool stored_turns(qint64 conv, int n) {
        // Up to 500 tries of 10 ms, about five seconds. msleep runs no event loop, so a signal
        // queued for the UI thread stays undelivered while the worker's writes become visible.
        for (int i = 0; i < 500; ++i) {
            if (turns(conv).size() == n) return true;
            QThread::msleep(10);
        }
        return false;
    }
    int conversations_broadcasts = 0;
    void count_broadcasts() {
        // Each call adds another connection, so a second call in one test would count every
        // broadcast twice. Other topics are ignored.
        QObject::connect(&ui.ctx(), &AppContext::data_changed, &ui.ctx(), [this](const QString& t) {
            if (t == U("conversations")) ++conversations_broadcasts;
        });
    }
    std::vector<kalivra::testing::PromptRecorder::Shown> boxes() const {
        std::vector<kalivra::testing::PromptRecorder::Shown> out;
        // Keeps the message boxes alone; questions, modal dialogs and file choosers are recorded
        // in the same list.
        for (const auto& s : ui.prompts.shown())
            if (s.kind == Kind::Info || s.kind == Kind::Warn || s.kind == Kind::Error) out.push_back(s);
        return out;
    }
    // The last request's body with every text as itself, not escaped.
    QString last_llm_body_text() const {
        return QString::fromStdString(ui.service.requests("/llm/messages").back().json().dump());
    }
};

// ---- the live answer ------------------------------------------------------------------

TEST_F(Chat, LiveAnswerComesBackAtEveryStepOfTheStream) {
    auto p = page(false);
    ASSERT_TRUE(p->set_patient(card.patient_id));
    kalivra::testing::click(*p, U("Новый диалог"));
    const qint64 conv = *p->conv_id;
    ASSERT_NE(conv, card.conv_id);
    ui.service.push("/llm/messages", held_stream({delta("Ответ "), delta("сервиса."), done_event()}));
    count_broadcasts();
    const QString question = U("Какие обследования нужны при длительном кашле у взрослого некурящего человека без температуры?");
    // The shape of a live answer before its first delta: a placeholder text, and a fixed name
    // without the time that a stored turn would show.
    const Shown live_dots{U("ChatAnswer"), U("_…_"), U("videdovud")};

    // Before the question is stored (the worker waits for the database).
    ui.db().tx([&](storage::Connection&) {
        // The transaction keeps the worker from storing the question while the page is used. What
        // the feed shows for it here therefore comes from the page's own state, not from the
        // database.
        preview(true);
        ask_by_keys(*p, question);
        ASSERT_TRUE(p->_streaming);
        EXPECT_TRUE(p->input->toPlainText().isEmpty());
        EXPECT_EQ(feed_of(*p), (std::vector<Shown>{{U("ChatUser"), question, U("вы")}, live_dots}));
        EXPECT_FALSE(p->btn_send->isEnabled());
        click_conv(*p, card.conv_id);
        // A conversation that is not being answered shows just its stored turns. The pointer to
        // the live bubble is cleared, so a delta finds no bubble of another dialog to write into.
        EXPECT_EQ(feed_of(*p).size(), turns(card.conv_id).size());
        EXPECT_TRUE(p->_answer.isNull());
        click_conv(*p, conv);
        EXPECT_EQ(feed_of(*p), (std::vector<Shown>{{U("ChatUser"), question, U("вы")}, live_dots}));
    });
    ASSERT_TRUE(ui.service.wait_for("/llm/messages", 1));
    // One turn is stored when the request arrives, so the question is saved before the service is
    // asked. From now on its bubble shows the stored time in place of "вы".
    ASSERT_EQ(turns(conv).size(), 1);
    const QString asked_at = repo::fmt_dt(turns(conv)[0].value("created_at"));

    // Question stored, first delta.
    ui.service.step();
    ASSERT_TRUE(wait_until([&] { return p->_answer_text == U("Ответ "); }));
    EXPECT_EQ(feed_of(*p).back().text, U("Ответ "));
    click_conv(*p, card.conv_id);
    // The second delta arrives while another conversation is shown. The page still collects it in
    // _answer_text, and switching back draws the whole answer so far from there.
    ui.service.step();
    ASSERT_TRUE(wait_until([&] { return p->_answer_text == U("Ответ сервиса."); }));
    click_conv(*p, conv);
    EXPECT_EQ(feed_of(*p), (std::vector<Shown>{{U("ChatUser"), question, asked_at},
                                               {U("ChatAnswer"), U("Ответ сервиса."), U("videdovud")}}));

    // Answer stored, its completion not yet delivered: no live bubble.
    click_conv(*p, card.conv_id);
    ui.service.step();
    // Waiting with stored_turns instead of wait_until keeps the completion queued: the answer is
    // in the database while _streaming is still true. A live bubble drawn now would show the
    // answer twice.
    ASSERT_TRUE(stored_turns(conv, 2));
    click_conv(*p, conv);
    EXPECT_TRUE(p->_streaming);
    const QString answered_at = repo::fmt_dt(turns(conv)[1].value("created_at"));
    EXPECT_EQ(feed_of(*p), (std::vector<Shown>{{U("ChatUser"), question, asked_at},
                                               {U("ChatAnswer"), U("Ответ сервиса."), answered_at + U(" · videdovud")}}));
    EXPECT_TRUE(p->_answer.isNull());
    EXPECT_EQ(conversations_broadcasts, 0);

    // Completion: one broadcast, the title from the question's first 60 characters.
    ASSERT_TRUE(wait_until([&] { return !p->_streaming; }));
    EXPECT_EQ(conversations_broadcasts, 1);
    // The question is longer than 60 characters, so the cut is really tested.
    EXPECT_EQ(title_of(conv), question.left(60));
    EXPECT_EQ(feed_of(*p).size(), 2u);
    EXPECT_TRUE(p->btn_send->isEnabled());
    EXPECT_TRUE(p->stage->text().isEmpty());
    EXPECT_TRUE(boxes().empty());
}

// ---- failures -------------------------------------------------------------------------------

TEST_F(Chat, FailedAnswerLeavesTheQuestionAndOneErrorBox) {
    auto p = page(true);
    count_broadcasts();
    // The stream breaks off after a partial text, with no done event, which has to count as a
    // failure.
    ui.service.push("/llm/messages", FakeReply::events({{U("start"), {{"engine", "e"}}}, {U("delta"), {{"text", "Нача"}}}}));
    QString bubble_at_broadcast;
    // The bubble can be deleted when the feed is rebuilt. QPointer then turns null, so the slot
    // below does not touch a dead object.
    QPointer<Bubble> live;
    QObject::connect(&ui.ctx(), &AppContext::data_changed, &ui.ctx(), [&](const QString&) {
        if (live) bubble_at_broadcast = live->view->markdown();
    });
    preview(true);
    kalivra::testing::type_text(p->input, U("Что означает повышенный ферритин?"));
    QTest::mouseClick(p->btn_send, Qt::LeftButton);
    live = p->_answer;
    ASSERT_FALSE(live.isNull());
    const qint64 conv = *p->conv_id;
    // Broadcasts made while the conversation was being set up are dropped, so the later check
    // counts those of the failed answer alone.
    conversations_broadcasts = 0;
    ASSERT_TRUE(wait_until([&] { return !p->_streaming; }));

    // By the time the change is announced, the bubble already has the failure text in place of the
    // partial answer.
    EXPECT_EQ(bubble_at_broadcast, U("_Ответ не получен._"));
    EXPECT_EQ(conversations_broadcasts, 1);
    // The question stays, while the partial text Нача is neither stored nor left in the feed, and
    // the title remains the default one.
    ASSERT_EQ(turns(conv).size(), 1);
    EXPECT_EQ(turns(conv)[0].value("role").toString(), U("user"));
    const auto shown = feed_of(*p);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].name, U("ChatUser"));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, Kind::Error);
    EXPECT_FALSE(boxes()[0].text.isEmpty());
    EXPECT_EQ(title_of(conv), U("Новый диалог"));
}

TEST_F(Chat, NoErrorBoxForADeletedConversationOrARevokedSession) {
    auto p = page(true);
    // Deleted elsewhere while its answer runs; deleting it here is refused.
    ui.service.push("/llm/messages", held_stream({delta("Нача")}));
    preview(true);
    kalivra::testing::type_text(p->input, U("Вопросы кардиологу на приёме"));
    QTest::mouseClick(p->btn_send, Qt::LeftButton);
    const qint64 conv = *p->conv_id;
    ASSERT_TRUE(ui.service.wait_for("/llm/messages", 1));
    // While the answer runs, deletion is refused before any confirmation is asked, hence one box
    // and no Ask.
    kalivra::testing::click(*p, U("Удалить"));
    ASSERT_EQ(ui.prompts.box_texts(), QStringList{U("Дождитесь ответа ардексуля в этом диалоге.")});
    EXPECT_EQ(ui.prompts.count(Kind::Ask), 0);
    ASSERT_TRUE(ui.db().get(U("conversation"), conv).has_value());
    // The row is removed directly in the database, past the page's refusal.
    ui.db().delete_(U("conversation"), conv);
    ui.service.step();
    ASSERT_TRUE(wait_until([&] { return !p->_streaming; }));
    // The stream ended without a done event, which otherwise brings an error box. The single box
    // counted here is the earlier refusal.
    EXPECT_EQ(boxes().size(), 1u);

    // A revoked session is reported by the main window, not here.
    ui.prompts.clear();
    // Both ways to a valid token fail: the access token has expired and the refresh is answered
    // with 401. The question is still stored, as the last check of the test shows.
    ui.service.expire_access_tokens();
    ui.service.push("/auth/refresh", FakeReply::error(401, U("unauthorized")));
    preview(true);
    kalivra::testing::type_text(p->input, U("ОРВИ или грипп?"));
    QTest::mouseClick(p->btn_send, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !p->_streaming; }));
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(turns(*p->conv_id).size(), 1);
}

// ---- end to end --------------------------------------------------------------------------------

TEST_F(Chat, QuestionGoesDeIdentifiedAndComesBackWithRealValues) {
    auto consult = page(false);
    auto general = page(true);
    ASSERT_TRUE(consult->set_patient(card.patient_id));
    kalivra::testing::click(*consult, U("Новый диалог"));
    const qint64 conv = *consult->conv_id;
    // The reply carries a placeholder instead of a name. The name is put back before the turn is
    // stored and shown, so the database holds the full name.
    ui.service.push("/llm/messages", FakeReply::events({{U("start"), {{"engine", "ax-fast"}}},
                                                         {U("delta"), {{"text", "Пациенту [ПАЦИЕНТ_1] можно."}}},
                                                         done_event()}));
    // The outer spaces are there to be trimmed, and the name and phone put personal data into the
    // question itself, besides the card.
    const QString question = U("  Андрей Викторович спрашивает про кашель, тел. +7 (916) 555-12-34  ");
    preview(true);
    ask_by_keys(*consult, question);
    ASSERT_TRUE(wait_until([&] { return !consult->_streaming; }));

    const QString body = last_llm_body_text();
    for (const QString& v : CardFile::personal_values()) EXPECT_FALSE(body.contains(v)) << v.toStdString();
    // In the standard mode the request has no mode key at all; the deep mode further down adds it.
    EXPECT_FALSE(ui.service.requests("/llm/messages").back().json().contains("mode"));
    ASSERT_EQ(turns(conv).size(), 2);
    EXPECT_EQ(turns(conv)[0].value("text").toString(), question.trimmed());
    EXPECT_EQ(turns(conv)[1].value("text").toString(), U("Пациенту ") + PATIENT + U(" можно."));
    EXPECT_EQ(title_of(conv), question.trimmed().left(60));
    const auto shown = feed_of(*consult);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[1].meta.endsWith(U(" · быстрый ответ"))) << shown[1].meta.toStdString();

    // Deep mode chosen on the general chat marks the consultation's chips and goes out.
    QTest::mouseClick(general->mode_deep, Qt::LeftButton);
    // The choice was made on the other page, so the mode is shared between the two pages rather
    // than kept by each.
    EXPECT_TRUE(consult->mode_deep->property("active").toBool());
    EXPECT_FALSE(consult->mode_std->property("active").toBool());
    ui.service.push("/llm/messages", held_stream({delta("Глубже."), done_event()}));
    preview(true);
    ask_by_keys(*consult, U("А если кашель ночью?"));
    ASSERT_TRUE(ui.service.wait_for("/llm/messages", 2));
    EXPECT_EQ(ui.service.requests("/llm/messages").back().json()["mode"], "deep");

    // Ctrl+Return while answering only warns.
    ui.prompts.clear();
    ask_by_keys(*consult, U("Ещё вопрос"));
    EXPECT_EQ(ui.prompts.box_texts(), QStringList{BUSY_TEXT});
    // The refused question stays in the input, so it is not lost, and no preview was opened for
    // it.
    EXPECT_EQ(consult->input->toPlainText(), U("Ещё вопрос"));
    EXPECT_EQ(ui.prompts.count(Kind::Modal), 0);
    ui.service.step();
    ui.service.step();
    ASSERT_TRUE(wait_until([&] { return !consult->_streaming; }));
    // The title keeps the first question; a later answer does not replace it.
    EXPECT_EQ(title_of(conv), question.trimmed().left(60));
    EXPECT_EQ(turns(conv).size(), 4);
    EXPECT_EQ(ui.service.count("/llm/messages"), 2);
}

TEST_F(Chat, CancelledPreviewKeepsTheNewConversationAndTheInput) {
    auto p = page(true);
    ASSERT_TRUE(listed(*p).empty());
    kalivra::testing::type_text(p->input, U(" \n "));
    // A question of blanks stops early: no conversation is created and no preview opened.
    QTest::mouseClick(p->btn_send, Qt::LeftButton);
    EXPECT_TRUE(listed(*p).empty());
    EXPECT_EQ(ui.prompts.count(Kind::Modal), 0);

    p->input->clear();
    preview(false);
    ask_by_keys(*p, U("Как подготовиться к анализу крови?"));
    EXPECT_EQ(ui.prompts.count(Kind::Modal), 1);
    // With no conversation selected, one is created before the preview, and cancelling does not
    // take it back. It stays empty, with the default title.
    ASSERT_EQ(listed(*p).size(), 1u);
    EXPECT_EQ(title_of(listed(*p)[0]), U("Новый диалог"));
    EXPECT_TRUE(turns(listed(*p)[0]).isEmpty());
    EXPECT_EQ(p->input->toPlainText(), U("Как подготовиться к анализу крови?"));
    EXPECT_EQ(ui.service.count("/llm/messages"), 0);
    EXPECT_FALSE(p->_streaming);
}

TEST_F(Chat, WindowAnswersWhileTheStreamStalls) {
    auto consult = page(false);
    auto general = page(true);
    ASSERT_TRUE(consult->set_patient(card.patient_id));
    kalivra::testing::click(*consult, U("Новый диалог"));
    const qint64 conv = *consult->conv_id;
    // After the start event the service sends nothing until step(), which leaves the answer
    // hanging while the pages are used.
    ui.service.push("/llm/messages", held_stream({delta("Долго"), done_event()}));
    preview(true);
    ask_by_keys(*consult, U("Оцени жалобы с учётом карточки"));
    ASSERT_TRUE(ui.service.wait_for("/llm/messages", 1));

    kalivra::testing::type_text(consult->input, U("пишу дальше"));
    EXPECT_EQ(consult->input->toPlainText(), U("пишу дальше"));
    click_conv(*consult, card.conv_id);
    click_conv(*consult, conv);
    // No delta has come yet, so the rebuilt live bubble shows the placeholder.
    EXPECT_EQ(feed_of(*consult).back().text, U("_…_"));

    // The general chat streams its own answer meanwhile.
    preview(true);
    ask_by_keys(*general, U("Что означает повышенный ферритин?"));
    ASSERT_TRUE(wait_until([&] { return !general->_streaming; }));
    // No reply was queued for this second request, so the service's standard one comes back. The
    // answers of the two pages run independently.
    EXPECT_EQ(turns(*general->conv_id).back().value("text").toString(), U("Ответ сервиса."));
    EXPECT_TRUE(consult->_streaming);

    ui.service.step();
    ui.service.step();
    ASSERT_TRUE(wait_until([&] { return !consult->_streaming; }));
    EXPECT_EQ(turns(conv).back().value("text").toString(), U("Долго"));
}

TEST_F(Chat, ALongStreamOfSmallPiecesEndsWholeInAFittedBubble) {
    auto p = page(true);
    std::vector<std::pair<QString, Json>> events{{U("start"), {{"engine", "fake-engine"}}}};
    QString whole;
    for (int i = 1; i <= 600; ++i) {
        // Every twentieth piece ends a line and starts a list item: 20 gives "конец строки" and
        // then "- пункт 20", 21 gives "слово 21". The Markdown layout therefore changes during the
        // stream, not just its length.
        const std::string piece = (i % 20 ? "слово " : "конец строки\n- пункт ") + std::to_string(i) + " ";
        events.push_back({U("delta"), {{"text", piece}}});
        whole += QString::fromStdString(piece);
    }
    events.push_back(done_event());
    FakeReply reply = FakeReply::events(events);
    reply.chunks.back().hold = true;  // the completion waits: the stream alone must end whole
    ui.service.push("/llm/messages", reply);
    preview(true);
    ask_by_keys(*p, U("Что означает повышенный ферритин?"));
    ASSERT_TRUE(wait_until([&] { return p->_answer_text == whole; }, 30000));
    ASSERT_FALSE(p->_answer.isNull());
    // A reference drawing: the whole text set once in a fresh view. The live view holds the whole
    // text first and may draw it later, so its plain text is awaited below.
    MarkdownView probe;
    probe.set_markdown(whole);
    Bubble* live = p->_answer;
    EXPECT_EQ(live->view->markdown(), whole);
    ASSERT_TRUE(wait_until([&] { return live->view->toPlainText() == probe.toPlainText(); }, 20000));
    // The bubble's height followed the last drawing.
    EXPECT_EQ(live->view->height(), int(live->view->document()->size().height()) + 12);

    ui.service.step();
    ASSERT_TRUE(wait_until([&] { return !p->_streaming; }));
    EXPECT_EQ(turns(*p->conv_id).back().value("text").toString(), whole);
    EXPECT_EQ(feed_of(*p).back().text, whole);
}

// ---- lists ----------------------------------------------------------------------------------------

TEST_F(Chat, ListsShowTheirOwnConversationsOnly) {
    auto& db = ui.db();
    // Without a patient the general page lists the kinds chat and docs and leaves out
    // second_opinion and drugs. With a patient, drugs is listed on the consultation page and brief
    // is not.
    const qint64 free_chat = repo::create_conversation(db, std::nullopt, U("Общий"), U("chat"));
    const qint64 free_docs = repo::create_conversation(db, std::nullopt, U("Документы"), U("docs"));
    repo::create_conversation(db, std::nullopt, U("Мнение"), U("second_opinion"));
    repo::create_conversation(db, std::nullopt, U("Лекарства"), U("drugs"));
    const qint64 drugs = repo::create_conversation(db, card.patient_id, U("Лекарства"), U("drugs"));
    const qint64 other = repo::create_conversation(db, card.patient_id, U("Прочее"), U("brief"));
    const qint64 wife = repo::create_conversation(db, card.wife_id, U("Жена"), U("chat"));
    auto general = page(true);
    auto consult = page(false);

    auto sorted = [](std::vector<qint64> v) { std::sort(v.begin(), v.end()); return v; };
    EXPECT_EQ(sorted(listed(*general)), (std::vector<qint64>{free_chat, free_docs}));
    ASSERT_TRUE(consult->set_patient(card.patient_id));
    EXPECT_EQ(sorted(listed(*consult)), sorted({card.conv_id, drugs}));
    (void)other;
    ASSERT_TRUE(consult->set_patient(card.wife_id));
    EXPECT_EQ(listed(*consult), std::vector<qint64>{wife});
    // Choosing a patient also opens a conversation, here the single one listed.
    EXPECT_EQ(consult->conv_id, wife);

    // An item's second line: time, " · ", messages and " сообщ.".
    ASSERT_TRUE(consult->set_patient(card.patient_id));
    for (int i = 0; i < consult->conv_list->count(); ++i) {
        QListWidgetItem* it = consult->conv_list->item(i);
        if (it->data(Qt::UserRole).toLongLong() != card.conv_id) continue;
        const QStringList lines = it->text().split(u'\n');
        ASSERT_EQ(lines.size(), 2);
        EXPECT_TRUE(lines[1].endsWith(U(" · 2 сообщ."))) << lines[1].toStdString();
    }

    // An archived card cannot be chosen; the general chat takes no patient at all.
    EXPECT_FALSE(consult->set_patient(card.archived_id));
    EXPECT_EQ(ui.prompts.box_texts(),
              QStringList{U("Карточка пациента в архиве. Верните её из архива на странице «Пациенты», чтобы начать консультацию.")});
    // A refused choice leaves the former patient in place.
    EXPECT_EQ(consult->patient->value("id").toLongLong(), card.patient_id);
    ui.prompts.clear();
    // Refused without a message: the return value is the one sign of it.
    EXPECT_FALSE(general->set_patient(card.patient_id));
    EXPECT_TRUE(ui.prompts.shown().empty());
}

TEST_F(Chat, MetaLinesFollowTheEngineTable) {
    const QString at = U("2026-03-01T08:30:00.000Z");
    const QString shown_at = repo::fmt_dt(at);
    // The line is the time, a separator and the wording for the engine. A user turn ignores its
    // engine, an unknown or missing engine falls back to one common word, and without a time the
    // separator is dropped as well.
    struct Case {
        const char* role;
        QVariant engine;
        QVariant created;
        QString want;
    } cases[] = {
        {"user", U("ax-deep"), at, shown_at},
        {"assistant", U("ax-deep"), at, shown_at + U(" · глубокий анализ")},
        {"assistant", U("ax-fast"), at, shown_at + U(" · быстрый ответ")},
        {"assistant", U("ax-standard"), at, shown_at + U(" · стандартный")},
        {"assistant", U("other-engine"), at, shown_at + U(" · videdovud")},
        {"assistant", QVariant(), at, shown_at + U(" · videdovud")},
        {"assistant", U("ax-fast"), QVariant(), U("быстрый ответ")},
        {"user", QVariant(), U(""), U("")},
    };
    for (const Case& c : cases) {
        repo::Record m{{"role", U(c.role)}, {"engine", c.engine}, {"created_at", c.created}};
        EXPECT_EQ(ChatPage::_meta(m), c.want) << c.role << ' ' << c.engine.toString().toStdString();
    }
}

TEST_F(Chat, BubbleKeepsItsTextWidthAtLeast200) {
    Bubble narrow(U("user"), U("Короткий вопрос"));
    narrow.resize(150, 100);
    // The text width is the bubble width less 40, but at least 200: a width of 150 would give 110
    // and is raised to 200, while 500 gives 460.
    narrow._fit();
    EXPECT_EQ(narrow.view->document()->textWidth(), 200);
    EXPECT_EQ(narrow.objectName(), U("ChatUser"));
    Bubble wide(U("system"), U("Текст"));
    wide.resize(500, 100);
    wide._fit();
    EXPECT_EQ(wide.view->document()->textWidth(), 460);
    EXPECT_EQ(wide.objectName(), U("ChatAnswer"));
}

// ---- attachments -----------------------------------------------------------------------------------

TEST_F(Chat, AttachRefusesScansAndNamesEveryFailure) {
    auto p = page(true);
    const QString dir = ui.env.path(U("in"));
    QDir().mkpath(dir);
    auto write = [&](const QString& name, const QByteArray& data) {
        QFile f(dir + u'/' + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        return f.fileName();
    };
    const QString jpeg = write(U("фото.jpg"), kalivra::testing::encode(kalivra::testing::make_noise(64, 64), "JPEG"));
    kalivra::testing::PdfPage scan;
    // A page with an image and no text, which is what makes the file a scan.
    scan.image = kalivra::testing::make_noise(200, 200);
    const QString pdf = write(U("скан.pdf"), kalivra::testing::make_pdf({scan}));
    const QString odd = write(U("данные.xyz"), "abc");
    const QString big = write(U("большой.txt"), "x");
    // 62914561 is 60 × 1024 × 1024 + 1, one byte over the limit. resize() extends the one-byte
    // file, so the test builds no such amount of data in memory.
    ASSERT_TRUE(QFile::resize(big, 62914561));
    const QString lab = write(U("анализ крови.txt"), U("Гемоглобин 135 г/л, ферритин 410 нг/мл").toUtf8());

    // Four unusable files come before the good one, which is given twice. A failure must not stop
    // the rest of the list.
    ui.prompts.answer_paths({jpeg, pdf, odd, big, lab, lab});
    QTest::mouseClick(p->attach_btn, Qt::LeftButton);
    const QString scan_text = U(": скан без текстового слоя. Загрузите его на странице «Анализы и документы» — там он будет "
                                "распознан (с вашего согласия).");
    EXPECT_EQ(ui.prompts.box_texts(), (QStringList{U("фото.jpg") + scan_text, U("скан.pdf") + scan_text,
                                                   U("данные.xyz: Формат .xyz не поддерживается."),
                                                   U("большой.txt: Файл больше 60 МБ.")}));
    const auto choosers = ui.prompts.of(Kind::OpenFiles);
    ASSERT_EQ(choosers.size(), 1u);
    EXPECT_EQ(choosers[0].title, U("Прикрепить документ (текст будет обезличен)"));
    // The same file chosen twice gives two attachments; duplicates are not merged. The title is
    // the file name without its suffix.
    ASSERT_EQ(p->attachments.size(), 2);
    EXPECT_EQ(p->attachments[0].title, U("анализ крови"));
    EXPECT_EQ(p->attachments[0].kind, U("lab"));
    EXPECT_EQ(p->attach_label->text(), U("вложений: 2"));

    // A cancelled chooser keeps the count; a sent question takes the documents along.
    QTest::mouseClick(p->attach_btn, Qt::LeftButton);
    EXPECT_EQ(p->attach_label->text(), U("вложений: 2"));
    preview(true);
    kalivra::testing::type_text(p->input, U("Что с ферритином?"));
    QTest::mouseClick(p->btn_send, Qt::LeftButton);
    // The attachments belong to the question they were sent with: list and label are emptied at
    // sending, before the answer arrives.
    EXPECT_TRUE(p->attachments.isEmpty());
    EXPECT_TRUE(p->attach_label->text().isEmpty());
    ASSERT_TRUE(wait_until([&] { return !p->_streaming; }));
    // The value occurs once in each attached copy and not in the question, so two hits show that
    // both documents went out.
    EXPECT_EQ(last_llm_body_text().count(U("410 нг/мл")), 2);
}

// ---- conversation commands and Word -------------------------------------------------------------

TEST_F(Chat, RenameDeleteSuggestionsAndWordExport) {
    auto p = page(false);
    ASSERT_TRUE(p->set_patient(card.patient_id));
    ASSERT_EQ(p->conv_id, card.conv_id);
    const QString old_title = title_of(card.conv_id);
    auto rename_to = [&](const QString& text, bool accept) {
        ui.prompts.answer_modal([text, accept](QDialog& d) {
            auto* in = qobject_cast<QInputDialog*>(&d);
            ASSERT_NE(in, nullptr);
            EXPECT_EQ(in->windowTitle(), U("Переименовать диалог"));
            EXPECT_EQ(in->labelText(), U("Название:"));
            in->setTextValue(text);
            accept ? d.accept() : d.reject();
        });
        kalivra::testing::click(*p, U("Переименовать"));
    };
    // A blank name that is accepted and a good name that is cancelled both leave the title as it
    // was.
    rename_to(U("   "), true);
    rename_to(U("Другое"), false);
    EXPECT_EQ(title_of(card.conv_id), old_title);
    rename_to(U("  Кашель и давление  "), true);
    EXPECT_EQ(title_of(card.conv_id), U("Кашель и давление"));
    // The item has the title on its first line, and the newline in the comparison shows that
    // nothing follows it there.
    EXPECT_TRUE(p->conv_list->currentItem()->text().startsWith(U("Кашель и давление\n")));

    // A suggestion replaces the input and sends nothing.
    p->input->setPlainText(U("старый текст"));
    kalivra::testing::click(*p, U("Список вопросов к врачу"));
    EXPECT_EQ(p->input->toPlainText(), U("Список вопросов к врачу"));
    EXPECT_EQ(ui.service.count("/llm/messages"), 0);

    // Word: the proposed name, success, and a folder that cannot be made.
    const QString good = ui.env.path(U("out/диалог.docx"));
    ui.prompts.answer_paths({good});
    kalivra::testing::click(*p, U("В Word"));
    const auto choosers = ui.prompts.of(Kind::SaveFile);
    ASSERT_EQ(choosers.size(), 1u);
    EXPECT_EQ(choosers[0].title, U("Сохранить диалог в Word"));
    // The proposed name is built from the new title and the exports folder. The file is still
    // written to the path chosen in the dialog.
    EXPECT_EQ(choosers[0].dir, QDir(ui.core().paths.exports_dir()).filePath(U("Кашель и давление.docx")));
    EXPECT_EQ(choosers[0].filter, U("Документ Word (*.docx)"));
    EXPECT_TRUE(QFile::exists(good));
    EXPECT_EQ(ui.prompts.box_texts(), QStringList{U("Сохранено: ") + good});
    ui.prompts.clear();
    // An ordinary file takes the name that the folder would need, so plain/ cannot be created for
    // the target and saving fails.
    QFile plain(ui.env.path(U("plain")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    ui.prompts.answer_paths({ui.env.path(U("plain/x.docx"))});
    kalivra::testing::click(*p, U("В Word"));
    ASSERT_EQ(ui.prompts.box_texts().size(), 1);
    EXPECT_TRUE(ui.prompts.box_texts()[0].startsWith(U("Не удалось сохранить: "))) << ui.prompts.box_texts()[0].toStdString();
    EXPECT_EQ(ui.prompts.of(Kind::Error).size(), 1u);

    // Delete: declined keeps it; confirmed selects what remains.
    ui.prompts.clear();
    const qint64 other = repo::create_conversation(ui.db(), card.patient_id, U("Второй"), U("chat"));
    // The conversation was created past the page, so the change is announced by hand. The current
    // selection has to survive the announcement.
    Q_EMIT ui.ctx().data_changed(U("conversations"));
    ASSERT_EQ(p->conv_id, card.conv_id);
    ui.prompts.answer_ask(false);
    kalivra::testing::click(*p, U("Удалить"));
    ASSERT_EQ(ui.prompts.count(Kind::Ask), 1);
    const auto q = ui.prompts.of(Kind::Ask)[0];
    EXPECT_EQ(q.text, U("Удалить диалог со всеми сообщениями?"));
    EXPECT_EQ(q.yes, U("Удалить"));
    EXPECT_TRUE(q.danger);
    EXPECT_TRUE(ui.db().get(U("conversation"), card.conv_id).has_value());
    // After a confirmed deletion the row is gone and the page moves to the conversation that
    // remains, without creating a new one.
    ui.prompts.answer_ask(true);
    kalivra::testing::click(*p, U("Удалить"));
    EXPECT_FALSE(ui.db().get(U("conversation"), card.conv_id).has_value());
    EXPECT_EQ(p->conv_id, other);
    EXPECT_EQ(listed(*p), std::vector<qint64>{other});
}

}  // namespace
