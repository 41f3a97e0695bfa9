/*
 * Runs an HTTP/1.1 server on a loopback port for tests to script and observe. One thread accepts
 * connections and hands each to a thread of its own, which reads a request, logs it, gets a reply
 * from answer() and writes it out, then waits for the next one on the same connection. Test
 * threads and serving threads share the log, the scripted replies, the tokens and the release
 * counters under mutex_. The condition variable cv_ serves both sides: it wakes tests waiting for
 * a request and serving threads that pause, stall or hold a chunk.
 */
#include "fake_service.h"

#include "kalivra/api/auth.h"
#include "kalivra/api/client.h"

#include <QDir>
#include <QTemporaryDir>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kalivra::testing {

using Json = nlohmann::ordered_json;

namespace {

// A status that is not listed still gets a phrase, so a script may answer with any number.
QByteArray reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

QByteArray gzip(const QByteArray& data) {
    z_stream zs{};
    // Window bits 15 ask for the largest window, and the added 16 makes zlib write a gzip header
    // and trailer instead of its own.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH below can
    // write the whole stream; the buffer is then cut to total_out.
    QByteArray out(qsizetype(deflateBound(&zs, uLong(data.size())) + 32), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    zs.avail_in = uInt(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(qsizetype(zs.total_out));
    deflateEnd(&zs);
    return out;
}

QByteArray dump(const Json& j) { return QByteArray::fromStdString(j.dump()); }

// A self-signed certificate for 127.0.0.1: a throw-away trust anchor of one test run.
void make_certificate(SSL_CTX* ctx, const QString& pem_path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) throw std::runtime_error("certificate");
    // The version field counts from zero, so 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), long(std::time(nullptr)));
    // Validity starts an hour in the past, so a small clock difference does not reject the
    // certificate, and ends a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // Using the subject as the issuer too is what makes the certificate self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // A client that connects by address checks the IP entry of the alternative name. CA:TRUE and
    // keyCertSign let this same certificate act as the trust anchor that signed it.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // The signature covers all the fields above, so signing has to come after the last change to
    // them.
    X509_sign(cert, key, EVP_sha256());
    // The context takes its own references to the certificate and the key, so both can be freed at
    // the end of this function.
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    FILE* f = std::fopen(QFile::encodeName(pem_path).constData(), "wb");
    if (!f) throw std::runtime_error("pem file");
    PEM_write_X509(f, cert);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
}

}  // namespace

// ---- requests and replies ----------------------------------------------------

QByteArray FakeRequest::header(QByteArrayView name) const {
    // The first match wins when a header is repeated. A missing header and one with an empty value
    // both come back as empty.
    for (const auto& [k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

Json FakeRequest::json() const {
    try {
        return Json::parse(body.toStdString());
    } catch (const std::exception&) {
        return nullptr;
    }
}

QByteArray FakeRequest::bearer() const {
    const QByteArray auth = header("authorization");
    // The prefix is compared with its case and its space, 7 characters in all; another scheme
    // yields an empty token.
    return auth.startsWith("Bearer ") ? auth.mid(7) : QByteArray();
}

FakeReply FakeReply::json(const Json& body, int status) {
    FakeReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = dump(body);
    return r;
}

FakeReply FakeReply::error(int status, const std::optional<QString>& code, const std::optional<QString>& message,
                           const std::optional<double>& retry_after) {
    Json body = Json::object();
    // A missing code leaves its field out, while a missing message or retry_after is sent as null:
    // error(400, "bad_request") gives {"code":"bad_request","message":null,"retry_after":null}.
    if (code) body["code"] = code->toStdString();
    body["message"] = message ? Json(message->toStdString()) : Json(nullptr);
    body["retry_after"] = retry_after ? Json(*retry_after) : Json(nullptr);
    return json(body, status);
}

QByteArray sse_event(const QString& name, const Json& data) {
    // dump() writes compact JSON with line breaks inside strings escaped, so one data line holds
    // the whole value and the blank line can end the event.
    return "event: " + name.toUtf8() + "\ndata: " + dump(data) + "\n\n";
}

FakeReply FakeReply::events(const std::vector<std::pair<QString, Json>>& events, int delay_ms) {
    std::vector<QByteArray> pieces;
    for (const auto& [name, data] : events) pieces.push_back(sse_event(name, data));
    return stream(pieces, delay_ms);
}

FakeReply FakeReply::stream(const std::vector<QByteArray>& pieces, int delay_ms) {
    FakeReply r;
    r.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}, {"Cache-Control", "no-cache"}};
    // The delay applies before every piece, the first included. With no pieces the reply has no
    // chunks, and serve() sends it as an empty body with Content-Length: 0.
    for (const auto& p : pieces) r.chunks.push_back({p, delay_ms});
    return r;
}

FakeReply FakeReply::stalled() {
    FakeReply r;
    r.stall = true;
    r.stall_before_head = true;
    return r;
}

FakeReply FakeReply::dropped() {
    FakeReply r;
    r.drop = true;
    return r;
}

// ---- connections ---------------------------------------------------------------

struct FakeService::Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    int id = 0;
    // Bytes received but not yet consumed. They outlive a single read_request() call, because one
    // read may already bring the start of the next request.
    QByteArray buf;
    // Guards closed, since the serving thread and the service's destructor may both call shut().
    std::mutex close_lock;
    bool closed = false;

    // The descriptor is closed when the last owner lets go, not in shut(). Until then its number
    // cannot be reused, so a late shut() never reaches a different socket.
    ~Conn() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    // Wakes a blocked read or write of the serving thread.
    void shut() {
        std::lock_guard g(close_lock);
        if (!closed && fd >= 0) ::shutdown(fd, SHUT_RDWR);
        closed = true;
    }
    qsizetype read_some(char* out, qsizetype n) {
        if (ssl) {
            // Errors and an orderly end both become 0, which callers treat as the end of the
            // connection.
            const int r = SSL_read(ssl, out, int(n));
            return r > 0 ? r : 0;
        }
        for (;;) {
            const ssize_t r = ::recv(fd, out, size_t(n), 0);
            // A signal may interrupt the call without anything being wrong with the socket, so the
            // read is repeated.
            if (r < 0 && errno == EINTR) continue;
            return r > 0 ? r : 0;
        }
    }
    bool write_all(const QByteArray& data) {
        qsizetype done = 0;
        // One write may take only part of the data, so the loop goes on from done until everything
        // is out or the connection fails.
        while (done < data.size()) {
            qsizetype w;
            if (ssl) {
                const int r = SSL_write(ssl, data.constData() + done, int(data.size() - done));
                w = r > 0 ? r : -1;
            } else {
                const ssize_t r = ::send(fd, data.constData() + done, size_t(data.size() - done), MSG_NOSIGNAL);
                if (r < 0 && errno == EINTR) continue;
                w = r;
            }
            if (w <= 0) return false;
            done += w;
        }
        return true;
    }
    // One request: head up to the blank line, then Content-Length bytes of body.
    bool read_request(FakeRequest& req) {
        char tmp[16384];
        qsizetype head_end;
        // The search runs again over the whole buffer after every read, so a blank line split
        // between two reads is still found. A connection that ends first yields false.
        while ((head_end = buf.indexOf("\r\n\r\n")) < 0) {
            const qsizetype n = read_some(tmp, sizeof tmp);
            if (n <= 0) return false;
            buf.append(tmp, n);
        }
        // Splitting at the line feed leaves a carriage return on each line, which the trimmed()
        // calls below remove.
        const QList<QByteArray> lines = buf.left(head_end).split('\n');
        buf.remove(0, head_end + 4);
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        // Method and target are required; the protocol version is not looked at.
        if (first.size() < 2) return false;
        req.method = first[0];
        req.target = first[1];
        // Cuts the query off: "/ocr/page?x=1" gives the path "/ocr/page", while target keeps the
        // full text.
        req.path = req.target.left(req.target.indexOf('?') < 0 ? req.target.size() : req.target.indexOf('?'));
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // Skips lines without a colon or with nothing before it.
            if (colon <= 0) continue;
            req.headers.emplace_back(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
            if (line.left(colon).trimmed().compare("content-length", Qt::CaseInsensitive) == 0)
                length = line.mid(colon + 1).trimmed().toLongLong();
        }
        // Part of the body may have arrived with the head, so only the rest is read. Without a
        // Content-Length header the length stays 0 and the body is empty.
        while (buf.size() < length) {
            const qsizetype n = read_some(tmp, sizeof tmp);
            if (n <= 0) return false;
            buf.append(tmp, n);
        }
        req.body = buf.left(length);
        // Whatever follows the body stays in buf for the next call.
        buf.remove(0, length);
        return true;
    }
};

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options) : options_(options) {
    // Writing to a connection the client has closed raises SIGPIPE, which would end the test
    // process. The plain send() passes MSG_NOSIGNAL, but SSL_write has no such flag. The setting
    // holds for the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    if (options_.tls) {
        static QTemporaryDir dir;  // lives for the test run; one PEM per service
        tmp_dir_ = dir.path();
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        // The object's address in the name keeps services that exist at the same time from
        // overwriting each other's file.
        ca_file_ = QDir(tmp_dir_).filePath(QStringLiteral("fake-%1.pem").arg(quintptr(this), 0, 16));
        make_certificate(ctx, ca_file_);
        ssl_ctx_ = ctx;
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so parallel test runs do not collide; getsockname
    // reads the choice back below.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(listen_fd_, 64) < 0)
        throw std::runtime_error("fake service: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The accept thread sleeps in poll(), which cv_ cannot wake, so the destructor writes to this
    // pipe instead.
    if (::pipe2(wake_pipe_, O_CLOEXEC) < 0) throw std::runtime_error("pipe");
    // Started last, because the thread uses the listening socket and the pipe at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeService::~FakeService() {
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard g(mutex_);
        // The flag and the snapshot of connections are taken under one lock. accept_loop() checks
        // the flag under the same lock before it adds a connection, so the snapshot misses none.
        stopping_ = true;
        conns = conns_;
    }
    cv_.notify_all();
    const char c = 'x';
    (void)!::write(wake_pipe_[1], &c, 1);
    // Once the acceptor has ended nothing can add to threads_, so the loop below may walk it
    // without the lock.
    acceptor_.join();
    // Ends reads and writes that block in the kernel; notify_all() above has reached the threads
    // that wait on cv_. Without both steps a join could hang.
    for (auto& conn : conns) conn->shut();
    for (auto& t : threads_) t.join();
    conns_.clear();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
    if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

QString FakeService::url() const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(options_.tls ? u"https" : u"http").arg(port_);
}

