#pragma once
// Numbers and dates in a text: the number clusters and the substitutions at
// them, digit runs and their neighbours for the registered birth dates, the
// digits of a text with where each stands, and the keys of dates.

#include "kalivra/anon/patterns.h"
#include "kalivra/anon/text_index.h"
#include "kalivra/text.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <unordered_set>
#include <utility>
#include <vector>

namespace kalivra::anon::detail {

// A number written in decimal digits of any script.
int digits_value(QStringView s);

// sub_outside_tokens with a fixed replacement, for a pattern whose every match
// begins at a run of digits (none before it) that is one of `runs`: the pattern
// is tried, anchored, only there, left to right, never inside a key or an
// earlier match, which finds what a scan of each stretch finds.
std::pair<QString, qsizetype> sub_at_runs(const QRegularExpression& re, const QString& repl, const QString& cur,
                                          const QStringList& runs, bool nocheck);

// The number clusters of a text (8 digits or more: the fewest a number
// pattern needs), kept while the text stays the same. The text is held, so
// the same data is the same text.
class Clusters {
public:
    const std::vector<detail::NumberCluster>& of(const QString& t) {
        if (held_.isNull() || held_.constData() != t.constData() || held_.size() != t.size()) {
            held_ = t;
            list_ = detail::number_clusters(t, 8);
        }
        return list_;
    }

private:
    QString held_;
    std::vector<detail::NumberCluster> list_;
};

// sub_outside_tokens for a number pattern (PHONE_RE and the like) on a valid
// UTF-16 text: the pattern is tried on each cluster that can hold a match,
// with the character on each side that its stretch shows; a text without a
// match comes back as it was.
QString sub_numbers(const QRegularExpression& re, const StretchReplacer& repl, const QString& text,
                    const std::vector<detail::NumberCluster>& clusters);

// Maximal digit runs of a text, for the quick test of registered birth dates:
// each distinct run gets a number, and neighbouring runs are kept as pairs and
// triples of numbers.
class DigitRuns {
public:
    explicit DigitRuns(QStringView t) {
        std::vector<int> seq;
        qsizetype i = 0;
        auto is_d = [&](qsizetype k) { return text::is_digit_cp(text::cp_at(t, k)); };
        while (i < t.size()) {
            if (!is_d(i)) {
                ++i;
                continue;
            }
            qsizetype j = i;
            while (j < t.size() && is_d(j)) j += QChar::requiresSurrogates(text::cp_at(t, j)) ? 2 : 1;
            auto [it, fresh] = ids_.try_emplace(t.mid(i, j - i).toString(), int(ids_.size()) + 1);
            seq.push_back(it->second);
            i = j;
        }
        for (size_t k = 0; k + 1 < seq.size(); ++k) {
            pairs_.insert(key(seq[k], seq[k + 1], 0));
            if (k + 2 < seq.size()) triples_.insert(key(seq[k], seq[k + 1], seq[k + 2]));
        }
    }
    // The number of a run, 0 when no run is this text.
    int id(QStringView run) const {
        auto it = ids_.find(run);
        return it == ids_.end() ? 0 : it->second;
    }
    bool pair(int a, int b) const { return a && b && pairs_.count(key(a, b, 0)); }
    bool triple(int a, int b, int c) const { return a && b && c && triples_.count(key(a, b, c)); }

private:
    static quint64 key(int a, int b, int c) { return quint64(a) << 42 | quint64(b) << 21 | quint64(c); }
    struct ViewHash {
        using is_transparent = void;
        size_t operator()(QStringView v) const noexcept { return qHash(v); }
    };
    struct ViewEq {
        using is_transparent = void;
        bool operator()(QStringView a, QStringView b) const noexcept { return a == b; }
    };
    std::unordered_map<QString, int, ViewHash, ViewEq> ids_;
    std::unordered_set<quint64> pairs_, triples_;
};

// The digits of a text that a known number can be made of: those of every
// stretch of digits, white space and the characters a number may have between
// its digits ("(", ")", ".", "№", "-"), the stretches kept apart by a blank,
// and where a number's digits can begin and end among them: at the beginning
// of a run of digits of the text (or after the 7 or 8 of a country code that
// opens it), and where a run ends.
struct NumberDigits {
    QString digits;
    std::vector<bool> starts;  // at each unit of `digits`
    std::vector<bool> ends;    // before each unit of `digits`, and at its end

    explicit NumberDigits(QStringView t) {
        std::vector<qsizetype> run_ends;
        qsizetype run = 0;  // digits of the run so far
        bool open = false;  // whether `digits` ends with a digit
        auto separator = [](char32_t c) {
            return c < 0x80 ? ascii_space(char16_t(c)) || c == u'(' || c == u')' || c == u'.' || c == u'-'
                            : c == U'№' || text::is_space(c);
        };
        for (qsizetype i = 0; i < t.size(); ++i) {
            const char16_t u = t[i].unicode();
            // Below U+0660 only ASCII digits are digits and few characters are white space.
            if (u >= 0x80 && u < 0x660 && u != 0x85 && u != 0xA0) {
                if (run) run_ends.push_back(digits.size());
                run = 0;
                if (open) {
                    digits += u' ';
                    starts.push_back(false);
                    open = false;
                }
                continue;
            }
            const char32_t c = u < 0x80 ? char32_t(u) : text::cp_at(t, i);
            if (u < 0x80 ? (u >= u'0' && u <= u'9') : text::is_digit_cp(c)) {
                const qsizetype w = QChar::requiresSurrogates(c) ? 2 : 1;
                starts.push_back(run == 0 || (run == 1 && (digits.back() == u'7' || digits.back() == u'8')));
                if (w == 2) starts.push_back(false);
                digits += t.mid(i, w);
                open = true;
                ++run;
                i += w - 1;
                continue;
            }
            if (run) run_ends.push_back(digits.size());
            run = 0;
            // Anything but a separator ends the stretch: no number reaches over it.
            if (open && !separator(c)) {
                digits += u' ';
                starts.push_back(false);
                open = false;
            }
        }
        if (run) run_ends.push_back(digits.size());
        ends.assign(size_t(digits.size()) + 1, false);
        for (const qsizetype e : run_ends) ends[size_t(e)] = true;
    }
};

// The maximal runs of digits of a text.
std::vector<Span> digit_runs(QStringView t);

// A day or month as the number the pattern writes after its optional leading zero.
inline QStringView no_zero(QStringView run) { return run.size() >= 2 && run[0] == u'0' ? run.mid(1) : run; }

inline quint64 date_key(QStringView a, QStringView b, QStringView c, bool stored) {
    return ((units_hash(a) * 0x9E3779B97F4A7C15ull + units_hash(b)) * 0xC2B2AE3D27D4EB4Full + units_hash(c)) * 2 +
           (stored ? 1 : 0);
}

const QStringList& month_numbers();

// The month (1 to 12) whose genitive name, in any letter case, stands between
// two runs of digits with nothing but other characters that are no letters
// around it; 0 when none.
int month_named(QStringView gap);

}  // namespace kalivra::anon::detail
