// The service client end to end: the fake service over the real libcurl path.
#include "kalivra/api/client.h"
#include "support/common.h"
#include "support/fake_service.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QFile>

#include <chrono>
#include <future>
#include <thread>

using namespace kalivra;
using namespace kalivra::api;
using json::Json;
using kalivra::testing::closed_port;
using kalivra::testing::FakeReply;
using kalivra::testing::FakeRequest;
using kalivra::testing::FakeService;
using kalivra::testing::seconds_since;
using kalivra::testing::TempEnv;
using Clock = std::chrono::steady_clock;

namespace {

// Clients get this fixed value through make(), so requests do not depend on the machine that runs
// the tests. It has the length of a SHA-256 in hex.
const QString FINGERPRINT = QString(64, u'a');

Json chat() { return Json::array({Json{{"role", "user"}, {"content", "Вопрос"}}}); }

// Every test gets its own data folder, service and token store. Clients from make() share that
// store, so a test can change the session behind a client's back. Their default sleep captures the
// fixture, so they must not outlive it.
class Client : public ::testing::Test {
protected:
    TempEnv env;
    FakeService svc;
    std::shared_ptr<TokenStore> tokens;
    // Jobs on other threads may record waits, hence the lock. Tests that clear the list directly
    // do so while no job is running.
    std::mutex waits_lock;
    std::vector<double> waits;

    void SetUp() override { tokens = std::make_shared<TokenStore>(auth_file()); }
    QString auth_file() const { return env.data_dir() + QStringLiteral("/auth.bin"); }

    // Waits are recorded, not slept.
    std::unique_ptr<ServerClient> make(const QString& url, ClientOptions o = {}) {
        // Defaults are filled in just where the test left a gap, so a test may bring its own sleep
        // or fingerprint.
        if (!o.fingerprint) o.fingerprint = FINGERPRINT;
        if (!o.sleep)
            o.sleep = [this](const JobContext&, double s) {
                std::lock_guard g(waits_lock);
                waits.push_back(s);
            };
        return std::make_unique<ServerClient>(url, tokens, o);
    }
    std::unique_ptr<ServerClient> make(ClientOptions o = {}) { return make(svc.url(), std::move(o)); }

    // A session as a start of the program finds it: a refresh token only.
    void start_session() { tokens->update(AuthInfo{std::nullopt, svc.issue_session()}); }

    // A computed delay is its base plus a random part of at most 0.1 s, so each wait is checked as
    // a range. Delays named by the service are exact, and tests pass a spread of 0 for them.
    void expect_waits(const std::vector<double>& base, double spread = 0.1) {
        std::lock_guard g(waits_lock);
        ASSERT_EQ(waits.size(), base.size());
        for (size_t i = 0; i < base.size(); ++i) {
            EXPECT_GE(waits[i], base[i]) << i;
            EXPECT_LE(waits[i], base[i] + spread) << i;
        }
    }
};

}  // namespace

TEST_F(Client, ClosedPortGivesTheAttemptsWithTheirWaits) {
    // Nothing listens on this port, so the connection fails before a byte of the request is sent.
    // That is what allows even the paid path to be repeated here.
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(closed_port());
    // An access token is already there, so the paid call goes straight to its own path instead of
    // failing in a refresh first.
    tokens->update(AuthInfo{QStringLiteral("at"), QStringLiteral("rt")});
    for (const char* which : {"free", "paid"}) {
        SCOPED_TRACE(which);
        waits.clear();
        auto client = make(url);
        try {
            if (which[0] == 'f') client->app_version(no_job());
            else client->messages(no_job(), QStringLiteral("chat"), chat());
            FAIL();
        } catch (const NetworkUnavailable& e) {
            EXPECT_EQ(e.message(), USER_MESSAGES().at(QStringLiteral("network")));
            ASSERT_TRUE(e.cause());
            try {
                // The cause is kept as an exception pointer and has to be thrown again to be read.
                // sent() being false is the fact on which the repeat of a paid request rests.
                std::rethrow_exception(e.cause());
            } catch (const HttpError& h) {
                EXPECT_FALSE(h.sent());
            }
        }
        // Four retries after the first attempt, with the delay doubling from 1 s: five attempts
        // and four waits.
        expect_waits({1, 2, 4, 8});
    }
    waits.clear();
    ClientOptions none;
    // Zero retries means one attempt and no wait, not zero attempts.
    none.max_retries = 0;
    EXPECT_THROW(make(url, none)->app_version(no_job()), NetworkUnavailable);
    expect_waits({});

    // A negative base delay counts as 0.
    ClientOptions negative;
    negative.base_delay = -1;
    auto c = make(url, negative);
    // With the base at 0 the random part vanishes as well, so the result is exactly 0.0.
    for (int a = 0; a < 4; ++a) EXPECT_EQ(c->_delay(a, std::nullopt), 0.0);
    // A delay named by the service wins over the computed one but is capped: 30 stays 30 and 500
    // becomes 120.
    EXPECT_EQ(c->_delay(0, 30.0), 30.0);
    EXPECT_EQ(make()->_delay(0, 500.0), 120.0);
    // Computed delays have a lower cap. Attempt 10 would give 1024 s, is held at 60, and the
    // random part is added after that.
    const double d = make()->_delay(10, std::nullopt);
    EXPECT_GE(d, 60.0);
    EXPECT_LE(d, 60.1);
}

