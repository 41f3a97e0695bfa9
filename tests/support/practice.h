#pragma once
// The card file of a large practice, for benchmarks and for the tests that
// compare fast and plain de-identification at that size: distinct full names
// of both sexes (no two cards share one), every column filled at realistic
// lengths, families, and clinical texts that name some of the cards in declined forms.

#include "kalivra/anon/anon.h"
#include "kalivra/storage/db.h"

#include <QString>
#include <QVariantMap>

#include <vector>

namespace kalivra::testing {

// `n` cards (at most 380,000) as records keyed by the patient columns. A
// third of them form families of four in a row: husband, wife with the
// feminine surname, son and daughter with the husband's patronymic. Without
// `families` every card is a combination of the walk, and no surname has two halves or ends in -ой.
int family_slot(int i);  // the card's place in its family (0 to 3), or -1
std::vector<QVariantMap> practice_cards(int n, quint32 seed = 2024, bool families = true);

// Inserts the cards in one transaction; every tenth is archived.
void fill_practice(storage::Database& db, const std::vector<QVariantMap>& cards);

// Registers every card as a request does: first all persons with their
// birth dates, then every identifier column.
void register_practice(anon::Anonymizer& a, const std::vector<QVariantMap>& cards);

// The genitive of a name part as the texts write it (each half of a hyphenated one).
QString name_genitive(const QString& word, bool female);

// A clinical record of about `size` characters about cards of the file:
// full names, surnames with initials, declined names (first names in the
// dative and instrumental too), birth dates, phones, addresses, drug names and
// lab values, signatures in Latin capitals of cards whose surname begins with
// another card's first name; the members of a family side by side.
QString practice_text(const std::vector<QVariantMap>& cards, int size, quint32 seed = 99);

}  // namespace kalivra::testing
