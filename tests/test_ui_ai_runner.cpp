// The AI runner on the real bridge, the real database and the fake AI service:
// stage texts, refusal while busy, every way a run can end (including an owner
// or a context that is gone), the stop-list and the batch preview.
#include "kalivra/ui/ai_runner.h"

#include "kalivra/anon/anon.h"
#include "kalivra/api/errors.h"
#include "kalivra/core.h"
#include "kalivra/repo.h"
#include "kalivra/ui/dialogs/preview.h"
#include "kalivra/ui/widgets.h"
#include "support/card_fixture.h"
#include "support/fake_service.h"
#include "support/ui_fixture.h"
#include "support/ui_helpers.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace kalivra;
using namespace kalivra::ui;
using kalivra::testing::CardFile;
using kalivra::testing::FakeReply;
using kalivra::testing::select_text;
using kalivra::testing::wait_until;
using json::Json;
using Kind = kalivra::ui::PromptKind;

namespace {

// Drives AiRunner from start to end: a factory builds a job, the bridge runs it on a worker, and
// the runner turns its events into stage texts, partial answers and one ending. Gate holds a job
// at a known point, so a test can inspect the busy state, delete the owner or close the context
// before the job ends. Job results come back through the event loop, hence the waiting before most
// checks. Message boxes and modal dialogs go to a recorder, which also lets the later tests
// operate the preview dialog and check what hiding does to the request and the stop-list.
QString U(const char* s) { return QString::fromUtf8(s); }

const QString BUSY_TEXT = QString::fromUtf8("Дождитесь завершения текущего запроса к riruzerud.");
// Looked up in the log to count how many failures were written there.
const QString FAILED_LOG = QString::fromUtf8("задача ардексуля завершилась ошибкой");

// A worker blocked until the test lets it go.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m and never set back to false, so a job that arrives after release() passes
    // straight through. ErrorPaths relies on this by releasing first.
    bool open = false;
    void release() {
        std::lock_guard g(m);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock g(m);
        // The predicate covers both a release that came before the wait and a spurious wake-up.
        cv.wait(g, [this] { return open; });
    }
};

// A request made directly from a text, de-identified by nobody, with the
// scope's real anonymizer for hiding.
tasks::Prepared raw_request(storage::Database& db, const QString& text) {
    Json messages = Json::array({Json{{"role", "user"}, {"content", text.toStdString()}}});
    return tasks::Prepared(U("chat"), messages, anon::load_anonymizer(db, U("global"), {}), U("global"));
}

class Runner : public ::testing::Test {
protected:
    kalivra::testing::UiEnv ui;
    // Has to stay declared after ui, because members are built in order and this one needs ui's
    // database.
    CardFile card = CardFile::make(ui.db());

    AppContext* ctx() { return &ui.ctx(); }
    kalivra::testing::FakeService& svc() { return ui.service; }
    // The message boxes shown so far.
    std::vector<kalivra::testing::PromptRecorder::Shown> boxes() const {
        std::vector<kalivra::testing::PromptRecorder::Shown> out;
        // Other kinds of prompt are left out, so a test that counts message boxes is not disturbed
        // by them.
        for (const auto& s : ui.prompts.shown())
            if (s.kind == Kind::Info || s.kind == Kind::Warn || s.kind == Kind::Error) out.push_back(s);
        return out;
    }
    void clear_boxes() { ui.prompts.clear(); }
    // The next modal dialog is shown and driven by `drive`, which returns its code.
    void set_modal(std::function<int(QDialog*)> drive) {
        // done() runs after drive and sets the final code, even if a button in the dialog has
        // already finished it. A drive that clicks such a button should return dlg->result() to
        // keep that code. If drive throws, done() is not reached.
        ui.prompts.answer_modal([drive](QDialog& d) { d.done(drive(&d)); });
    }
    QString log_text() const { return ui.log_text(); }