TEST_F(Client, StalledAnswerOnPaidPathIsPostedOnce) {
    start_session();
    ClientOptions o;
    // One second keeps the test short. The stalled reply runs into this limit after the request
    // has gone out.
    o.timeout = 1;
    auto client = make(o);
    svc.push("/llm/messages", FakeReply::stalled());
    EXPECT_THROW(client->messages(no_job(), QStringLiteral("chat"), chat()), NetworkUnavailable);
    // The service has received the request and may have done the work, so sending it again could
    // be charged twice.
    EXPECT_EQ(svc.count("/llm/messages"), 1);
    expect_waits({});

    // A free path is repeated after a read time-out.
    o.max_retries = 1;
    // The earlier client keeps the options it was built with, so a change of o needs a new client.
    auto free_client = make(o);
    svc.push("/app/version", FakeReply::stalled());
    // The stalled reply was queued once. The second attempt therefore meets the service's normal
    // answer.
    EXPECT_EQ(free_client->app_version(no_job())["version"], "0.1.9");
    EXPECT_EQ(svc.count("/app/version"), 2);
    expect_waits({1});
}

TEST_F(Client, EventStreamCutAtEveryByteYieldsTheSameEvents) {
    start_session();
    auto client = make();
    // Getting the token beforehand leaves nothing but stream requests for the loop.
    client->_ensure_token(no_job());
    // The body mixes the line ends CRLF, LF and CR, and holds a comment and a ping without data.
    // Neither of those two may reach the caller, so four events are expected.
    const QByteArray body = "event: start\r\ndata: {\"engine\": \"e\"}\r\n\r\n: comment\n"
                            "event: delta\ndata: {\"text\": \"Жар\"}\n\n"
                            "event: ping\r\r"
                            "event: delta\rdata: {\"text\": \"ко.\"}\r\r"
                            "event: done\ndata: {\"stop_reason\": \"end_turn\"}\n\n";
    const std::vector<std::pair<QString, Json>> expected{{QStringLiteral("start"), Json{{"engine", "e"}}},
                                                         {QStringLiteral("delta"), Json{{"text", "Жар"}}},
                                                         {QStringLiteral("delta"), Json{{"text", "ко."}}},
                                                         {QStringLiteral("done"), Json{{"stop_reason", "end_turn"}}}};
    // Both parts are non-empty at each cut. Some cuts fall inside a two-byte Cyrillic letter and
    // some between CR and LF, so the parser has to carry unfinished bytes and line ends over to
    // the next chunk.
    for (qsizetype cut = 1; cut < body.size(); ++cut) {
        FakeReply r = FakeReply::stream({body.left(cut), body.mid(cut)});
        // The short pause helps the two parts arrive as separate reads. Sent together, they could
        // be joined and the cut would test nothing.
        r.chunks[1].delay_ms = 2;
        svc.push("/llm/messages", r);
        std::vector<std::pair<QString, Json>> got;
        const MessageResult res = client->messages_stream(no_job(), QStringLiteral("chat"), chat(), {},
                                                          [&](const StreamEvent& ev) { got.emplace_back(ev.event, ev.data); });
        ASSERT_EQ(got, expected) << "cut at " << cut;
        ASSERT_EQ(res.text, QStringLiteral("Жарко."));
        ASSERT_EQ(res.engine, QStringLiteral("e"));
        ASSERT_EQ(res.stop_reason, QStringLiteral("end_turn"));
    }
}