void FakeService::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Anything on the pipe means the service is ending, so it is checked before a new
        // connection is accepted.
        if (fds[1].revents) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Small chunks go out at once instead of being gathered by the kernel, which keeps
        // scripted timing visible to the client.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto conn = std::make_shared<Conn>();
        conn->fd = fd;
        std::lock_guard g(mutex_);
        // Returning here drops the only reference to conn, and its destructor closes the socket.
        if (stopping_) return;
        conn->id = ++next_conn_;
        conns_.push_back(conn);
        threads_.emplace_back([this, conn] { serve(conn); });
    }
}

bool FakeService::pause(int ms) {
    std::unique_lock lock(mutex_);
    // wait_for returns the value of the predicate: true when the service is stopping, false when
    // the time ran out. The negation turns a full pause into true. Other notifications just lead
    // to another check of stopping_.
    return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void FakeService::stall_until_released() {
    std::unique_lock lock(mutex_);
    // Remembering the current number means release() frees the stalls that are waiting now. One
    // that begins later reads the new number and waits for the next release: a stall that saw 0
    // ends at 1, and one begun at 1 ends at 2.
    const int gen = release_gen_;
    cv_.wait(lock, [&] { return stopping_ || release_gen_ != gen; });
}

bool FakeService::wait_step() {
    std::unique_lock lock(mutex_);
    // steps_ is a stock of permits shared by all connections. A step() made before a chunk arrives
    // is kept, so two early calls let two held chunks pass without waiting.
    cv_.wait(lock, [&] { return stopping_ || steps_ > 0; });
    if (stopping_) return false;
    --steps_;
    return true;
}

void FakeService::serve(std::shared_ptr<Conn> conn) {
    if (ssl_ctx_) {
        // The handshake runs on the connection's own thread, so a slow or failing client does not
        // hold up the acceptor.
        conn->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
        SSL_set_fd(conn->ssl, conn->fd);
        if (SSL_accept(conn->ssl) <= 0) {
            ERR_clear_error();
            conn->shut();
            return;
        }
    }
    for (;;) {
        FakeRequest req;
        // False covers a client that has closed, a broken request line and a shut-down service;
        // all of them end the loop and reach shut() below.
        if (!conn->read_request(req)) break;
        req.connection = conn->id;
        {
            std::lock_guard g(mutex_);
            // Logged before any reply is chosen or delayed, so wait_for() also sees requests that
            // are stalled, dropped or still pausing.
            log_.push_back(req);
        }
        cv_.notify_all();
        FakeReply reply = answer(req);

        // The delay comes before the drop and stall checks, so a delayed drop keeps the client
        // waiting first.
        if (reply.delay_ms > 0 && !pause(reply.delay_ms)) break;
        if (reply.drop) break;
        if (reply.stall && reply.stall_before_head) {
            stall_until_released();
            break;
        }
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason(reply.status) + "\r\n";
        for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
        // Chunks take precedence: when there are some, body and gzip are ignored.
        const bool chunked = !reply.chunks.empty();
        QByteArray body = reply.body;
        // Compression has to come before the Content-Length line, which must count the compressed
        // bytes.
        if (!chunked && reply.gzip) {
            body = gzip(body);
            head += "Content-Encoding: gzip\r\n";
        }
        head += chunked ? QByteArray("Transfer-Encoding: chunked\r\n")
                        : "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        if (reply.close) head += "Connection: close\r\n";
        head += "\r\n";
        if (!chunked) {
            if (!conn->write_all(head + body)) break;
        } else {
            if (!conn->write_all(head)) break;
            bool ok = true;
            for (const auto& c : reply.chunks) {
                // The hold comes before the delay, so a chunk freed by step() still waits its
                // delay_ms.
                if (c.hold && !wait_step()) {
                    ok = false;
                    break;
                }
                if (c.delay_ms > 0 && !pause(c.delay_ms)) {
                    ok = false;
                    break;
                }
                // A chunk of size zero would mark the end of the body, so an empty piece is not
                // written, though its hold and delay have already taken effect.
                if (c.bytes.isEmpty()) continue;
                // The chunk size is written in hexadecimal: 26 bytes start with "1a".
                const QByteArray piece = QByteArray::number(c.bytes.size(), 16) + "\r\n" + c.bytes + "\r\n";
                if (!conn->write_all(piece)) {
                    ok = false;
                    break;
                }
            }
            if (!ok) break;
            // Stalls before the closing zero chunk, so the client has every piece but still waits
            // for the end of the body.
            if (reply.stall) {
                stall_until_released();
                break;
            }
            // Leaving without the zero chunk lets the client see a body that was broken off.
            if (reply.cut) break;
            if (!conn->write_all("0\r\n\r\n")) break;
        }
        // Reached by whole bodies only: the answer is complete, but the connection stays open
        // until the release.
        if (reply.stall) {
            stall_until_released();
            break;
        }
        if (reply.close || reply.cut) break;
    }
    conn->shut();
}

// ---- scripting -------------------------------------------------------------------

void FakeService::push(const QByteArray& path, FakeReply reply) {
    std::lock_guard g(mutex_);
    // Replies queue up per path, each used for one request; when the queue is empty, requests to
    // the path go on to the handler.
    queued_[path].push_back(std::move(reply));
}

void FakeService::set_handler(std::function<std::optional<FakeReply>(const FakeRequest&)> handler) {
    std::lock_guard g(mutex_);
    handler_ = std::move(handler);
}

void FakeService::release() {
    {
        std::lock_guard g(mutex_);
        ++release_gen_;
    }
    cv_.notify_all();
}

void FakeService::step() {
    {
        std::lock_guard g(mutex_);
        ++steps_;
    }
    cv_.notify_all();
}

std::vector<FakeRequest> FakeService::requests() const {
    std::lock_guard g(mutex_);
    return log_;
}

std::vector<FakeRequest> FakeService::requests(const QByteArray& path) const {
    std::vector<FakeRequest> out;
    std::lock_guard g(mutex_);
    for (const auto& r : log_)
        if (r.path == path) out.push_back(r);
    return out;
}

int FakeService::count(const QByteArray& path) const { return int(requests(path).size()); }

bool FakeService::wait_for(const QByteArray& path, int n, int timeout_ms) const {
    std::unique_lock lock(mutex_);
    // Counts over the whole log, so requests from before the call count too. Returns false if the
    // time runs out first.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        int c = 0;
        for (const auto& r : log_) c += r.path == path;
        return c >= n;
    });
}