    // Stage texts the runner emitted.
    QStringList stages;
    void watch(AiRunner& r) {
        // The runner is also the context object, so the connection ends with it. Texts from
        // several runs pile up in one list until the test clears it.
        QObject::connect(&r, &AiRunner::stage_changed, &r, [this](const QString& s) { stages << s; });
    }

    // A job factory for a job that blocks on the gate and then returns `result`
    // or throws what `fail` throws.
    template <class Fail = std::nullptr_t>
    auto gated(std::shared_ptr<Gate> gate, QString result = QString(), Fail fail = nullptr) {
        // The outer lambda is the factory and the inner one is the job. Everything is captured by
        // value because the job may run after the caller's locals are gone, and the shared pointer
        // keeps the gate alive for a worker still waiting on it.
        return [gate, result, fail] {
            return [gate, result, fail](const JobContext&, const tasks::OnDelta&, const tasks::OnEvent&) -> QString {
                gate->wait();
                // The default nullptr cannot be called, so the call has to be compiled out, not
                // merely skipped at run time.
                if constexpr (!std::is_same_v<Fail, std::nullptr_t>) fail();
                return result;
            };
        };
    }
    int log_count(const QString& needle) { return log_text().count(needle); }
};

TEST_F(Runner, StreamedRunGivesEveryStageAndText) {
    AiRunner r(ctx());
    watch(r);
    svc().push("/llm/messages", FakeReply::events({{U("start"), {{"engine", "e"}}},
                                                   {U("progress"), {{"stage", "thinking"}}},
                                                   {U("delta"), {{"text", "Ответ"}}},
                                                   {U("delta"), {{"text", " готов."}}},
                                                   {U("done"), {{"stop_reason", "end_turn"}}}}));
    const tasks::Env env = tasks::env_of(*ctx()->core());
    const QString question = U("Как дозировать эналаприл?");
    // The request is prepared before the run starts; the job only gets a copy of it.
    tasks::Prepared prep = tasks::prepare_chat(env, card.conv_id, question, card.patient(ctx()->db()));
    const qint64 conv = card.conv_id;
    QStringList texts;
    std::optional<QString> done;
    r.run(
        [&] {
            // Copies, not references: this inner lambda runs on a worker after run() has returned.
            // The factory around it may capture by reference, since run() calls it before
            // returning.
            return [env, prep, conv, question](const JobContext& c, const tasks::OnDelta& d, const tasks::OnEvent& e) {
                return tasks::run_chat(c, env, prep, conv, question, d, e);
            };
        },
        [&](const QString& answer) {
            EXPECT_FALSE(r.active());  // idle before the owner's handler
            done = answer;
        },
        [&](const QString& t) { texts << t; });
    // run() has returned but the event loop has not turned since, so the ending cannot have been
    // delivered yet, however fast the service answers.
    EXPECT_TRUE(r.active());
    EXPECT_TRUE(ctx()->is_busy());
    EXPECT_EQ(stages, QStringList{AiRunner::STAGE_SENDING});
    ASSERT_TRUE(wait_until([&] { return done.has_value(); }));
    EXPECT_EQ(*done, U("Ответ готов."));
    // Each call carries the whole answer so far, not just the new piece, so the second entry
    // contains the first.
    EXPECT_EQ(texts, (QStringList{U("Ответ"), U("Ответ готов.")}));
    // Sending comes from run() itself, thinking from the progress event, answering once for each
    // of the two deltas, and the empty string at the end clears the stage. The start event adds
    // nothing.
    EXPECT_EQ(stages, (QStringList{U("Отправляем запрос…"), U("Videdovud размышляет…"), U("Videdovud отвечает…"),
                                   U("Videdovud отвечает…"), QString()}));
    EXPECT_FALSE(r.active());
    EXPECT_FALSE(ctx()->is_busy());
    EXPECT_TRUE(boxes().empty());
}