TEST_F(Client, BrokenStreamsEachGiveTheirOwnText) {
    start_session();
    auto client = make();
    const std::vector<std::pair<QString, Json>> partial{{QStringLiteral("start"), Json::object()},
                                                        {QStringLiteral("delta"), Json{{"text", "Нача"}}}};
    // The reply ends in good order but without a "done" event. HTTP sees no error, so the client
    // itself must notice that the answer is incomplete.
    svc.push("/llm/messages", FakeReply::events(partial));
    std::vector<QString> seen;
    auto record = [&](const StreamEvent& ev) { seen.push_back(ev.event); };
    try {
        client->messages_stream(no_job(), QStringLiteral("chat"), chat(), {}, record);
        FAIL();
    } catch (const NetworkUnavailable& e) {
        EXPECT_EQ(e.message(), STREAM_BROKEN_MESSAGE);
    }
    EXPECT_EQ(seen, (std::vector<QString>{QStringLiteral("start"), QStringLiteral("delta")}));

    // Here the connection breaks in the middle of the body. This is a transport error, so the
    // general network text is used and the cause is attached.
    FakeReply cut = FakeReply::events(partial);
    cut.cut = true;
    svc.push("/llm/messages", cut);
    try {
        client->messages_stream(no_job(), QStringLiteral("chat"), chat(), {}, record);
        FAIL();
    } catch (const NetworkUnavailable& e) {
        EXPECT_EQ(e.message(), USER_MESSAGES().at(QStringLiteral("network")));
        EXPECT_TRUE(e.cause());
    }
    // Nothing repeated once a delta was out.
    EXPECT_EQ(svc.count("/llm/messages"), 2);
    expect_waits({});

    // Only pings, then the end: broken as well.
    svc.push("/llm/messages", FakeReply::events({{QStringLiteral("ping"), Json::object()}}));
    // Without a "done" event even an orderly end with no text counts as broken, not as an empty
    // answer.
    try {
        client->messages_stream(no_job(), QStringLiteral("chat"), chat());
        FAIL();
    } catch (const NetworkUnavailable& e) {
        EXPECT_EQ(e.message(), STREAM_BROKEN_MESSAGE);
    }
}

TEST_F(Client, PaidPostOnKeptAliveConnectionClosedUnansweredIsRecordedOnce) {
    start_session();
    auto client = make();
    // The first call succeeds and leaves its connection open for reuse, which the rest of the test
    // depends on.
    ASSERT_EQ(client->messages(no_job(), QStringLiteral("chat"), chat()).text, QStringLiteral("Ответ сервиса."));
    // libcurl by itself sends a request again when a reused connection closes before any answer.
    // For a paid request that would be a second charge, so the service must see two posts in all:
    // the one above and this one.
    svc.push("/llm/messages", FakeReply::dropped());
    EXPECT_THROW(client->messages(no_job(), QStringLiteral("chat"), chat()), NetworkUnavailable);
    // A repeat sent in the background would need a moment to arrive. Counting at once could miss
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto posts = svc.requests("/llm/messages");
    ASSERT_EQ(posts.size(), 2u);
    // Had a new connection been opened, the case in question would not have occurred and the count
    // would prove nothing.
    EXPECT_EQ(posts[1].connection, posts[0].connection);  // the kept-alive one
    expect_waits({});

    // The same for a streamed request.
    svc.push("/llm/messages", FakeReply::dropped());
    EXPECT_THROW(client->messages_stream(no_job(), QStringLiteral("chat"), chat()), NetworkUnavailable);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(svc.count("/llm/messages"), 3);
}

