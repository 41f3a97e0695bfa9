// Jobs and the libcurl transport against the local fake service.
#include "kalivra/api/http.h"
#include "kalivra/job.h"
#include "kalivra/json.h"
#include "support/common.h"
#include "support/fake_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace kalivra;
using namespace kalivra::api;
using kalivra::testing::closed_port;
using kalivra::testing::FakeReply;
using kalivra::testing::FakeService;
using kalivra::testing::seconds_since;
using Clock = std::chrono::steady_clock;

namespace {

// The method is left at the default of HttpRequest.
HttpRequest get(const QString& url) {
    HttpRequest r;
    r.url = url;
    return r;
}

HttpRequest post(const QString& url, const QByteArray& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.body = body;
    // libcurl labels a POST body as form data unless a Content-Type is given.
    r.headers = {{"Content-Type", "application/json"}};
    return r;
}

}  // namespace

// A stop must end a sleep early, and it surfaces as Cancelled rather than as a normal return.
TEST(Job, SleepWakesAtOnceOnStop) {
    std::stop_source src;
    JobContext ctx(src.get_token());
    const auto t0 = Clock::now();
    // The sleep runs on its own thread; get() below rethrows there what the sleep threw. src and
    // ctx are declared before the future, so they outlive the task that refers to them.
    auto done = std::async(std::launch::async, [&] { ctx.sleep(30.0); });
    // Gives the worker time to be inside the wait. If it is late, sleep still throws, since a stop
    // is noticed before waiting as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    src.request_stop();
    EXPECT_THROW(done.get(), Cancelled);
    // Counted from before the pause of 0.1 s, so about 0.9 s is left for the wake-up, far below
    // the 30 s asked for.
    EXPECT_LT(seconds_since(t0), 1.0);
    EXPECT_THROW(ctx.check_stop(), Cancelled);
    EXPECT_THROW(ctx.sleep(0), Cancelled);  // a stopped job does not go on, even without a wait

    // Without a stop token or a receiver, a negative wait returns normally and forward() drops its
    // value.
    const JobContext plain;
    EXPECT_NO_THROW(plain.sleep(-1));
    EXPECT_NO_THROW(plain.sleep(0.01));
    EXPECT_NO_THROW(plain.forward(QStringLiteral("никуда")));

    QVariantList got;
    JobContext forwarding(std::stop_token{}, [&](const QVariant& v) { got.append(v); });
    forwarding.forward(1);
    forwarding.forward(QStringLiteral("два"));
    EXPECT_EQ(got, (QVariantList{1, QStringLiteral("два")}));
}