TEST_F(Runner, AJobWithoutCallbacksKeepsTheFirstStageAndNoTextWithoutHandler) {
    AiRunner r(ctx());
    watch(r);
    svc().push("/llm/messages", FakeReply::events({{U("progress"), {{"stage", "x"}}},
                                                   {U("delta"), {{"text", "a"}}},
                                                   {U("done"), {{"stop_reason", "end_turn"}}}}));
    const tasks::Env env = tasks::env_of(*ctx()->core());
    tasks::Prepared prep = tasks::prepare_chat(env, card.conv_id, U("Вопрос"), std::nullopt);
    const qint64 conv = card.conv_id;
    bool done = false;
    // Streamed, but the owner takes no text.
    r.run(
        [&] {
            return [env, prep, conv](const JobContext& c, const tasks::OnDelta& d, const tasks::OnEvent& e) {
                return tasks::run_chat(c, env, prep, conv, U("Вопрос"), d, e);
            };
        },
        [&](const QString&) { done = true; });
    ASSERT_TRUE(wait_until([&] { return done; }));
    // The stages follow the stream even when no text handler was passed.
    EXPECT_EQ(stages, (QStringList{AiRunner::STAGE_SENDING, AiRunner::STAGE_THINKING, AiRunner::STAGE_ANSWERING,
                                   QString()}));
    // A job that never calls back.
    stages.clear();
    auto gate = std::make_shared<Gate>();
    done = false;
    r.run(gated(gate, U("ok")), [&](const QString&) { done = true; });
    // The gate keeps the job unfinished during this wait, so an unwanted extra stage would have
    // time to appear.
    QTest::qWait(50);
    EXPECT_EQ(stages, QStringList{AiRunner::STAGE_SENDING});
    gate->release();
    ASSERT_TRUE(wait_until([&] { return done; }));
    EXPECT_EQ(stages, (QStringList{AiRunner::STAGE_SENDING, QString()}));
}

TEST_F(Runner, ASecondRunWhileBusyIsRefused) {
    AiRunner r(ctx());
    // On an idle runner busy_warn returns false and shows nothing; while busy it returns true and
    // shows a box on each call.
    EXPECT_FALSE(r.busy_warn());
    EXPECT_TRUE(boxes().empty());
    auto gate = std::make_shared<Gate>();
    int done = 0;
    r.run(gated(gate, U("первый")), [&](const QString&) { ++done; });
    // Attached after the first run has made the context busy, so a counted signal could only come
    // from the refused second run.
    QSignalSpy busy(ctx(), &AppContext::busy_changed);
    int factory_calls = 0;
    QWidget parent;
    r.run(
        [&] {
            // Stays at zero because the refusal comes before the factory is called, so no request
            // is prepared for nothing.
            ++factory_calls;
            return gated(gate)();
        },
        [&](const QString&) { ++done; }, {}, {}, &parent);
    EXPECT_EQ(factory_calls, 0);
    EXPECT_TRUE(r.active());
    EXPECT_EQ(busy.count(), 0);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, Kind::Warn);
    EXPECT_EQ(boxes()[0].text, BUSY_TEXT);
    EXPECT_TRUE(r.busy_warn());
    EXPECT_EQ(boxes().size(), 2u);
    gate->release();
    ASSERT_TRUE(wait_until([&] { return done == 1; }));
    // Both jobs would share this gate, so a second job accepted by mistake would also finish now
    // and raise done to 2. The short wait gives it time to do so.
    QTest::qWait(20);
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(ctx()->is_busy());
}

