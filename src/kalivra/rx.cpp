/*
 * Gives QRegularExpression Python's matching and substitution behaviour. make rejects a bad
 * pattern when it is compiled, the match helpers differ only in how they anchor, and the
 * fixed-text sub runs through the callback one.
 */
#include "kalivra/rx.h"

#include "kalivra/errors.h"

namespace kalivra::rx {

QRegularExpression make(const QString& pattern, QRegularExpression::PatternOptions extra) {
    QRegularExpression re(pattern, extra | QRegularExpression::UseUnicodePropertiesOption);
    if (!re.isValid()) {
        throw RuntimeError(QStringLiteral("ошибка в регулярном выражении (%1 at %2): %3")
                               .arg(re.errorString())
                               .arg(re.patternErrorOffset())
                               .arg(pattern));
    }
    return re;
}

QString re_escape(QStringView s) {
    // The blank and # are listed because extended pattern syntax would otherwise skip them as
    // layout or comment.
    static const QString special = QStringLiteral("()[]{}?*+-|^$\\.&~# \t\n\r\v\f");
    QString out;
    out.reserve(s.size() * 2);
    for (QChar ch : s) {
        if (special.contains(ch)) out += u'\\';
        out += ch;
    }
    return out;
}

QString sub(const QRegularExpression& re, QStringView subject, const Replacer& repl,
            qsizetype count, qsizetype* n) {
    QString out;
    qsizetype last = 0, done = 0;
    auto it = re.globalMatch(subject);
    while (it.hasNext() && (count <= 0 || done < count)) {
        const QRegularExpressionMatch m = it.next();
        // Copies the untouched text between two matches. Replacing digits in "a1b2" with count 1
        // emits "a", the replacement, then "b2" from the tail below.
        out += subject.mid(last, m.capturedStart() - last);
        out += repl(m);
        last = m.capturedEnd();
        ++done;
    }
    out += subject.mid(last);
    if (n) *n = done;
    return out;
}

QString sub(const QRegularExpression& re, QStringView subject, const QString& literal,
            qsizetype count, qsizetype* n) {
    return sub(re, subject, [&literal](const QRegularExpressionMatch&) { return literal; }, count, n);
}

QRegularExpressionMatch search(const QRegularExpression& re, QStringView subject, qsizetype offset) {
    return re.match(subject, offset);
}

QRegularExpressionMatch match(const QRegularExpression& re, QStringView subject) {
    // Anchors only the start; text after the match is allowed.
    return re.match(subject, 0, QRegularExpression::NormalMatch,
                    QRegularExpression::AnchorAtOffsetMatchOption);
}

bool fullmatch(const QRegularExpression& re, QStringView subject) {
    // The group keeps alternation whole: without it, a|b would accept "ax". \z is used because $
    // also matches before a final newline. The wrapped pattern is built anew on each call.
    const QRegularExpression whole(QStringLiteral("\\A(?:") + re.pattern() + QStringLiteral(")\\z"),
                                   re.patternOptions());
    return whole.match(subject).hasMatch();
}

bool found(const QRegularExpression& re, QStringView subject) { return re.match(subject).hasMatch(); }

}  // namespace kalivra::rx
