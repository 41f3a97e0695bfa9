/*
 * Turns a Russian word into the Latin spellings it may have, all derived from one table of letters
 * and their alternatives. The word is lowered first, since the table has lower-case keys only;
 * then its letters are replaced one by one, either by regex groups for a full match or by plain
 * strings for the beginnings of spellings. Beginnings of up to four units can be packed into
 * sorted numbers for cheap comparison. The tables are built on first use and only read afterwards.
 */
#include "kalivra/anon/latin.h"

#include "kalivra/rx.h"
#include "kalivra/text.h"

#include <algorithm>
#include <functional>

namespace kalivra::anon {
namespace {

QString S(const char* utf8) { return QString::fromUtf8(utf8); }

// Characters that stand for themselves in a spelled word. The apostrophe is not among them, though
// is_latin_cp accepts it, because the table can produce one.
bool plain_ascii(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-';
}

// Distinct alternatives, longest first; equal lengths keep table order.
QStringList ordered(const QStringList& alts) {
    QStringList out;
    for (const QString& a : alts)
        if (!out.contains(a)) out << a;
    // A regex tries alternatives from left to right, so "kh" has to come before "h", and an empty
    // alternative goes last or it would win over the letters.
    std::stable_sort(out.begin(), out.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    return out;
}

}  // namespace

namespace detail {

// A name may start where no Latin letter precedes it or at a capital after a small letter, as "I"
// in "myIvanov". Both boundaries depend on case, so they must stay outside a case-insensitive
// group.
const QString LAT_WB = S("(?:(?<![A-Za-z])|(?<=[a-z])(?=[A-Z]))");
const QString LAT_WE = S("(?![a-z])");

const QHash<QChar, QStringList>& TRANSLIT() {
    static const QHash<QChar, QStringList> t = [] {
        // Alternatives separated by "|"; an empty one stands for a letter left out.
        static const char* const rows[][2] = {
            {"а", "a"},
            {"б", "b"},
            {"в", "v"},
            {"г", "g"},
            {"д", "d"},
            {"е", "e|ye|ie"},
            {"ё", "e|yo|io|jo"},
            {"ж", "zh|j"},
            {"з", "z"},
            {"и", "i|y"},
            {"й", "i|y|j|"},
            {"к", "k"},
            {"л", "l"},
            {"м", "m"},
            {"н", "n"},
            {"о", "o"},
            {"п", "p"},
            {"р", "r"},
            {"с", "s"},
            {"т", "t"},
            {"у", "u"},
            {"ф", "f"},
            {"х", "kh|h|x"},
            {"ц", "ts|tc|tz|c"},
            {"ч", "ch"},
            {"ш", "sh"},
            {"щ", "shch|sch|shh"},
            {"ъ", "ie||'"},
            {"ы", "y|i"},
            {"ь", "|'"},
            {"э", "e"},
            {"ю", "iu|yu|ju|u"},
            {"я", "ia|ya|ja|a"},
        };
        QHash<QChar, QStringList> out;
        // The split keeps empty parts: "i|y|j|" gives four alternatives, the last one empty.
        for (const auto& row : rows) out.insert(S(row[0]).at(0), S(row[1]).split(u'|'));
        return out;
    }();
    return t;
}

bool is_latin_cp(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
           c == u'\'' || c == 0x212A || c == 0x017F;
}

char16_t latin_fold(char16_t c) {
    if (c >= u'A' && c <= u'Z') return char16_t(c - u'A' + u'a');
    if (c == 0x212A) return u'k';
    if (c == 0x017F) return u's';
    return c;
}

quint64 pack_latin(QStringView s) {
    quint64 g = 0;
    // The first unit ends up highest: "iv" becomes 0x00690076. A fifth unit would push the first
    // one out, so callers keep to four.
    for (QChar c : s) g = g << 16 | latin_fold(c.unicode());
    return g;
}

QString unpack_latin(quint64 g) {
    QString out(packed_size(g), Qt::Uninitialized);
    for (qsizetype i = out.size() - 1; i >= 0; --i, g >>= 16) out[i] = QChar(char16_t(g & 0xffff));
    return out;
}

bool spelled(QStringView word) {
    const QString low = word.toString().toLower();
    if (low.isEmpty()) return false;
    for (QChar c : low)
        if (!plain_ascii(c) && !TRANSLIT().contains(c)) return false;
    return true;
}

PackedHeads pack_heads(const QSet<QString>& heads) {
    PackedHeads out;
    for (const QString& h : heads) {
        // Such a beginning is left out of `grams`; the flag tells the caller that the numbers
        // alone do not cover every spelling.
        if (h.isEmpty() || h.size() > 4) out.unpacked = true;
        else out.grams.push_back(pack_latin(h));
    }
    std::sort(out.grams.begin(), out.grams.end());
    out.grams.erase(std::unique(out.grams.begin(), out.grams.end()), out.grams.end());
    return out;
}

QSet<QString> translit_prefixes(QStringView word, int n, bool* short_out) {
    const QString low = word.toString().toLower();
    QSet<QString> out;
    *short_out = false;
    // Walks the spellings depth first: `i` is the next letter, `acc` the Latin text so far. A
    // branch ends at `n` units or at the end of the word. For "юл" and n = 2, "iu", "yu" and "ju"
    // end at once while "u" goes on to "ul".
    std::function<void(qsizetype, const QString&)> walk = [&](qsizetype i, const QString& acc) {
        if (acc.size() >= n) {
            out.insert(acc.left(n));
            return;
        }
        if (i >= low.size()) {
            *short_out = true;
            out.insert(acc);
            return;
        }
        const QChar c = low[i];
        auto it = TRANSLIT().constFind(c);
        if (it == TRANSLIT().constEnd()) {
            walk(i + 1, acc + c);
            return;
        }
        for (const QString& a : ordered(it.value())) walk(i + 1, acc + a);
    };
    walk(0, QString());
    return out;
}

}  // namespace detail

namespace {

// The pattern of each letter of the table: its alternatives, longest first, escaped.
const QHash<QChar, QString>& letter_patterns() {
    static const QHash<QChar, QString> t = [] {
        QHash<QChar, QString> out;
        for (auto it = detail::TRANSLIT().constBegin(); it != detail::TRANSLIT().constEnd(); ++it) {
            QStringList alts;
            // An empty alternative makes its letter optional: "й" becomes (?:i|y|j|).
            for (const QString& a : ordered(it.value())) alts << rx::re_escape(a);
            out.insert(it.key(), QStringLiteral("(?:") + alts.join(u'|') + u')');
        }
        return out;
    }();
    return t;
}

}  // namespace

std::optional<QString> _translit_rx(QStringView word) {
    const QString low = word.toString().toLower();
    if (low.isEmpty()) return std::nullopt;
    // The case option covers this group alone, so text put around it keeps its own case rules.
    // "Юл" gives (?i:(?:iu|yu|ju|u)(?:l)).
    QString out = QStringLiteral("(?i:");
    out.reserve(low.size() * 12 + 8);
    for (QChar c : low) {
        auto it = letter_patterns().constFind(c);
        if (it != letter_patterns().constEnd()) out += it.value();
        else if (plain_ascii(c)) out += rx::re_escape(QStringView(&c, 1));
        else return std::nullopt;
    }
    out += u')';
    return out;
}

QSet<QString> _translit_keys(QStringView word) {
    const QString low = word.toString().toLower();
    QStringList acc{QString()};
    qsizetype taken = 0;
    for (qsizetype i = 0; i < low.size() && taken < 2; ++i, ++taken) {
        QStringList alts;
        QString ch(low[i]);
        // A surrogate pair counts as one letter of the two and is kept as it is; the size test
        // below keeps its second half from being looked up.
        if (low[i].isHighSurrogate() && i + 1 < low.size()) ch += low[++i];
        auto it = detail::TRANSLIT().constFind(low[i]);
        if (ch.size() == 1 && it != detail::TRANSLIT().constEnd()) alts = it.value();
        else alts = {ch};
        QStringList next;
        for (const QString& a : acc)
            for (const QString& b : alts) next << a + b;
        acc = next;
    }
    QSet<QString> out;
    // Alternatives can be empty or one letter long: "Йо" gives "io", "yo", "jo" and "o", and the
    // last is dropped here.
    for (const QString& a : acc)
        if (text::cp_len(a) >= 2) out.insert(a);
    return out;
}

}  // namespace kalivra::anon
