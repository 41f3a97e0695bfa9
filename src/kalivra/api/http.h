#pragma once
// The program's one HTTP transport over libcurl: HTTP/1.1, certificates
// verified, a connect time-out and idle read/write time-outs (never a total
// one), gzip/deflate/zstd, redirects only when asked and then to https only,
// bodies and lines capped. libcurl never sends a request a second time by
// itself: a hidden re-send after a reused connection died is refused, so a
// paid request or a rotated refresh token is never presented twice.
// A transfer runs inside a job: a stop aborts it at once (Cancelled).

#include "kalivra/errors.h"
#include "kalivra/job.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kalivra::api {

using Headers = std::vector<std::pair<QByteArray, QByteArray>>;

struct HttpOptions {
    double connect_timeout = 15.0;
    // The transfer fails after this many seconds without a byte either way.
    double idle_timeout = 180.0;
    // Keep connections open and share them between the requests of this client.
    bool reuse_connections = true;
    // Follow redirects, to https addresses only (off: a redirect is an answer).
    bool https_redirects = false;
    long max_redirects = 5;
    qint64 max_body = 64LL * 1024 * 1024;  // a whole body, after decoding
    qint64 max_line = 4LL * 1024 * 1024;   // one line of a streamed body
    QString user_agent;
    // A file of trusted certificates in place of the system's (tests).
    QString ca_file;
};

struct HttpRequest {
    QByteArray method = "GET";
    QString url;
    Headers headers;
    std::optional<QByteArray> body;
};

struct HttpResponse {
    int status = 0;
    Headers headers;  // of the final answer, in arrival order
    QByteArray body;  // empty when the body was taken line by line
    // First value of a header (name without regard to case); empty when absent.
    QByteArray header(QByteArrayView name) const;
    bool has_header(QByteArrayView name) const;
};

// A transport failure: no complete answer.
class HttpError : public Error {
public:
    enum class Kind {
        ConnectFailed,   // no connection (refused, unresolved, TLS handshake or certificate)
        ConnectTimeout,  // establishing the connection took too long
        Timeout,         // no byte for idle_timeout once the request was on its way
        ConnectionLost,  // the connection broke while sending or receiving
        TooLarge,        // a body or a line over its cap
        BadBody,         // the body could not be decoded
        Protocol,        // anything else libcurl reports
    };
    HttpError(Kind kind, bool sent, int curl_code, const QString& message);
    Kind kind() const noexcept { return kind_; }
    // Whether the request may have reached the server; false only when it
    // surely never left this computer.
    bool sent() const noexcept { return sent_; }
    int curl_code() const noexcept { return curl_code_; }
    const char* type_name() const noexcept override { return "HttpError"; }

private:
    Kind kind_;
    bool sent_;
    int curl_code_;
};

// Splits bytes into lines at "\n", "\r\n" and "\r", also where an ending is
// cut between two chunks. Lines are handed out without their endings.
class LineSplitter {
public:
    using Emit = std::function<void(const QByteArray&)>;
    explicit LineSplitter(qint64 max_line = HttpOptions{}.max_line) : max_line_(max_line) {}
    void feed(const char* data, qsizetype size, const Emit& emit);
    // The last line when the input did not end with a line ending.
    void finish(const Emit& emit);

private:
    QByteArray pending_;
    bool after_cr_ = false;
    qint64 max_line_;
};

class HttpClient {
public:
    // true: take the body line by line through on_line; false: collect it whole.
    using OnHead = std::function<bool(const HttpResponse& head)>;
    using OnLine = std::function<void(const QByteArray& line)>;
    // One piece of the body as it arrives; nothing of it is kept.
    using OnChunk = std::function<void(const char* data, qsizetype size)>;

    explicit HttpClient(HttpOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpOptions& options() const noexcept { return options_; }

    // The whole answer. HttpError for a transport failure, Cancelled on a stop,
    // ValueError for an address this transport does not speak to.
    HttpResponse send(const JobContext& ctx, const HttpRequest& request);
    // The answer head first, then its body line by line (or whole, as on_head
    // decides). Exceptions of the callbacks end the transfer and come out here.
    HttpResponse stream(const JobContext& ctx, const HttpRequest& request, const OnHead& on_head,
                        const OnLine& on_line);
    // The answer head first (on_head's result is ignored), then the body piece by
    // piece through on_chunk, so a large download is never held in memory.
    HttpResponse stream_chunks(const JobContext& ctx, const HttpRequest& request, const OnHead& on_head,
                               const OnChunk& on_chunk);
    // Drops kept connections; requests under way finish on their own.
    void close();

private:
    struct Shared;
    HttpResponse perform(const JobContext& ctx, const HttpRequest& request, const OnHead* on_head,
                         const OnLine* on_line, const OnChunk* on_chunk = nullptr);

    HttpOptions options_;
    std::shared_ptr<Shared> shared_;
    std::mutex shared_lock_;
};

}  // namespace kalivra::api
