#pragma once
// The card file registered once for every request that shares it: the cards,
// the registration made of them and its index, and the warm-up that makes
// their patterns ready ahead of any text.

#include "kalivra/anon/state.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

namespace kalivra::anon {

// One card of the file as set-up registers it: the person's columns and the
// identifiers in CARD_IDENTIFIERS order, as texts.
struct Card {
    qint64 id = 0;
    QString last, first, middle, birth_date;
    QStringList identifiers;
};

// A whole card file registered once, in its order, for one allow-list: what
// every request made while both stay as they are shares. Immutable once made.
struct CardRegistration {
    std::vector<Card> cards;
    QHash<qint64, size_t> by_id;
    // Every card registered in card order on an empty key map: its person
    // keys are the distinct names in order of first appearance.
    Anonymizer reg;
    // For each of reg's persons the position of its key in reg.map, and for
    // each key the lower-case form of its name.
    std::vector<uint32_t> group_of;
    QStringList lowers;
    std::shared_ptr<const detail::RegistrationIndex> index;

    void add_all();
};

std::shared_ptr<const CardRegistration> register_cards(std::vector<Card> cards, const QStringList& allowlist);
// Whether it was made for the allow-list of these settings.
bool made_for(const CardRegistration& cards, const QStringList& allowlist);

// What make_ready made ready.
struct PrepareCounts {
    qsizetype cards = 0;
    qsizetype persons = 0;
    qsizetype identifiers = 0;
    qsizetype patterns = 0;
    bool stopped = false;
};
// Makes ready, ahead of any text and on any thread, what the requests that
// share `cards` need whatever their text: every person's pattern texts and
// word lists, and up to `max_patterns` compiled patterns, persons first.
// Changes no result; stops between two of them once `stop` is requested.
PrepareCounts make_ready(const CardRegistration& cards, std::stop_token stop = {}, qsizetype max_patterns = 1 << 30);

}  // namespace kalivra::anon