// ---- the protocol ------------------------------------------------------------------

QString FakeService::issue_session() {
    std::lock_guard g(mutex_);
    // Numbers come from the counter the refresh answer also uses: after a first session "rt-1", a
    // refresh hands out "at-2" and "rt-2".
    const QString rt = QStringLiteral("rt-%1").arg(++token_seq_);
    valid_refresh_.insert(rt);
    return rt;
}

void FakeService::expire_access_tokens() {
    std::lock_guard g(mutex_);
    // The tokens move to a set of their own instead of vanishing, because the answer differs:
    // "token_expired" for these, "unauthorized" for unknown ones. Refresh tokens stay valid.
    expired_access_.insert(valid_access_.begin(), valid_access_.end());
    valid_access_.clear();
}

void FakeService::set_refresh_delay_ms(int ms) {
    std::lock_guard g(mutex_);
    refresh_delay_ms_ = ms;
}

FakeReply FakeService::answer(const FakeRequest& req) {
    std::function<std::optional<FakeReply>(const FakeRequest&)> handler;
    {
        std::lock_guard g(mutex_);
        auto it = queued_.find(req.path);
        // A queued reply wins even when a handler is set, and the handler is then not called for
        // that request.
        if (it != queued_.end() && !it->second.empty()) {
            FakeReply r = std::move(it->second.front());
            it->second.pop_front();
            return r;
        }
        // Copied so that the handler can run without the lock. It may then call methods such as
        // push() or requests(), which lock mutex_ themselves and would otherwise deadlock.
        handler = handler_;
    }
    if (handler)
        if (auto r = handler(req)) return *r;
    return protocol_answer(req);
}