TEST(Http, WholeAnswersGzipHeadersAndNoRedirects) {
    FakeService svc;
    HttpOptions opt;
    opt.user_agent = QStringLiteral("Kalivra/test");
    HttpClient http(opt);

    // The text is 2000 letters of two UTF-8 bytes each. The client must hand over the unpacked
    // JSON while the Content-Encoding header still tells how it travelled.
    FakeReply zipped = FakeReply::json({{"text", QString(2000, u'ж').toStdString()}});
    zipped.gzip = true;
    svc.push("/data", zipped);
    const HttpResponse r = http.send(no_job(), get(svc.url() + QStringLiteral("/data")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["text"], QString(2000, u'ж').toStdString());
    EXPECT_EQ(r.header("content-type"), QByteArray("application/json"));
    EXPECT_EQ(r.header("CONTENT-ENCODING"), QByteArray("gzip"));
    const auto req = svc.requests("/data").at(0);
    EXPECT_TRUE(req.header("accept-encoding").contains("gzip"));
    EXPECT_TRUE(req.header("accept-encoding").contains("zstd"));
    EXPECT_EQ(req.header("user-agent"), QByteArray("Kalivra/test"));
    EXPECT_TRUE(req.header("expect").isEmpty());

    // The 302 itself is the answer; the zero count for the target shows that Location was not
    // followed.
    FakeReply moved;
    moved.status = 302;
    moved.headers = {{"Location", (svc.url() + QStringLiteral("/elsewhere")).toUtf8()}};
    svc.push("/moved", moved);
    EXPECT_EQ(http.send(no_job(), get(svc.url() + QStringLiteral("/moved"))).status, 302);
    EXPECT_EQ(svc.count("/elsewhere"), 0);

    // Plain http only to this machine; nothing is sent elsewhere.
    EXPECT_THROW(http.send(no_job(), get(QStringLiteral("http://example.com/x"))), ValueError);
    // The host is this machine, so here it is the scheme that gets refused.
    EXPECT_THROW(http.send(no_job(), get(QStringLiteral("ftp://127.0.0.1/x"))), ValueError);
}

TEST(Http, StreamedLinesAcrossEveryChunkBorder) {
    FakeService svc;
    HttpClient http;
    // Mixes the three line endings: CRLF, a lone CR and a lone LF. Sent byte by byte, each CRLF
    // and each two-byte letter is split, so a CR at the end of one chunk must not yield an extra
    // empty line when its LF arrives in the next.
    const QByteArray body = "event: delta\r\ndata: {\"t\": \"ёж\"}\r\n\r\nevent: x\rdata: 1\n\nlast";
    std::vector<QByteArray> pieces;
    for (char c : body) pieces.push_back(QByteArray(1, c));
    svc.push("/s", FakeReply::stream(pieces, 1));
    std::vector<QByteArray> lines;
    int heads = 0;
    http.stream(
        no_job(), get(svc.url() + QStringLiteral("/s")),
        [&](const HttpResponse& head) {
            ++heads;
            return head.header("content-type").contains("text/event-stream");
        },
        [&](const QByteArray& l) { lines.push_back(l); });
    EXPECT_EQ(heads, 1);
    // Blank lines are delivered as empty strings, since they separate events. "last" has no line
    // ending and comes out when the stream ends.
    EXPECT_EQ(lines, (std::vector<QByteArray>{"event: delta", "data: {\"t\": \"ёж\"}", "", "event: x", "data: 1", "",
                                              "last"}));
}

// sent() tells the caller whether the server may already have acted on the request, which decides
// if repeating it could do the work twice.
TEST(Http, FailuresTellWhetherTheRequestLeft) {
    FakeService svc;
    HttpOptions opt;
    // One second of silence is enough to fail, which keeps the stalled case below well under its
    // limit of 4 s.
    opt.idle_timeout = 1;
    HttpClient http(opt);

    try {
        http.send(no_job(), get(QStringLiteral("http://127.0.0.1:%1/x").arg(closed_port())));
        // FAIL() records the failure and returns from the test; it throws nothing, so the catch
        // below cannot hide it.
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::ConnectFailed);
        EXPECT_FALSE(e.sent());
    }

    svc.push("/slow", FakeReply::stalled());
    const auto t0 = Clock::now();
    try {
        http.send(no_job(), post(svc.url() + QStringLiteral("/slow"), "{}"));
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::Timeout);
        EXPECT_TRUE(e.sent());
    }
    EXPECT_LT(seconds_since(t0), 4.0);
    // A time-out must not lead to a second POST.
    EXPECT_EQ(svc.count("/slow"), 1);

    FakeReply cut = FakeReply::stream({"data: 1\n", "data: 2\n"});
    cut.cut = true;
    svc.push("/cut", cut);
    std::vector<QByteArray> lines;
    try {
        http.stream(no_job(), get(svc.url() + QStringLiteral("/cut")), [](const HttpResponse&) { return true; },
                    [&](const QByteArray& l) { lines.push_back(l); });
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::ConnectionLost);
        EXPECT_TRUE(e.sent());
    }
    // Lines that arrived before the break have already reached the callback, so a caller may hold
    // partial output when ConnectionLost is thrown.
    EXPECT_EQ(lines, (std::vector<QByteArray>{"data: 1", "data: 2"}));

    HttpOptions small;
    // The answer carries 1000 letters, well over this limit of 100 bytes.
    small.max_body = 100;
    svc.push("/big", FakeReply::json({{"x", std::string(1000, 'a')}}));
    try {
        HttpClient(small).send(no_job(), get(svc.url() + QStringLiteral("/big")));
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::TooLarge);
    }
}

