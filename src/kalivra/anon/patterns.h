#pragma once
// Key format, detection patterns and word tables of de-identification, the
// substitution between keys, leak detection and the SNILS check number.

#include <QList>
#include <QPair>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace kalivra::anon {

// Kind to key label, in table order.
const QList<QPair<QString, QString>>& KIND_LABELS();
// The label of a kind, or no value for a kind without keys.
std::optional<QString> label_of(QStringView kind);

const QRegularExpression& TOKEN_RE();
const QRegularExpression& PHONE_RE();
const QRegularExpression& EMAIL_RE();
const QRegularExpression& SNILS_RE();
const QRegularExpression& SNILS_BARE_RE();
const QRegularExpression& POLICY_RE();
const QRegularExpression& PASSPORT_RE();
const QRegularExpression& DOB_RE();
const QRegularExpression& DOB_AFTER_RE();
const QRegularExpression& ADDRESS_RE();
const QRegularExpression& NAME_INITIALS_RE();
const QRegularExpression& FULLNAME_RE();
const QRegularExpression& NAME_DOB_RE();

// Leak detectors: Russian name to pattern, in table order.
const QList<QPair<QString, QRegularExpression>>& LEAK_RES();
// Patient card column to identifier kind, in table order.
const QList<QPair<QString, QString>>& CARD_IDENTIFIERS();
// Lower-case words never taken for a surname before initials.
const QSet<QString>& NOT_NAMES();

// Names of the detectors of LEAK_RES whose pattern matches anywhere in `text`.
QStringList detect_leaks(QStringView text);

// True for exactly 11 decimal digits whose last two are the SNILS check number.
bool snils_checksum_ok(QStringView digits);

// A match and the stretch it was found in (the subject of the match).
using StretchReplacer = std::function<QString(const QRegularExpressionMatch&, QStringView stretch)>;

// Substitutes `pattern` only in the stretches between keys, each stretch
// matched as a subject of its own; returns the new text and the count.
std::pair<QString, qsizetype> sub_outside_tokens(const QRegularExpression& pattern,
                                                 const std::function<QString(const QRegularExpressionMatch&)>& repl,
                                                 QStringView text);
std::pair<QString, qsizetype> sub_outside_tokens(const QRegularExpression& pattern, const QString& repl,
                                                 QStringView text);
// With `needs_digit`, for a pattern whose every match holds an ASCII digit, a
// stretch without one is passed over.
std::pair<QString, qsizetype> sub_outside_tokens(const QRegularExpression& pattern, const StretchReplacer& repl,
                                                 QStringView text, bool needs_digit = false);

namespace detail {

// Pattern pieces, as plain texts.
extern const QString DATE;
extern const QStringList MONTHS_GEN;
extern const QString DATE_WORDS;
extern const QString STREET;
extern const QString STREET_NAME;
extern const QString HOUSE;
extern const QString WB;
extern const QString WE;
extern const QString RX_E_TEXT;
const QRegularExpression& RX_E();

// Kinds sought by their digits alone; kinds whose allow-list test is exact.
const QSet<QString>& DIGIT_KINDS();
const QSet<QString>& EXACT_ALLOW_KINDS();

// Our patterns are written with Python's meaning of \s (str.isspace); PCRE2's
// \s differs in a few control and Mongolian characters, so \s is spelt out.
QString py(const QString& pattern);
// rx::make over py(); compiled patterns of identical text and options are
// shared through a process-wide cache.
std::shared_ptr<const QRegularExpression> compiled(const QString& pattern,
                                                  QRegularExpression::PatternOptions opts = {});
QRegularExpression make(const QString& pattern, QRegularExpression::PatternOptions opts = {});
// How many patterns `compiled` and LazyRx's matching have compiled in this
// process, and how many of those got machine code (benchmarks).
qint64 compiles();
qint64 jit_compiles();

class PcreCode;

// A pattern compiled on first use (through the cache). Its text may be given
// as a builder that runs on first use too. Copies made after first use share
// the text and the results; each is made by one thread only.
//
// match and each_match find what QRegularExpression's match and globalMatch
// find (UTF-16 offsets into the subject), but through PCRE2 itself, with the
// same options: QRegularExpression makes machine code for three match modes
// of every pattern it compiles, ten times the time and twenty times the
// memory of compiling alone. Here a pattern gets machine code only once its
// scans have cost enough to repay it; anchored matches never use it (PCRE2
// runs those interpreted whatever was compiled). With the fast paths off (the
// tests' reference) both go through re().
class LazyRx {
public:
    using Builder = QString (*)(const QString& arg, bool flag);
    LazyRx() = default;
    LazyRx(QString pattern, QRegularExpression::PatternOptions opts);
    LazyRx(Builder build, QString arg, bool flag, QRegularExpression::PatternOptions opts);
    // Both are made on first use, once, whichever thread asks: copies share them.
    const QString& pattern() const;
    QRegularExpression::PatternOptions options() const { return opts_; }
    const QRegularExpression& re() const;

