// Reference tables: link conversion, CSV parsing, the limited download against
// a local server, the refresh of a stored data set, and the patient import.
#include "kalivra/datasets.h"
#include "kalivra/datasets_csv.h"
#include "kalivra/repo.h"

#include "support/db_fixture.h"
#include "support/fake_service.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QStringEncoder>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace kalivra;
using namespace kalivra::datasets;
using kalivra::testing::FakeReply;
using kalivra::testing::FakeService;

// GoogleTest finds PrintTo by argument-dependent lookup, so the overload has to sit in the
// namespace of QString. The macros open that namespace when Qt was built with one and expand to
// nothing otherwise. Without the overload a failed comparison would not print as readable text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// Runs f and hands back the message of a DatasetError. When nothing is thrown it returns a marker
// text that matches none of the expected messages, so a missing error shows up as a plain
// mismatch. Exceptions of other types are not caught and fail the test by themselves.
template <class F>
QString dataset_error(F&& f) {
    try {
        f();
    } catch (const DatasetError& e) {
        return e.message();
    }
    return QStringLiteral("<no DatasetError>");
}

// This and the constants below are user-facing messages that the tests compare in full, so
// changing one character in the program's wording has to be repeated here.
const QString ACCESS = QStringLiteral(
    "Доступ закрыт: откройте таблицу «всем, у кого есть ссылка» или опубликуйте лист в интернете.");
const QString PAGE = QStringLiteral(
    "По ссылке открывается страница, а не таблица: используйте «Файл → Поделиться → Опубликовать в интернете (CSV)».");
const QString TOO_LARGE = QStringLiteral("Таблица больше 10 МБ.");
const QString NO_CONNECTION = QStringLiteral("Нет соединения с источником данных.");
const QString HTTPS_ONLY = QStringLiteral("Ссылка должна начинаться с https://");

// A server that answers the first request with fixed bytes, then holds the
// connection open until it ends; it counts what it managed to write.
class RawServer {
public:
    // The port in the zeroed address is 0, so bind picks a free one and getsockname reads it back
    // for url(). The socket already listens before the thread starts, which lets a client connect
    // as soon as the constructor returns.
    explicit RawServer(QByteArray answer) : answer_(std::move(answer)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 4);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: run() leaves its waiting loops only after stop_ is set, and it uses fd_
    // until it ends, so the descriptor is closed after the join.
    ~RawServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/table.csv").arg(port_); }
    qint64 written() const { return written_; }

private:
    void run() {
        pollfd p{fd_, POLLIN, 0};
        // poll returns 0 on each 50 ms time-out, which gives the loop a chance to see stop_. A
        // blocking accept would hang the destructor in a test where no client ever connects.
        while (!stop_ && poll(&p, 1, 50) == 0) {
        }
        if (stop_) return;
        const int c = accept(fd_, nullptr, nullptr);
        QByteArray head;
        char buf[4096];
        // The request head may arrive in several pieces, so the blank line is searched for in
        // everything received so far and not in the last piece.
        while (!head.contains("\r\n\r\n")) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, n);
        }
        // MSG_NOSIGNAL turns a write to a client that has hung up into an error return. The
        // default SIGPIPE would end the whole test process.
        const ssize_t n = send(c, answer_.constData(), answer_.size(), MSG_NOSIGNAL);
        if (n > 0) written_ += n;
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Reached only once stop_ is set. Closing right after the send would show the client an
        // early end of the body, and a test could then pass without the client having judged the
        // declared length.
        close(c);
    }

    QByteArray answer_;
    int fd_ = -1;
    quint16 port_ = 0;
    // Started in the constructor body, when the members declared after it, stop_ and written_, are
    // already initialised.
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<qint64> written_{0};
};

// The default content type names no charset, so callers that test decoding pass their own.
FakeReply csv_reply(const QByteArray& body, const QByteArray& content_type = "text/csv") {
    FakeReply r;
    r.headers = {{"Content-Type", content_type}};
    r.body = body;
    return r;
}

