// The shared address split: every part, and the texts it refuses.
#include "kalivra/url.h"

#include <gtest/gtest.h>

using kalivra::url::split;

namespace {

struct Case {
    const char* in;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
};

}  // namespace

TEST(UrlSplit, PartsOfAcceptedAddresses) {
    const Case cases[] = {
        {"HTTPS://User:PW@Api.Example.RU:8443/a/B?q=1&r#Frag", "https", "User", "PW", "api.example.ru", "8443", "/a/B",
         "q=1&r", "Frag"},
        {"https://host", "https", "", "", "host", "", "", "", ""},
        {"https://host:/", "https", "", "", "host", "", "/", "", ""},
        {"https://a@b@host/x", "https", "a@b", "", "host", "", "/x", "", ""},  // the last '@' ends the user part
        {"https://:@host", "https", "", "", "host", "", "", "", ""},
        {"http://[::FFFF:192.0.2.1]:9/p", "http", "", "", "::ffff:192.0.2.1", "9", "/p", "", ""},
        {"https://[v1.Fe80::A+en1]", "https", "", "", "v1.fe80::a+en1", "", "", "", ""},
        {"https://host#a?b", "https", "", "", "host", "", "", "", "a?b"},  // a '?' after '#' is the fragment's
        {"https://host?a#b#c", "https", "", "", "host", "", "", "a", "b#c"},
        {"https://сервер.пример/путь", "https", "", "", "сервер.пример", "", "/путь", "", ""},
        {"https:host.example/x", "https", "", "", "", "", "host.example/x", "", ""},  // no "//", no host
        {"localhost:8000", "localhost", "", "", "", "", "8000", "", ""},
        {"1https://x", "", "", "", "", "", "1https://x", "", ""},  // not a scheme
        {"//Host/p", "", "", "", "host", "", "/p", "", ""},
        {"/Setup-1.exe?x", "", "", "", "", "", "/Setup-1.exe", "x", ""},
        {"", "", "", "", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        const auto p = split(QString::fromUtf8(c.in));
        ASSERT_TRUE(p.has_value()) << c.in;
        EXPECT_EQ(p->scheme, QString::fromUtf8(c.scheme)) << c.in;
        EXPECT_EQ(p->user, QString::fromUtf8(c.user)) << c.in;
        EXPECT_EQ(p->password, QString::fromUtf8(c.password)) << c.in;
        EXPECT_EQ(p->host, QString::fromUtf8(c.host)) << c.in;
        EXPECT_EQ(p->port, QString::fromUtf8(c.port)) << c.in;
        EXPECT_EQ(p->path, QString::fromUtf8(c.path)) << c.in;
        EXPECT_EQ(p->query, QString::fromUtf8(c.query)) << c.in;
        EXPECT_EQ(p->fragment, QString::fromUtf8(c.fragment)) << c.in;
    }
}

TEST(UrlSplit, RefusesWhatAnotherParserReadsDifferently) {
    for (const char* in : {
             "https://[::1",                 // unclosed bracket
             "https://::1]",                 // stray closing bracket
             "https://[::1]x",               // text after the literal
             "https://[127.0.0.1]",          // neither IPv6 nor IPvFuture
             "https://[fe80::1%25eth0]/",    // zone: not an address inet_pton reads
             "https://[v1.]",
             "http://evil.example[::1]",
             "https://u[s]er@host",          // brackets in the user part
             "https://host\xef\xbc\x83.example",  // fullwidth '#' folds to a delimiter
             "https://\xef\xbc\xa0" "evil.example",  // fullwidth '@'
         })
        EXPECT_FALSE(split(QString::fromUtf8(in)).has_value()) << in;
    // Only the authority is held to that: the same characters in the path pass.
    EXPECT_TRUE(split(QString::fromUtf8("https://host/\xef\xbc\x83[")).has_value());
}