TEST_F(Client, RejectedRefreshClearsTheSessionAndCallsTheHookOnce) {
    tokens->update(AuthInfo{std::nullopt, QStringLiteral("rt-unknown")});
    ASSERT_TRUE(QFile::exists(auth_file()));
    auto client = make();
    int hook = 0;
    // The hook throws on purpose: its error must not replace SessionRevoked or stop the clean-up
    // checked below.
    client->set_on_session_revoked([&] {
        ++hook;
        throw std::runtime_error("ignored");
    });
    try {
        client->messages(no_job(), QStringLiteral("chat"), chat());
        FAIL();
    } catch (const SessionRevoked& e) {
        EXPECT_EQ(e.message(), SESSION_REVOKED_MESSAGE);
    }
    EXPECT_FALSE(QFile::exists(auth_file()));
    EXPECT_FALSE(tokens->refresh_token());
    EXPECT_TRUE(client->session_revoked());
    EXPECT_EQ(hook, 1);

    // Afterwards: "unauthorized" before anything is sent, the hook not called again.
    try {
        client->messages_stream(no_job(), QStringLiteral("chat"), chat());
        FAIL();
    } catch (const SessionRevoked&) {
        FAIL() << "only the rejected refresh raises SessionRevoked";
    } catch (const ApiError& e) {
        // With no refresh token left the client answers with its own 401. The request counts below
        // stay as they were, so nothing went out.
        EXPECT_EQ(e.code(), QStringLiteral("unauthorized"));
        EXPECT_EQ(e.status(), 401);
    }
    EXPECT_EQ(svc.count("/auth/refresh"), 1);
    EXPECT_EQ(svc.count("/llm/messages"), 0);
    EXPECT_EQ(hook, 1);

    // A message of the service's own is kept; a good refresh ends the revoked state.
    start_session();
    // The service gives its own text this time, and that text must reach the user instead of the
    // general message.
    svc.push("/auth/refresh", FakeReply::error(401, QStringLiteral("unauthorized"), QStringLiteral("Устройство отвязано.")));
    try {
        client->refresh(no_job());
        FAIL();
    } catch (const SessionRevoked& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Устройство отвязано."));
    }
    // The rejection has cleared the store again, so a new session is needed before a refresh can
    // succeed and lift the revoked state.
    start_session();
    client->refresh(no_job());
    EXPECT_FALSE(client->session_revoked());
    const auto sent = svc.requests("/auth/refresh").back().json();
    EXPECT_EQ(sent["device_fingerprint"], FINGERPRINT.toStdString());
    // A refresh is identified by its body. No authorization header goes with it, so an old access
    // token cannot interfere.
    EXPECT_FALSE(svc.requests("/auth/refresh").back().header("authorization").size());
}

TEST_F(Client, TwoJobsNeedingATokenMakeOneRefresh) {
    start_session();
    // The slow answer holds the first refresh open long enough for the second job to arrive and
    // find it under way.
    svc.set_refresh_delay_ms(300);
    auto client = make();
    auto job = [&] { return client->messages(no_job(), QStringLiteral("chat"), chat()).text; };
    auto a = std::async(std::launch::async, job);
    auto b = std::async(std::launch::async, job);
    EXPECT_EQ(a.get(), QStringLiteral("Ответ сервиса."));
    EXPECT_EQ(b.get(), QStringLiteral("Ответ сервиса."));
    EXPECT_EQ(svc.count("/auth/refresh"), 1);
    const auto posts = svc.requests("/llm/messages");
    ASSERT_EQ(posts.size(), 2u);
    // Equal bearers show that the job that waited took the token fetched by the other one instead
    // of asking for its own.
    EXPECT_EQ(posts[0].bearer(), posts[1].bearer());
    EXPECT_EQ(posts[0].bearer().toStdString(), tokens->access_token()->toStdString());

    // Two jobs whose token expired: one refresh, both repeat with the new token.
    svc.expire_access_tokens();
    auto c = std::async(std::launch::async, job);
    auto d = std::async(std::launch::async, job);
    EXPECT_EQ(c.get(), QStringLiteral("Ответ сервиса."));
    EXPECT_EQ(d.get(), QStringLiteral("Ответ сервиса."));
    // One refresh from the start and one for the expired token make 2. A job that gets its 401
    // after the token was replaced has to use the new token, because another refresh would make it
    // 3.
    EXPECT_EQ(svc.count("/auth/refresh"), 2);
}