// Builds a reply of exactly total bytes, split into pieces of at most piece bytes. The first piece
// begins with the header line "a,b" and the rest is filler. Both sizes must be at least 4, the
// length of that line, or inserting it would make the first piece longer than asked.
FakeReply chunked(qint64 total, qint64 piece = 1 << 20) {
    FakeReply r;
    r.headers = {{"Content-Type", "text/csv"}};
    QByteArray line = "a,b\n";
    for (qint64 sent = 0; sent < total;) {
        // The last piece takes the remainder: 2.5 MiB with the default piece gives 1 MiB, 1 MiB
        // and 0.5 MiB, and chunked(100) gives a single piece of 100 bytes.
        const qint64 n = std::min(piece, total - sent);
        QByteArray bytes(n, 'x');
        if (sent == 0) bytes.replace(0, line.size(), line);
        r.chunks.push_back({bytes, 0});
        sent += n;
    }
    return r;
}

}  // namespace

// ---- links ---------------------------------------------------------------------

TEST(DatasetLinks, CsvExportUrl) {
    const QString H = QStringLiteral("https://docs.google.com/spreadsheets/");
    struct Case {
        QString in;
        QString out;
    };
    // The account part "u/1/" is dropped, and published "d/e/" sheets get the "pub?output=csv"
    // form instead of "export". The first gid after a separator wins: "?usp=sharing&gid=5#gid=9"
    // gives 5, while in "editgid=3#gid=8" the first one follows no separator and 8 is taken. A gid
    // of 0 is kept like any other, and a link without a gid gets none.
    const QList<Case> cases = {
        {"  " + H + "d/AbC_12-x/edit#gid=42  ", H + "d/AbC_12-x/export?format=csv&gid=42"},
        {H + "u/1/d/AbC/edit#gid=42", H + "d/AbC/export?format=csv&gid=42"},
        {H + "d/e/2PACX-1v/pubhtml?gid=7&single=true", H + "d/e/2PACX-1v/pub?output=csv&gid=7"},
        {H + "d/AbC/edit", H + "d/AbC/export?format=csv"},
        {H + "d/AbC/edit#gid=0", H + "d/AbC/export?format=csv&gid=0"},
        {H + "d/AbC/edit?usp=sharing&gid=5#gid=9", H + "d/AbC/export?format=csv&gid=5"},
        {H + "d/AbC/editgid=3#gid=8", H + "d/AbC/export?format=csv&gid=8"},
        // Already converted links come back the same.
        {H + "d/AbC/export?format=csv&gid=42", H + "d/AbC/export?format=csv&gid=42"},
        {H + "d/e/XyZ/pub?output=csv&gid=7", H + "d/e/XyZ/pub?output=csv&gid=7"},
        // Anything else is downloaded as given, trimmed.
        {" https://example.org/t.csv\n", "https://example.org/t.csv"},
        {"https://docs.google.com/document/d/AbC/edit", "https://docs.google.com/document/d/AbC/edit"},
        {"https://DOCS.GOOGLE.COM/spreadsheets/d/AbC/edit", "https://DOCS.GOOGLE.COM/spreadsheets/d/AbC/edit"},
    };
    for (const Case& c : cases) EXPECT_EQ(csv_export_url(c.in), c.out) << c.in.toStdString();

    for (const std::optional<QString>& bad : {std::optional<QString>("http://example.org/t.csv"),
                                              std::optional<QString>("HTTPS://example.org/t.csv"),
                                              std::optional<QString>(""), std::optional<QString>()})
        EXPECT_EQ(dataset_error([&] { csv_export_url(bad); }), HTTPS_ONLY);
}

// ---- CSV ---------------------------------------------------------------------