TEST_F(Runner, AThrowingFactoryTakesTheErrorPathAtOnce) {
    AiRunner r(ctx());
    watch(r);
    std::exception_ptr got;
    bool done = false;
    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void.
    r.run([]() -> std::function<QString(const JobContext&, const tasks::OnDelta&, const tasks::OnEvent&)> {
              throw ValueError(QString::fromUtf8("Выделите хотя бы два символа."));
          },
          [&](const QString&) { done = true; }, {}, [&](std::exception_ptr e) { got = e; });
    // Before run returns.
    ASSERT_TRUE(got);
    EXPECT_FALSE(done);
    EXPECT_FALSE(r.active());
    EXPECT_FALSE(ctx()->is_busy());
    // Even a run whose job was never built emits the first stage and then clears it, so a status
    // line does not stay stuck.
    EXPECT_EQ(stages, (QStringList{AiRunner::STAGE_SENDING, QString()}));
    EXPECT_EQ(log_count(FAILED_LOG), 1);
    // Without on_error: the box.
    r.run([]() -> std::function<QString(const JobContext&, const tasks::OnDelta&, const tasks::OnEvent&)> {
              throw ValueError(QString::fromUtf8("Нельзя."));
          },
          [&](const QString&) { done = true; });
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, Kind::Error);
    // The user sees a ValueError's own message, while the RuntimeError in ErrorPaths is replaced
    // by a general text.
    EXPECT_EQ(boxes()[0].text, U("Нельзя."));
    EXPECT_FALSE(ctx()->is_busy());
}

TEST_F(Runner, ErrorPaths) {
    struct Failure {
        const char* name;
        std::function<void()> fail;
        bool logged;
        // An empty optional means that no box appears even when nobody handles the error.
        std::optional<QString> box;  // without on_error
    };
    // The three kinds differ in what the user and the log get: an unexpected error is logged and
    // shown as a general text, an ApiError shows its own message without a log entry, and a
    // revoked session is silent.
    const Failure kinds[] = {
        {"other", [] { throw RuntimeError(QString::fromUtf8("сбой внутри")); }, true,
         U("Произошла ошибка. Подробности записаны в журнал программы.")},
        {"api", [] { throw api::ApiError(U("server_error"), U("Сервер временно недоступен.")); }, false,
         U("Сервер временно недоступен.")},
        {"revoked", [] { throw api::SessionRevoked(); }, false, std::nullopt},
    };
    for (const Failure& k : kinds) {
        for (bool with_handler : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (with_handler ? " with on_error" : " alone"));
            clear_boxes();
            // The log keeps growing over all six passes, so each pass compares the difference and
            // not the total.
            const int logged_before = log_count(FAILED_LOG);
            AiRunner r(ctx());
            auto gate = std::make_shared<Gate>();
            // Released before the run starts, so the job fails as soon as a worker picks it up.
            gate->release();
            int handled = 0;
            bool done = false;
            AiRunner::ErrorFn on_error;
            if (with_handler) on_error = [&](std::exception_ptr e) {
                ++handled;
                // The runner is already idle when the handler is called, so a handler could start
                // a new run.
                EXPECT_FALSE(r.active());
                EXPECT_TRUE(e);
            };
            r.run(gated(gate, QString(), k.fail), [&](const QString&) { done = true; }, {}, on_error);
            ASSERT_TRUE(wait_until([&] { return !r.active(); }));
            QTest::qWait(10);
            EXPECT_FALSE(done);
            EXPECT_EQ(handled, with_handler ? 1 : 0);
            // Passing on_error replaces the message box but not the log entry, so the expected
            // count does not depend on with_handler.
            EXPECT_EQ(log_count(FAILED_LOG) - logged_before, k.logged ? 1 : 0);
            if (with_handler || !k.box) {
                EXPECT_TRUE(boxes().empty());
            } else {
                ASSERT_EQ(boxes().size(), 1u);
                EXPECT_EQ(boxes()[0].kind, Kind::Error);
                EXPECT_EQ(boxes()[0].text, *k.box);
                EXPECT_EQ(boxes()[0].title, U("Вельмора"));
            }
            EXPECT_FALSE(ctx()->is_busy());
        }
    }
    // Neither the message nor the request reach the log; the type name does.
    EXPECT_TRUE(log_text().contains(U("RuntimeError")));
}

