#pragma once
// The CSV reader of the reference tables: a dialect guessed from a sample
// (comma, semicolon or tab; quoting; spaces after the delimiter) and a reader
// that follows it over the whole text. Quoted fields may span lines; a
// doubled quote inside one stands for one quote.

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

namespace kalivra::datasets {

struct Dialect {
    QChar delimiter = u',';
    QChar quote = u'"';
    bool doublequote = true;
    bool skip_initial_space = false;
    bool operator==(const Dialect&) const = default;
};

// The dialect of `sample` among comma, semicolon and tab; the default dialect
// (comma, double quote, doubled quotes, spaces kept) when nothing settles it.
Dialect sniff_dialect(QStringView sample);

// Records of the whole text. A blank line gives a record without cells. Lines
// end with "\n", "\r\n" or "\r" outside quotes; an unterminated quote keeps
// what it holds up to the end of the text.
QList<QStringList> read_csv(QStringView text, const Dialect& dialect);

}  // namespace kalivra::datasets