TEST(DatasetCsv, ParseTable) {
    struct Case {
        QString in;
        QStringList columns;
        QList<QStringList> rows;
    };
    // The delimiter is worked out for each text, so "2,5" stays one cell in a tab-separated row.
    // The header is the first line with a non-empty cell: in the byte order mark case ",," and the
    // blank line are passed over, "x,y" becomes the header, and the later "," line is dropped as
    // well. With a header of three names, five cells are cut to 1, 2, 3 and a lone "1" is padded
    // with two empty cells. Trimming covers the no-break space too.
    const QList<Case> cases = {
        {"Имя;Возраст\nАнна;30", {"Имя", "Возраст"}, {{"Анна", "30"}}},
        {"a\tb\tc\n1\t2,5\t3", {"a", "b", "c"}, {{"1", "2,5", "3"}}},
        {"Название\nАспирин\nПарацетамол", {"Название"}, {{"Аспирин"}, {"Парацетамол"}}},
        // Quoted delimiters, doubled quotes and a field over two lines.
        {"name,note\n\"Смит, Джон\",\"сказал \"\"да\"\"\"\n\"x\",\"строка 1\r\nстрока 2\"",
         {"name", "note"},
         {{"Смит, Джон", "сказал \"да\""}, {"x", "строка 1\r\nстрока 2"}}},
        {"a; b; c\n\"1; 2\"; 3; 4", {"a", "b", "c"}, {{"1; 2", "3", "4"}}},
        // Byte order marks, blank lines and lines of empty cells anywhere.
        {QStringLiteral("\uFEFF\uFEFF\n,,\n  \nx,y\r\n\r\n,\n1,2\n"), {"x", "y"}, {{"1", "2"}}},
        // Rows are padded or cut to the header's width; an empty header name stays.
        {"a,,c\n1,2,3,4,5\n1", {"a", "", "c"}, {{"1", "2", "3"}, {"1", "", ""}}},
        {"  a  ,\u00a0b\u00a0\n 1 , 2 ", {"a", "b"}, {{"1", "2"}}},
        {"only,header", {"only", "header"}, {}},
        // An unterminated quote keeps its text.
        {"a,b\n1,\"open", {"a", "b"}, {{"1", "open"}}},
    };
    for (const Case& c : cases) {
        const Fetched f = parse_csv(c.in);
        EXPECT_EQ(f.columns, c.columns) << c.in.toStdString();
        EXPECT_EQ(f.rows, c.rows) << c.in.toStdString();
    }
    // The error needs a text without one non-empty cell. A header with no rows under it, as in
    // "only,header" above, still parses and gives an empty row list.
    for (const QString& empty : {QString(), QStringLiteral("\n\n  \n"), QStringLiteral(",,,\n , ,\n"),
                                 QStringLiteral("\uFEFF")})
        EXPECT_EQ(dataset_error([&] { parse_csv(empty); }), QStringLiteral("Таблица пуста.")) << empty.toStdString();
}

TEST(DatasetCsv, DialectAndRowCut) {
    EXPECT_EQ(sniff_dialect(u"a;b;c\n1;2;3\n").delimiter, u';');
    EXPECT_EQ(sniff_dialect(u"a\tb\n1\t2\n").delimiter, u'\t');
    // Decimal commas compete with the delimiter here. Semicolons occur once on each line, while
    // commas occur 0, 2 and 1 times, so the steady count has to win.
    EXPECT_EQ(sniff_dialect(u"a;b\n1,5;2,5\n3,1;4\n").delimiter, u';');
    // With no delimiter to find, the result is the default dialect and not an error, which keeps
    // one-column tables readable.
    EXPECT_EQ(sniff_dialect(u"одна колонка\nзначение\n"), Dialect{});
    EXPECT_TRUE(sniff_dialect(u"a, b, c\n1, 2, 3\n").skip_initial_space);

    QString big = QStringLiteral("n;v\n");
    // The first cell carries the row number, so the check below shows which end is cut: row 5000
    // is the last one kept, and the header line does not count towards MAX_ROWS.
    for (int i = 1; i <= 6000; ++i) big += QString::number(i) + QStringLiteral(";x\n");
    const Fetched f = parse_csv(big);
    ASSERT_EQ(f.rows.size(), MAX_ROWS);
    EXPECT_EQ(f.rows.last(), (QStringList{"5000", "x"}));

    // The dialect comes from the first 4096 characters; the whole text is read with it.
    QString long_text = QStringLiteral("a;b\n");
    while (long_text.size() < 5000) long_text += QStringLiteral("1;2\n");
    // The loop stops at exactly 5000 characters, so this line lies beyond the sample. Splitting
    // "3,5;4" at the comma would mean that the delimiter had been chosen again.
    long_text += QStringLiteral("3,5;4\n");
    EXPECT_EQ(parse_csv(long_text).rows.last(), (QStringList{"3,5", "4"}));
}