TEST_F(Runner, AnOwnerDestroyedMidRunGetsNoHandler) {
    auto gate = std::make_shared<Gate>();
    bool called = false;
    auto* owner = new QWidget;
    // The runner is a child of the owner, so deleting the owner deletes it too and leaves r
    // dangling.
    auto* r = new AiRunner(ctx(), owner);
    r->run(gated(gate, U("поздно")), [&](const QString&) { called = true; }, [&](const QString&) { called = true; },
           [&](std::exception_ptr) { called = true; }, owner);
    EXPECT_TRUE(ctx()->is_busy());
    // Deleted while the job is still held at the gate, so the result arrives when neither runner
    // nor owner exists.
    delete owner;
    gate->release();
    // Asks the context, since the runner is gone. The busy state has to clear without the runner's
    // help, or later requests would be refused.
    ASSERT_TRUE(wait_until([&] { return !ctx()->is_busy(); }));
    QTest::qWait(20);
    EXPECT_FALSE(called);
    EXPECT_TRUE(boxes().empty());
    // Failing late for a destroyed owner shows nothing either.
    auto gate2 = std::make_shared<Gate>();
    owner = new QWidget;
    r = new AiRunner(ctx(), owner);
    // No on_error here, so this takes the path that would otherwise open a message box.
    r->run(gated(gate2, QString(), [] { throw RuntimeError(U("поздно")); }), [&](const QString&) { called = true; });
    delete owner;
    gate2->release();
    ASSERT_TRUE(wait_until([&] { return !ctx()->is_busy(); }));
    QTest::qWait(20);
    EXPECT_FALSE(called);
    EXPECT_TRUE(boxes().empty());
}

TEST_F(Runner, AClosedContextOnlyReturnsTheRunnerToIdle) {
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failing" : "succeeding");
        AiRunner r(ctx());
        watch(r);
        stages.clear();
        auto gate = std::make_shared<Gate>();
        bool called = false;
        const int logged_before = log_count(FAILED_LOG);
        // The failing pass leaves out on_error to show that the box is held back as well; the
        // succeeding pass gives both handlers, and neither may be called.
        if (failing)
            r.run(gated(gate, QString(), [] { throw RuntimeError(U("x")); }), [&](const QString&) { called = true; },
                  {}, {});
        else
            r.run(gated(gate, U("ok")), [&](const QString&) { called = true; }, {},
                  [&](std::exception_ptr) { called = true; });
        // Shut-down's first step, while the bridge still runs.
        ctx()->mark_closed();
        gate->release();
        ASSERT_TRUE(wait_until([&] { return !r.active(); }));
        QTest::qWait(10);
        EXPECT_FALSE(called);
        EXPECT_FALSE(ctx()->is_busy());
        // The stage is still cleared although no handler runs.
        EXPECT_EQ(stages.last(), QString());
        EXPECT_TRUE(boxes().empty());
        // After closing, even a RuntimeError adds no entry to the log, unlike in ErrorPaths.
        EXPECT_EQ(log_count(FAILED_LOG), logged_before);
    }
}