TEST_F(Client, TokenExpiredRefreshesOnceAndRepeatsAtOnce) {
    start_session();
    auto client = make();
    // This call makes the first refresh, as the session starts without an access token.
    client->messages(no_job(), QStringLiteral("chat"), chat());
    svc.expire_access_tokens();
    EXPECT_EQ(client->messages(no_job(), QStringLiteral("chat"), chat()).text, QStringLiteral("Ответ сервиса."));
    EXPECT_EQ(svc.count("/auth/refresh"), 2);
    // An expired token is no sign of overload, so the repeat follows the refresh without a delay.
    expect_waits({});

    // Twice in one call: one refresh, then the second reaches the caller.
    for (int i = 0; i < 2; ++i) svc.push("/llm/messages", FakeReply::error(401, QStringLiteral("token_expired")));
    try {
        client->messages(no_job(), QStringLiteral("chat"), chat());
        FAIL();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("token_expired"));
    }
    // Two refreshes came before and this call adds one. The second 401 is passed on, otherwise a
    // service that keeps refusing would cause an endless loop.
    EXPECT_EQ(svc.count("/auth/refresh"), 3);

    // The same in a stream, where the first attempt also refreshed for the missing token.
    for (int i = 0; i < 2; ++i) svc.push("/llm/messages", FakeReply::error(401, QStringLiteral("token_expired")));
    // Dropping the access token makes the call refresh before its first attempt. That refresh does
    // not use up the one allowed for an expired token, so the count goes from 3 to 5.
    tokens->update(AuthInfo{std::nullopt, tokens->refresh_token()});
    EXPECT_THROW(client->messages_stream(no_job(), QStringLiteral("chat"), chat()), ApiError);
    EXPECT_EQ(svc.count("/auth/refresh"), 5);
}

TEST_F(Client, RepeatRulesOfPaidAndFreePaths) {
    start_session();
    auto client = make();
    client->_ensure_token(no_job());

    svc.push("/app/version", FakeReply::error(503, QStringLiteral("upstream_overloaded"), std::nullopt, 30));
    EXPECT_EQ(client->app_version(no_job())["version"], "0.1.9");
    // The 30 s named by the service replace the computed 1 s and get no random part.
    expect_waits({30}, 0);
    waits.clear();
    svc.push("/llm/messages", FakeReply::error(503, QStringLiteral("upstream_overloaded"), std::nullopt, 30));
    // The service did answer, so the paid request counts as delivered and is not repeated, even
    // though a delay was offered.
    EXPECT_THROW(client->messages(no_job(), QStringLiteral("chat"), chat()), ApiError);
    expect_waits({});

    // Five replies cover the first attempt and four retries, so the last error is the one that
    // reaches the caller.
    for (int i = 0; i < 5; ++i)
        svc.push("/ocr/page", FakeReply::error(429, QStringLiteral("rate_limited"), std::nullopt, 500));
    try {
        client->ocr_page(no_job(), QStringLiteral("p1"), "PNG", QStringLiteral("image/png"));
        FAIL();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("rate_limited"));
        // The error keeps the 500 s sent by the service, while the waits below are capped at 120
        // s.
        EXPECT_EQ(e.retry_after(), 500.0);
    }
    expect_waits({120, 120, 120, 120}, 0);
    waits.clear();

    // A success answer that is not an object.
    FakeReply list = FakeReply::json(Json::array());
    svc.push("/llm/messages", list);
    try {
        client->messages(no_job(), QStringLiteral("chat"), chat());
        FAIL();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("upstream_error"));
        EXPECT_EQ(e.message(), BAD_RESPONSE_MESSAGE);
        EXPECT_EQ(e.status(), 200);
    }
    expect_waits({});
    // The same bad answer is repeated on the free path until the retries run out, whereas the paid
    // call above gave up at once.
    for (int i = 0; i < 5; ++i) svc.push("/app/version", list);
    EXPECT_THROW(client->app_version(no_job()), ApiError);
    expect_waits({1, 2, 4, 8});
    waits.clear();

    // An error answer without a code: repeated only when it maps to "internal" on a free path.
    FakeReply bare;
    bare.status = 500;
    // A single bad reply is queued, so the outcome shows whether a repeat took place: with one the
    // normal answer arrives, without one the call throws.
    svc.push("/app/version", bare);
    EXPECT_NO_THROW(client->app_version(no_job()));
    svc.push("/llm/messages", bare);
    EXPECT_THROW(client->messages(no_job(), QStringLiteral("chat"), chat()), ApiError);
    bare.status = 429;
    svc.push("/app/version", bare);
    EXPECT_THROW(client->app_version(no_job()), ApiError);
    // Of the three bare errors one was repeated, the 500 on the free path. The 500 on the paid
    // path and the 429 without a code were not.
    expect_waits({1});

    // An empty success body is an empty object; a redirect is an answer.
    FakeReply empty;
    empty.status = 204;
    svc.push("/app/version", empty);
    EXPECT_EQ(client->app_version(no_job()), Json::object());
    FakeReply moved;
    moved.status = 302;
    moved.headers = {{"Location", "https://elsewhere.example/"}};
    // The redirect is not followed. Its body is empty, so it gives an empty object just as the 204
    // does.
    svc.push("/app/version", moved);
    EXPECT_EQ(client->app_version(no_job()), Json::object());
}