// ---- download ------------------------------------------------------------------

TEST(DatasetDownload, AnswersCheckedBeforeTheBody) {
    FakeService svc;
    const QString base = svc.url();
    struct Case {
        FakeReply reply;
        QString error;
    };
    FakeReply html404 = csv_reply("<html>нет</html>", "text/html; charset=utf-8");
    // An HTML body with an error status: the case expects the status message, so the status has to
    // be looked at before the content type. The same kind of body with a normal status gives the
    // PAGE message.
    html404.status = 404;
    FakeReply s403 = csv_reply("no");
    s403.status = 403;
    FakeReply s401 = csv_reply("no");
    s401.status = 401;
    FakeReply s500 = csv_reply("");
    s500.status = 500;
    // 401 and 403 share the access message, and the other error statuses put their number into the
    // text. The last case is one byte over the limit.
    const QList<Case> cases = {
        {s403, ACCESS},
        {s401, ACCESS},
        {html404, QStringLiteral("Источник ответил ошибкой 404.")},
        {s500, QStringLiteral("Источник ответил ошибкой 500.")},
        {csv_reply("<html></html>", "text/html; charset=UTF-8"), PAGE},
        {chunked(MAX_BYTES + 1), TOO_LARGE},
    };
    for (const Case& c : cases) {
        // _download takes the plain http address of the local server as it is. The https rule is
        // enforced by fetch, so these cases can do without TLS.
        svc.push("/t.csv", c.reply);
        EXPECT_EQ(dataset_error([&] { _download(no_job(), base + "/t.csv"); }), c.error);
    }
    // One Accept header of our own; no cookies, nothing else of the program.
    FakeReply with_cookie = csv_reply("a\n1");
    with_cookie.headers.push_back({"Set-Cookie", "s=1"});
    svc.push("/t.csv", with_cookie);
    svc.push("/t.csv", with_cookie);
    // Two downloads are needed: the first reply sets a cookie, and only a later request could send
    // it back.
    _download(no_job(), base + "/t.csv");
    _download(no_job(), base + "/t.csv");
    // The list also holds the requests from the loop above, which used the same path. That is why
    // the checks look at its last entries.
    const auto reqs = svc.requests("/t.csv");
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs.back().header("Accept"), "text/csv,*/*");
    EXPECT_TRUE(reqs.back().header("Cookie").isEmpty());
    EXPECT_TRUE(reqs.back().header("Authorization").isEmpty());
    // A download of its own never reuses a connection.
    EXPECT_NE(reqs[reqs.size() - 1].connection, reqs[reqs.size() - 2].connection);
}

TEST(DatasetDownload, DeclaredLengthOverTheLimitFailsWithoutReadingTheBody) {
    // The head declares one byte more than the limit and no body follows it. RawServer then keeps
    // the connection open, so a client that waited for body bytes before judging the length would
    // hang.
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nContent-Length: " +
                            QByteArray::number(MAX_BYTES + 1) + "\r\n\r\n";
    RawServer server(head);
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(dataset_error([&] { _download(no_job(), server.url()); }), TOO_LARGE);
    EXPECT_LT(t.elapsed(), 10000);  // not left waiting for the rest of the body
}