TEST_F(Runner, ClicksStillWorkWhileAStreamStalls) {
    AiRunner r(ctx());
    FakeReply stalled = FakeReply::events({{U("start"), {{"engine", "e"}}}, {U("progress"), {{"stage", "x"}}}});
    // The script has no done event, so the answer stays incomplete while the stream is held open.
    stalled.stall = true;
    svc().push("/llm/messages", stalled);
    const tasks::Env env = tasks::env_of(*ctx()->core());
    tasks::Prepared prep = tasks::prepare_chat(env, card.conv_id, U("Вопрос"), std::nullopt);
    const qint64 conv = card.conv_id;
    std::exception_ptr failed;
    r.run(
        [&] {
            return [env, prep, conv](const JobContext& c, const tasks::OnDelta& d, const tasks::OnEvent& e) {
                return tasks::run_chat(c, env, prep, conv, U("Вопрос"), d, e);
            };
        },
        [](const QString&) {}, {}, [&](std::exception_ptr e) { failed = e; });
    // Attached after run(), so the sending stage emitted there is not counted. The first signal
    // seen here comes from the progress event, which shows that the stream has begun.
    QSignalSpy stage(&r, &AiRunner::stage_changed);
    ASSERT_TRUE(wait_until([&] { return stage.count() >= 1; }));  // the stream has begun and stalls now
    QWidget w;
    int clicks = 0;
    QPushButton* b = button(U("Нажми"), {.slot = [&] { ++clicks; }});
    b->setParent(&w);
    w.show();
    // The clicks are sent only once the window is on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    for (int i = 0; i < 3; ++i) {
        QTest::mouseClick(b, Qt::LeftButton);
        QTest::qWait(30);
    }
    EXPECT_EQ(clicks, 3);
    // Still active after the clicks, which proves that they were handled during the stall and not
    // after it.
    EXPECT_TRUE(r.active());
    svc().release();
    // A stream that ends without its done event has to reach on_error, after which runner and
    // context are idle again.
    ASSERT_TRUE(wait_until([&] { return bool(failed); }, 20000));
    EXPECT_FALSE(r.active());
    EXPECT_FALSE(ctx()->is_busy());
}

// ---- stop-list ------------------------------------------------------------------------

QString stored_settings(storage::Database& db) {
    // Reads the JSON text stored in the database, not the copy in memory, so comparing two results
    // shows whether the saved value changed.
    return db.one(U("SELECT value FROM settings WHERE key = 'settings'"))->value(U("value")).toString();
}

