/*
 * Runs each HTTP request on its own libcurl easy and multi handle, blocking the caller until the
 * answer, a failure or a stop. The public calls differ only in the callbacks they hand to perform,
 * which checks the address, sets the options and drives the loop. libcurl calls back into a
 * Transfer on the stack: on_prereq before sending, on_header for the head, on_write for the body.
 * Exceptions of these callbacks are held there and rethrown after the loop. Between calls only the
 * options and the shared connection cache remain.
 */
#include "kalivra/api/http.h"

#include <QUrl>

#include <curl/curl.h>

#include <array>
#include <cmath>
#include <exception>
#include <mutex>
#include <stop_token>

namespace kalivra::api {

namespace {

const QString MSG_CONNECT = QStringLiteral("Не удалось подключиться к серверу.");
const QString MSG_CONNECT_TIMEOUT = QStringLiteral("Сервер не отвечает на подключение.");
const QString MSG_TLS = QStringLiteral("Сертификат сервера не прошёл проверку.");
const QString MSG_TIMEOUT = QStringLiteral("Сервер слишком долго не отвечает.");
const QString MSG_LOST = QStringLiteral("Соединение с сервером прервалось.");
const QString MSG_TOO_LARGE = QStringLiteral("Ответ сервера слишком большой.");
const QString MSG_BAD_BODY = QStringLiteral("Ответ сервера не удалось прочитать.");
const QString MSG_PROTOCOL = QStringLiteral("Ошибка обмена данными с сервером.");
const QString MSG_STOPPED = QStringLiteral("Операция отменена.");

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_local_host(const QString& host) {
    const QString h = host.toLower();
    return h == u"localhost" || h == u"127.0.0.1" || h == u"::1";
}

// https anywhere; plain http only to this machine.
void check_address(const QString& url) {
    // Strict parsing rejects malformed text rather than repairing it. QUrl gives an IPv6 host
    // without brackets, which is why is_local_host compares with a bare ::1. Only the first
    // address is judged here; redirect targets are limited by CURLOPT_REDIR_PROTOCOLS_STR in
    // perform.
    const QUrl u(url, QUrl::StrictMode);
    const QString scheme = u.scheme().toLower();
    if (!u.isValid() || u.host().isEmpty())
        throw ValueError(QStringLiteral("Некорректный адрес сервера."));
    if (scheme == u"https") return;
    if (scheme == u"http" && is_local_host(u.host())) return;
    throw ValueError(QStringLiteral("Адрес сервера должен начинаться с https://."));
}

// Rounds up and applies the minimum because 0 would switch libcurl's low-speed check off: with
// minimum 1, 0.2 gives 1 and 180.0 gives 180. The negated comparison also sends NaN to the
// minimum.
long whole_seconds(double s, long minimum) {
    if (!(s > 0)) return minimum;
    return std::max(minimum, long(std::ceil(s)));
}

}  // namespace

QByteArray HttpResponse::header(QByteArrayView name) const {
    for (const auto& [k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

bool HttpResponse::has_header(QByteArrayView name) const {
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

HttpError::HttpError(Kind kind, bool sent, int curl_code, const QString& message)
    : Error(message), kind_(kind), sent_(sent), curl_code_(curl_code) {}

// ---- line splitter ---------------------------------------------------------

void LineSplitter::feed(const char* data, qsizetype size, const Emit& emit) {
    qsizetype i = 0;
    // Fed "ab\r" and then "\ncd\n", the first call emits "ab" and sets after_cr_; the second skips
    // the LF and emits "cd". Without the flag an empty line would appear between them. An empty
    // chunk leaves the flag set for the next one.
    if (after_cr_ && size > 0) {
        after_cr_ = false;
        if (data[0] == '\n') i = 1;  // the LF of a CRLF cut between chunks
    }
    qsizetype start = i;
    for (; i < size; ++i) {
        const char c = data[i];
        if (c != '\n' && c != '\r') continue;
        pending_.append(data + start, i - start);
        if (pending_.size() > max_line_)
            throw HttpError(HttpError::Kind::TooLarge, true, 0, MSG_TOO_LARGE);
        QByteArray line;
        line.swap(pending_);
        if (c == '\r') {
            if (i + 1 < size) {
                if (data[i + 1] == '\n') ++i;
            } else {
                after_cr_ = true;
            }
        }
        start = i + 1;
        emit(line);
    }
    pending_.append(data + start, size - start);
    // The unfinished tail is capped too, or a body without line endings would grow pending_
    // without limit. A tail of exactly max_line_ bytes passes.
    if (pending_.size() > max_line_) throw HttpError(HttpError::Kind::TooLarge, true, 0, MSG_TOO_LARGE);
}

void LineSplitter::finish(const Emit& emit) {
    after_cr_ = false;
    // Input that ended with a line ending leaves nothing here, so "a\n" yields "a" and no extra
    // empty line.
    if (pending_.isEmpty()) return;
    QByteArray line;
    line.swap(pending_);
    emit(line);
}

// ---- shared connection cache -------------------------------------------------

struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Shared() {
        share = curl_share_init();
        if (!share) throw RuntimeError(QStringLiteral("curl_share_init failed"));
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Shared() { curl_share_cleanup(share); }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks[size_t(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks[size_t(data) % CURL_LOCK_DATA_LAST].unlock();
    }
};

// ---- one transfer ----------------------------------------------------------

namespace {

// State of one perform call, reached by the C callbacks through their user pointer. The raw
// pointers borrow from the client, perform's arguments and its locals, so a Transfer must not
// outlive that call.
struct Transfer {
    const HttpOptions* options = nullptr;
    const JobContext* ctx = nullptr;
    CURL* easy = nullptr;
    const HttpClient::OnHead* on_head = nullptr;
    const HttpClient::OnLine* on_line = nullptr;
    const HttpClient::OnChunk* on_chunk = nullptr;
    qint64 chunked_bytes = 0;

    HttpResponse response;
    bool head_done = false;
    bool by_lines = false;
    LineSplitter splitter;
    std::exception_ptr error;

    int prereq_calls = 0;
    bool answer_since_prereq = false;
    bool resend_refused = false;

    // Takes effect once: on_header calls it when the final head ends, and on_write and perform
    // call it again in case that did not happen. The flag is set before on_head runs, so a
    // throwing callback is not called twice. Without on_head, as in send, by_lines stays false and
    // the body is collected.
    void finish_head() {
        if (head_done) return;
        head_done = true;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        response.status = int(code);
        by_lines = on_head && (*on_head)(response);
    }
    // An interim 1xx answer, or a redirect that libcurl is about to follow, is not final.
    bool is_final_head() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        if (code < 200) return false;
        // With redirects on, a 302 with Location is passed over, while a 304 without one is final.
        // With redirects off both are final.
        if (options->https_redirects && code >= 300 && code < 400) {
            for (const auto& [name, value] : response.headers)
                if (name.compare("location", Qt::CaseInsensitive) == 0) return false;
        }
        return true;
    }
    void emit_line(const QByteArray& line) { (*on_line)(line); }
};

// Receives one header line per call, its ending included. Returning a count other than len makes
// libcurl abort with a write error; that is how an exception stops the transfer without unwinding
// through C code.
size_t on_header(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    try {
        QByteArray line(buf, qsizetype(len));
        while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
        if (line.startsWith("HTTP/")) {
            // A new answer head (an interim 1xx or a redirect came before).
            t->response.headers.clear();
            t->answer_since_prereq = true;
        } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
            t->response.headers.emplace_back(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
        } else if (line.isEmpty() && t->is_final_head()) {
            // The head is judged when it ends, not at the first body byte, so a
            // refused answer never waits for a body that may not come.
            t->finish_head();
        }
        return len;
    } catch (...) {
        t->error = std::current_exception();
        return 0;
    }
}

size_t on_write(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    try {
        t->finish_head();
        // on_chunk is tested first, so on_head's result has no effect in chunk mode. This branch
        // and the collecting one check max_body before accepting a piece; line mode has a limit
        // per line but none for the total.
        if (t->on_chunk) {
            t->chunked_bytes += qint64(len);
            if (t->chunked_bytes > t->options->max_body)
                throw HttpError(HttpError::Kind::TooLarge, true, 0, MSG_TOO_LARGE);
            (*t->on_chunk)(buf, qsizetype(len));
        } else if (t->by_lines) {
            t->splitter.feed(buf, qsizetype(len), [t](const QByteArray& l) { t->emit_line(l); });
        } else {
            if (t->response.body.size() + qint64(len) > t->options->max_body)
                throw HttpError(HttpError::Kind::TooLarge, true, 0, MSG_TOO_LARGE);
            t->response.body.append(buf, qsizetype(len));
        }
        return len;
    } catch (...) {
        t->error = std::current_exception();
        return 0;
    }
}

// A nonzero return aborts the transfer; perform then sees the stop request and throws Cancelled
// instead of a transport error.
int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(ud);
    return t->ctx->stop_requested() ? 1 : 0;
}

// Called before every request libcurl sends. A second call without an answer
// in between is libcurl re-sending on its own after a reused connection died;
// the first send may already have reached the server, so it is refused.
int on_prereq(void* ud, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(ud);
    // After a followed redirect on_header has seen an answer, so the next request passes and
    // prereq_calls becomes 2. After a reused connection died without an answer, the call is
    // refused and the count stays 1.
    if (t->prereq_calls > 0 && !t->answer_since_prereq) {
        t->resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    ++t->prereq_calls;
    t->answer_since_prereq = false;
    return CURL_PREREQFUNC_OK;
}

HttpError map_failure(CURLcode rc, const Transfer& t) {
    // libcurl runs on_prereq once the connection, TLS included, is ready and before the request
    // goes out. A count of 0 thus means nothing was sent, and the same time-out code becomes
    // ConnectTimeout here but Timeout further down. After a redirect the count is already
    // positive, so a failed connection to the next host reaches the lower switch.
    const bool sent = t.prereq_calls > 0;
    using K = HttpError::Kind;
    if (!sent) {
        switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError(K::ConnectTimeout, false, rc, MSG_CONNECT_TIMEOUT);
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
            return HttpError(K::ConnectFailed, false, rc, MSG_TLS);
        default:
            return HttpError(K::ConnectFailed, false, rc, MSG_CONNECT);
        }
    }
    // The refusal arrives as an aborted-by-callback code, which the switch would report as
    // Protocol, so the flag is tested first.
    if (t.resend_refused) return HttpError(K::ConnectionLost, true, rc, MSG_LOST);
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError(K::Timeout, true, rc, MSG_TIMEOUT);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
        return HttpError(K::ConnectionLost, true, rc, MSG_LOST);
    case CURLE_BAD_CONTENT_ENCODING:
        return HttpError(K::BadBody, true, rc, MSG_BAD_BODY);
    case CURLE_FILESIZE_EXCEEDED:
        return HttpError(K::TooLarge, true, rc, MSG_TOO_LARGE);
    default:
        return HttpError(K::Protocol, true, rc, MSG_PROTOCOL);
    }
}

struct EasyHandle {
    CURL* h = curl_easy_init();
    ~EasyHandle() { curl_easy_cleanup(h); }
};
struct MultiHandle {
    CURLM* h = curl_multi_init();
    ~MultiHandle() { curl_multi_cleanup(h); }
};
struct SList {
    curl_slist* list = nullptr;
    void add(const QByteArray& line) {
        curl_slist* next = curl_slist_append(list, line.constData());
        if (!next) throw std::bad_alloc();
        list = next;
    }
    ~SList() { curl_slist_free_all(list); }
};

}  // namespace

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {
    global_init();
    if (options_.reuse_connections) shared_ = std::make_shared<Shared>();
}

HttpClient::~HttpClient() = default;

// The lock guards the pointer swap against the copy taken in perform. A new cache replaces the old
// one, so the client stays usable; with reuse off there is none to replace.
void HttpClient::close() {
    std::lock_guard guard(shared_lock_);
    // Transfers under way hold their own reference; the cache goes with the last one.
    if (shared_) shared_ = std::make_shared<Shared>();
}

HttpResponse HttpClient::send(const JobContext& ctx, const HttpRequest& request) {
    return perform(ctx, request, nullptr, nullptr);
}

HttpResponse HttpClient::stream(const JobContext& ctx, const HttpRequest& request, const OnHead& on_head,
                                const OnLine& on_line) {
    return perform(ctx, request, &on_head, &on_line);
}

HttpResponse HttpClient::stream_chunks(const JobContext& ctx, const HttpRequest& request, const OnHead& on_head,
                                       const OnChunk& on_chunk) {
    return perform(ctx, request, &on_head, nullptr, &on_chunk);
}

HttpResponse HttpClient::perform(const JobContext& ctx, const HttpRequest& request, const OnHead* on_head,
                                 const OnLine* on_line, const OnChunk* on_chunk) {
    check_address(request.url);
    ctx.check_stop();

    // Declared before the handles and so destroyed after them: the share must not be cleaned up
    // while an easy handle still uses it. The copy also keeps the cache alive if close runs
    // meanwhile.
    std::shared_ptr<Shared> shared;
    {
        std::lock_guard guard(shared_lock_);
        shared = shared_;
    }

    EasyHandle easy;
    MultiHandle multi;
    if (!easy.h || !multi.h) throw RuntimeError(QStringLiteral("curl init failed"));
    CURL* e = easy.h;

    Transfer t;
    t.options = &options_;
    t.ctx = &ctx;
    t.easy = e;
    t.on_head = on_head;
    t.on_line = on_line;
    t.on_chunk = on_chunk;
    t.splitter = LineSplitter(options_.max_line);

    const QByteArray url = request.url.toUtf8();
    curl_easy_setopt(e, CURLOPT_URL, url.constData());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    const QByteArray ca = options_.ca_file.toLocal8Bit();
    if (!ca.isEmpty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca.constData());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // At least 1 ms, since 0 would select libcurl's own default; 15.0 gives 15000.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(std::max(1.0, options_.connect_timeout * 1000.0)));
    // These two options form the idle time-out: less than 1 byte per second for that many seconds
    // fails the transfer, while a slow but moving one may run on.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, whole_seconds(options_.idle_timeout, 1));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    if (options_.https_redirects) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, options_.max_redirects);
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    } else {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (shared) {
        curl_easy_setopt(e, CURLOPT_SHARE, shared->share);
    } else {
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    }
    const QByteArray ua = options_.user_agent.toUtf8();
    if (!ua.isEmpty()) curl_easy_setopt(e, CURLOPT_USERAGENT, ua.constData());

    SList headers;
    // curl_slist_append copies each string, so the temporaries may go. libcurl does not copy the
    // list itself, so headers has to live until the transfer ends.
    for (const auto& [k, v] : request.headers) headers.add(k + ": " + v);
    headers.add("Expect:");  // no 100-continue round trip before the body
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);

    if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.constData());
    }
    if (request.body) {
        // The explicit size lets the body contain zero bytes. libcurl keeps only the pointer, so
        // request.body must stay unchanged until the transfer ends.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->constData());
    } else if (request.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);

