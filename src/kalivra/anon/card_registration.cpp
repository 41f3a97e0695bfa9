// Registering a card file once and sharing it: the registration of all its
// cards, the warm-up of their patterns, and add_cards, which gives a request
// the shared entries instead of registering every card again.

#include "kalivra/anon/card_registration.h"

#include "kalivra/anon/patterns.h"

#include <algorithm>

namespace kalivra::anon {

std::shared_ptr<const CardRegistration> register_cards(std::vector<Card> cards, const QStringList& allowlist) {
    auto r = std::make_shared<CardRegistration>();
    r->reg = Anonymizer({}, {.allowlist = allowlist});
    r->cards = std::move(cards);
    r->add_all();
    return r;
}

bool made_for(const CardRegistration& cards, const QStringList& allowlist) {
    return cards.reg.allowlist == detail::allow_set(allowlist);
}

PrepareCounts make_ready(const CardRegistration& cards, std::stop_token stop, qsizetype max_patterns) {
    PrepareCounts n;
    n.cards = qsizetype(cards.cards.size());
    // The fixed patterns of the passes.
    for (const QRegularExpression* re :
         {&TOKEN_RE(), &PHONE_RE(), &EMAIL_RE(), &SNILS_RE(), &SNILS_BARE_RE(), &POLICY_RE(), &PASSPORT_RE(),
          &DOB_RE(), &DOB_AFTER_RE(), &ADDRESS_RE(), &NAME_INITIALS_RE(), &FULLNAME_RE(), &NAME_DOB_RE(),
          &detail::RX_E()})
        n.patterns += re->isValid();
    auto stopped = [&] { return n.stopped = n.stopped || stop.stop_requested(); };
    // First the pattern texts and word lists of every person, which cost
    // little. Requests copy the registration's persons at any time, so they
    // are left as they are: a copy goes to the cache they all share.
    const Anonymizer& r = cards.reg;
    std::vector<detail::PersonRx> persons;
    persons.reserve(r._person_rx.size());
    for (const detail::PersonRx& prx : r._person_rx) {
        if (stopped()) return n;
        persons.push_back(prx);
        persons.back().patterns();
        ++n.persons;
    }
    n.identifiers = qsizetype(r._known.size());
    // Then the patterns, compiled without machine code (about a kilobyte and
    // 10 microseconds each): up to `max_patterns` of them, persons first, as
    // every text names someone while few hold a given identifier. Compiling
    // is once per pattern whichever thread asks, so a request waits at most
    // for the one under way.
    qsizetype left = max_patterns;
    auto compile = [&](const detail::LazyRx& lazy) {
        if (left <= 0 || stopped()) return false;
        --left;
        lazy.prepare();
        ++n.patterns;
        return true;
    };
    for (const detail::PersonRx& prx : persons) {
        const detail::PersonPatterns& p = prx.patterns();
        if (!compile(p.full)) return n;
        for (const auto* lazy : {&p.initials, &p.forms, &p.latin})
            if (*lazy && !compile(**lazy)) return n;
        // The Latin patterns of its parts, shared with every person that has them.
        const auto& info = prx.info();
        for (size_t i = 0; i < info.size(); ++i)
            if (const auto& rx = info[i]->latin_rx(i == 0); rx && !compile(*rx)) return n;
    }
    for (size_t i = 0; i < r._known.size(); ++i)
        if (!compile(r._known[i].pattern)) return n;
    return n;
}

void CardRegistration::add_all() {
    Anonymizer& a = reg;
    for (size_t i = 0; i < cards.size(); ++i)
        if (!by_id.contains(cards[i].id)) by_id.insert(cards[i].id, i);
    for (const Card& c : cards) a.add_person(c.last, c.first, c.middle, {.birth_date = c.birth_date});
    const auto& kinds = CARD_IDENTIFIERS();
    for (const Card& c : cards)
        for (qsizetype k = 0; k < kinds.size() && k < c.identifiers.size(); ++k) a.add_known(c.identifiers[k], kinds[k].second);
    const auto& entries = a.map.entries();
    for (const auto& e : entries) lowers << e.value.real.toLower();
    group_of.reserve(a.persons.size());
    for (const auto& [token, parts] : a.persons) group_of.push_back(uint32_t(key_number(token) - 1));
    // Identifiers are shared read-only from now on: their lazy fields are made here.
    for (size_t i = 0; i < a._known.size(); ++i) a._known.ready(i);
    auto shared = std::make_shared<std::vector<detail::Known>>(std::move(a._known.own_));
    a._known.own_.clear();
    a._known.shift_ = {.lead = 0, .kept = shared->size(), .skips = {}};
    a._known.shared_ = std::move(shared);
    index = detail::index_of(a._person_rx, a._known, a.birth_dates);
}

void Anonymizer::add_each_card(const CardRegistration& c, const std::optional<Card>& patient) {
    const auto& kinds = CARD_IDENTIFIERS();
    auto identifiers = [&](const Card& card) {
        for (qsizetype k = 0; k < kinds.size() && k < card.identifiers.size(); ++k)
            add_known(card.identifiers[k], kinds[k].second);
    };
    if (patient) add_person(patient->last, patient->first, patient->middle, {.birth_date = patient->birth_date});
    for (const Card& card : c.cards)
        if (!patient || card.id != patient->id)
            add_person(card.last, card.first, card.middle, {.birth_date = card.birth_date});
    if (patient) identifiers(*patient);
    for (const Card& card : c.cards) identifiers(card);
}

void Anonymizer::add_cards(const std::shared_ptr<const CardRegistration>& shared, const std::optional<Card>& patient) {
    const CardRegistration& c = *shared;
    // The shared lists follow the patient's own entries; that holds only on
    // a fresh anonymizer with the same allow-list, and when the patient's
    // row reads as the record does (a record older than the file otherwise
    // moves where its row's name first appears).
    bool same = !cards_ && persons.empty() && birth_dates.isEmpty() && _known.empty() &&
                allowlist == c.reg.allowlist && same_token_before_.empty();
    if (same && patient) {
        const auto it = c.by_id.constFind(patient->id);
        if (it != c.by_id.constEnd()) {
            const Card& row = c.cards[it.value()];
            same = row.last == patient->last && row.first == patient->first && row.middle == patient->middle &&
                   row.birth_date == patient->birth_date;
        }
    }
    if (!same) {
        add_each_card(c, patient);
        return;
    }
    const Anonymizer& r = c.reg;
    static const QString person = QStringLiteral("person");

    // Persons: the patient, then every distinct one of the file but the patient.
    if (patient) add_person(patient->last, patient->first, patient->middle, {.birth_date = patient->birth_date});
    detail::Shift ps{.lead = persons.size(), .kept = r.persons.size(), .skips = {}};
    if (!persons.empty()) {
        const qint64 at = r.person_at(persons[0].second.join(u' '), persons[0].second);
        if (at >= 0) {
            ps.skips.push_back(uint32_t(at));
            --ps.kept;
        }
    }
    // A key for every name and, at the first de-identification, every birth date.
    const qsizetype more = r.map.size() + r.birth_dates.size();
    map.reserve(more);
    _index.reserve(_index.size() + more);
    // Keys in the order the names first appear, as one add_person after another issues them.
    std::vector<QString> tokens;
    tokens.reserve(size_t(r.map.size()));
    for (qsizetype g = 0; g < r.map.size(); ++g)
        tokens.push_back(token_lowered(r.map.entries()[size_t(g)].value.real, c.lowers[g], person));
    persons.reserve(ps.lead + ps.kept);
    _person_rx.reserve(ps.lead + ps.kept);
    for (size_t e = 0; e < r.persons.size(); ++e) {
        if (!ps.skips.empty() && e == ps.skips[0]) continue;
        const QString& tok = tokens[c.group_of[e]];
        persons.emplace_back(tok, r.persons[e].second);
        _person_rx.push_back(r._person_rx[e]);
        _person_rx.back().token = tok;
    }
    // Only the patient is looked up by key; the shared persons through the shared registration.
    same_token_before_.resize(persons.size(), -1);

    // Birth dates: the patient's, then the file's others.
    detail::Shift ds{.lead = size_t(birth_dates.size()), .kept = size_t(r.birth_dates.size()), .skips = {}};
    if (!birth_dates.isEmpty()) {
        const qsizetype at = r.birth_dates.indexOf(birth_dates[0]);
        if (at >= 0) {
            ds.skips.push_back(uint32_t(at));
            --ds.kept;
        }
    }
    birth_dates.reserve(qsizetype(ds.lead + ds.kept));
    for (qsizetype i = 0; i < r.birth_dates.size(); ++i)
        if (ds.skips.empty() || size_t(i) != ds.skips[0]) birth_dates << r.birth_dates[i];

    // Identifiers: the patient's, then the file's others.
    if (patient) {
        const auto& kinds = CARD_IDENTIFIERS();
        for (qsizetype k = 0; k < kinds.size() && k < patient->identifiers.size(); ++k)
            add_known(patient->identifiers[k], kinds[k].second);
    }
    detail::Shift ks{.lead = _known.size(), .kept = r._known.size(), .skips = {}};
    for (size_t i = 0; i < ks.lead; ++i) {
        const detail::Known& k = _known[i];
        const qint64 at = r.known_seen_.find(r._known, detail::seen_hash(k.real, k.kind), k.real, k.kind);
        if (at >= 0) ks.skips.push_back(uint32_t(at));
    }
    std::sort(ks.skips.begin(), ks.skips.end());
    ks.kept -= ks.skips.size();
    _known.shared_ = r._known.shared_;
    _known.shift_ = ks;

    index_.share(c.index, std::move(ps), std::move(ks), std::move(ds));
    cards_ = shared;
}

}  // namespace kalivra::anon
