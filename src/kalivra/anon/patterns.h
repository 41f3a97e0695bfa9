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
std::pair<QString, qsizetype> sub_outside_tokens(const QRegularExpression& pattern, const StretchReplacer& repl,
                                                 QStringView text);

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

// A pattern compiled on first use (through the cache). Copies share the result.
class LazyRx {
public:
    LazyRx() = default;
    LazyRx(QString pattern, QRegularExpression::PatternOptions opts) : pattern_(std::move(pattern)), opts_(opts) {}
    const QString& pattern() const { return pattern_; }
    QRegularExpression::PatternOptions options() const { return opts_; }
    const QRegularExpression& re() const;

private:
    QString pattern_;
    QRegularExpression::PatternOptions opts_;
    mutable std::shared_ptr<const QRegularExpression> re_;
};

// Every key of `text` as [start, end) in order.
std::vector<std::pair<qsizetype, qsizetype>> token_spans(QStringView text);

}  // namespace detail
}  // namespace kalivra::anon
