/*
 * Sends JSON requests to the service and decides, for each failure, whether to repeat, refresh the
 * token or give up. Whole-answer calls go through _request(), streamed ones through
 * stream_events(); both obtain a token with _ensure_token() first and share the back-off of
 * _delay(). Paid paths are repeated only when the request was not sent or the service answered
 * with the rate-limit code. An expired token leads to one refresh per call, and refresh_lock_ lets
 * concurrent jobs share its result. The refresh itself runs through _request() without
 * authorisation, so it cannot start another refresh.
 */
#include "kalivra/api/client.h"

#include "kalivra/config.h"
#include "kalivra/logs.h"
#include "kalivra/version.h"

#include <QRandomGenerator>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kalivra::api {

// A const at namespace scope has internal linkage by default; the extern declarations in the
// header are what make these two messages visible to other sources.
const QString BAD_RESPONSE_MESSAGE =
    QStringLiteral("Сервер вернул некорректный ответ. Повторите попытку позже.");
const QString STREAM_BROKEN_MESSAGE =
    QStringLiteral("Соединение с сервером прервалось до конца ответа. Повторите запрос.");

// _messages_body() refuses a type outside this set before anything is sent, so a new task type has
// to be added here first.
const QSet<QString>& TASK_TYPES() {
    static const QSet<QString> types{
        QStringLiteral("triage"),           QStringLiteral("second_opinion"),   QStringLiteral("generate_document"),
        QStringLiteral("visit_structure"),  QStringLiteral("drug_check"),       QStringLiteral("patient_brief"),
        QStringLiteral("lab_analysis"),     QStringLiteral("document_summary"), QStringLiteral("documents_qa"),
        QStringLiteral("chat"),             QStringLiteral("history_summary")};
    return types;
}

namespace {

// The only code after which a paid request may be sent again.
const QString BILLABLE_SAFE_CODE = QStringLiteral("rate_limited");
const QString REFRESH_PATH = QStringLiteral("/auth/refresh");

logs::Logger api_log() { return logs::get_logger(QStringLiteral("api")); }

// Failures of the connection itself; an undecodable or oversized body is not one.
bool is_transport_failure(const HttpError& e) {
    // Written as an exclusion: a kind added to HttpError later counts as a connection failure, and
    // so may be repeated, unless it is named here.
    return e.kind() != HttpError::Kind::TooLarge && e.kind() != HttpError::Kind::BadBody;
}

// Keeps the transport error as the cause, so the caller sees one exception type without losing the
// detail.
NetworkUnavailable network_unavailable(std::exception_ptr cause) {
    NetworkUnavailable err;
    err.set_cause(std::move(cause));
    return err;
}

std::optional<QString> text_member(const json::Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return json::str(*it);
}

// Python truth of a JSON value.
bool truthy_json(const json::Json& v) {
    switch (v.type()) {
    case json::Json::value_t::null: return false;
    case json::Json::value_t::boolean: return v.get<bool>();
    case json::Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case json::Json::value_t::array:
    case json::Json::value_t::object: return !v.empty();
    case json::Json::value_t::number_integer: return v.get<qint64>() != 0;
    case json::Json::value_t::number_unsigned: return v.get<quint64>() != 0;
    case json::Json::value_t::number_float: return v.get<double>() != 0.0;
    default: return true;
    }
}

// Keeps the key present with a null value, so events built from a plain answer have the same keys
// whether or not the service sent the member.
json::Json member_or_null(const json::Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? json::Json(nullptr) : *it;
}

// A missing, null or empty usage becomes {}. A non-empty value is passed on as it is, even when it
// is not an object.
json::Json usage_of(const json::Json& obj) {
    auto it = obj.find("usage");
    if (it == obj.end() || !truthy_json(*it)) return json::Json::object();
    return *it;
}

// An exception of the caller's event callback, kept apart from the stream's own failures.
struct ConsumerFailure {
    std::exception_ptr error;
};

}  // namespace

