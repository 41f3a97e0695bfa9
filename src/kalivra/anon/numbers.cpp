// The substitutions at numbers and the digit runs and month names of dates.

#include "kalivra/anon/numbers.h"

#include "kalivra/anon/forms.h"
#include "kalivra/rx.h"

#include <algorithm>

namespace kalivra::anon::detail {

int digits_value(QStringView s) {
    int n = 0;
    // A character that is no digit counts as 0, so "1x2" gives 102. The result is an int: pass at
    // most nine digits.
    for (QChar c : s) n = n * 10 + std::max(0, c.digitValue());
    return n;
}

// Tries `re` only at the start of a digit run that equals an entry of `runs` in full: "123" in
// `runs` does not select "12345". `repl` is inserted literally, and the count of replacements is
// returned with the text.
std::pair<QString, qsizetype> sub_at_runs(const QRegularExpression& re, const QString& repl, const QString& cur,
                                          const QStringList& runs, bool nocheck) {
    const auto toks = detail::token_spans(cur);
    QString out;
    qsizetype count = 0, copied = 0, last_end = 0;
    size_t t = 0;
    QRegularExpression::MatchOptions opts = QRegularExpression::AnchorAtOffsetMatchOption;
    // Skipping the check is valid only when the caller knows `cur` to be well-formed UTF-16.
    if (nocheck) opts |= QRegularExpression::DontCheckSubjectStringMatchOption;
    qsizetype i = 0;
    const qsizetype n = cur.size();
    while (i < n) {
        if (!text::is_digit_cp(text::cp_at(cur, i))) {
            ++i;
            continue;
        }
        qsizetype j = i;
        while (j < n && text::is_digit_cp(text::cp_at(cur, j))) j += QChar::requiresSurrogates(text::cp_at(cur, j)) ? 2 : 1;
        const qsizetype p = i;
        i = j;
        // A match may extend over later digit runs; those before `last_end` are already replaced.
        if (p < last_end || !runs.contains(QStringView(cur).mid(p, j - p))) continue;
        while (t < toks.size() && toks[t].second <= p) ++t;
        if (t < toks.size() && toks[t].first <= p) continue;  // inside a key
        // The pattern sees only the stretch between two keys, so neither a match nor a lookaround
        // reaches into one. With keys at 0-5 and 9-14 and a run at 6, the stretch is 5-9 and the
        // offset 1.
        const qsizetype ss = t > 0 ? toks[t - 1].second : 0;
        const qsizetype se = t < toks.size() ? toks[t].first : n;
        const auto m = re.match(QStringView(cur).mid(ss, se - ss), p - ss, QRegularExpression::NormalMatch, opts);
        if (!m.hasMatch()) continue;
        if (out.isNull()) out.reserve(n);
        out += QStringView(cur).mid(copied, ss + m.capturedStart() - copied);
        out += repl;
        copied = last_end = ss + m.capturedEnd();
        ++count;
    }
    if (!count) return {cur, 0};
    out += QStringView(cur).mid(copied);
    return {out, count};
}

QString sub_numbers(const QRegularExpression& re, const StretchReplacer& repl, const QString& text,
                    const std::vector<detail::NumberCluster>& clusters) {
    // Clusters with fewer digits than the pattern needs are skipped without running it. The
    // clusters must come in text order, because `t` and `copied` only move forward.
    const int least = detail::min_digits(re);
    const auto toks = detail::token_spans(text);
    QString out;
    qsizetype copied = 0;
    size_t t = 0;
    for (const detail::NumberCluster& c : clusters) {
        if (c.digits < least) continue;
        while (t < toks.size() && toks[t].second <= c.start) ++t;
        if (t < toks.size() && toks[t].first <= c.start) continue;  // inside a key
        const qsizetype ss = t > 0 ? toks[t - 1].second : 0;
        const qsizetype se = t < toks.size() ? toks[t].first : text.size();
        const QStringView stretch = QStringView(text).mid(ss, se - ss);
        // Only a window around the cluster is searched. Match offsets count from the window, so
        // `ss + from` brings them back to the text, while `repl` receives the whole stretch.
        auto [from, to] = detail::with_context(stretch, c.start - ss, c.end - ss);
        auto it = re.globalMatch(stretch.mid(from, to - from));
        while (it.hasNext()) {
            const auto m = it.next();
            if (out.isNull()) out.reserve(text.size());
            out += QStringView(text).mid(copied, ss + from + m.capturedStart() - copied);
            out += repl(m, stretch);
            copied = ss + from + m.capturedEnd();
        }
    }
    if (out.isNull()) return text;
    out += QStringView(text).mid(copied);
    return out;
}

// Spans are half-open and in UTF-16 units, a digit outside the basic plane taking two: "5 мая
// 2024" gives 0-1 and 6-10.
std::vector<Span> digit_runs(QStringView t) {
    std::vector<Span> out;
    qsizetype i = 0;
    while (i < t.size()) {
        if (!text::is_digit_cp(text::cp_at(t, i))) {
            ++i;
            continue;
        }
        qsizetype j = i;
        while (j < t.size() && text::is_digit_cp(text::cp_at(t, j))) j += QChar::requiresSurrogates(text::cp_at(t, j)) ? 2 : 1;
        out.push_back({i, j});
        i = j;
    }
    return out;
}

const QStringList& month_numbers() {
    static const QStringList t = [] {
        QStringList out;
        for (int m = 1; m <= 12; ++m) out << QString::number(m);
        return out;
    }();
    return t;
}

int month_named(QStringView gap) {
    qsizetype s = 0, e = gap.size();
    while (s < e && !gap[s].isLetter()) ++s;
    while (e > s && !gap[e - 1].isLetter()) --e;
    // Genitive month names run from "мая" (3) to "сентября" (8), so other lengths are dismissed
    // before any folding.
    if (e - s < 3 || e - s > 8) return 0;
    static const QStringList images = [] {
        QStringList out;
        for (const QString& m : detail::MONTHS_GEN) out << detail::canon(m);
        return out;
    }();
    // Both sides go through canon, so case does not matter. The index plus one is the month, which
    // requires MONTHS_GEN to be in calendar order; 0 means no month.
    const QString image = detail::canon(gap.mid(s, e - s));
    const qsizetype m = images.indexOf(image);
    return m < 0 ? 0 : int(m) + 1;
}

}  // namespace kalivra::anon::detail
