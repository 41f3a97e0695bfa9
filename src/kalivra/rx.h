#pragma once
// Regular expressions with Python's meaning: Unicode \w \d \s, a Python-style
// escape that leaves letters alone, and substitution that inserts text literally.

#include <QRegularExpression>
#include <QString>
#include <QStringView>

#include <functional>

namespace kalivra::rx {

// Compiles with UseUnicodePropertiesOption always on; an invalid pattern is a
// programming error and throws RuntimeError naming the pattern's fault.
QRegularExpression make(const QString& pattern, QRegularExpression::PatternOptions extra = {});
inline QRegularExpression make_i(const QString& pattern) {
    return make(pattern, QRegularExpression::CaseInsensitiveOption);
}

// Python re.escape: only ()[]{}?*+-|^$\.&~# and white space control characters
// get a backslash; Cyrillic and every other letter stay as they are.
QString re_escape(QStringView s);

using Replacer = std::function<QString(const QRegularExpressionMatch&)>;

// Python re.sub with a function: every match (at most `count` when > 0) is
// replaced by what `repl` returns, inserted literally. `n` receives the number
// of substitutions. The subject is matched by itself: anchors and look-behind
// see its edges as the text's edges.
QString sub(const QRegularExpression& re, QStringView subject, const Replacer& repl,
            qsizetype count = 0, qsizetype* n = nullptr);
// Same with a fixed replacement text (no group references).
QString sub(const QRegularExpression& re, QStringView subject, const QString& literal,
            qsizetype count = 0, qsizetype* n = nullptr);

// Python re.search / re.match / re.fullmatch on a view.
QRegularExpressionMatch search(const QRegularExpression& re, QStringView subject, qsizetype offset = 0);
QRegularExpressionMatch match(const QRegularExpression& re, QStringView subject);
bool fullmatch(const QRegularExpression& re, QStringView subject);
bool found(const QRegularExpression& re, QStringView subject);

}  // namespace kalivra::rx