TEST(DatasetDownload, BodiesAtTheLimitEncodingsAndCompression) {
    FakeService svc;
    const QString url = svc.url() + "/t.csv";

    // The limit is inclusive: exactly MAX_BYTES passes here, and one byte more fails in the test
    // of checked answers. The body is plain ASCII, so characters and bytes can be compared
    // directly.
    svc.push("/t.csv", chunked(MAX_BYTES));
    const QString at_limit = _download(no_job(), url);
    EXPECT_EQ(at_limit.size(), MAX_BYTES);

    // A declared length exactly at the limit is accepted too.
    QByteArray exact(MAX_BYTES, 'y');
    // Overwrites four bytes with four, so the declared length stays exactly at the limit.
    exact.replace(0, 4, "a,b\n");
    svc.push("/t.csv", csv_reply(exact));
    EXPECT_EQ(_download(no_job(), url).size(), MAX_BYTES);

    FakeReply gz = csv_reply("врач,кабинет\nИванов,12\n", "text/csv; charset=utf-8");
    // The text must come back decompressed and then decoded by the charset in the header, in that
    // order.
    gz.gzip = true;
    svc.push("/t.csv", gz);
    EXPECT_EQ(_download(no_job(), url), QStringLiteral("врач,кабинет\nИванов,12\n"));

    // This encoding is not built into Qt's own converters, so the test depends on a Qt build with
    // a converter library such as ICU.
    QStringEncoder to1251("windows-1251");
    const QByteArray cp1251 = to1251.encode(QStringLiteral("Препарат;Доза\r\nАспирин;100 мг\r\n"));
    // The charset value is in quotation marks, as HTTP allows. They must be stripped before the
    // name is looked up, or the Cyrillic text would be decoded wrongly.
    svc.push("/t.csv", csv_reply(cp1251, "text/csv; charset=\"windows-1251\""));
    const QString decoded = _download(no_job(), url);
    EXPECT_EQ(parse_csv(decoded), (Fetched{{"Препарат", "Доза"}, {{"Аспирин", "100 мг"}}}));

    // Without a charset the body is read as UTF-8, and a byte that is invalid there becomes U+FFFD
    // instead of failing the download. The literal is split because "b" is a hex digit and would
    // otherwise extend the \xff escape.
    svc.push("/t.csv", csv_reply("a\xff" "b", "text/csv"));
    EXPECT_EQ(_download(no_job(), url), QStringLiteral("a\uFFFDb"));
    // An unknown charset name is no error: it falls back to UTF-8 with the same replacement
    // character.
    svc.push("/t.csv", csv_reply("a\xff", "text/csv; charset=no-such-set"));
    EXPECT_EQ(_download(no_job(), url), QStringLiteral("a\uFFFD"));

    // Whichever step drops the byte order mark, it must not end up in the first column's name,
    // since columns are recognised by name.
    svc.push("/t.csv", csv_reply("\xEF\xBB\xBFname\nx", "text/csv"));
    EXPECT_EQ(parse_csv(_download(no_job(), url)).columns, QStringList{"name"});
}

TEST(DatasetDownload, TransportFailures) {
    FakeService svc;
    // A redirect to plain http is refused even from a local address.
    FakeReply redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", (svc.url() + "/other.csv").toUtf8()}};
    svc.push("/t.csv", redirect);
    // The target has a valid table waiting, so following the redirect would succeed. The error
    // together with a count of 0 shows that the target was not requested.
    svc.push("/other.csv", csv_reply("a\n1"));
    EXPECT_EQ(dataset_error([&] { _download(no_job(), svc.url() + "/t.csv"); }), NO_CONNECTION);
    EXPECT_EQ(svc.count("/other.csv"), 0);

    // A stalled read ends at the idle time-out.
    api::HttpOptions quick = client_options();
    // The options start as a copy of client_options(), so this client differs from the usual one
    // in the time-out alone.
    quick.idle_timeout = 1;
    api::HttpClient client(quick);
    FakeReply stall = chunked(100);
    stall.stall = true;
    svc.push("/t.csv", stall);
    EXPECT_EQ(dataset_error([&] { _download(no_job(), svc.url() + "/t.csv", &client); }), NO_CONNECTION);
    svc.release();

    // Nobody listening; a name that does not resolve.
    EXPECT_EQ(dataset_error([&] { fetch(no_job(), "https://127.0.0.1:1/t.csv"); }), NO_CONNECTION);
    // The .invalid domain is reserved and does not resolve on any network, so the result does not
    // depend on where the test runs.
    EXPECT_EQ(dataset_error([&] { fetch(no_job(), "https://no-such-host.invalid/t.csv"); }), NO_CONNECTION);
}

