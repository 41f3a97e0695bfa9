#pragma once
// Every failure of the service client: the service's error code, the Russian
// text for the user, the wait the service asked for and the HTTP status.

#include "kalivra/errors.h"
#include "kalivra/json.h"

#include <QSet>
#include <QString>

#include <exception>
#include <map>
#include <optional>

namespace kalivra::api {

// Codes whose failure may pass when the same request is repeated.
const QSet<QString>& RETRYABLE_CODES();
// The user's text for a code when the service sent none.
const std::map<QString, QString>& USER_MESSAGES();
// The text for a code outside USER_MESSAGES.
extern const QString DEFAULT_MESSAGE;
// The default text of SessionRevoked.
extern const QString SESSION_REVOKED_MESSAGE;

class ApiError : public Error {
public:
    ApiError(QString code, const QString& message = {}, std::optional<double> retry_after = {},
             std::optional<int> status = {});

    // Builds the error of an answer from its status and its body (the JSON
    // object, when the body was one).
    static ApiError from_body(int status, const std::optional<json::Json>& body);

    const QString& code() const noexcept { return code_; }
    // message() (from Error) is the Russian text for the user.
    std::optional<double> retry_after() const noexcept { return retry_after_; }
    std::optional<int> status() const noexcept { return status_; }
    virtual bool retryable() const;
    // The error's own text: code + ": " + message.
    const QString& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_utf8_.constData(); }
    const char* type_name() const noexcept override { return "ApiError"; }

    // The failure that led to this one (a transport failure), if any.
    std::exception_ptr cause() const noexcept { return cause_; }
    void set_cause(std::exception_ptr cause) { cause_ = std::move(cause); }

private:
    QString code_;
    std::optional<double> retry_after_;
    std::optional<int> status_;
    QString text_;
    QByteArray text_utf8_;
    std::exception_ptr cause_;
};

// The service rejected the session's refresh token; the stored tokens are
// already erased when this is raised.
class SessionRevoked : public ApiError {
public:
    explicit SessionRevoked(const QString& message = {});
    const char* type_name() const noexcept override { return "SessionRevoked"; }
};

// The service could not be reached, or an answer stream broke off.
class NetworkUnavailable : public ApiError {
public:
    explicit NetworkUnavailable(const QString& message = {});
    bool retryable() const override { return true; }
    const char* type_name() const noexcept override { return "NetworkUnavailable"; }
};

}  // namespace kalivra::api