    // A match as [start, end) of the subject; none when start < 0.
    struct Found {
        qsizetype start = -1;
        qsizetype end = -1;
        explicit operator bool() const { return start >= 0; }
    };
    // The first match at or after `offset` (only at `offset` when anchored);
    // `check` false skips the subject's UTF-16 check, as
    // DontCheckSubjectStringMatchOption does.
    Found match(QStringView subject, qsizetype offset = 0, bool anchored = false, bool check = true) const;
    // Whether some match is the whole subject, anchored at both its ends.
    bool matches_whole(QStringView subject) const;
    // Every match left to right; f(start, end).
    template <class F>
    void each_match(QStringView subject, F&& f) const {
        if (!direct()) {
            auto it = re().globalMatch(subject);
            while (it.hasNext()) {
                const auto m = it.next();
                f(m.capturedStart(), m.capturedEnd());
            }
            return;
        }
        for (Found m = match(subject); m; m = next(subject, m)) f(m.start, m.end);
    }
    // Compiles the pattern for match ahead of its first use (without machine code).
    void prepare() const;
    // Gives it machine code now (tests).
    void jit() const;

private:
    struct State;
    State& state() const;
    const PcreCode& code() const;
    static bool direct();
    // The match after `previous`, as globalMatch moves on.
    Found next(QStringView subject, Found previous) const;
    QRegularExpression::PatternOptions opts_;
    std::shared_ptr<State> s_;
};

// Stretches of `text` made only of decimal digits and what the number patterns
// put between them (white space, "+", "(", ")", ".", "-", "№"), holding at
// least `min_digits` digits, as [start, end) in order. A match of PHONE_RE,
// SNILS_RE, SNILS_BARE_RE, PASSPORT_RE or POLICY_RE lies inside one of them.
struct NumberCluster {
    qsizetype start;
    qsizetype end;
    int digits;
};
std::vector<NumberCluster> number_clusters(QStringView text, int min_digits);
// The cluster with the character before and after it.
std::pair<qsizetype, qsizetype> with_context(QStringView text, qsizetype start, qsizetype end);
// detect_leaks for a valid UTF-16 text, given its clusters of 8 digits or more.
QStringList leaks_in(QStringView text, const std::vector<NumberCluster>& clusters);
// The fewest digits a match of each of those patterns holds.
int min_digits(const QRegularExpression& number_re);
// What globalMatch finds in `text`, for one of those patterns, tried only on the
// clusters with one character of context on each side; f(match, offset of the subject).
void each_number_match(const QRegularExpression& re, QStringView text,
                       const std::function<void(const QRegularExpressionMatch&, qsizetype)>& f);

// Every key of `text` as [start, end) in order.
std::vector<std::pair<qsizetype, qsizetype>> token_spans(QStringView text);

// Tests compare the fast paths with the plain algorithm; off means plain.
void set_fast_paths(bool on);
bool fast_paths();
// Tests compare the fast paths with and without the registration index; off
// tries every registration in turn by its fast check.
void set_index_paths(bool on);
bool index_paths();

}  // namespace detail
}  // namespace kalivra::anon