TEST(DatasetDownload, HttpsFetchFollowsHttpsRedirects) {
    FakeService svc(FakeService::Options{.tls = true});
    api::HttpOptions o = client_options();
    // The local server uses its own certificate authority. Without this file the handshake would
    // fail, and each case would end in NO_CONNECTION for the wrong reason.
    o.ca_file = svc.ca_file();
    api::HttpClient client(o);

    FakeReply redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", (svc.url() + "/real.csv").toUtf8()}};
    svc.push("/t.csv", redirect);
    svc.push("/real.csv", csv_reply("Показатель;Норма\nГемоглобин;120-160\n"));
    // Takes the whole path at once: the blanks around the link are trimmed, the redirect is
    // followed, and the body is parsed into columns and rows.
    EXPECT_EQ(fetch(no_job(), "  " + svc.url() + "/t.csv ", &client),
              (Fetched{{"Показатель", "Норма"}, {{"Гемоглобин", "120-160"}}}));

    // An https redirect that points to plain http stops there.
    FakeService plain;
    plain.push("/x.csv", csv_reply("a\n1"));
    // Only the target changes; the reply keeps its status 302 from above.
    redirect.headers = {{"Location", (plain.url() + "/x.csv").toUtf8()}};
    svc.push("/t.csv", redirect);
    EXPECT_EQ(dataset_error([&] { fetch(no_job(), svc.url() + "/t.csv", &client); }), NO_CONNECTION);
    EXPECT_EQ(plain.count("/x.csv"), 0);

    EXPECT_EQ(dataset_error([&] { fetch(no_job(), "http://127.0.0.1/t.csv", &client); }), HTTPS_ONLY);

    // Endless redirects are no transport failure: the client's own error passes through.
    const QByteArray loop = (svc.url() + "/loop.csv").toUtf8();
    // The path redirects to itself on each request, so only the client's own limit can end the
    // chain.
    svc.set_handler([loop](const kalivra::testing::FakeRequest& req) -> std::optional<FakeReply> {
        if (req.path != "/loop.csv") return std::nullopt;
        FakeReply r;
        r.status = 302;
        r.headers = {{"Location", loop}};
        return r;
    });
    // The inner catch is there for a clear message. If the error were converted, EXPECT_THROW
    // would report just that nothing was thrown.
    EXPECT_THROW(
        {
            try {
                fetch(no_job(), svc.url() + "/loop.csv", &client);
            } catch (const DatasetError&) {
                ADD_FAILURE() << "converted to DatasetError";
            }
        },
        api::HttpError);
    // One original request and 20 followed redirects.
    EXPECT_EQ(svc.count("/loop.csv"), 21);
}

// ---- sync ------------------------------------------------------------------------

TEST(DatasetSync, FailureKeepsRowsAndRecordsTheError) {
    kalivra::testing::TestDb t;
    auto& db = t.db();
    FakeService svc(FakeService::Options{.tls = true});
    api::HttpOptions o = client_options();
    o.ca_file = svc.ca_file();
    api::HttpClient client(o);

    const QString url = svc.url() + "/t.csv";
    const qint64 id = repo::save_dataset(db, {{"title", "Нормы"}, {"url", url}, {"kind", "reference"}});
    // sync gets a record with just the id and the link: the link says what to load, the id where
    // to store the rows or the error.
    const Record ds{{"id", id}, {"url", url}};
    // Reads the row afresh on each call, so the results below are snapshots that can be compared.
    // The result is dereferenced unchecked, which relies on the data set existing.
    auto row = [&] { return *db.one("SELECT columns_json, rows_count, synced_at, error FROM dataset WHERE id = ?", {id}); };

    svc.push("/t.csv", csv_reply("a;b\n1;2\n3;4\n"));
    EXPECT_EQ(sync(no_job(), db, ds, &client).rows.size(), 2);
    const Record ok = row();
    EXPECT_EQ(ok.value("rows_count").toLongLong(), 2);
    EXPECT_FALSE(ok.value("error").isValid());
    EXPECT_EQ(repo::dataset_rows(db, id).size(), 2);

    FakeReply denied = csv_reply("");
    denied.status = 403;
    svc.push("/t.csv", denied);
    // A failure has two effects: the error is stored with the data set, and it is still thrown to
    // the caller.
    EXPECT_EQ(dataset_error([&] { sync(no_job(), db, ds, &client); }), ACCESS);
    const Record failed = row();
    EXPECT_EQ(failed.value("error").toString(), ACCESS);
    // synced_at is among the kept values, so it goes on telling when the stored rows were loaded
    // and not when the last attempt was made.
    for (const char* k : {"columns_json", "rows_count", "synced_at"}) EXPECT_EQ(failed.value(k), ok.value(k)) << k;
    EXPECT_EQ(repo::dataset_rows(db, id).size(), 2);

    // A refused link is recorded the same way.
    EXPECT_EQ(dataset_error([&] { sync(no_job(), db, Record{{"id", id}, {"url", "http://x"}}, &client); }), HTTPS_ONLY);
    EXPECT_EQ(row().value("error").toString(), HTTPS_ONLY);

    // A success after failures clears the error and replaces the rows: one row is left, not the
    // two old ones plus a new one.
    svc.push("/t.csv", csv_reply("a;b\n5;6\n"));
    sync(no_job(), db, ds, &client);
    EXPECT_FALSE(row().value("error").isValid());
    EXPECT_EQ(row().value("rows_count").toLongLong(), 1);
    EXPECT_EQ(repo::dataset_rows(db, id), (QList<QVariantList>{{"5", "6"}}));
}