TEST_F(Client, StopDuringStalledStreamEndsTheJobWithinOneSecond) {
    start_session();
    auto client = make();
    // Returning nullopt leaves other paths to the normal replies, so the token refresh still works
    // while the message path stalls after its first event.
    svc.set_handler([](const FakeRequest& r) -> std::optional<FakeReply> {
        if (r.path != "/llm/messages") return std::nullopt;
        FakeReply s = FakeReply::events({{QStringLiteral("start"), Json::object()}});
        s.stall = true;
        return s;
    });
    std::stop_source src;
    JobContext ctx(src.get_token());
    // Atomic, because the callback counts on the job's thread while the test reads on its own.
    std::atomic<int> events{0};
    auto job = std::async(std::launch::async, [&] {
        client->messages_stream(ctx, QStringLiteral("chat"), chat(), {}, [&](const StreamEvent&) { ++events; });
    });
    ASSERT_TRUE(svc.wait_for("/llm/messages", 1));
    // Time for the "start" event to reach the client, so that the stop falls into the silent part
    // of the stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = Clock::now();
    src.request_stop();
    // get() throws the job's exception here and waits for its end first, so the time measured next
    // covers the whole shutdown.
    EXPECT_THROW(job.get(), Cancelled);
    EXPECT_LT(seconds_since(t0), 1.0);
    EXPECT_EQ(events.load(), 1);

    // A stop also ends a back-off wait at once (the job's own sleep).
    std::stop_source src2;
    JobContext ctx2(src2.get_token());
    ClientOptions real_sleep;
    real_sleep.sleep = [](const JobContext& c, double s) { c.sleep(s); };
    // The first back-off wait would last 30 s, so ending within a second can only come from the
    // stop cutting the sleep short.
    real_sleep.base_delay = 30;
    auto slow = make(QStringLiteral("http://127.0.0.1:%1").arg(closed_port()), real_sleep);
    auto waiting = std::async(std::launch::async, [&] { slow->app_version(ctx2); });
    // Gives the refused connection time to fail, so that the job is already in its wait when the
    // stop comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t1 = Clock::now();
    src2.request_stop();
    EXPECT_THROW(waiting.get(), Cancelled);
    EXPECT_LT(seconds_since(t1), 1.0);
}

TEST_F(Client, HttpsWithAnUntrustedCertificateFails) {
    FakeService tls(FakeService::Options{true});
    ClientOptions o;
    o.max_retries = 0;
    try {
        make(tls.url(), o)->app_version(no_job());
        FAIL();
    } catch (const NetworkUnavailable& e) {
        try {
            std::rethrow_exception(e.cause());
        } catch (const HttpError& h) {
            EXPECT_EQ(h.kind(), HttpError::Kind::ConnectFailed);
        }
    }
    // The connection fails during the TLS handshake, before any HTTP request is sent.
    EXPECT_EQ(tls.requests().size(), 0u);
    // The same service works once its own CA file is given, so the failure above came from missing
    // trust and not from a broken server.
    o.http.ca_file = tls.ca_file();
    EXPECT_EQ(make(tls.url(), o)->app_version(no_job())["version"], "0.1.9");
}

