// Service errors: the code table, the user texts and the reading of error bodies.
#include "kalivra/api/errors.h"

#include <gtest/gtest.h>

using namespace kalivra;
using namespace kalivra::api;
using json::Json;

// Each row builds an error from a code and a message, with no HTTP answer behind it. The code
// decides the retry flag and, when no message is given, the user text too.
TEST(ApiErrors, ConstructionPicksTheTextAndRetryability) {
    struct Case {
        const char* code;
        // An empty QString asks for the code's own text; anything longer is kept as it is, even
        // three blanks.
        QString message;
        QString expected;
        bool retryable;
    };
    // "internal" gives its own text and may be retried, while "Internal" is handled like the
    // unknown "something_new": general text, no retry.
    const Case cases[] = {
        {"rate_limited", {}, QStringLiteral("Ошибка ардексуля"), true},
        {"something_new", {}, QStringLiteral("Ошибка ардексуля"), false},
        {"internal", {}, QStringLiteral("Внутренняя ошибка сервера."), true},
        {"upstream_error", {}, QStringLiteral("Videdovud временно недоступен."), true},
        {"upstream_overloaded", {}, QStringLiteral("Videdovud перегружен, повторяем попытку."), true},
        {"token_expired", {}, QStringLiteral("Сессия истекла, обновляем\u2026"), false},
        {"network", {}, QStringLiteral("Нет соединения с сервером. Задача продолжится после восстановления сети."), false},
        {"not_found", QStringLiteral("Свой текст"), QStringLiteral("Свой текст"), false},
        {"bad_request", QStringLiteral("   "), QStringLiteral("   "), false},  // blanks count as given
        {"Internal", {}, QStringLiteral("Ошибка ардексуля"), false},           // codes match exactly
    };
    for (const auto& c : cases) {
        const ApiError e(QString::fromLatin1(c.code), c.message);
        SCOPED_TRACE(c.code);
        EXPECT_EQ(e.message(), c.expected);
        EXPECT_EQ(e.retryable(), c.retryable);
        // what() joins the code and the resolved text as UTF-8, so the "internal" row reads
        // "internal: Внутренняя ошибка сервера." although its own message was empty.
        EXPECT_EQ(QString::fromUtf8(e.what()), QString::fromLatin1(c.code) + QStringLiteral(": ") + c.expected);
        // Both stay unset when the error was not read from an answer.
        EXPECT_FALSE(e.status());
        EXPECT_FALSE(e.retry_after());
    }
    EXPECT_STREQ(ApiError(QStringLiteral("bad_request")).what(), "bad_request: Некорректный запрос к серверу.");
}