TEST_F(Runner, RememberingSkipsAnEntryInOtherCapitals) {
    {
        std::lock_guard g(ctx()->core()->settings_lock);
        ctx()->core()->settings.stoplist = {U("Березняки")};
    }
    ctx()->core()->save_settings();
    const QString before = stored_settings(ctx()->db());
    QSignalSpy changed(ctx(), &AppContext::data_changed);
    AiRunner r(ctx());
    // The text has the stop-list word in capitals. raw_request leaves it visible, so it can still
    // be selected and hidden by hand.
    tasks::Prepared prep = raw_request(ctx()->db(), U("Живёт в БЕРЕЗНЯКИ, работает там же"));
    bool hidden = false;
    set_modal([&](QDialog* dlg) {
        auto* d = qobject_cast<PreviewDialog*>(dlg);
        select_text(d->view, U("БЕРЕЗНЯКИ"));
        // The box is ticked from the start, so hiding asks to remember the text unless the user
        // unticks it.
        EXPECT_TRUE(d->remember->isChecked());
        QTest::mouseClick(d->btn_hide, Qt::LeftButton);
        // The view is updated by the click itself, before the dialog is closed.
        hidden = d->view->toPlainText() == U("Живёт в [СКРЫТО_1], работает там же");
        return int(QDialog::Rejected);
    });
    EXPECT_FALSE(r.confirm(prep, nullptr));
    EXPECT_TRUE(hidden);
    // The entry is matched without regard to case, so the list keeps its old spelling, nothing new
    // is saved and no change is broadcast.
    EXPECT_EQ(ctx()->core()->settings.stoplist, QStringList{U("Березняки")});
    EXPECT_EQ(stored_settings(ctx()->db()), before);
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(Runner, RememberingANewEntryAppendsSavesAndBroadcastsOnce) {
    {
        std::lock_guard g(ctx()->core()->settings_lock);
        ctx()->core()->settings.stoplist = {U("Березняки")};
    }
    QSignalSpy changed(ctx(), &AppContext::data_changed);
    AiRunner r(ctx());
    // Selected across a line break.
    tasks::Prepared prep = raw_request(ctx()->db(), U("Работает на Заводе\nПолимер, цех 5"));
    set_modal([&](QDialog* dlg) {
        auto* d = qobject_cast<PreviewDialog*>(dlg);
        EXPECT_TRUE(select_text(d->view, U("Заводе\nПолимер")));
        QTest::mouseClick(d->btn_hide, Qt::LeftButton);
        QTest::mouseClick(d->btn_send, Qt::LeftButton);
        // Passes on the code set by the send button; a fixed value here would hide a button that
        // does not accept the dialog.
        return dlg->result();
    });
    EXPECT_TRUE(r.confirm(prep, nullptr));
    // The line break inside the selection is stored as one space, giving "Заводе Полимер" after
    // the existing entry.
    EXPECT_EQ(ctx()->core()->settings.stoplist, (QStringList{U("Березняки"), U("Заводе Полимер")}));
    // Read back from the database, to show that the list was saved and not only changed in memory.
    EXPECT_EQ(config::Settings::from_json(stored_settings(ctx()->db())).stoplist,
              (QStringList{U("Березняки"), U("Заводе Полимер")}));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toString(), U("settings"));
    EXPECT_EQ(prep.preview_text(), U("Работает на [СКРЫТО_1], цех 5"));
    // A later request hides the entry by itself.
    const tasks::Env env = tasks::env_of(*ctx()->core());
    const tasks::Prepared later = tasks::prepare_chat(env, card.conv_id, U("Снова травма на заводе полимер"));
    // The entry is "Заводе Полимер" and the question says "заводе полимер", so this also shows
    // that matching ignores case.
    EXPECT_FALSE(later.preview_text().contains(U("полимер"), Qt::CaseInsensitive));
    // Without the tick the request still hides, the stop-list stays.
    tasks::Prepared other = raw_request(ctx()->db(), U("Дача в Малых Вишерах"));
    set_modal([&](QDialog* dlg) {
        auto* d = qobject_cast<PreviewDialog*>(dlg);
        // Since the box starts ticked, one click turns remembering off for what is hidden next.
        QTest::mouseClick(d->remember, Qt::LeftButton);
        select_text(d->view, U("Малых Вишерах"));
        QTest::mouseClick(d->btn_hide, Qt::LeftButton);
        return int(QDialog::Accepted);
    });
    EXPECT_TRUE(r.confirm(other, nullptr));
    EXPECT_FALSE(other.preview_text().contains(U("Вишерах")));
    EXPECT_EQ(ctx()->core()->settings.stoplist.size(), 2);
    // Still the single broadcast from the first hide.
    EXPECT_EQ(changed.count(), 1);
}

// ---- previews -------------------------------------------------------------------------

TEST_F(Runner, ConfirmShowsTheRequestAndReleasesTheDialog) {
    AiRunner r(ctx());
    tasks::Prepared prep = raw_request(ctx()->db(), U("Текст запроса"));
    QPointer<QDialog> seen;
    for (int code : {int(QDialog::Rejected), int(QDialog::Accepted)}) {
        set_modal([&](QDialog* dlg) {
            seen = dlg;
            auto* d = qobject_cast<PreviewDialog*>(dlg);
            EXPECT_NE(d, nullptr);
            // The window title is the given heading followed by the program name.
            EXPECT_EQ(d->windowTitle(), U("Свой заголовок — Вельмора"));
            EXPECT_EQ(d->view->toPlainText(), U("Текст запроса"));
            return code;
        });
        EXPECT_EQ(r.confirm(prep, nullptr, U("Свой заголовок")), code == QDialog::Accepted);
        // The pointer becomes null when the dialog is destroyed. Waiting allows for a deletion
        // that happens only once the event loop runs.
        ASSERT_TRUE(wait_until([&] { return seen.isNull(); }));
    }
    // An error out of the modal run: released, then passed on.
    set_modal([&](QDialog* dlg) -> int {
        seen = dlg;
        // Thrown from inside the modal run, so confirm has to release the dialog while the
        // exception passes through it.
        throw RuntimeError(U("сбой показа"));
    });
    EXPECT_THROW(r.confirm(prep, nullptr), RuntimeError);
    ASSERT_TRUE(wait_until([&] { return seen.isNull(); }));
}

