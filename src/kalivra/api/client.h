#pragma once
// The client of the AI service: requests with retries and back-off, the
// session's token refresh with rotation, AI messages (whole and streamed) and
// page recognition. Every call is a blocking job step: waits and transfers end
// at once when the job's stop token is set (Cancelled).

#include "kalivra/api/auth.h"
#include "kalivra/api/errors.h"
#include "kalivra/api/http.h"
#include "kalivra/api/sse.h"
#include "kalivra/job.h"
#include "kalivra/json.h"

#include <QSet>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kalivra::api {

// The task types "/llm/messages" accepts.
const QSet<QString>& TASK_TYPES();
extern const QString BAD_RESPONSE_MESSAGE;
// An answer stream that ended before its "done" event.
extern const QString STREAM_BROKEN_MESSAGE;

struct MessageResult {
    QString text;
    std::optional<QString> engine;
    std::optional<QString> prompt_version;
    std::optional<QString> stop_reason;
    json::Json usage = json::Json::object();
    std::optional<QString> warning;
};

struct MessageOptions {
    std::optional<QString> mode;
    std::optional<QString> request_id;
    QString lang = QStringLiteral("ru");
};

struct OcrOptions {
    QString hint = QStringLiteral("other");
    QString lang = QStringLiteral("ru");
};

struct ClientOptions {
    std::optional<QString> fingerprint;  // absent: computed on first use
    double timeout = 180.0;              // idle read/write time-out of a transfer
    int max_retries = 4;
    double base_delay = 1.0;  // a negative value counts as 0
    double max_delay = 60.0;
    std::function<void(const JobContext& ctx, double seconds)> sleep;  // absent: the job's interruptible sleep
    // Transport settings; the time-out and user agent above win.
    HttpOptions http;
};

class ServerClient {
public:
    using Sleep = std::function<void(const JobContext& ctx, double seconds)>;
    using OnEvent = std::function<void(const StreamEvent&)>;

    using Options = ClientOptions;

    static constexpr double max_retry_after = 120.0;

    // ValueError of validate_api_url for an unusable address.
    ServerClient(const QString& base_url, std::shared_ptr<TokenStore> tokens, Options options = {});
    ~ServerClient();
    ServerClient(const ServerClient&) = delete;
    ServerClient& operator=(const ServerClient&) = delete;

    QString base_url() const;
    // Requests started afterwards go to the new address; an invalid one is
    // refused (ValueError) and the old one kept.
    void set_base_url(const QString& url);
    TokenStore& tokens() const { return *tokens_; }
    QString fingerprint();
    int max_retries() const { return max_retries_; }
    double base_delay() const { return base_delay_; }
    double max_delay() const { return max_delay_; }

    bool session_revoked() const { return session_revoked_.load(); }
    // Called on the job's thread, once per rejected refresh; errors it raises are ignored.
    void set_on_session_revoked(std::function<void()> callback);

    // Drops the connections; requests made afterwards fail.
    void aclose();

    json::Json app_version(const JobContext& ctx);
    MessageResult messages(const JobContext& ctx, const QString& task_type, const json::Json& messages,
                           const MessageOptions& options = {});
    // Hands each event of the answer stream to on_event as it arrives.
    MessageResult messages_stream(const JobContext& ctx, const QString& task_type, const json::Json& messages,
                                  const MessageOptions& options = {}, const OnEvent& on_event = {});
    // The events of one streamed request, with the repeat rules of streams.
    void stream_events(const JobContext& ctx, const QString& task_type, const json::Json& messages,
                       const MessageOptions& options, const OnEvent& consumer);
    json::Json ocr_page(const JobContext& ctx, const QString& page_id, const QByteArray& image,
                        const QString& media_type, const OcrOptions& options = {});
    AuthInfo refresh(const JobContext& ctx);

    // Building blocks, used by the operations above and by tests.
    json::Json _request(const JobContext& ctx, const QByteArray& method, const QString& path,
                        const std::optional<json::Json>& body = std::nullopt, bool auth = true);
    void _ensure_token(const JobContext& ctx);
    void _refresh_once(const JobContext& ctx, const std::optional<QString>& stale_token);
    Headers _auth_headers() const;
    static bool _billable(const QString& path);
    double _delay(int attempt, std::optional<double> retry_after) const;
    static std::optional<json::Json> _json_or_none(const QByteArray& body);
    static json::Json _messages_body(const QString& task_type, const json::Json& messages,
                                     const std::optional<QString>& mode, bool stream,
                                     const std::optional<QString>& request_id, const QString& lang);

private:
    std::shared_ptr<HttpClient> http() const;
    HttpRequest make_request(const QByteArray& method, const QString& path, const std::optional<QByteArray>& body,
                             const Headers& extra) const;

    mutable std::mutex base_lock_;
    QString base_url_;
    std::shared_ptr<TokenStore> tokens_;
    std::mutex fingerprint_lock_;
    std::optional<QString> fingerprint_;
    int max_retries_;
    double base_delay_;
    double max_delay_;
    Sleep sleep_;
    std::atomic<bool> session_revoked_{false};
    std::mutex callback_lock_;
    std::function<void()> on_session_revoked_;
    std::timed_mutex refresh_lock_;
    mutable std::mutex http_lock_;
    std::shared_ptr<HttpClient> http_;
};

}  // namespace kalivra::api