TEST_F(Client, PlainJsonAnswerToAStreamAndTheContentType) {
    start_session();
    auto client = make();
    client->_ensure_token(no_job());

    svc.push("/llm/messages", FakeReply::json({{"text", "Привет"}, {"engine", "e1"}}));
    std::vector<StreamEvent> seen;
    const auto res = client->messages_stream(no_job(), QStringLiteral("chat"), chat(), {},
                                             [&](const StreamEvent& ev) { seen.push_back(ev); });
    // One JSON answer is turned into the three events of a stream, so callers need no second code
    // path. Fields the answer lacks come through as null, and usage as an empty object.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].event, QStringLiteral("start"));
    EXPECT_EQ(seen[0].data, (Json{{"engine", "e1"}, {"prompt_version", nullptr}}));
    EXPECT_EQ(seen[1].data, (Json{{"text", "Привет"}}));
    EXPECT_EQ(seen[2].event, QStringLiteral("done"));
    EXPECT_EQ(seen[2].data, (Json{{"stop_reason", nullptr}, {"usage", Json::object()}, {"warning", nullptr}}));
    EXPECT_EQ(res.text, QStringLiteral("Привет"));
    EXPECT_EQ(res.engine, QStringLiteral("e1"));

    struct Case {
        QByteArray content_type;
        QByteArray body;
        bool ok;
        QString text;
    };
    const QByteArray events = "event: delta\ndata: {\"text\": \"по\"}\n\nevent: done\ndata: {}\n\n";
    // A body is read as a stream when the header contains "text/event-stream" in lower case,
    // wherever it stands. Otherwise it is read as JSON and must be an object with a string in
    // "text"; a number, a missing field or an array is a bad response.
    const Case cases[] = {
        {"text/event-stream; charset=utf-8", events, true, QStringLiteral("по")},
        {"application/x; text/event-stream", events, true, QStringLiteral("по")},
        {"TEXT/EVENT-STREAM", "{\"text\": \"как JSON\"}", true, QStringLiteral("как JSON")},
        {"TEXT/EVENT-STREAM", events, false, {}},
        {"", "{\"text\": 5}", false, {}},
        {"application/json", "{\"engine\": \"e\"}", false, {}},
        {"application/json", "[]", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type.toStdString() + " " + c.body.toStdString());
        FakeReply r;
        if (!c.content_type.isEmpty()) r.headers = {{"Content-Type", c.content_type}};
        r.body = c.body;
        svc.push("/llm/messages", r);
        const int before = svc.count("/llm/messages");
        try {
            EXPECT_EQ(client->messages_stream(no_job(), QStringLiteral("chat"), chat()).text, c.text);
            // Reached when nothing was thrown, so it fails for a case that should have been
            // refused.
            EXPECT_TRUE(c.ok);
        } catch (const ApiError& e) {
            EXPECT_FALSE(c.ok);
            EXPECT_EQ(e.code(), QStringLiteral("upstream_error"));
            EXPECT_EQ(e.status(), 200);
        }
        // A bad body on a paid path is not asked for again: every case costs exactly one request.
        EXPECT_EQ(svc.count("/llm/messages"), before + 1);
    }
}

