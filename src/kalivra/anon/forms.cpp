#include "kalivra/anon/forms.h"

#include "kalivra/anon/patterns.h"
#include "kalivra/rx.h"
#include "kalivra/text.h"

#include <algorithm>
#include <vector>

namespace kalivra::anon {
namespace {

QString S(const char* utf8) { return QString::fromUtf8(utf8); }

constexpr char16_t YO = u'ё';
constexpr char16_t YE = u'е';

template <class F>
void each_cp(QStringView s, F&& f) {
    for (qsizetype i = 0; i < s.size(); ++i) {
        char32_t c = s[i].unicode();
        if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(s[i], s[i + 1]);
            ++i;
        }
        f(c);
    }
}


}  // namespace

namespace detail {

const QList<QPair<QString, QStringList>>& PARADIGMS() {
    static const QList<QPair<QString, QStringList>> t = [] {
        static const char* const rows[][2] = {
            {"ова", "ова овой ову овы"},
            {"ева", "ева евой еву евы"},
            {"ина", "ина иной ину ины ине"},
            {"ов", "ов ова ову овым ове овы овых"},
            {"ев", "ев ева еву евым еве евы евых"},
            {"ин", "ин ина ину иным ине ины иных"},
            {"ий", "ий ого ому им ом ие их ими"},
            {"ый", "ый ого ому ым ом ые ых ыми"},
            {"ая", "ая ой ую ие их"},
            {"яя", "яя ей юю ие их"},
            {"ич", "ич ича ичу ичем иче"},
            {"на", "на ны не ну ной"},
            {"ия", "ия ии ию ией иею"},
            {"ья", "ья ьи ье ью ьей ьею"},
            {"а", "а ы и е у ой ою"},
            {"я", "я и е ю ей ею"},
            {"й", "й я ю ем е и ев ям"},
            {"ь", "ь я ю ем е и ью ей"},
            {"о", "о"},
            {"е", "е"},
            {"э", "э"},
            {"у", "у"},
            {"ю", "ю"},
            {"ы", "ы"},
            {"и", "и"},
        };
        QList<QPair<QString, QStringList>> out;
        for (const auto& row : rows) out.append({S(row[0]), S(row[1]).split(u' ')});
        return out;
    }();
    return t;
}

const QStringList& CONSONANT_ENDINGS() {
    static const QStringList t = {QString(), S("а"), S("у"), S("ом"), S("е"), S("ы"),
                                  S("и"),    S("ов"), S("ам"), S("ами"), S("ах")};
    return t;
}

bool is_word_cp(char32_t c) {
    // ASCII and the letters of the basic Cyrillic block by hand.
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if (c >= 0x400 && c < 0x482) return true;
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase: case QChar::Letter_Lowercase: case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier: case QChar::Letter_Other:
    case QChar::Number_DecimalDigit: case QChar::Number_Letter: case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

bool is_pure_word(QStringView s) {
    if (s.isEmpty()) return false;
    bool ok = true;
    each_cp(s, [&](char32_t c) { ok = ok && is_word_cp(c); });
    return ok;
}

bool is_joined_word(QStringView s) {
    int words = 0;
    for (qsizetype from = 0;; ++words) {
        const qsizetype hyphen = s.indexOf(u'-', from);
        if (!is_pure_word(s.mid(from, hyphen < 0 ? -1 : hyphen - from))) return false;
        if (hyphen < 0) return words < MAX_JOINED;
        from = hyphen + 1;
    }
}

QString canon(QStringView s) {
    QString out(s.size(), Qt::Uninitialized);
    char16_t* o = reinterpret_cast<char16_t*>(out.data());
    qsizetype n = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t u = s[i].unicode();
        // ASCII and the basic Cyrillic block, by hand: the same as below.
        if (u < 0x80) {
            o[n++] = (u >= u'A' && u <= u'Z') ? char16_t(u + 32) : u;
            continue;
        }
        if (u >= 0x400 && u < 0x460) {
            char16_t f = u < 0x410 ? char16_t(u + 0x50) : u < 0x430 ? char16_t(u + 0x20) : u;
            if (f == YO) f = YE;
            o[n++] = f;
            continue;
        }
        char32_t c = u;
        if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(s[i], s[i + 1]);
            ++i;
        }
        char32_t f = QChar::toCaseFolded(QChar::toLower(c));
        if (f == YO) f = YE;
        if (QChar::requiresSurrogates(f)) {
            if (n + 2 > out.size()) {
                out.resize(n + 2 + (s.size() - i));
                o = reinterpret_cast<char16_t*>(out.data());
            }
            o[n++] = QChar::highSurrogate(f);
            o[n++] = QChar::lowSurrogate(f);
        } else {
            if (n + 1 > out.size()) {
                out.resize(n + 1 + (s.size() - i));
                o = reinterpret_cast<char16_t*>(out.data());
            }
            o[n++] = char16_t(f);
        }
    }
    out.resize(n);
    return out;
}

}  // namespace detail

