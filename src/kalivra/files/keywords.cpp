/*
 * Scans the text for word matches one at a time, using a set to recognise repeats and a list to
 * keep the order, and stops scanning once 40 are kept.
 */
#include "kalivra/files/keywords.h"

#include "kalivra/rx.h"

#include <QSet>

namespace kalivra::files {

QStringList keywords(const QString& text) {
    static const QRegularExpression WORD =
        rx::make(QStringLiteral("[А-Яа-яЁёA-Za-z][А-Яа-яЁёA-Za-z\\-]{3,}"));
    QStringList out;
    QSet<QString> seen;
    auto it = WORD.globalMatch(text);
    while (it.hasNext() && out.size() < 40) {
        const QString w = it.next().captured(0).toLower();
        if (!seen.contains(w)) {
            seen.insert(w);
            out.append(w);
        }
    }
    return out;
}

}  // namespace kalivra::files
