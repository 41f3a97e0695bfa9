/*
 * Turns an error answer, a revoked session or an unreachable service into one exception with a
 * code, a text for the user, an optional wait and an optional status. from_body picks these fields
 * out of a JSON answer and falls back on the status; the constructor then fills an empty message
 * from the code table, and retryable() looks the same code up in a separate set. Both tables are
 * built on first use and never change afterwards.
 */
#include "kalivra/api/errors.h"

namespace kalivra::api {

const QString DEFAULT_MESSAGE = QStringLiteral("Ошибка ардексуля");
const QString SESSION_REVOKED_MESSAGE = QStringLiteral("Сеанс завершён сервером.");

// A code can be listed here without an entry in USER_MESSAGES: rate_limited with no message from
// the service shows DEFAULT_MESSAGE.
const QSet<QString>& RETRYABLE_CODES() {
    static const QSet<QString> codes{QStringLiteral("internal"), QStringLiteral("upstream_error"),
                                     QStringLiteral("upstream_overloaded"),
                                     QStringLiteral("rate_limited")};
    return codes;
}

const std::map<QString, QString>& USER_MESSAGES() {
    static const std::map<QString, QString> table{
        {QStringLiteral("network"),
         QStringLiteral("Нет соединения с сервером. Задача продолжится после восстановления сети.")},
        {QStringLiteral("unauthorized"),
         QStringLiteral("Сервер не принимает доступ программы. Настройте подключение заново.")},
        {QStringLiteral("token_expired"), QStringLiteral("Сессия истекла, обновляем…")},
        {QStringLiteral("unsupported_media"), QStringLiteral("Этот формат изображения не поддерживается.")},
        {QStringLiteral("payload_too_large"), QStringLiteral("Файл слишком большой.")},
        {QStringLiteral("upstream_overloaded"), QStringLiteral("Videdovud перегружен, повторяем попытку.")},
        {QStringLiteral("upstream_error"), QStringLiteral("Videdovud временно недоступен.")},
        {QStringLiteral("bad_request"), QStringLiteral("Некорректный запрос к серверу.")},
        {QStringLiteral("not_found"), QStringLiteral("Сервер не нашёл запрошенный ресурс.")},
        {QStringLiteral("internal"), QStringLiteral("Внутренняя ошибка сервера.")},
    };
    return table;
}

namespace {

QString final_message(const QString& code, const QString& message) {
    if (!message.isEmpty()) return message;
    const auto& table = USER_MESSAGES();
    const auto it = table.find(code);
    return it != table.end() ? it->second : DEFAULT_MESSAGE;
}

}  // namespace

// The base is initialised first, so final_message reads code before it is moved into code_. The
// members follow in declaration order: text_ needs code_ and the base's message(), and text_utf8_
// needs text_. It is stored because what() returns a pointer into it.
ApiError::ApiError(QString code, const QString& message, std::optional<double> retry_after,
                   std::optional<int> status)
    : Error(final_message(code, message)),
      code_(std::move(code)),
      retry_after_(retry_after),
      status_(status),
      text_(code_ + QStringLiteral(": ") + this->message()),
      text_utf8_(text_.toUtf8()) {}

bool ApiError::retryable() const { return RETRYABLE_CODES().contains(code_); }

ApiError ApiError::from_body(int status, const std::optional<json::Json>& body) {
    static const json::Json empty = json::Json::object();
    // The static empty object lets the lookups below run unchanged when the body is absent, an
    // array or a scalar.
    const json::Json& b = body && body->is_object() ? *body : empty;

    QString code;
    if (auto it = b.find("code"); it != b.end() && it->is_string()) code = json::str(*it);
    // An absent, non-text or empty code is derived from the status: 503 gives internal, which is
    // retryable, 401 gives unauthorized and 404 gives bad_request.
    if (code.isEmpty()) {
        if (status >= 500) code = QStringLiteral("internal");
        else if (status == 401) code = QStringLiteral("unauthorized");
        else code = QStringLiteral("bad_request");
    }
    // A message that is not text is not the user's text: the code's text stands in.
    QString message;
    if (auto it = b.find("message"); it != b.end() && it->is_string()) message = json::str(*it);

    std::optional<double> retry_after;
    if (auto it = b.find("retry_after"); it != b.end() && it->is_number())
        retry_after = it->get<double>();
    return ApiError(code, message, retry_after, status);
}

SessionRevoked::SessionRevoked(const QString& message)
    : ApiError(QStringLiteral("unauthorized"), message.isEmpty() ? SESSION_REVOKED_MESSAGE : message,
               std::nullopt, 401) {}

NetworkUnavailable::NetworkUnavailable(const QString& message)
    : ApiError(QStringLiteral("network"), message) {}

}  // namespace kalivra::api