    if (curl_multi_add_handle(multi.h, e) != CURLM_OK) throw RuntimeError(QStringLiteral("curl_multi_add_handle failed"));
    CURLcode result = CURLE_OK;
    bool stopped = false;
    {
        // A stop wakes the wait below at once instead of at the next poll.
        CURLM* m = multi.h;
        // curl_multi_wakeup may be called from another thread, and a wake-up sent before the poll
        // makes that poll return at once, so a stop between the check and the wait is not missed.
        // The inner scope removes the callback before the multi handle is destroyed.
        std::stop_callback wake(ctx.stop_token(), [m] { curl_multi_wakeup(m); });
        int running = 1;
        for (;;) {
            CURLMcode mc = curl_multi_perform(m, &running);
            if (mc != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            // Completion is looked at before the stop, so an answer that is already whole is
            // returned even when a stop arrives in the same round.
            if (!running) {
                int left = 0;
                while (CURLMsg* msg = curl_multi_info_read(m, &left))
                    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
                break;
            }
            if (ctx.stop_requested()) {
                stopped = true;
                break;
            }
            curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        }
    }
    curl_multi_remove_handle(multi.h, e);

    // The order matters: a callback exception makes libcurl report a mere write error, so the
    // stored one goes first. A stop comes next because on_progress turns it into an abort code
    // that map_failure would class as a transport failure.
    if (t.error) std::rethrow_exception(t.error);
    if (stopped || (result != CURLE_OK && ctx.stop_requested())) throw Cancelled(MSG_STOPPED);
    if (result != CURLE_OK) throw map_failure(result, t);

    // After the transfer: a head without any body byte, and the last line.
    t.finish_head();
    // Reached only on success, so the cut-off line of a broken transfer is not emitted. In chunk
    // mode by_lines may be true, but the splitter was never fed and emits nothing.
    if (t.by_lines) t.splitter.finish([&t](const QByteArray& l) { t.emit_line(l); });
    return std::move(t.response);
}

}  // namespace kalivra::api