// The address is checked in the first initializer, so a bad one throws before the transport
// exists. An infinite or NaN base delay becomes 0, which turns off both the exponential part and
// the random spread of _delay().
ServerClient::ServerClient(const QString& base_url, std::shared_ptr<TokenStore> tokens, Options options)
    : base_url_(config::validate_api_url(base_url)),
      tokens_(std::move(tokens)),
      fingerprint_(options.fingerprint),
      max_retries_(options.max_retries),
      base_delay_(std::isfinite(options.base_delay) ? std::max(0.0, options.base_delay) : 0.0),
      max_delay_(options.max_delay),
      sleep_(options.sleep ? std::move(options.sleep)
                           : Sleep([](const JobContext& ctx, double s) { ctx.sleep(s); })) {
    if (!tokens_) throw ValueError(QStringLiteral("нужно хранилище токенов"));
    // Works on a copy of the transport settings. The assignments below come after the copy, so
    // they override whatever the caller put in those fields.
    HttpOptions http = options.http;
    http.idle_timeout = options.timeout;
    http.user_agent = QStringLiteral("Kalivra/") + QString::fromLatin1(VERSION);
    http.https_redirects = false;
    http_ = std::make_shared<HttpClient>(http);
}

ServerClient::~ServerClient() = default;

QString ServerClient::base_url() const {
    std::lock_guard guard(base_lock_);
    return base_url_;
}

void ServerClient::set_base_url(const QString& url) {
    // Validation comes before the lock and the assignment, so a throw leaves the old address in
    // place.
    const QString valid = config::validate_api_url(url);
    std::lock_guard guard(base_lock_);
    base_url_ = valid;
}

QString ServerClient::fingerprint() {
    // The lock is held during the computation, so jobs racing on first use compute the value once
    // and all send the same one. Later calls return the cached string even if the computer is
    // renamed.
    std::lock_guard guard(fingerprint_lock_);
    if (!fingerprint_) fingerprint_ = device_fingerprint();
    return *fingerprint_;
}

void ServerClient::set_on_session_revoked(std::function<void()> callback) {
    std::lock_guard guard(callback_lock_);
    on_session_revoked_ = std::move(callback);
}

void ServerClient::aclose() {
    std::shared_ptr<HttpClient> old;
    {
        std::lock_guard guard(http_lock_);
        // The pointer is taken out under the lock but closed outside it, so a slow close does not
        // block http(). A second call finds null and does nothing.
        old = std::move(http_);
    }
    if (old) old->close();
}

// Returns a shared copy, which keeps the transport object alive for a request in progress even
// when aclose() drops the member.
std::shared_ptr<HttpClient> ServerClient::http() const {
    std::lock_guard guard(http_lock_);
    if (!http_) throw RuntimeError(QStringLiteral("Соединение с сервером уже закрыто."));
    return http_;
}

HttpRequest ServerClient::make_request(const QByteArray& method, const QString& path,
                                       const std::optional<QByteArray>& body, const Headers& extra) const {
    HttpRequest req;
    req.method = method;
    req.url = base_url() + path;  // read once per attempt: one whole address
    req.headers = extra;
    if (body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = body;
    }
    return req;
}

// Without an access token the result is an empty list, not a header with an empty value.
Headers ServerClient::_auth_headers() const {
    const auto at = tokens_->access_token();
    if (!at || at->isEmpty()) return {};
    return {{"Authorization", "Bearer " + at->toUtf8()}};
}

// The refresh path is included because its answer rotates the refresh token: after a lost answer
// the old token may already be spent, so sending it again is not harmless.
bool ServerClient::_billable(const QString& path) {
    return path.startsWith(QStringLiteral("/llm/")) || path.startsWith(QStringLiteral("/ocr/")) ||
           path == REFRESH_PATH;
}

