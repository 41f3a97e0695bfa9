/*
 * Turns delimited text into records with a character-driven state machine, and guesses the dialect
 * by running that same reader over a sample once per candidate delimiter. A caller sniffs a sample
 * first and hands the resulting Dialect to read_csv with the whole text. Neither function keeps
 * state between calls, and malformed quoting is absorbed into the cell rather than reported.
 */
#include "kalivra/datasets_csv.h"

#include <array>
#include <map>

namespace kalivra::datasets {
namespace {

bool is_eol(QChar c) { return c == u'\n' || c == u'\r'; }

// Blank lines and rows of whitespace cells count as empty, which keeps them from voting on the
// column count in sniff_dialect.
bool has_content(const QStringList& record) {
    for (const QString& cell : record)
        if (!cell.trimmed().isEmpty()) return true;
    return false;
}

}  // namespace

// Each character is handled by the current state. The text a,"b""c" gives the cells a and b"c: the
// first inner quote leads to QuoteInQuoted, the second is stored and leads back to InQuoted.
QList<QStringList> read_csv(QStringView text, const Dialect& d) {
    enum class S { StartRecord, StartField, InField, InQuoted, QuoteInQuoted };
    QList<QStringList> records;
    QStringList fields;
    QString field;
    S state = S::StartRecord;
    auto save_field = [&] {
        fields << field;
        field.clear();
    };
    auto end_record = [&] {
        records << fields;
        fields.clear();
    };
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        // "\r\n" is one line ending.
        auto eat_crlf = [&] {
            // Advances the loop's own index. Otherwise the "\n" would arrive in StartRecord and
            // add a record without cells after each line.
            if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n') ++i;
        };
        switch (state) {
        case S::StartRecord:
            if (is_eol(c)) {
                end_record();  // a blank line: a record without cells
                eat_crlf();
                break;
            }
            state = S::StartField;
            [[fallthrough]];
        case S::StartField:
            if (is_eol(c)) {
                save_field();
                end_record();
                eat_crlf();
                state = S::StartRecord;
            } else if (c == d.quote) {
                state = S::InQuoted;
            } else if (c == u' ' && d.skip_initial_space) {
                // spaces after a delimiter are dropped
            } else if (c == d.delimiter) {
                // A delimiter at the start of a field stores an empty cell, so "a,,b" has three
                // cells.
                save_field();
            } else {
                field += c;
                state = S::InField;
            }
            break;
        case S::InField:
            if (is_eol(c)) {
                save_field();
                end_record();
                eat_crlf();
                state = S::StartRecord;
            } else if (c == d.delimiter) {
                save_field();
                state = S::StartField;
            } else {
                // A quote that is not at the start of a field is ordinary text here.
                field += c;
            }
            break;
        case S::InQuoted:
            if (c == d.quote) {
                state = d.doublequote ? S::QuoteInQuoted : S::InField;
            } else {
                field += c;
            }
            break;
        case S::QuoteInQuoted:
            if (c == d.quote) {
                field += c;
                state = S::InQuoted;
            } else if (c == d.delimiter) {
                save_field();
                state = S::StartField;
            } else if (is_eol(c)) {
                save_field();
                end_record();
                eat_crlf();
                state = S::StartRecord;
            } else {
                // Text after a closing quote stays part of the field.
                field += c;
                state = S::InField;
            }
            break;
        }
    }
    // Flushes a last line without a line ending. "a," stops in StartField and still yields its
    // empty second cell.
    if (state != S::StartRecord) {
        save_field();
        end_record();
    }
    return records;
}

// Scores a candidate by the share of non-blank records that have its most frequent width. For
// "a;b\n1;2\n" the comma gives width 1 and is rejected, while the semicolon gives width 2 with a
// share of 1.0.
Dialect sniff_dialect(QStringView sample) {
    static constexpr std::array<char16_t, 3> CANDIDATES{u',', u';', u'\t'};
    Dialect best;
    bool found = false;
    double best_consistency = 0;
    qsizetype best_width = 0;
    for (const char16_t delim : CANDIDATES) {
        Dialect d;
        d.delimiter = QChar(delim);
        QList<QStringList> records = read_csv(sample, d);
        // The sample may end inside a record.
        if (records.size() > 1 && !sample.isEmpty() && !is_eol(sample.back())) records.removeLast();
        std::map<qsizetype, int> widths;
        int n = 0;
        for (const QStringList& r : records) {
            if (!has_content(r)) continue;
            ++widths[r.size()];
            ++n;
        }
        if (n == 0) continue;
        qsizetype width = 0;
        int freq = 0;
        for (const auto& [w, f] : widths) {
            // Equal frequencies go to the wider record: two rows of 2 cells and two of 3 give
            // width 3.
            if (f > freq || (f == freq && w > width)) {
                width = w;
                freq = f;
            }
        }
        const double consistency = double(freq) / n;
        // Width 1 means the delimiter does not split the typical row.
        if (width < 2 || consistency < 0.5) continue;
        // A full tie keeps the earlier candidate, so the order of CANDIDATES matters.
        if (!found || consistency > best_consistency ||
            (consistency == best_consistency && width > best_width)) {
            found = true;
            best = d;
            best_consistency = consistency;
            best_width = width;
        }
    }
    if (!found) return Dialect{};
    // Spaces after the delimiter are skipped when they follow most delimiters.
    int total = 0, spaced = 0;
    for (qsizetype i = 0; i < sample.size(); ++i) {
        if (sample[i] != best.delimiter) continue;
        ++total;
        if (i + 1 < sample.size() && sample[i + 1] == u' ') ++spaced;
    }
    // A strict majority is needed: 3 spaced delimiters of 5 turn skipping on, 2 of 4 do not.
    best.skip_initial_space = total > 0 && best.delimiter != u' ' && spaced * 2 > total;
    return best;
}

}  // namespace kalivra::datasets