QString _fold(QStringView s) {
    // ASCII, the basic Cyrillic block and characters without case by hand;
    // a text with any other character goes through QString::toLower.
    QString out(s.size(), Qt::Uninitialized);
    char16_t* o = reinterpret_cast<char16_t*>(out.data());
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t u = s[i].unicode();
        char16_t f;
        if (u < 0x80) {
            f = (u >= u'A' && u <= u'Z') ? char16_t(u + 32) : u;
        } else if (u >= 0x400 && u < 0x460) {
            f = u < 0x410 ? char16_t(u + 0x50) : u < 0x430 ? char16_t(u + 0x20) : u;
        } else if (!QChar::isSurrogate(u) && !QChar::isLetter(u) && QChar::toLower(u) == u && QChar::toUpper(u) == u) {
            f = u;
        } else {
            out = s.toString().toLower();
            out.replace(QChar(YO), QChar(YE));
            return out;
        }
        o[i] = f == YO ? YE : f;
    }
    return out;
}

QString _rx(QStringView s) {
    const QString escaped = rx::re_escape(s);
    QString out;
    out.reserve(escaped.size() + 16);
    for (QChar c : escaped) {
        if (c == u'е' || c == u'ё' || c == u'Е' || c == u'Ё') out += detail::RX_E_TEXT;
        else out += c;
    }
    return out;
}

QSet<QString> _stems(QStringView word) {
    const QString w = text::strip(word);
    const qsizetype wlen = text::cp_len(w);
    if (wlen < 3) return {w};
    const QString low = _fold(w);
    for (const auto& [ending, forms] : detail::PARADIGMS()) {
        // Endings are Cyrillic (one UTF-16 unit per letter).
        if (low.endsWith(ending) && wlen - ending.size() >= 3) {
            const QString stem = w.left(w.size() - ending.size());
            QSet<QString> out{w};
            for (const QString& f : forms) out.insert(stem + f);
            return out;
        }
    }
    static const QString vowels = S("аеёиоуыэюяьй");
    const QChar last = low.isEmpty() ? QChar() : low.back();
    if (!low.isEmpty() && !vowels.contains(last)) {
        QSet<QString> out{w};
        for (const QString& e : detail::CONSONANT_ENDINGS()) out.insert(w + e);
        return out;
    }
    return {w};
}

