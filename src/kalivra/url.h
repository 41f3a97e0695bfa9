#pragma once
// The generic RFC 3986 split of an address, strict about the authority: what
// another parser could read as a different host is refused.

#include <QString>

#include <optional>

namespace kalivra::url {

struct Parts {
    QString scheme;  // lower case, empty when there is none
    QString user;    // user information before and after its first ':'
    QString password;
    QString host;  // lower case, IPv6 without brackets; empty without an authority
    QString port;  // the text after the host's ':', unchecked
    QString path;
    QString query;     // without the '?'
    QString fragment;  // without the '#'
};

// No value when the text cannot be split: unbalanced or misplaced brackets, a
// bracketed host that is neither IPv6 nor IPvFuture, or an authority whose
// characters fold into delimiters under NFKC. The text is taken as it is
// (no trimming, no removal of control characters).
std::optional<Parts> split(const QString& text);

}  // namespace kalivra::url
