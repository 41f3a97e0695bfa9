// Restoring a text: every key of the key map written back as its real value.

#include "kalivra/anon/state.h"

namespace kalivra::anon {

QString Anonymizer::restore(const QString& text) const {
    if (text.isEmpty() || map.empty()) return text;
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    const bool bracketed = map.all_bracketed();
    qsizetype copied = 0;  // text[copied, i) is still to be copied
    qsizetype i = 0;
    while (i < n) {
        if (bracketed) {
            i = text.indexOf(u'[', i);
            if (i < 0) break;
        }
        const std::vector<qsizetype>* lengths = map.lengths_for(text[i]);
        bool hit = false;
        if (lengths) {
            // Longest key first, as the alternation of all keys would try them.
            for (qsizetype len : *lengths) {
                if (i + len > n) continue;
                if (const KeyValue* v = map.find(QStringView(text).mid(i, len))) {
                    out += QStringView(text).mid(copied, i - copied);
                    out += v->real;
                    i += len;
                    copied = i;
                    hit = true;
                    break;
                }
            }
        }
        if (!hit) ++i;
    }
    out += QStringView(text).mid(copied);
    return out;
}

}  // namespace kalivra::anon