// The wait is the longer of the back-off and the server's own request. With a base of 1 and a
// maximum of 60, attempt 3 gives 8 s plus up to 0.1 s, and attempt 6 gives 60 s instead of 64,
// plus the spread. A Retry-After of 30 at attempt 3 gives 30 s, and one of 500 is cut to 120.
double ServerClient::_delay(int attempt, std::optional<double> retry_after) const {
    const double exp_part = std::min(max_delay_, base_delay_ * std::pow(2.0, double(std::max(0, attempt))));
    const double spread = 0.1 * base_delay_;
    // bounded() needs a positive limit, so a zero base delay skips the random part.
    const double u = spread > 0 ? QRandomGenerator::global()->bounded(spread) : 0.0;
    double server = retry_after && std::isfinite(*retry_after) ? *retry_after : 0.0;
    server = std::min(server, max_retry_after);
    return std::max(exp_part + u, server);
}

// Arrays, numbers and broken text all give none, so callers can look up members without checking
// the type again.
std::optional<json::Json> ServerClient::_json_or_none(const QByteArray& body) {
    auto parsed = json::try_parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

json::Json ServerClient::_request(const JobContext& ctx, const QByteArray& method, const QString& path,
                                  const std::optional<json::Json>& body, bool auth) {
    // Serialised once before the loop, so each repeat carries the same bytes, including the
    // request id of a message.
    const std::optional<QByteArray> payload =
        body ? std::optional<QByteArray>(json::dumps_utf8(*body)) : std::nullopt;
    const bool billable = _billable(path);
    const int retries = max_retries_;
    int attempt = 0;
    bool refreshed = false;
    // With 4 retries a request is sent at most 5 times, plus once more after a token refresh,
    // since the refresh does not advance the attempt counter.
    for (;;) {
        std::optional<QString> token;
        Headers headers;
        if (auth) {
            _ensure_token(ctx);
            token = tokens_->access_token();
            headers = _auth_headers();
        }
        HttpResponse resp;
        try {
            resp = http()->send(ctx, make_request(method, path, payload, headers));
        } catch (const HttpError& e) {
            if (!is_transport_failure(e)) throw;
            // Once a paid request has left, the service may have done the work although the answer
            // was lost, so it is not repeated. A free request is repeated either way.
            const bool sent = billable && e.sent();
            if (!sent && attempt < retries) {
                sleep_(ctx, _delay(attempt, std::nullopt));
                ++attempt;
                continue;
            }
            api_log().warning(QStringLiteral("network unavailable: path=%1").arg(path));
            throw network_unavailable(std::current_exception());
        }

        std::optional<ApiError> error;
        if (resp.status < 400) {
            // An empty success body counts as {}, so calls that return nothing need no special
            // case. A non-empty body that is not an object is turned into an error below and goes
            // through the same retry decision.
            if (resp.body.isEmpty()) return json::Json::object();
            if (auto obj = _json_or_none(resp.body)) return std::move(*obj);
            error.emplace(QStringLiteral("upstream_error"), BAD_RESPONSE_MESSAGE, std::nullopt, resp.status);
        } else {
            error.emplace(ApiError::from_body(resp.status, _json_or_none(resp.body)));
        }
        api_log().info(QStringLiteral("api error: path=%1 status=%2 code=%3")
                           .arg(path, QString::number(resp.status), error->code()));

        // Comes before the retry decision, so an expired token costs neither a wait nor an
        // attempt. The flag stops a loop when the new token is reported as expired too.
        if (auth && error->code() == u"token_expired" && !refreshed) {
            refreshed = true;
            _refresh_once(ctx, token);
            continue;
        }
        // For a paid path the error's own retryable() is ignored and only the rate-limit code
        // counts.
        const bool retry_ok = billable ? error->code() == BILLABLE_SAFE_CODE : error->retryable();
        if (retry_ok && attempt < retries) {
            sleep_(ctx, _delay(attempt, error->retry_after()));
            ++attempt;
            continue;
        }
        throw *error;
    }
}

// ---- session ---------------------------------------------------------------

void ServerClient::_ensure_token(const JobContext& ctx) {
    const auto at = tokens_->access_token();
    if (at && !at->isEmpty()) return;
    const auto rt = tokens_->refresh_token();
    // With no refresh token there is nothing to ask the service, so the 401 is raised locally
    // without a request.
    if (!rt || rt->isEmpty()) throw ApiError(QStringLiteral("unauthorized"), {}, std::nullopt, 401);
    // No stale token is named, so a non-empty token that another job has installed by then is
    // accepted.
    _refresh_once(ctx, std::nullopt);
}

void ServerClient::_refresh_once(const JobContext& ctx, const std::optional<QString>& stale_token) {
    std::unique_lock lock(refresh_lock_, std::defer_lock);
    // Waiting behind another job's refresh stays interruptible.
    while (!lock.try_lock_for(std::chrono::milliseconds(50))) ctx.check_stop();
    const auto at = tokens_->access_token();
    // Two jobs both fail with token A. The first installs B; the second then gets the lock, sees B
    // instead of A and returns, so the rotated refresh token is not spent twice.
    if (at && !at->isEmpty() && at != stale_token) return;  // another job refreshed meanwhile
    refresh(ctx);
}

AuthInfo ServerClient::refresh(const JobContext& ctx) {
    // This copy is both sent and later compared in replace(), which ties the answer to the session
    // that asked for it.
    const auto rt = tokens_->refresh_token();
    if (!rt || rt->isEmpty()) throw ApiError(QStringLiteral("unauthorized"), {}, std::nullopt, 401);
    json::Json body = json::Json::object();
    body["refresh_token"] = rt->toStdString();
    body["device_fingerprint"] = fingerprint().toStdString();

    json::Json answer;
    try {
        // Authorisation is off: with it, a missing access token would lead back to
        // _refresh_once(), which would wait for the lock this thread may already hold.
        answer = _request(ctx, "POST", REFRESH_PATH, body, false);
    } catch (const ApiError& e) {
        // Only an explicit rejection ends the session. Other service errors and network failures
        // leave the tokens stored for a later try.
        if (e.code() != u"unauthorized") throw;
        tokens_->clear();
        session_revoked_.store(true);
        api_log().warning(QStringLiteral("refresh rejected: session cleared"));
        std::function<void()> callback;
        {
            std::lock_guard guard(callback_lock_);
            // Copied out so that the callback runs without callback_lock_ and may itself replace
            // the callback. When the call came through _refresh_once(), refresh_lock_ is still
            // held, so the callback must not wait for another refresh.
            callback = on_session_revoked_;
        }
        if (callback) {
            try {
                callback();
            } catch (...) {
            }
        }
        const QString& generic = USER_MESSAGES().at(QStringLiteral("unauthorized"));
        // Only a message that differs from the generic one is passed on; otherwise the text handed
        // over is empty.
        SessionRevoked revoked(e.message() != generic ? e.message() : QString());
        revoked.set_cause(std::current_exception());
        throw revoked;
    }
    const AuthInfo info = AuthInfo::from_response(answer);
    // Fails when the stored refresh token changed during the request, for example through a
    // sign-out. The new tokens are then discarded instead of reviving the ended session.
    if (!tokens_->replace(rt, info)) throw SessionRevoked(QStringLiteral("Сеанс завершён: выполнен выход."));
    session_revoked_.store(false);
    return info;
}

// ---- AI calls --------------------------------------------------------------

json::Json ServerClient::app_version(const JobContext& ctx) {
    // Needs no token, so it works before sign-in, and as a free path it is repeated even after a
    // request that was already sent.
    return _request(ctx, "GET", QStringLiteral("/app/version"), std::nullopt, false);
}

json::Json ServerClient::_messages_body(const QString& task_type, const json::Json& messages,
                                        const std::optional<QString>& mode, bool stream,
                                        const std::optional<QString>& request_id, const QString& lang) {
    if (!TASK_TYPES().contains(task_type)) throw ValueError(QStringLiteral("неизвестный task_type"));
    // An empty id is treated like an absent one and replaced by a random UUID. The body is built
    // before the retry loops, so repeats keep the same id.
    const QString rid = request_id && !request_id->isEmpty()
                            ? *request_id
                            : QUuid::createUuid().toString(QUuid::WithoutBraces);
    json::Json body = json::Json::object();
    body["task_type"] = task_type.toStdString();
    body["stream"] = stream;
    body["messages"] = messages;
    json::Json metadata = json::Json::object();
    metadata["request_id"] = rid.toStdString();
    metadata["lang"] = lang.toStdString();
    body["metadata"] = std::move(metadata);
    if (mode && !mode->isEmpty()) body["mode"] = mode->toStdString();
    return body;
}

MessageResult ServerClient::messages(const JobContext& ctx, const QString& task_type, const json::Json& messages,
                                     const MessageOptions& options) {
    const json::Json body =
        _messages_body(task_type, messages, options.mode, false, options.request_id, options.lang);
    const json::Json answer = _request(ctx, "POST", QStringLiteral("/llm/messages"), body);
    MessageResult result;
    // A missing or non-text "text" leaves the result's text empty and is not an error here.
    if (auto t = text_member(answer, "text")) result.text = *t;
    result.engine = text_member(answer, "engine");
    result.prompt_version = text_member(answer, "prompt_version");
    result.stop_reason = text_member(answer, "stop_reason");
    result.usage = usage_of(answer);
    result.warning = text_member(answer, "warning");
    return result;
}

void ServerClient::stream_events(const JobContext& ctx, const QString& task_type, const json::Json& messages,
                                 const MessageOptions& options, const OnEvent& consumer) {
    const json::Json body =
        _messages_body(task_type, messages, options.mode, true, options.request_id, options.lang);
    const QByteArray payload = json::dumps_utf8(body);
    const QString path = QStringLiteral("/llm/messages");
    int attempt = 0;
    bool refreshed = false;

    auto hand_out = [&](const StreamEvent& ev) {
        try {
            if (consumer) consumer(ev);
        } catch (...) {
            // The wrapper carries the callback's exception past the handlers below. Unwrapped, an
            // ApiError from the callback could be mistaken for the service's own and cause a
            // repeat.
            throw ConsumerFailure{std::current_exception()};
        }
    };

    for (;;) {
        // Reset for each attempt, together with the parser and the flags below, so half an event
        // from a broken stream cannot leak into the next one.
        bool emitted = false;
        std::optional<QString> stale;
        try {
            _ensure_token(ctx);
            stale = tokens_->access_token();
            bool done = false;
            bool event_stream = false;
            SSEParser parser;
            auto on_event = [&](const StreamEvent& ev) {
                if (ev.event == u"ping") return;
                // An error inside a stream that began with a success status has no failing status
                // of its own, so 502 is supplied and the ApiError handler below judges it like
                // other failures.
                if (ev.event == u"error") throw ApiError::from_body(502, ev.data);
                // Set before the callback runs. From the first delta on the request is not
                // repeated, since the caller would receive the text twice; "start" does not set
                // it, so a repeat can deliver a second "start".
                if (ev.event == u"delta") emitted = true;
                if (ev.event == u"done") done = true;
                hand_out(ev);
            };
            const HttpResponse resp = http()->stream(
                ctx, make_request("POST", path, payload, _auth_headers()),
                [&](const HttpResponse& head) {
                    // Only an event stream is taken line by line. For an error or a plain JSON
                    // answer this returns false, and the body is read from the response
                    // afterwards.
                    if (head.status >= 400) return false;
                    event_stream = head.header("content-type").contains("text/event-stream");
                    return event_stream;
                },
                [&](const QByteArray& line) {
                    if (auto ev = parser.feed_line(QString::fromUtf8(line))) on_event(*ev);
                });

            if (resp.status >= 400) throw ApiError::from_body(resp.status, _json_or_none(resp.body));
            if (!event_stream) {
                // A plain JSON answer stands in for the whole stream.
                const auto obj = _json_or_none(resp.body);
                if (!obj || !obj->contains("text") || !(*obj)["text"].is_string())
                    throw ApiError(QStringLiteral("upstream_error"), BAD_RESPONSE_MESSAGE, std::nullopt,
                                   resp.status);
                // The plain answer is replayed as the same three events, so the consumer needs no
                // second path.
                hand_out({QStringLiteral("start"),
                          json::Json{{"engine", member_or_null(*obj, "engine")},
                                     {"prompt_version", member_or_null(*obj, "prompt_version")}}});
                hand_out({QStringLiteral("delta"), json::Json{{"text", (*obj)["text"]}}});
                hand_out({QStringLiteral("done"), json::Json{{"stop_reason", member_or_null(*obj, "stop_reason")},
                                                             {"usage", usage_of(*obj)},
                                                             {"warning", member_or_null(*obj, "warning")}}});
                return;
            }
            // The parser may still hold a last event when the connection ends, and it could be the
            // "done" that the next check requires.
            if (auto ev = parser.flush()) on_event(*ev);
            if (!done) throw NetworkUnavailable(STREAM_BROKEN_MESSAGE);
            return;
        } catch (const ConsumerFailure& f) {
            // Rethrows the callback's own exception with its original type, without a repeat.
            std::rethrow_exception(f.error);
        } catch (const HttpError& e) {
            if (!is_transport_failure(e)) throw;
            // The request is repeated only if no text was handed out, attempts remain and it had
            // not been sent, because this path is a paid one.
            if (emitted || attempt >= max_retries_ || e.sent()) throw network_unavailable(std::current_exception());
            sleep_(ctx, _delay(attempt, std::nullopt));
            ++attempt;
        } catch (const ApiError& e) {
            // Here a refresh also requires that no delta was handed out, because continuing starts
            // the whole answer again.
            if (e.code() == u"token_expired" && !refreshed && !emitted) {
                refreshed = true;
                _refresh_once(ctx, stale);
                continue;
            }
            if (e.code() == BILLABLE_SAFE_CODE && !emitted && attempt < max_retries_) {
                sleep_(ctx, _delay(attempt, e.retry_after()));
                ++attempt;
                continue;
            }
            throw;
        }
    }
}

MessageResult ServerClient::messages_stream(const JobContext& ctx, const QString& task_type,
                                            const json::Json& messages, const MessageOptions& options,
                                            const OnEvent& on_event) {
    MessageResult result;
    QStringList pieces;
    stream_events(ctx, task_type, messages, options, [&](const StreamEvent& ev) {
        const json::Json& d = ev.data;
        if (ev.event == u"start") {
            // A repeated attempt may deliver "start" again; plain assignment lets the later one
            // win.
            result.engine = text_member(d, "engine");
            result.prompt_version = text_member(d, "prompt_version");
        } else if (ev.event == u"delta") {
            // Pieces cannot double up across attempts, since stream_events() does not repeat after
            // a delta.
            if (auto t = text_member(d, "text"); t && !t->isEmpty()) pieces.append(*t);
        } else if (ev.event == u"done") {
            result.stop_reason = text_member(d, "stop_reason");
            result.usage = usage_of(d);
            result.warning = text_member(d, "warning");
        }
        // The caller's callback runs after the result has taken in the event. An exception from it
        // ends the stream and reaches the caller unchanged.
        if (on_event) on_event(ev);
    });
    result.text = pieces.join(QString());
    return result;
}

json::Json ServerClient::ocr_page(const JobContext& ctx, const QString& page_id, const QByteArray& image,
                                  const QString& media_type, const OcrOptions& options) {
    json::Json body = json::Json::object();
    body["page_id"] = page_id.toStdString();
    // Base64 turns every 3 bytes into 4 characters, so a 3 MB image makes about 4 MB of body, and
    // that text is held in memory across repeats.
    body["image"] = image.toBase64().toStdString();
    body["media_type"] = media_type.toStdString();
    body["hint"] = options.hint.toStdString();
    body["lang"] = options.lang.toStdString();
    // The "/ocr/" prefix makes this a paid path, so a page whose answer was lost after sending is
    // reported as a network failure and not sent again.
    return _request(ctx, "POST", QStringLiteral("/ocr/page"), body);
}

}  // namespace kalivra::api