FakeReply FakeService::protocol_answer(const FakeRequest& req) {
    const Json body = req.json();
    if (req.path == "/app/version" && req.method == "GET")
        return FakeReply::json({{"version", "0.1.9"}, {"notes", ""}});

    if (req.path == "/auth/refresh" && req.method == "POST") {
        int delay = 0;
        {
            std::lock_guard g(mutex_);
            // Read under the lock but waited for without it, as pause() locks mutex_ itself.
            delay = refresh_delay_ms_;
        }
        if (delay > 0) pause(delay);
        if (!body.is_object() || !body.contains("refresh_token") || !body["refresh_token"].is_string() ||
            !body.contains("device_fingerprint") || !body["device_fingerprint"].is_string() ||
            body["device_fingerprint"].get<std::string>().size() != 64)
            return FakeReply::error(400, QStringLiteral("bad_request"));
        const QString rt = QString::fromStdString(body["refresh_token"].get<std::string>());
        // Held until the answer is built, so checking and rotating are one step. Of two concurrent
        // refreshes with the same token the second finds it used.
        std::lock_guard g(mutex_);
        // Has to come before the check for valid tokens: a used token is no longer in that set
        // either, and would be refused without revoking anything.
        if (used_refresh_.count(rt)) {
            // A rotated token shown again: every token of the device is revoked.
            valid_refresh_.clear();
            // Revoked access tokens are not put among the expired ones, so they answer
            // "unauthorized".
            valid_access_.clear();
            return FakeReply::error(401, QStringLiteral("unauthorized"));
        }
        if (!valid_refresh_.count(rt)) return FakeReply::error(401, QStringLiteral("unauthorized"));
        valid_refresh_.erase(rt);
        used_refresh_.insert(rt);
        const int n = ++token_seq_;
        const QString at = QStringLiteral("at-%1").arg(n);
        const QString next = QStringLiteral("rt-%1").arg(n);
        valid_access_.insert(at);
        valid_refresh_.insert(next);
        return FakeReply::json({{"access_token", at.toStdString()},
                                {"refresh_token", next.toStdString()},
                                {"token_type", "bearer"},
                                {"expires_in", 900}});
    }

    const bool paid = req.path.startsWith("/llm/") || req.path.startsWith("/ocr/");
    if (paid) {
        // The token is checked before the method and the body. A request without one looks up an
        // empty string, which is in neither set, and gets "unauthorized".
        const QString token = QString::fromUtf8(req.bearer());
        std::lock_guard g(mutex_);
        if (expired_access_.count(token)) return FakeReply::error(401, QStringLiteral("token_expired"));
        if (!valid_access_.count(token)) return FakeReply::error(401, QStringLiteral("unauthorized"));
    }
    if (req.path == "/llm/messages" && req.method == "POST") {
        if (!body.is_object() || !body.contains("task_type"))
            return FakeReply::error(400, QStringLiteral("bad_request"));
        // The two deltas joined give the same text as the plain JSON answer below, so both modes
        // can be compared.
        if (body.value("stream", false)) {
            return FakeReply::events({{QStringLiteral("start"), {{"engine", "fake-engine"}, {"prompt_version", "v1"}}},
                                      {QStringLiteral("progress"), {{"stage", "thinking"}}},
                                      {QStringLiteral("delta"), {{"text", "Ответ "}}},
                                      {QStringLiteral("delta"), {{"text", "сервиса."}}},
                                      {QStringLiteral("done"),
                                       {{"stop_reason", "end_turn"},
                                        {"usage", {{"input_tokens", 12}, {"output_tokens", 3}}},
                                        {"warning", nullptr}}}});
        }
        return FakeReply::json({{"text", "Ответ сервиса."},
                                {"engine", "fake-engine"},
                                {"prompt_version", "v1"},
                                {"stop_reason", "end_turn"},
                                {"usage", {{"input_tokens", 12}, {"output_tokens", 3}}}});
    }
    if (req.path == "/ocr/page" && req.method == "POST") {
        if (!body.is_object() || !body.contains("image")) return FakeReply::error(400, QStringLiteral("bad_request"));
        return FakeReply::json({{"page_id", body.value("page_id", "")}, {"markdown", "# Страница"}, {"unclear", Json::array()}});
    }
    // Also reached by a known path with the wrong method.
    return FakeReply::error(404, QStringLiteral("not_found"));
}

std::shared_ptr<api::ServerClient> signed_in_client(FakeService& svc, const QString& data_dir) {
    auto tokens = std::make_shared<api::TokenStore>(data_dir + QStringLiteral("/auth.bin"));
    // issue_session() registers the refresh token as valid, so the client's first refresh with it
    // succeeds.
    tokens->update(api::AuthInfo{std::nullopt, svc.issue_session()});
    api::ClientOptions o;
    // 64 characters, the length the refresh answer demands of a device fingerprint.
    o.fingerprint = QString(64, u'a');
    o.sleep = [](const JobContext&, double) {};
    return std::make_shared<api::ServerClient>(svc.url(), tokens, o);
}

}  // namespace kalivra::testing
