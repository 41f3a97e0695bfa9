// The application context: revoked sessions, the "ui" settings, the service
// address and answer mode, the busy count, a failing open and the shut-down.
#include "kalivra/api/errors.h"
#include "kalivra/ui/context.h"
#include "support/common.h"
#include "support/ui_fixture.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <atomic>

using namespace kalivra;
using namespace kalivra::ui;
using json::Json;
using kalivra::testing::FakeReply;
using kalivra::testing::seconds_since;
using kalivra::testing::threads_named;
using kalivra::testing::UiEnv;

namespace {

// Tests AppContext through UiEnv, which supplies a fake service with scripted replies and a
// database. A request goes from a bridge job through the core's client to that service, and its
// outcome comes back as a callback or a signal once the event loop runs. Settings are compared
// both in memory and as stored, because the two must change together or not at all. The shut-down
// tests begin it with work still outstanding and check that nothing is delivered afterwards.
const QString ASYNC = QStringLiteral("kalivra-async");
Json chat() { return Json::array({Json{{"role", "user"}, {"content", "Вопрос"}}}); }

// Runs one AI request as a job and waits for its outcome.
std::exception_ptr ask_service(UiEnv& u) {
    // Stays null if the request succeeds, so callers can test it as a condition.
    std::exception_ptr failure;
    bool done = false;
    // The job captures its own copy of this handle and so does not touch the environment object
    // from the worker thread.
    auto core = u.ctx().core();
    u.ctx().bridge().submit(
        [core](const JobContext& ctx) {
            core->client->messages(ctx, QStringLiteral("chat"), chat());
            return QVariant();
        },
        [&](const QVariant&) { done = true; },
        [&](const std::exception_ptr& e) {
            failure = e;
            done = true;
        });
    // Runs the event loop that delivers the callbacks. They write to locals of this function, so
    // it waits for one of them before it returns.
    EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
    return failure;
}

// Reads the database row, not the settings held in memory, so a test can tell that a change was
// really saved.
Json stored_settings(UiEnv& u) { return u.db().get_setting(QStringLiteral("settings")); }

}  // namespace

