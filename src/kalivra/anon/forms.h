#pragma once
// Case forms of Russian name parts and the е/ё folding of texts and patterns.

#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

namespace kalivra::anon {

// Lower case with every "ё" written as "е".
QString _fold(QStringView s);
// The text escaped to match itself, with е, ё, Е and Ё each matching any of the four.
QString _rx(QStringView s);
// The case forms of a surname, first name or patronymic (the trimmed word included).
QSet<QString> _stems(QStringView word);
// Everyday forms that _stems does not make, none of them in it: -ий names as
// nouns (Евгения), -ой surnames as adjectives (Лугового), the instrumental of
// a name in -ин (Константином) and of Ильич or Кузьмич (Ильичом), the cases
// of three-letter names in -а and -я (Зое, Еву), a vowel that drops (Льва,
// Павла, Кравца, Орла), and for a hyphenated part every combination of its
// halves' forms (Ивановой-Петровой) with the forms of each half of 4
// characters or more on its own.
QSet<QString> _extra_forms(QStringView word);

namespace detail {

// Nominative ending to the endings of its forms (the first is the ending itself).
const QList<QPair<QString, QStringList>>& PARADIGMS();
const QStringList& CONSONANT_ENDINGS();

// A letter or digit: what [^\W_] accepts.
bool is_word_cp(char32_t c);
// Every code point is a letter or digit (and there is at least one).
bool is_pure_word(QStringView s);
// Pure words, at most MAX_JOINED of them, joined by single hyphens: the text
// under work counts such hyphenated words as it counts words.
constexpr int MAX_JOINED = 4;
bool is_joined_word(QStringView s);
// Code-point-wise lower case, simple case folding and ё as е: two texts that a
// case-insensitive pattern built by _rx can match onto each other have equal
// images, and the image has the length of the text.
QString canon(QStringView s);

}  // namespace detail
}  // namespace kalivra::anon