namespace {

// -ий as a noun, -ой as an adjective, -ин as a first name, a stressed -ич,
// names of three letters in -а and -я, and the vowel that drops, for a word
// without hyphens.
QSet<QString> word_extra_forms(const QString& w) {
    QSet<QString> out;
    const qsizetype len = text::cp_len(w);
    if (len < 3) return out;
    const QString low = _fold(w);
    // Endings are Cyrillic (one UTF-16 unit per letter).
    if (len >= 5 && low.endsWith(S("ий")))
        for (const char* e : {"ия", "ию", "ием", "ии"}) out.insert(w.chopped(2) + S(e));
    // The row of "ин" declines a surname (Пушкиным): a first name in -ин
    // (Константин, Валентин) and a foreign surname take "ином".
    if (len >= 5 && low.endsWith(S("ин"))) out.insert(w.chopped(2) + S("ином"));
    // The row of "ич" has "ичем" (Петровичем); Ильич and Кузьмич say "ичом".
    if (len >= 5 && low.endsWith(S("ич")) && !low.endsWith(S("вич"))) out.insert(w.chopped(2) + S("ичом"));
    // Зоя, Ева, Лия: every row would leave a stem shorter than three letters.
    if (len == 3 && low.endsWith(S("а")))
        for (const char* e : {"ы", "е", "у", "ой", "ою"}) out.insert(w.chopped(1) + S(e));
    if (len == 3 && low.endsWith(S("я"))) {
        // After "и" the dative and prepositional are "ии" (Лии), as in row "ия".
        const bool after_i = low[low.size() - 2] == u'и';
        for (const char* e : {"и", "е", "ю", "ей", "ею"})
            if (!after_i || S(e) != S("е")) out.insert(w.chopped(1) + S(e));
    }
    // A masculine adjective in -ой (Луговой, Донской): the row of "й" makes
    // no real case of it.
    if (len >= 5 && low.endsWith(S("ой"))) {
        static const QString velar_hushing = S("гкхжшщч");
        const bool i_after = velar_hushing.contains(low[low.size() - 3]);
        for (const char* e : {"ого", "ому", i_after ? "им" : "ым", "ом"}) out.insert(w.chopped(2) + S(e));
    }
    // The stem without its dropping vowel, when there is one.
    QString stem;
    if (low == S("лев")) {
        stem = w.left(1) + (w[1].isUpper() ? S("Ь") : S("ь")) + w.right(1);
    } else if (len >= 4 && (low.endsWith(S("ец")) || low.endsWith(S("ок")) || low.endsWith(S("ек")) ||
                            low.endsWith(S("ел")))) {
        // Павел comes here too. After a vowel "ец" becomes "йц" (Китаец, Китайца).
        static const QString vowels = S("аеиоуыэюя");
        const bool after_vowel = low.endsWith(S("ец")) && vowels.contains(low[low.size() - 3]);
        stem = w.chopped(2) + (after_vowel ? S("й") : QString()) + w.right(1);
    }
    if (!stem.isEmpty())
        for (const char* e : {"а", "у", "ом", "е"}) out.insert(stem + S(e));
    return out;
}

// Combinations of the halves' forms beyond this many are not made: the
// alternation of a person's forms has to stay a pattern the engine compiles
// (some 20000 characters). Two halves never reach it (15 forms at most each);
// the halves of a longer part are still found one by one.
constexpr qsizetype MAX_HYPHEN_COMBINATIONS = 256;

}  // namespace

QSet<QString> _extra_forms(QStringView word) {
    const QString w = text::strip(word);
    QSet<QString> out;
    if (!w.contains(u'-')) {
        out = word_extra_forms(w);
    } else {
        const QStringList halves = w.split(u'-');
        if (std::none_of(halves.begin(), halves.end(), [](const QString& h) { return h.isEmpty(); })) {
            std::vector<QStringList> forms;
            qsizetype combinations = 1;
            for (const QString& h : halves) {
                QSet<QString> f = _stems(h);
                f.unite(word_extra_forms(h));
                QStringList sorted(f.begin(), f.end());
                std::sort(sorted.begin(), sorted.end());
                combinations = std::min(combinations * sorted.size(), MAX_HYPHEN_COMBINATIONS + 1);
                // "Фон", "Тер": only inside the whole part.
                if (text::cp_len(h) >= 4) out.unite(f);
                forms.push_back(std::move(sorted));
            }
            if (combinations <= MAX_HYPHEN_COMBINATIONS) {
                QStringList joined{QString()};
                for (size_t i = 0; i < forms.size(); ++i) {
                    QStringList next;
                    next.reserve(joined.size() * forms[i].size());
                    for (const QString& head : joined)
                        for (const QString& f : forms[i]) next << (i ? head + u'-' + f : f);
                    joined = std::move(next);
                }
                for (const QString& j : joined) out.insert(j);
            }
        }
    }
    for (const QString& f : _stems(w)) out.remove(f);
    return out;
}

}  // namespace kalivra::anon