TEST_F(Client, RequestBodiesAndStreamRepeats) {
    start_session();
    auto client = make();
    // The task type is checked first and by exact letter case, so a wrong one fails before the
    // client even fetches a token.
    EXPECT_THROW(client->messages(no_job(), QStringLiteral("Chat"), chat()), ValueError);
    EXPECT_THROW(client->messages_stream(no_job(), QStringLiteral("unknown"), chat()), ValueError);
    EXPECT_EQ(svc.requests().size(), 0u);  // not even a refresh

    MessageOptions deep;
    deep.mode = QStringLiteral("deep");
    deep.lang = QStringLiteral("en");
    const auto res = client->messages(no_job(), QStringLiteral("history_summary"), chat(), deep);
    EXPECT_EQ(res.usage, (Json{{"input_tokens", 12}, {"output_tokens", 3}}));
    const auto req = svc.requests("/llm/messages").back();
    const Json body = req.json();
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    // The comparison covers the order of the fields as well as their names, so moving a field in
    // the request breaks it.
    EXPECT_EQ(keys, (std::vector<std::string>{"task_type", "stream", "messages", "metadata", "mode"}));
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["messages"], chat());
    EXPECT_EQ(body["metadata"]["lang"], "en");
    // The client makes up a request id when none is given; 36 is the length of a UUID written with
    // hyphens.
    EXPECT_EQ(body["metadata"]["request_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(req.header("content-type"), QByteArray("application/json"));
    EXPECT_EQ(req.header("user-agent"), QByteArray("Kalivra/0.1.9"));
    EXPECT_TRUE(req.bearer().startsWith("at-"));

    // "rate_limited" before any delta repeats the stream with the same body.
    svc.push("/llm/messages", FakeReply::events({{QStringLiteral("start"), Json::object()},
                                                 {QStringLiteral("error"), Json{{"code", "rate_limited"}, {"retry_after", 3}}}}));
    MessageOptions with_id;
    with_id.request_id = QStringLiteral("req-1");
    std::vector<QString> seen;
    const auto streamed = client->messages_stream(no_job(), QStringLiteral("chat"), chat(), with_id,
                                                  [&](const StreamEvent& ev) { seen.push_back(ev.event); });
    EXPECT_EQ(streamed.text, QStringLiteral("Ответ сервиса."));
    EXPECT_EQ(seen.front(), QStringLiteral("start"));
    // Events are passed on as they arrive, so the "start" of the failed attempt has already been
    // seen. A caller must cope with a second "start" after a repeat.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), QStringLiteral("start")), 2);
    expect_waits({3}, 0);
    const auto posts = svc.requests("/llm/messages");
    ASSERT_GE(posts.size(), 3u);
    // The repeat sends the same bytes, request id included, so both attempts can be recognised as
    // one request.
    EXPECT_EQ(posts[posts.size() - 1].body, posts[posts.size() - 2].body);
    EXPECT_EQ(posts.back().json()["metadata"]["request_id"], "req-1");
    // A mode that was not set is left out of the body rather than sent as null.
    EXPECT_FALSE(posts.back().json().contains("mode"));

    // An error event without a code after a delta: "internal", 502, not repeated.
    svc.push("/llm/messages", FakeReply::events({{QStringLiteral("delta"), Json{{"text", "x"}}},
                                                 {QStringLiteral("error"), Json{{"message", nullptr}}}}));
    try {
        client->messages_stream(no_job(), QStringLiteral("chat"), chat());
        FAIL();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("internal"));
        EXPECT_EQ(e.status(), 502);
    }

    // The length of 4 is given because the bytes are image data, not text. They appear below as
    // base64, "iVBORw==", and the hint and language not given here are filled in as "other" and
    // "ru".
    const Json page = client->ocr_page(no_job(), QStringLiteral("p-1"), QByteArray("\x89PNG", 4), QStringLiteral("image/png"));
    EXPECT_EQ(page["markdown"], "# Страница");
    const Json sent = svc.requests("/ocr/page").back().json();
    EXPECT_EQ(sent, (Json{{"page_id", "p-1"}, {"image", "iVBORw=="}, {"media_type", "image/png"}, {"hint", "other"}, {"lang", "ru"}}));
}

TEST_F(Client, BaseAddressSwitchAndClose) {
    auto client = make();
    // Plain http to an outside host is refused, and the address in use must survive the failed
    // change.
    EXPECT_THROW(client->set_base_url(QStringLiteral("http://example.com")), ValueError);
    EXPECT_EQ(client->base_url(), svc.url());
    FakeService other;
    // The slash at the end is removed, so joining address and path does not give a double slash.
    client->set_base_url(other.url() + QStringLiteral("/"));
    EXPECT_EQ(client->base_url(), other.url());
    client->app_version(no_job());
    EXPECT_EQ(other.count("/app/version"), 1);
    EXPECT_EQ(svc.count("/app/version"), 0);
    client->aclose();
    // After aclose() a call fails before anything is sent, and the count at the other service
    // stays at 1.
    EXPECT_THROW(client->app_version(no_job()), Error);
    EXPECT_EQ(other.count("/app/version"), 1);
    // The constructor checks the address too, so a client with an unusable scheme cannot come into
    // being.
    EXPECT_THROW(ServerClient(QStringLiteral("ftp://x"), tokens), ValueError);
}