// ---- patient import ----------------------------------------------------------------

TEST(PatientImport, ColumnRecognition) {
    struct Case {
        QStringList columns;
        QMap<QString, int> map;
    };
    // The map gives each field the zero-based index of its column. Case and outer blanks are
    // ignored, and the first matching column wins: "Телефон" keeps phone although "Тел" follows.
    // "Полис ОМС" is not mistaken for "Пол". Extra words are accepted for some names only:
    // "Фамилия пациента" is recognised, "Имя пациента" is not, nor are "Тел." with its dot and the
    // combined "ФИО".
    const QList<Case> cases = {
        {{"  Фамилия ", "Name", "DOB"}, {{"last_name", 0}, {"first_name", 1}, {"birth_date", 2}}},
        {{"ДР"}, {{"birth_date", 0}}},
        {{"Дата рождения (полная)", "Фамилия пациента", "Телефон мобильный"},
         {{"birth_date", 0}, {"last_name", 1}, {"phone", 2}}},
        {{"Телефон", "Тел"}, {{"phone", 0}}},
        {{"Полис ОМС", "Пол"}, {{"policy_no", 0}, {"sex", 1}}},
        {{"Имя пациента", "Тел.", "ФИО"}, {}},
        {{"E-mail", "Аллергия на", "Хронические заболевания", "Заболевания"},
         {{"email", 0}, {"allergies", 1}, {"chronic", 2}}},
    };
    for (const Case& c : cases) EXPECT_EQ(map_patient_columns(c.columns), c.map) << c.columns.join('|').toStdString();
}