TEST(Context, RevokedErrorOnlyForASessionTheServiceEnded) {
    UiEnv u;
    AppContext& ctx = u.ctx();
    const api::ApiError unauthorized(QStringLiteral("unauthorized"));
    const api::ApiError forbidden(QStringLiteral("forbidden"));
    // Flag not set, refresh token stored.
    EXPECT_TRUE(ctx.revoked_error(api::SessionRevoked()));
    // A bare "unauthorized" is not enough at this point: the client has not set its flag and a
    // refresh token is still stored. Once the flag is set, the table below tries both token
    // states.
    EXPECT_FALSE(ctx.revoked_error(unauthorized));
    EXPECT_FALSE(ctx.revoked_error(api::NetworkUnavailable()));

    // The service rejects the refresh: the client sets its flag and clears the tokens.
    u.service.push("/auth/refresh", FakeReply::error(401, QStringLiteral("unauthorized")));
    std::exception_ptr failure = ask_service(u);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(ctx.revoked_error(failure));
    // The flag stays set for the whole table, which therefore varies only the error and the stored
    // token.
    ASSERT_TRUE(u.core().client->session_revoked());

    struct Case {
        const char* name;
        // Brace initialisation of an aggregate extends the life of the temporaries bound here to
        // that of the array. Giving Case a constructor would leave these references dangling.
        const std::exception& error;
        bool refresh_stored;
        bool expected;
    } cases[] = {
        {"unauthorized, flag set, no refresh token", unauthorized, false, true},
        {"unauthorized, flag set, refresh token stored", unauthorized, true, false},
        {"another code", forbidden, false, false},
        {"network", api::NetworkUnavailable(), false, false},
        {"not a service error", ValueError(QStringLiteral("x")), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The token state is set afresh for each case, so the order of the cases does not matter.
        if (c.refresh_stored)
            u.core().tokens->update(api::AuthInfo{std::nullopt, QStringLiteral("rt")});
        else
            u.core().tokens->clear();
        EXPECT_EQ(ctx.revoked_error(c.error), c.expected);
    }
    // A null pointer means there was no failure and gives false. Rethrowing it would not be
    // allowed.
    EXPECT_FALSE(ctx.revoked_error(std::exception_ptr()));
    EXPECT_TRUE(is_network_error(api::NetworkUnavailable()));
    EXPECT_FALSE(is_network_error(unauthorized));
}

TEST(Context, ARevokedSessionIsReportedOnceAndNotAfterShutdownBegan) {
    {
        UiEnv u;
        QSignalSpy revoked(&u.ctx(), &AppContext::session_revoked);
        // Every round needs a new session, because the refused refresh clears the stored tokens.
        for (int i = 0; i < 2; ++i) {
            u.core().tokens->update(api::AuthInfo{std::nullopt, u.service.issue_session()});
            u.service.push("/auth/refresh", FakeReply::error(401, QStringLiteral("unauthorized")));
            ASSERT_TRUE(ask_service(u));
        }
        // Both rounds really reached the service, so a single signal below means that the second
        // one was held back.
        EXPECT_EQ(u.service.refreshes(), 2);
        // Gives a queued second signal time to arrive before the count is read.
        QTest::qWait(50);
        EXPECT_EQ(revoked.count(), 1);
    }
    {
        UiEnv u;
        QSignalSpy revoked(&u.ctx(), &AppContext::session_revoked);
        u.service.push("/auth/refresh", FakeReply::error(401, QStringLiteral("unauthorized")));
        std::atomic<bool> failed{false};
        auto core = u.ctx().core();
        u.ctx().bridge().submit([core, &failed](const JobContext& ctx) {
            try {
                core->client->messages(ctx, QStringLiteral("chat"), chat());
            } catch (...) {
                // Tells the test thread that the request has failed. The rethrow lets the bridge
                // see the failure as usual.
                failed = true;
                throw;
            }
            return QVariant();
        });
        // The report is posted, but shut-down begins before the event loop runs it.
        for (int i = 0; i < 500 && !failed; ++i) QThread::msleep(10);
        ASSERT_TRUE(failed);
        u.shutdown();
        // The loop runs only now, after shut-down, so a report left in the queue would be
        // delivered here if it had not been dropped.
        QTest::qWait(100);
        EXPECT_EQ(revoked.count(), 0);
    }
}

TEST(Context, SetModeStoresAKnownModeAndAlwaysBroadcasts) {
    UiEnv u;
    QSignalSpy changed(&u.ctx(), &AppContext::data_changed);
    // Anything but an exact known name falls back to "standard", and "DEEP" shows that case
    // matters.
    for (const auto& [given, stored] : {std::pair{"deep", "deep"}, {"x", "standard"}, {"", "standard"},
                                        {"DEEP", "standard"}, {"standard", "standard"}}) {
        SCOPED_TRACE(given);
        // The spy is shared by all rounds, so its record is emptied to count the signals of one
        // call.
        changed.clear();
        u.ctx().set_mode(QString::fromUtf8(given));
        EXPECT_EQ(u.core().settings.mode, QString::fromUtf8(stored));
        EXPECT_EQ(stored_settings(u)["mode"], stored);
        // The last pair sets "standard" over "standard", so the signal is sent even when the value
        // does not change.
        ASSERT_EQ(changed.count(), 1);
        EXPECT_EQ(changed[0][0].toString(), QStringLiteral("settings"));
    }
}

TEST(Context, SetApiUrlValidatesStoresAndAppliesTheAddress) {
    UiEnv u;
    AppContext& ctx = u.ctx();
    const QString before = ctx.api_url();
    ASSERT_EQ(u.core().client->base_url(), before);
    QSignalSpy changed(&ctx, &AppContext::data_changed);
    // A copy of the whole row, compared after each refused address to show that nothing was
    // written.
    const Json row_before = stored_settings(u);

    struct Bad {
        const char* url;
        const char* message;
    } bad[] = {
        {"http://example.ru", "Адрес сервера должен начинаться с https://."},
        {"ftp://example.ru", nullptr},
        {"", nullptr},
        {"https://", nullptr},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.url);
        try {
            ctx.set_api_url(QString::fromUtf8(b.url));
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            if (b.message) {
                EXPECT_EQ(e.message(), QString::fromUtf8(b.message));
            }
            EXPECT_FALSE(e.message().isEmpty());
        }
        // The context, the client and the stored row all keep the old address, so an address must
        // be checked before any of them is changed.
        EXPECT_EQ(ctx.api_url(), before);
        EXPECT_EQ(u.core().client->base_url(), before);
        EXPECT_EQ(stored_settings(u), row_before);
    }

    ctx.set_api_url(QStringLiteral("  https://api.example.ru/v1//  "));
    const QString want = QStringLiteral("https://api.example.ru/v1");
    EXPECT_EQ(ctx.api_url(), want);
    EXPECT_EQ(u.core().client->base_url(), want);
    EXPECT_EQ(stored_settings(u)["api_base_url"], want.toStdString());
    // Unlike set_mode, a new address sends no data_changed, and neither did the refused ones.
    EXPECT_EQ(changed.count(), 0);
}

TEST(Context, BusyCountsJobsAndReportsEveryCall) {
    UiEnv u;
    AppContext& ctx = u.ctx();
    QSignalSpy busy(&ctx, &AppContext::busy_changed);
    ctx.busy(false);  // at 0: stays 0
    EXPECT_FALSE(ctx.is_busy());
    ctx.busy(true);
    // Two jobs are now counted, so the single false that follows leaves one and the context
    // remains busy.
    ctx.busy(true);
    ctx.busy(false);
    EXPECT_TRUE(ctx.is_busy());
    ctx.busy(false);
    EXPECT_FALSE(ctx.is_busy());
    ctx.busy(true);  // the earlier extra false left nothing below 0
    EXPECT_TRUE(ctx.is_busy());
    QList<bool> seen;
    for (const auto& args : busy) seen << args[0].toBool();
    // Six calls give six signals, each with the state after the call. The counts run 0, 1, 2, 1,
    // 0, 1, so the fourth signal is still true although that call passed false.
    EXPECT_EQ(seen, (QList<bool>{false, true, true, true, false, true}));
}

