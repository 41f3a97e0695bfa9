#pragma once
// An in-process stand-in for the AI service: a real HTTP/1.1 server on
// 127.0.0.1 (optionally TLS with a throw-away certificate) that speaks the
// service's protocol — bearer tokens, /auth/refresh with rotation and reuse
// detection, /llm/messages as JSON or as an event stream, /ocr/page,
// /app/version and the error body {"code", "message", "retry_after"}.
// Tests script single answers per path (status, headers, events with delays,
// a stall, a drop, a cut mid-body, gzip) and read back every request received.

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace kalivra::api {
class ServerClient;
}

namespace kalivra::testing {

using FakeHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

struct FakeRequest {
    QByteArray method;
    QByteArray path;    // without the query
    QByteArray target;  // as sent
    FakeHeaders headers;
    QByteArray body;
    int connection = 0;  // 1 for the first connection accepted, 2 for the next...

    QByteArray header(QByteArrayView name) const;
    // The parsed body; null when it is not JSON.
    nlohmann::ordered_json json() const;
    // The token of "Authorization: Bearer <token>", empty without one.
    QByteArray bearer() const;
};

struct FakeChunk {
    QByteArray bytes;
    int delay_ms = 0;  // before this piece is written
    bool hold = false; // waits for one step() before this piece is written
};

struct FakeReply {
    int status = 200;
    FakeHeaders headers;
    QByteArray body;
    // When set, the body goes out chunked, piece by piece, each written by itself.
    std::vector<FakeChunk> chunks;
    int delay_ms = 0;    // before the answer head
    bool stall = false;  // after the head and chunks (or instead of the head when there are none
                         // and stall_before_head), wait until release() or the end of the service
    bool stall_before_head = false;
    bool drop = false;   // close the connection without a byte of answer
    bool cut = false;    // close after the chunks, without ending the body
    bool gzip = false;   // whole bodies only
    bool close = false;  // "Connection: close" and close after the answer

    static FakeReply json(const nlohmann::ordered_json& body, int status = 200);
    static FakeReply error(int status, const std::optional<QString>& code,
                           const std::optional<QString>& message = std::nullopt,
                           const std::optional<double>& retry_after = std::nullopt);
    // An event stream written as one chunk per event.
    static FakeReply events(const std::vector<std::pair<QString, nlohmann::ordered_json>>& events,
                            int delay_ms = 0);
    // An event stream from raw bytes, one chunk per piece.
    static FakeReply stream(const std::vector<QByteArray>& pieces, int delay_ms = 0);
    static FakeReply stalled();  // never answers
    static FakeReply dropped();  // closes without answering
};

// The wire form of one event: "event: <name>\ndata: <json>\n\n".
QByteArray sse_event(const QString& name, const nlohmann::ordered_json& data);

class FakeService {
public:
    struct Options {
        bool tls = false;
    };

    FakeService();
    explicit FakeService(Options options);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    QString url() const;  // http(s)://127.0.0.1:<port>
    quint16 port() const { return port_; }
    // TLS: the PEM file of the service's self-signed certificate, to be trusted by tests.
    QString ca_file() const { return ca_file_; }

    // ---- protocol state
    // A new refresh token bound to this service, as a session set-up would hand out.
    QString issue_session();
    // Every access token issued so far now answers "token_expired".
    void expire_access_tokens();
    // Delay before the refresh answer (to let concurrent jobs meet).
    void set_refresh_delay_ms(int ms);
    int refreshes() const { return count("/auth/refresh"); }

    // ---- scripting
    // The next request to `path` gets `reply` (queued in order) instead of the protocol's own answer.
    void push(const QByteArray& path, FakeReply reply);
    // Asked first for every request; no value: go on as usual.
    void set_handler(std::function<std::optional<FakeReply>(const FakeRequest&)> handler);
    // Ends every stall now.
    void release();
    // Lets one held chunk go (now, or as soon as one waits).
    void step();

    // ---- what arrived
    std::vector<FakeRequest> requests() const;
    std::vector<FakeRequest> requests(const QByteArray& path) const;
    int count(const QByteArray& path) const;
    // Waits until `n` requests to `path` were received.
    bool wait_for(const QByteArray& path, int n, int timeout_ms = 5000) const;

private:
    struct Conn;
    void accept_loop();
    void serve(std::shared_ptr<Conn> conn);
    FakeReply answer(const FakeRequest& req);
    FakeReply protocol_answer(const FakeRequest& req);
    bool pause(int ms);      // false when the service is stopping
    void stall_until_released();
    bool wait_step();  // false when the service is stopping

    Options options_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    quint16 port_ = 0;
    QString ca_file_;
    QString tmp_dir_;
    void* ssl_ctx_ = nullptr;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    int release_gen_ = 0;
    int steps_ = 0;
    std::vector<FakeRequest> log_;
    std::map<QByteArray, std::deque<FakeReply>> queued_;
    std::function<std::optional<FakeReply>(const FakeRequest&)> handler_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
    int next_conn_ = 0;

    // protocol
    int token_seq_ = 0;
    int refresh_delay_ms_ = 0;
    std::set<QString> valid_refresh_;
    std::set<QString> used_refresh_;
    std::set<QString> valid_access_;
    std::set<QString> expired_access_;
};

// The program's service client signed in to `svc`: its tokens in auth.bin of
// `data_dir`, no wait between repeats.
std::shared_ptr<api::ServerClient> signed_in_client(FakeService& svc, const QString& data_dir);

}  // namespace kalivra::testing