TEST(PatientImport, DatesAndSex) {
    // Day-first dates may mix dots, slashes and hyphens, and single digits are padded. Year-first
    // dates need hyphens and may carry a time, which is dropped. The conversion only rearranges
    // the parts and does not consult a calendar, so 31.02.1990 passes. A two-digit year or text
    // after a day-first date gives no value.
    const QList<std::pair<QString, std::optional<QString>>> dates = {
        {"5.3.1990", "1990-03-05"},        {"05/03/1990", "1990-03-05"}, {" 05-03.1990 ", "1990-03-05"},
        {"1990-3-5 10:00", "1990-03-05"},  {"31.02.1990", "1990-02-31"}, {"05.03.90", std::nullopt},
        {"1990/03/05", std::nullopt},      {"05.03.1990 г.", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [in, out] : dates) EXPECT_EQ(_norm_date(in), out) << in.toStdString();

    // An unrecognised word gives an empty string, the same as an empty cell.
    const QList<std::pair<QString, QString>> sexes = {
        {"Ж", "f"}, {"MALE", "m"}, {" муж ", "m"}, {"женский", "f"}, {"f", "f"}, {"женщина", ""}, {"", ""},
    };
    for (const auto& [in, out] : sexes) EXPECT_EQ(_norm_sex(in), out) << in.toStdString();
}

TEST(PatientImport, CreatesCardsAndSkipsDuplicates) {
    kalivra::testing::TestDb t;
    auto& db = t.db();
    repo::save_patient(db, {{"last_name", "Иванов"}, {"first_name", "Иван"}, {"birth_date", "1990-03-05"}});
    // An archived card without a birth date, to show that both kinds still count when duplicates
    // are looked for.
    repo::save_patient(db, {{"last_name", "Петров"}, {"first_name", "Пётр"}, {"archived", 1}});

    const Fetched data{
        {"Фамилия", "Имя", "Отчество", "Дата рождения", "Пол", "Полис ОМС", "Рост"},
        {
            {"иванов", "ИВАН", "", "05.03.1990", "м", "", "180"},   // stored already
            {"Петров", "Пётр", "", "", "", "", ""},                 // archived, no birth date: a duplicate
            {"Сидорова", "Анна", "Олеговна", "1.2.1985", "Ж", "7700", "165"},
            {"сидорова", "анна", "олеговна", "01.02.1985", "", "", ""},  // same person again
            {"", "", "Только отчество", "", "", "", ""},
            {"Кузнецов"},                                            // short row
        }};
    // Two created, Сидорова and Кузнецов. Four skipped: two match stored cards, one repeats a row
    // created earlier in this same import, and one has neither surname nor first name. Names are
    // compared without regard to case and dates after conversion, so "05.03.1990" meets the stored
    // "1990-03-05".
    EXPECT_EQ(import_patients(db, data), (std::pair{2, 4}));

    // Without a value for the last argument archived cards are listed too, so the 4 is two stored
    // cards plus two new ones.
    const auto all = repo::list_patients(db, {}, std::nullopt);
    ASSERT_EQ(all.size(), 4);
    std::optional<repo::Record> anna, kuz;
    for (const auto& p : all) {
        if (p.value("last_name") == "Сидорова") anna = p;
        if (p.value("last_name") == "Кузнецов") kuz = p;
    }
    ASSERT_TRUE(anna && kuz);
    EXPECT_EQ(anna->value("birth_date").toString(), "1985-02-01");
    EXPECT_EQ(anna->value("sex").toString(), "f");
    EXPECT_EQ(anna->value("policy_no").toString(), "7700");
    // "Рост" is not among the imported columns, so the 165 in the row is ignored.
    EXPECT_FALSE(anna->value("height_cm").isValid());
    EXPECT_EQ(anna->value("archived").toLongLong(), 0);
    // A missing first name is stored as a dash, while a missing birth date stays null.
    EXPECT_EQ(kuz->value("first_name").toString(), QStringLiteral("—"));
    EXPECT_FALSE(kuz->value("birth_date").isValid());

    // Only a first name and a birth date: the surname becomes a dash.
    EXPECT_EQ(import_patients(db, Fetched{{"Имя", "Дата рождения"}, {{"Олег", "1970-01-01"}}}), (std::pair{1, 0}));
    const auto olegs = repo::list_patients(db, "— олег", std::nullopt);
    ASSERT_EQ(olegs.size(), 1);
    EXPECT_EQ(olegs[0].value("first_name").toString(), QStringLiteral("Олег"));

    // A usable header without rows is a normal result of zero and zero.
    EXPECT_EQ(import_patients(db, Fetched{{"Фамилия"}, {}}), (std::pair{0, 0}));
    // "Телефон" is a known column, but with neither name column the whole import is refused
    // instead of skipping row after row.
    EXPECT_EQ(dataset_error([&] { import_patients(db, Fetched{{"ФИО", "Телефон"}, {{"Иванов Иван", "1"}}}); }),
              QStringLiteral("В таблице нет столбцов «Фамилия» / «Имя»."));
    // Two stored, two from the first import and one from the second: the refused import left
    // nothing behind.
    EXPECT_EQ(repo::list_patients(db, {}, std::nullopt).size(), 5);
}
