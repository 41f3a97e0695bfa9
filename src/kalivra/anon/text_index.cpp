// The text tests and images of text_index.h that are made once per text.

#include "kalivra/anon/text_index.h"

#include "kalivra/anon/forms.h"
#include "kalivra/text.h"

namespace kalivra::anon::detail {

bool valid_utf16(QStringView s) {
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i].isHighSurrogate()) {
            if (i + 1 >= s.size() || !s[i + 1].isLowSurrogate()) return false;
            // Steps over the low half of the pair, which the next turn would otherwise reject as a
            // stray one.
            ++i;
        } else if (s[i].isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

QString squeeze(QStringView t) {
    // Units are only dropped, never added, so the length of t is room enough until the cut to n at
    // the end.
    QString out(t.size(), Qt::Uninitialized);
    QChar* o = out.data();
    qsizetype n = 0;
    for (qsizetype i = 0; i < t.size(); ++i) {
        const char16_t u = t[i].unicode();
        if (u < 0x80) {
            if (u != u',' && !ascii_space(u)) o[n++] = t[i];
            continue;
        }
        const char32_t c = text::cp_at(t, i);
        const qsizetype w = QChar::requiresSurrogates(c) ? 2 : 1;
        if (!text::is_space(c))
            for (qsizetype k = 0; k < w; ++k) o[n++] = t[i + k];
        // The loop adds the last unit itself: a pair (w = 2) moves i by 1 here and 2 in all.
        i += w - 1;
    }
    out.truncate(n);
    return detail::canon(out);
}

}  // namespace kalivra::anon::detail