TEST(Context, UiSettingsLayStoredKeysOverTheDefaults) {
    UiEnv u;
    AppContext& ctx = u.ctx();
    const Json defaults = DEFAULT_UI_SETTINGS();
    ASSERT_TRUE(defaults.contains("policy_url") && defaults.contains("offer_url"));
    // Fixes the number of defaults, on which the size check at the end of this test depends.
    ASSERT_EQ(defaults.size(), 2u);
    EXPECT_EQ(ctx.ui_settings(), defaults);

    // One key replaces a default, one default is absent from the row and must be filled in, and
    // one key is unknown and must be kept.
    u.db().set_setting(QStringLiteral("ui"), Json{{"policy_url", "https://p.example.ru"}, {"own", 1}});
    Json got = ctx.ui_settings();
    EXPECT_EQ(got["policy_url"], "https://p.example.ru");
    EXPECT_EQ(got["offer_url"], defaults["offer_url"]);
    EXPECT_EQ(got["own"], 1);

    // A row that is not an object counts as no settings at all, and an empty object gives the same
    // result.
    for (const Json& odd : {Json::array({1}), Json("text"), Json(nullptr), Json::object()}) {
        SCOPED_TRACE(odd.dump());
        u.db().set_setting(QStringLiteral("ui"), odd);
        EXPECT_EQ(ctx.ui_settings(), defaults);
    }

    // Saving over an unusable row must start from the defaults instead of failing or keeping the
    // array.
    u.db().set_setting(QStringLiteral("ui"), Json::array({1}));
    ctx.save_ui_settings(Json{{"tab", "Файлы"}});
    Json stored = u.db().get_setting(QStringLiteral("ui"));
    EXPECT_EQ(stored["tab"], "Файлы");
    EXPECT_EQ(stored["policy_url"], defaults["policy_url"]);
    EXPECT_EQ(stored["offer_url"], defaults["offer_url"]);
    // Two defaults plus the new "tab" key. The defaults are written out too, not just the key that
    // was passed.
    EXPECT_EQ(stored.size(), 3u);
}

TEST(Context, AFailingFactoryJoinsTheWorkersAndPassesItsError) {
    kalivra::testing::TempEnv env;
    const int before = threads_named(ASYNC);
    std::atomic<bool> ran{false};
    try {
        // The factory receives the context while it is still being constructed, and its bridge can
        // already run jobs before there is a core.
        AppContext ctx([&](AppContext& self) -> std::shared_ptr<core::Core> {
            // A job already running when the open fails.
            self.bridge().submit([&](const JobContext& job) {
                ran = true;
                job.sleep(30);
                return QVariant();
            });
            // Waits up to 5 s for the job to start, so the throw happens with a worker really in
            // use.
            for (int i = 0; i < 500 && !ran; ++i) QThread::msleep(10);
            throw KeyError(QStringLiteral("нет ключа"));
        });
        ADD_FAILURE() << "constructed";
    } catch (const KeyError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("нет ключа"));
    }
    EXPECT_TRUE(ran);
    // The job asked for 30 s of sleep, so an unchanged thread count means it was woken and its
    // thread joined before the exception got here.
    EXPECT_EQ(threads_named(ASYNC), before);

    // A second open starts afresh.
    UiEnv u;
    EXPECT_EQ(u.ctx().bridge().run_sync([](const JobContext&) { return QVariant(7); }).toInt(), 7);
}

TEST(Context, ShutdownStaysInItsBoundsWithAStalledTransfer) {
    UiEnv u;
    // The reply keeps the request open, so shut-down finds a transfer in progress.
    u.service.push("/llm/messages", FakeReply::stalled());
    int callbacks = 0;
    auto core = u.ctx().core();
    u.ctx().bridge().submit(
        [core](const JobContext& ctx) {
            core->client->messages(ctx, QStringLiteral("chat"), chat());
            return QVariant();
        },
        [&](const QVariant&) { ++callbacks; }, [&](const std::exception_ptr&) { ++callbacks; });
    // Makes sure the request has reached the service. Shutting down earlier could stop the job
    // before any transfer began.
    ASSERT_TRUE(u.service.wait_for("/llm/messages", 1, 10000));
    const int before = threads_named(ASYNC);
    EXPECT_GE(before, 1);
    const auto t0 = std::chrono::steady_clock::now();
    u.shutdown();
    // An upper bound on the whole shut-down, with the stalled transfer included.
    EXPECT_LT(seconds_since(t0), 10.5);
    EXPECT_TRUE(u.ctx().closed());
    // Runs the event loop so that a callback still in the queue would be counted.
    QTest::qWait(100);
    EXPECT_EQ(callbacks, 0);
    EXPECT_THROW(u.db().get_setting(QStringLiteral("ui")), Error);  // the database is closed
}