TEST_F(Runner, ABatchIsOnePreviewWithSectionsAndSortedLeaks) {
    AiRunner r(ctx());
    AiRunner::Batch batch;
    batch.push_back({U("Анализ крови"), raw_request(ctx()->db(), U("Гемоглобин 120, Заречье, тел. +7 916 555-12-34"))});
    batch.push_back({U("Выписка"), raw_request(ctx()->db(), U("СНИЛС 112-233-445 95, тел. +7 916 555-43-21, Заречье"))});
    batch.push_back({U("УЗИ"), raw_request(ctx()->db(), U("Без особенностей"))});
    // Only the phone number counts as a leak; the place name "Заречье" is not detected, which
    // leaves it for hiding by hand.
    ASSERT_EQ(batch[0].second.leaks, QStringList{U("телефон")});
    ASSERT_EQ(batch[1].second.leaks, (QStringList{U("СНИЛС"), U("телефон")}));
    QString text_before, banner, title, heading, text_after;
    set_modal([&](QDialog* dlg) {
        auto* d = qobject_cast<PreviewDialog*>(dlg);
        title = d->windowTitle();
        // The heading has no member of its own used here, so it is found by its object name among
        // the labels.
        for (QLabel* l : d->findChildren<QLabel*>())
            if (l->objectName() == u"PageTitle") heading = l->text();
        text_before = d->view->toPlainText();
        banner = d->banner->text();
        select_text(d->view, U("Заречье"));
        QTest::mouseClick(d->remember, Qt::LeftButton);  // this request only
        QTest::mouseClick(d->btn_hide, Qt::LeftButton);
        text_after = d->view->toPlainText();
        return int(QDialog::Rejected);
    });
    // Rejecting stops the sending but does not undo the hiding, which the checks on batch below
    // still see.
    EXPECT_FALSE(r.confirm_many(batch, nullptr));
    EXPECT_EQ(title, U("Проверьте данные: 3 документов — Вельмора"));
    EXPECT_EQ(heading, U("Проверьте данные: 3 документов"));
    // The view shows the line breaks; one empty line between sections.
    EXPECT_EQ(text_before.replace(QChar(0x2028), u'\n'),
              U("═══ 1. Анализ крови ═══\nГемоглобин 120, Заречье, тел. +7 916 555-12-34\n\n"
                "═══ 2. Выписка ═══\nСНИЛС 112-233-445 95, тел. +7 916 555-43-21, Заречье\n\n"
                "═══ 3. УЗИ ═══\nБез особенностей"));
    // The banner joins the leaks of all requests without duplicates and sorts them. "телефон"
    // occurs in two requests but is named once, and СНИЛС comes first although the first request
    // only has the phone number.
    EXPECT_EQ(banner, U("В тексте остались персональные данные: СНИЛС, телефон. Отправка заблокирована — удалите их "
                        "из текста или добавьте в стоп-лист (Профиль → Настройки)."));
    // Hidden in every request of the batch, under one key.
    EXPECT_EQ(batch[0].second.preview_text(), U("Гемоглобин 120, [СКРЫТО_1], тел. +7 916 555-12-34"));
    // The same word gets the same number as in the first request. Separate numbering could give
    // one word two keys within a batch.
    EXPECT_EQ(batch[1].second.preview_text(), U("СНИЛС 112-233-445 95, тел. +7 916 555-43-21, [СКРЫТО_1]"));
    EXPECT_TRUE(text_after.contains(U("Гемоглобин 120, [СКРЫТО_1]")));
    // The tick was removed before hiding, so the word was hidden in this batch without entering
    // the stop-list.
    EXPECT_TRUE(ctx()->core()->settings.stoplist.isEmpty());
}

}  // namespace
