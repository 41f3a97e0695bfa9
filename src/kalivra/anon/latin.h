#pragma once
// Latin spellings of Russian names: the letter table and the patterns built from it.

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <vector>

namespace kalivra::anon {

// The pattern of every Latin spelling of `word` as one case-insensitive group,
// or no value when the word holds a character that cannot be spelled.
std::optional<QString> _translit_rx(QStringView word);
// Every Latin rendering of the first two letters of `word` (2 characters or more).
QSet<QString> _translit_keys(QStringView word);

namespace detail {

// Lower-case Russian letter to its Latin alternatives.
const QHash<QChar, QStringList>& TRANSLIT();
constexpr int LAT_MIN = 4;
extern const QString LAT_WB;
extern const QString LAT_WE;

// Characters a Latin pattern can match: ASCII letters and digits, "-", "'",
// and the two non-ASCII letters that match ASCII ones case-insensitively.
bool is_latin_cp(char16_t c);
// Their image under case-insensitive comparison (A-Z to a-z, K to k, ſ to s).
char16_t latin_fold(char16_t c);
// The lower-case beginnings (up to `n` characters) of every Latin spelling of
// `word`; `short_out` is set when some spelling is shorter than `n`.
QSet<QString> translit_prefixes(QStringView word, int n, bool* short_out);

// Latin beginnings as numbers: the folded units of each beginning of 1 to 4
// units packed into one (no Latin character folds to 0, so beginnings of
// different lengths never share a number).
struct PackedHeads {
    std::vector<quint64> grams;  // sorted, distinct
    bool unpacked = false;       // some beginning is empty or longer than 4 units
};
quint64 pack_latin(QStringView s);
PackedHeads pack_heads(const QSet<QString>& heads);
// The units of a packed beginning, their number and the first of them.
QString unpack_latin(quint64 g);
inline qsizetype packed_size(quint64 g) {
    qsizetype n = 0;
    for (; g; g >>= 16) ++n;
    return n;
}
inline char16_t packed_first(quint64 g) { return char16_t(g >> (16 * (packed_size(g) - 1))); }
// Whether every character of `word` has a Latin spelling (_translit_rx gives a pattern).
bool spelled(QStringView word);

}  // namespace detail
}  // namespace kalivra::anon
