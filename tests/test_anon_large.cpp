// De-identification at a practice's size against the straightforward
// algorithm: every shortcut (indexes, fast checks, word and digit lookups)
// gives exactly what trying every registration by its patterns gives.
// Slow under the sanitizers (every pattern of 20,000 cards is compiled).
#include "kalivra/anon/anon.h"

#include "support/practice.h"

#include <gtest/gtest.h>

using namespace kalivra::anon;

namespace {

TEST(AnonLarge, PracticeCardFileGivesThePlainResult) {
    const auto cards = kalivra::testing::practice_cards(20000);
    Anonymizer fast_a, plain_a;
    for (Anonymizer* a : {&fast_a, &plain_a}) kalivra::testing::register_practice(*a, cards);
    const QString text = kalivra::testing::practice_text(cards, 1500, 3) +
                         QString::fromUtf8(" ИвановSidorov, Льва, 7 мая 1980, +7 (912) 345-67-89");
    const AnonResult fr = fast_a.anonymize(text);
    detail::set_fast_paths(false);
    const AnonResult pr = plain_a.anonymize(text);
    detail::set_fast_paths(true);
    EXPECT_GT(fr.replacements.size(), 20);
    EXPECT_EQ(fr.text, pr.text);
    EXPECT_EQ(fr.replacements, pr.replacements);
    EXPECT_EQ(fr.leaks, pr.leaks);
    EXPECT_EQ(fast_a.map, plain_a.map);
}

}  // namespace