// The server reads a POST on a kept-alive connection and closes it without a
// byte of answer. libcurl would silently send the same POST again on a fresh
// connection; the transport refuses that.
TEST(Http, PostOnKeptAliveConnectionClosedUnansweredIsSentOnce) {
    FakeService svc;
    HttpClient http;
    // The two GETs come first to leave an open connection for the POST to reuse; on a fresh one
    // this case would not arise.
    ASSERT_EQ(http.send(no_job(), get(svc.url() + QStringLiteral("/app/version"))).status, 200);
    ASSERT_EQ(http.send(no_job(), get(svc.url() + QStringLiteral("/app/version"))).status, 200);
    svc.push("/llm/messages", FakeReply::dropped());
    try {
        http.send(no_job(), post(svc.url() + QStringLiteral("/llm/messages"), "{\"task_type\": \"chat\"}"));
        FAIL() << "a dropped answer must fail";
    } catch (const HttpError& e) {
        EXPECT_TRUE(e.sent());
    }
    // Leaves time for a repeated POST to show up before the requests are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto all = svc.requests();
    ASSERT_EQ(svc.count("/llm/messages"), 1);
    // All three went over the one connection the client kept.
    EXPECT_EQ(all.at(0).connection, all.at(1).connection);
    // Entry 2 is the POST. Had it used another connection, the count of one above would prove
    // nothing about reuse.
    EXPECT_EQ(all.at(2).connection, all.at(0).connection);
}

TEST(Http, StopAbortsARunningTransferAtOnce) {
    FakeService svc;
    HttpClient http;  // idle time-out 180 s: only the stop can end it
    svc.push("/s", FakeReply::stream({"data: 1\n"}));
    // Sends one event and then goes silent with the connection open, so the transfer does not end
    // by itself.
    svc.set_handler([](const kalivra::testing::FakeRequest&) -> std::optional<FakeReply> {
        FakeReply r = FakeReply::stream({"data: 1\n\n"});
        r.stall = true;
        return r;
    });
    std::stop_source src;
    JobContext ctx(src.get_token());
    // Written by the job's thread and read by the test's, hence atomic.
    std::atomic<int> lines{0};
    auto job = std::async(std::launch::async, [&] {
        http.stream(ctx, get(svc.url() + QStringLiteral("/stalls")), [](const HttpResponse&) { return true; },
                    [&](const QByteArray&) { ++lines; });
    });
    ASSERT_TRUE(svc.wait_for("/stalls", 1));
    // The request has reached the server; this pause lets the first line reach the client, so that
    // the stop hits a transfer under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = Clock::now();
    src.request_stop();
    EXPECT_THROW(job.get(), Cancelled);
    EXPECT_LT(seconds_since(t0), 0.5);
    EXPECT_GE(lines.load(), 1);
}

// Exceptions must not pass through libcurl's C frames, so the transport has to hold them until the
// transfer is over and then rethrow them with their type and value.
TEST(Http, CallbackExceptionsComeOutAfterTheTransfer) {
    FakeService svc;
    HttpClient http;
    // Not derived from std::exception, so a transport that kept only those would lose it.
    struct Mine {
        int n;
    };
    try {
        http.stream(no_job(), get(svc.url() + QStringLiteral("/app/version")),
                    [](const HttpResponse&) -> bool { throw Mine{7}; }, [](const QByteArray&) {});
        FAIL();
    } catch (const Mine& m) {
        EXPECT_EQ(m.n, 7);
    }
    // The client is still usable afterwards.
    EXPECT_EQ(http.send(no_job(), get(svc.url() + QStringLiteral("/app/version"))).status, 200);
}

// The handshake fails before any HTTP is sent: sent() is false and the server counts no request.
TEST(Http, CertificatesAreVerified) {
    FakeService svc(FakeService::Options{true});
    ASSERT_TRUE(svc.url().startsWith(QStringLiteral("https://127.0.0.1:")));
    try {
        HttpClient().send(no_job(), get(svc.url() + QStringLiteral("/app/version")));
        FAIL() << "an untrusted certificate must fail";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::ConnectFailed);
        EXPECT_FALSE(e.sent());
        EXPECT_EQ(e.message(), QStringLiteral("Сертификат сервера не прошёл проверку."));
    }
    EXPECT_EQ(svc.count("/app/version"), 0);

    HttpOptions trusted;
    // The same request passes once the server's CA file is given, which shows that missing trust
    // was the cause of the failure above.
    trusted.ca_file = svc.ca_file();
    EXPECT_EQ(HttpClient(trusted).send(no_job(), get(svc.url() + QStringLiteral("/app/version"))).status, 200);
}
