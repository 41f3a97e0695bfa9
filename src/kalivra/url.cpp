/*
 * Splits an address into its parts in one pass from left to right, on views into the caller's
 * text, and copies the pieces into Parts. The scheme comes off first, then the authority up to the
 * first "/", "?" or "#", and split_tail divides what follows. The authority is then checked for
 * deceptive characters and cut into user information, host and port. A doubtful authority gives no
 * value at all rather than a partial result.
 */
#include "kalivra/url.h"

#include <QByteArray>
#include <QStringView>

#include <arpa/inet.h>

namespace kalivra::url {

namespace {

bool ascii_alpha(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool ascii_digit(QChar c) { return c >= u'0' && c <= u'9'; }
bool ascii_hex(QChar c) { return ascii_digit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

bool all_ascii(QStringView s) {
    for (QChar c : s)
        if (c.unicode() >= 0x80) return false;
    return true;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool is_ipvfuture(QStringView s) {
    if (s.size() < 4 || (s[0] != u'v' && s[0] != u'V')) return false;
    qsizetype i = 1;
    while (i < s.size() && ascii_hex(s[i])) ++i;
    // Needs at least one hex digit, then the dot, then something after it: "v1.a" passes, "v.ab"
    // and "v12." do not.
    if (i == 1 || i >= s.size() || s[i] != u'.') return false;
    ++i;
    if (i >= s.size()) return false;
    static const QString extra = QStringLiteral("-._~!$&'()*+,;=:");
    for (; i < s.size(); ++i) {
        const QChar c = s[i];
        if (!ascii_alpha(c) && !ascii_digit(c) && !extra.contains(c)) return false;
    }
    return true;
}

bool is_ipv6(QStringView s) {
    // Tested first because the conversion to Latin-1 below would alter other characters before
    // inet_pton sees them.
    if (!all_ascii(s)) return false;
    const QByteArray a = s.toLatin1();
    in6_addr out{};
    return ::inet_pton(AF_INET6, a.constData(), &out) == 1;
}

// An authority whose non-ASCII characters fold into delimiters under NFKC
// would be read differently by another parser.
bool nfkc_safe(const QString& authority) {
    if (all_ascii(authority)) return true;
    QString n = authority;
    // Delimiters already present are legitimate and go first, so one found after folding must have
    // come from another character. "℀" folds to "a/c" and is refused for its "/".
    n.remove(u'@').remove(u':').remove(u'#').remove(u'?');
    const QString folded = n.normalized(QString::NormalizationForm_KC);
    if (folded == n) return true;
    for (QChar c : QStringView(u"/?#@:"))
        if (folded.contains(c)) return false;
    return true;
}

// Path, query and fragment of what follows the authority (or the scheme).
void split_tail(QStringView rest, Parts& parts) {
    // The fragment is cut before the query because a "?" after "#" belongs to the fragment:
    // "/a#b?c" has no query.
    if (const qsizetype hash = rest.indexOf(u'#'); hash >= 0) {
        parts.fragment = rest.mid(hash + 1).toString();
        rest = rest.left(hash);
    }
    if (const qsizetype q = rest.indexOf(u'?'); q >= 0) {
        parts.query = rest.mid(q + 1).toString();
        rest = rest.left(q);
    }
    parts.path = rest.toString();
}

}  // namespace

std::optional<Parts> split(const QString& text) {
    Parts parts;
    QStringView rest(text);
    const qsizetype colon = text.indexOf(u':');
    // If the text before the colon is no valid scheme, nothing is consumed: "1a:b" becomes a path.
    // "host:80/x" does qualify and reads as scheme "host" with path "80/x".
    if (colon > 0 && ascii_alpha(text[0])) {
        bool ok = true;
        for (qsizetype i = 0; i < colon && ok; ++i) {
            const QChar c = text[i];
            ok = ascii_alpha(c) || ascii_digit(c) || c == u'+' || c == u'-' || c == u'.';
        }
        if (ok) {
            parts.scheme = text.left(colon).toLower();
            rest = rest.mid(colon + 1);
        }
    }
    if (!rest.startsWith(u"//")) {  // no authority, so no host
        split_tail(rest, parts);
        return parts;
    }

    QStringView authority = rest.mid(2);
    for (qsizetype i = 0; i < authority.size(); ++i) {
        const QChar c = authority[i];
        if (c == u'/' || c == u'?' || c == u'#') {
            authority = authority.left(i);
            break;
        }
    }
    split_tail(rest.mid(2 + authority.size()), parts);
    if (!nfkc_safe(authority.toString())) return std::nullopt;

    QStringView hostport = authority;
    // The last "@" ends the user information, so "a@b@c" has host "c" and user "a@b".
    const qsizetype at = authority.lastIndexOf(u'@');
    if (at >= 0) {
        const QStringView userinfo = authority.left(at);
        if (userinfo.contains(u'[') || userinfo.contains(u']')) return std::nullopt;
        const qsizetype sep = userinfo.indexOf(u':');
        parts.user = (sep >= 0 ? userinfo.left(sep) : userinfo).toString();
        if (sep >= 0) parts.password = userinfo.mid(sep + 1).toString();
        hostport = authority.mid(at + 1);
    }

    // Brackets are handled apart because the colons inside them do not start a port. "[::1]:8080"
    // gives literal "::1" and after ":8080", hence host "::1" and port "8080".
    if (hostport.startsWith(u'[')) {
        const qsizetype close = hostport.indexOf(u']');
        if (close < 0) return std::nullopt;
        const QStringView literal = hostport.mid(1, close - 1);
        const QStringView after = hostport.mid(close + 1);
        if (literal.contains(u'[') || after.contains(u'[') || after.contains(u']')) return std::nullopt;
        if (!after.isEmpty() && after[0] != u':') return std::nullopt;
        if (!is_ipv6(literal) && !is_ipvfuture(literal)) return std::nullopt;
        parts.host = literal.toString().toLower();
        if (!after.isEmpty()) parts.port = after.mid(1).toString();
    } else {
        // Without a leading "[", a bracket anywhere in the host or port is misplaced.
        if (hostport.contains(u'[') || hostport.contains(u']')) return std::nullopt;
        const qsizetype sep = hostport.indexOf(u':');
        parts.host = (sep >= 0 ? hostport.left(sep) : hostport).toString().toLower();
        if (sep >= 0) parts.port = hostport.mid(sep + 1).toString();
    }
    return parts;
}

}  // namespace kalivra::url