// from_body judges code, message and retry_after one by one: a field of the wrong type is dropped,
// the others still count, and nothing is thrown.
TEST(ApiErrors, FromBody) {
    struct Case {
        int status;
        // nullopt is an answer without a body, an empty object a body without fields. Both leave
        // the choice of code to the status.
        std::optional<Json> body;
        const char* code;
        QString message;
        std::optional<double> retry_after;
        bool retryable;
    };
    // With no usable code in the body (missing, null, 42 or an empty string) the status decides:
    // 401 gives "unauthorized", 400 and 499 give "bad_request", 500, 502 and 503 give "internal".
    // A code in the body wins, so 400 with "payload_too_large" keeps it. retry_after must be a
    // JSON number: 30 becomes 30.0, but the string "30" and an array give nullopt.
    const Case cases[] = {
        {503, std::nullopt, "internal", QStringLiteral("Внутренняя ошибка сервера."), std::nullopt, true},
        {500, Json::object(), "internal", QStringLiteral("Внутренняя ошибка сервера."), std::nullopt, true},
        {499, Json::object(), "bad_request", QStringLiteral("Некорректный запрос к серверу."), std::nullopt, false},
        {401, Json::object(), "unauthorized", USER_MESSAGES().at(QStringLiteral("unauthorized")), std::nullopt, false},
        {400, Json{{"code", 42}}, "bad_request", QStringLiteral("Некорректный запрос к серверу."), std::nullopt, false},
        {400, Json{{"code", nullptr}}, "bad_request", QStringLiteral("Некорректный запрос к серверу."), std::nullopt, false},
        {502, Json{{"code", ""}}, "internal", QStringLiteral("Внутренняя ошибка сервера."), std::nullopt, true},
        {404, Json{{"code", "not_found"}, {"message", ""}}, "not_found", QStringLiteral("Сервер не нашёл запрошенный ресурс."), std::nullopt, false},
        {404, Json{{"code", "not_found"}, {"message", nullptr}}, "not_found", QStringLiteral("Сервер не нашёл запрошенный ресурс."), std::nullopt, false},
        {429, Json{{"code", "rate_limited"}, {"retry_after", 30}}, "rate_limited", QStringLiteral("Ошибка ардексуля"), 30.0, true},
        {429, Json{{"code", "rate_limited"}, {"retry_after", 2.5}}, "rate_limited", QStringLiteral("Ошибка ардексуля"), 2.5, true},
        {429, Json{{"code", "rate_limited"}, {"retry_after", "30"}}, "rate_limited", QStringLiteral("Ошибка ардексуля"), std::nullopt, true},
        {429, Json{{"code", "rate_limited"}, {"retry_after", Json::array()}}, "rate_limited", QStringLiteral("Ошибка ардексуля"), std::nullopt, true},
        {400, Json{{"code", "payload_too_large"}, {"message", "Слишком много"}, {"extra", 1}}, "payload_too_large", QStringLiteral("Слишком много"), std::nullopt, false},
        // The data of an "error" event that was not JSON.
        {502, Json{{"raw", "oops"}}, "internal", QStringLiteral("Внутренняя ошибка сервера."), std::nullopt, true},
        // A message that is not text gives the code's own text.
        {400, Json{{"code", "bad_request"}, {"message", 5}}, "bad_request", QStringLiteral("Некорректный запрос к серверу."), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body ? c.body->dump() : std::string("no body"));
        const ApiError e = ApiError::from_body(c.status, c.body);
        EXPECT_EQ(e.code(), QString::fromLatin1(c.code));
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.retry_after(), c.retry_after);
        // The status passed in is kept even when the body brought its own code.
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.retryable(), c.retryable);
        // This holds for the 401 row too: from_body does not turn it into a SessionRevoked.
        EXPECT_STREQ(e.type_name(), "ApiError");
    }
}

TEST(ApiErrors, SessionRevokedAndNetworkUnavailable) {
    const SessionRevoked plain;
    EXPECT_EQ(plain.code(), QStringLiteral("unauthorized"));
    EXPECT_EQ(plain.status(), 401);
    EXPECT_FALSE(plain.retry_after());
    EXPECT_FALSE(plain.retryable());
    EXPECT_EQ(plain.message(), QStringLiteral("Сеанс завершён сервером."));
    EXPECT_EQ(plain.message(), SESSION_REVOKED_MESSAGE);
    // A revoked session and an ordinary 401 share the code "unauthorized", so the user can tell
    // them apart only if the texts differ.
    EXPECT_NE(SESSION_REVOKED_MESSAGE, USER_MESSAGES().at(QStringLiteral("unauthorized")));
    EXPECT_EQ(SessionRevoked(QStringLiteral("Устройство отвязано.")).message(), QStringLiteral("Устройство отвязано."));

    const NetworkUnavailable net;
    EXPECT_EQ(net.code(), QStringLiteral("network"));
    EXPECT_EQ(net.message(), QStringLiteral("Нет соединения с сервером. Задача продолжится после восстановления сети."));
    EXPECT_FALSE(net.status());
    EXPECT_TRUE(net.retryable());
    // A service that merely sends the code "network" is not retryable.
    EXPECT_FALSE(ApiError(QStringLiteral("network")).retryable());

    // Caught through the base classes the rest of the program uses.
    try {
        // The catch by reference keeps the whole object, so type_name() must report the derived
        // class even through Error. A catch by value would slice it.
        throw NetworkUnavailable();
    } catch (const Error& e) {
        EXPECT_STREQ(e.type_name(), "NetworkUnavailable");
        EXPECT_EQ(e.message(), net.message());
    }
}
