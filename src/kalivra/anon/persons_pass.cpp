// The persons pass over one text: its steps in their order.

#include "kalivra/anon/persons_pass.h"

#include "kalivra/anon/persons_to_try.h"

#include <algorithm>
#include <tuple>

namespace kalivra::anon {

using namespace detail;

namespace {

// The number of the piece that is exactly `sp` (the groups' words, then from
// `n_plain` on the hyphenated words, each part in text order), or the count
// of pieces when none is.
size_t piece_of(const std::vector<Span>& pieces, size_t n_plain, const Span& sp) {
    const auto at = [&](auto from, auto to) {
        const auto it = std::lower_bound(from, to, sp.s, [](const Span& x, qsizetype s) { return x.s < s; });
        return it != to && it->s == sp.s && it->e == sp.e ? size_t(it - pieces.begin()) : pieces.size();
    };
    const size_t i = at(pieces.begin(), pieces.begin() + qsizetype(n_plain));
    return i < pieces.size() ? i : at(pieces.begin() + qsizetype(n_plain), pieces.end());
}

// The tokens of the runs in text order, as pieces: a hyphenated word marked
// `whole` stands for its words, the other words stand for themselves. For
// each token, the end of its group (tokens with only blanks between them).
struct RunTokens {
    std::vector<size_t> piece;
    std::vector<size_t> ends;
};
RunTokens run_tokens(const Work& w, const std::vector<Span>& pieces, size_t n_plain, const std::vector<bool>& whole) {
    RunTokens out;
    size_t q = n_plain;
    for (size_t i = 0; i < n_plain; ++i) {
        const Span& sp = pieces[i];
        while (q < pieces.size() && (!whole[q - n_plain] || pieces[q].e <= sp.s)) {
            if (whole[q - n_plain] && pieces[q].e <= sp.s) out.piece.push_back(q);
            ++q;
        }
        if (q < pieces.size() && pieces[q].s <= sp.s) {
            // Inside a hyphenated word taken whole.
            if (sp.e >= pieces[q].e) out.piece.push_back(q++);
            continue;
        }
        out.piece.push_back(i);
    }
    for (; q < pieces.size(); ++q)
        if (whole[q - n_plain]) out.piece.push_back(q);
    out.ends.resize(out.piece.size());
    for (size_t k = out.piece.size(); k-- > 0;) {
        const bool joins = k + 1 < out.piece.size() && w.blanks_between(pieces[out.piece[k]].e, pieces[out.piece[k + 1]].s);
        out.ends[k] = joins ? out.ends[k + 1] : k + 1;
    }
    return out;
}

// The month of every date in words (a day, the month's genitive and a year
// of four digits, the shape of DATE_WORDS) in each stretch between keys: the
// birth-date passes need it there.
std::vector<Span> months_of_dates(const QString& text) {
    static const LazyRx re(QStringLiteral(R"((?:0?[1-9]|[12]\d|3[01])\s+\K(?:)") + MONTHS_GEN.join(u'|') +
                               QStringLiteral(R"()(?=\s+(?:19|20)\d{2}))"),
                           QRegularExpression::CaseInsensitiveOption);
    std::vector<Span> out;
    qsizetype last = 0;
    auto stretch = [&](qsizetype s, qsizetype e) {
        re.each_match(QStringView(text).mid(s, e - s), [&](qsizetype ms, qsizetype me) { out.push_back({s + ms, s + me}); });
    };
    for (const auto& [s, e] : token_spans(text)) {
        stretch(last, s);
        last = e;
    }
    stretch(last, text.size());
    return out;
}

// Latin words joined by single hyphens or apostrophes beyond this many are
// not tried as one stretch.
constexpr size_t MAX_LATIN_JOINED = 8;

}  // namespace

std::pair<QString, bool> Anonymizer::Pass::persons(const QString& text, const std::vector<Span>& addresses,
                                                   const std::vector<bool>& joinable, std::vector<bool>* person_keys) {
    return Persons(*this, text, addresses).run(joinable, person_keys);
}

Anonymizer::Pass::Persons::Persons(Pass& p, const QString& text, const std::vector<Span>& addresses)
    : pass(p),
      a(p.a),
      recs(p.recs),
      person(p.person),
      fast(p.fast),
      folded(p.folded),
      tri(p.tri),
      part_key(p.part_key),
      w(text, p.fast, true, p.nocheck),
      ix(p.indexed ? &a.index_.get() : nullptr),
      shared_ix(p.indexed ? a.index_.shared() : nullptr),
      person_shift(a.index_.persons()),
      shared_parts(shared_ix ? shared_ix->parts.size() : 0),
      n_parts(ix ? shared_parts + ix->parts.size() : 0),
      part_words(n_parts),
      recorded(a._person_rx.size(), 0) {
    if (fast) w.share_image_index(folded, [&] { return &*tri; });
    w.protect(addresses);
    // A month's name in the text under work stands in the input too.
    if (!fast || std::any_of(MONTHS_GEN.begin(), MONTHS_GEN.end(), [&](const QString& m) { return occurs(folded, &*tri, m); }))
        w.keep(months_of_dates(text));
    if (ix && part_key.size() < n_parts) part_key.resize(n_parts, -1);
}

std::pair<QString, bool> Anonymizer::Pass::Persons::run(const std::vector<bool>& joinable,
                                                        std::vector<bool>* person_keys) {
    PersonsToTry to_try(*this);
    full_names(to_try.full_names());
    initials(to_try.initials());
    runs(to_try, to_try.runs());
    latin_words(to_try);
    to_try.each_person([&](uint32_t at) { latin_and_forms(at); });
    return {w.text_joined(joinable, pass.person_prefix, person_keys), w.left_in_addresses()};
}

void Anonymizer::Pass::Persons::sweep(const std::vector<uint32_t>& order, bool full) {
    struct Hit {
        qsizetype s, e;
        uint32_t at;
    };
    std::vector<Hit> hits;
    for (uint32_t at : order) {
        bool words = false;
        if (full && w.fast()) {
            // A full name holds every part as a word.
            const auto pp = own_parts(at);
            if (pp.n && detail::images_tell(a._person_rx[at])) {
                words = true;
                for (uint8_t i = 0; i < pp.n && words; ++i) words = words_of(pp.at[i]).b;
                if (!words) continue;
                std::vector<QStringView> images;
                for (const auto& pi : a._person_rx[at].info()) images.push_back(pi->image);
                if (!w.has_words_in_a_row(images)) continue;
            }
        }
        // Every part a word of the text: the fast check holds.
        if (!cyr_ok(at) || (!words && !cyr_may(at))) continue;
        const detail::PersonPatterns& p = a._person_rx[at].patterns();
        std::vector<Span> spans;
        if (full) {
            if (w.fast() && !p.full_words.isEmpty()) {
                if (std::all_of(p.full_hashes.begin(), p.full_hashes.end(),
                                [&](size_t h) { return w.present_hash(h); }))
                    spans = w.find_at_words(p.full, p.full_words, p.full_hashes, 1);
            } else {
                spans = w.find_plain(p.full);
            }
        } else if (p.initials) {
            spans = at_words(*p.initials, p.initial_words, p.initial_hashes);
            for (const Span& sp : initials_before(at, p)) spans.push_back(sp);
        }
        for (const Span& sp : w.clear_of_addresses(std::move(spans))) hits.push_back({sp.s, sp.e, at});
    }
    std::sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) {
        return std::tuple(x.s, y.e - y.s, x.at) < std::tuple(y.s, x.e - x.s, y.at);
    });
    std::vector<std::pair<Span, QString>> items;
    std::vector<uint32_t> won;
    qsizetype end = 0;
    for (const Hit& h : hits) {
        if (h.s < end) continue;
        items.push_back({{h.s, h.e}, a._person_rx[h.at].token});
        won.push_back(h.at);
        end = h.e;
    }
    w.apply_each(items);
    if (!full) return;
    sort_unique(won);
    for (uint32_t at : won) recs.append({a._person_rx[at].token, a._person_rx[at].parts().join(u' '), person});
}

std::vector<Span> Anonymizer::Pass::Persons::initials_before(uint32_t at, const detail::PersonPatterns& p) {
    // Every match begins with the first initial as a word of its own before
    // a point, and the surname that follows is a word with the image of one
    // of its forms: with a first initial of one unit, only there.
    const QString& first_name = a._person_rx[at].info()[1]->image;
    const char16_t initial = first_name.isEmpty() ? 0 : first_name.front().unicode();
    if (!w.fast() || p.initial_words.isEmpty() || !initial || QChar::isSurrogate(initial) || !detail::is_word_cp(initial))
        return w.find_plain(*p.initials_before);
    const auto& places = w.initials_before().at;
    std::vector<qsizetype> cand;
    for (size_t h : p.initial_hashes)
        if (const auto it = places.find(Work::InitialsBefore::key(h, initial)); it != places.end())
            cand.insert(cand.end(), it->second.begin(), it->second.end());
    return w.try_at(*p.initials_before, cand);
}

// The words are in text order: a span is one of them when it starts and ends as one.
void Anonymizer::Pass::Persons::note(RunWords& r, uint32_t at, uint8_t how, const std::vector<Span>& spans) {
    for (const Span& sp : spans) {
        const size_t i = piece_of(r.words, r.n_plain, sp);
        if (i == r.words.size()) continue;
        RunWords::Takes& t = r.scanned_takes[i];
        if (!t.empty() && t.back().first == at) t.back().second |= how;
        else t.push_back({at, how});
    }
}

void Anonymizer::Pass::Persons::scan(RunWords& r, uint32_t at) {
    const bool cyr = cyr_ok(at), lat = lat_ok(at);
    if (!cyr && !lat) return;
    const detail::PersonPatterns& p = a._person_rx[at].patterns();
    if (p.forms && cyr) note(r, at, 1, at_words(*p.forms, p.form_words, p.form_hashes));
    if (p.latin && lat) note(r, at, 2, latin_matches(p));
}

uint8_t Anonymizer::Pass::Persons::how(RunWords& r, size_t i, uint32_t at) {
    if (r.scanned.count(at)) {
        const RunWords::Takes& t = r.scanned_takes[i];
        const auto it = std::lower_bound(t.begin(), t.end(), std::pair<uint32_t, uint8_t>{at, 0});
        return it != t.end() && it->first == at ? it->second : 0;
    }
    const auto [it, fresh] = r.tried.try_emplace(quint64(i) << 32 | at, 0);
    if (fresh) {
        const Span word = r.words[i];
        const detail::PersonPatterns& p = a._person_rx[at].patterns();
        // A form matches a whole word only with the word's image; for
        // a word of Russian letters the image is all a form needs,
        // unless a hyphen follows (a longer form may go on over it).
        const QStringView image = w.image_view(word.s, word.e);
        if (p.forms && (p.form_words.isEmpty() || p.form_words.contains(image)) && cyr_ok(at)) {
            const QStringView v = w.base_view(word.s, word.e);
            const bool russian = !p.form_words.isEmpty() && w.unit_at(word.e) != u'-' &&
                                 std::all_of(v.begin(), v.end(), [](QChar c) {
                                     const char16_t u = c.unicode();
                                     return (u >= 0x410 && u <= 0x44F) || u == 0x401 || u == 0x451 || u == u'-';
                                 });
            if (russian || w.match_whole(*p.forms, word.s, word.e)) it->second |= 1;
        }
        const std::vector<uint32_t>& lt = r.latin_takers[i];
        if (p.latin && std::binary_search(lt.begin(), lt.end(), at) && lat_ok(at) &&
            w.match_whole(*p.latin, word.s, word.e))
            it->second |= 2;
    }
    return it->second;
}

std::optional<std::pair<uint32_t, bool>> Anonymizer::Pass::Persons::taker(RunWords& r, const std::vector<size_t>& piece,
                                                                          size_t k, size_t n) {
    for (uint32_t at : r.cand[piece[k]]) {
        bool all = true;
        for (size_t j = k + 1; j < k + n && all; ++j)
            all = std::binary_search(r.cand[piece[j]].begin(), r.cand[piece[j]].end(), at);
        bool latin = true;
        for (size_t j = k; j < k + n && all; ++j) {
            const uint8_t hw = how(r, piece[j], at);
            all = hw != 0;
            latin = latin && (hw & 2);
        }
        if (all) return std::pair{at, latin};
    }
    return std::nullopt;
}

void Anonymizer::Pass::Persons::runs(PersonsToTry& to_try, const std::vector<uint32_t>& order) {
    RunWords r(w.blank_groups());
    const std::vector<Span>& words = r.words;
    const size_t n_words = words.size(), n_plain = r.n_plain;
    if (!n_words) return;
    to_try.run_takers(r, order);
    for (uint32_t at : r.by_scan) scan(r, at);
    // The scanned persons may take only what their scan found.
    if (!r.scanned.empty())
        for (size_t i = 0; i < n_words; ++i) {
            std::vector<uint32_t>& c = r.cand[i];
            c.erase(std::remove_if(c.begin(), c.end(), [&](uint32_t at) { return r.scanned.count(at) > 0; }),
                    c.end());
            for (const auto& t : r.scanned_takes[i]) c.push_back(t.first);
            std::sort(c.begin(), c.end());
        }
    // A hyphenated word that someone takes whole is one token; the
    // others are their words.
    std::vector<bool> whole(n_words - n_plain);
    for (size_t q = n_plain; q < n_words; ++q)
        whole[q - n_plain] = std::any_of(r.cand[q].begin(), r.cand[q].end(), [&](uint32_t at) { return how(r, q, at) != 0; });
    const RunTokens rt = run_tokens(w, words, n_plain, whole);
    std::vector<std::pair<Span, QString>> items;
    for (size_t k = 0; k < rt.piece.size();) {
        size_t taken = 0;
        if (!r.cand[rt.piece[k]].empty())
            for (size_t n : {size_t(3), size_t(2), size_t(1)}) {
                if (k + n > rt.ends[k] || (n == 1 && rt.piece[k] < n_plain)) continue;
                if (const auto t = taker(r, rt.piece, k, n)) {
                    items.push_back({{words[rt.piece[k]].s, words[rt.piece[k + n - 1]].e}, a._person_rx[t->first].token});
                    record_step(t->first, t->second ? 1 : 2);
                    taken = n;
                    break;
                }
            }
        k += taken ? taken : 1;
    }
    w.apply_each(items);
}

void Anonymizer::Pass::Persons::latin_words(PersonsToTry& to_try) {
    const std::vector<Span> words = w.latin_words();
    // The same stretches come back: each text (in any case) is decided once.
    struct Decided {
        QStringView text;
        qint64 taker;
    };
    std::unordered_map<size_t, Decided> decided;
    auto taker_of = [&](QStringView v) {
        size_t h = size_t(v.size());
        for (QChar c : v) h = h * 31 + detail::latin_fold(c.unicode());
        const auto it = decided.find(h);
        if (it != decided.end() && it->second.text.size() == v.size() &&
            std::equal(v.begin(), v.end(), it->second.text.begin(), [](QChar x, QChar y) {
                return detail::latin_fold(x.unicode()) == detail::latin_fold(y.unicode());
            }))
            return it->second.taker;
        const qint64 at = whole_latin_taker(to_try, v);
        if (it == decided.end()) decided.emplace(h, Decided{v, at});
        return at;
    };
    std::vector<std::pair<Span, QString>> items;
    // One unit between two words of one stretch is no key.
    auto joined = [&](const Span& x, const Span& y) {
        if (y.s != x.e + 1) return false;
        const QChar c = w.base_view(x.e, y.s).front();
        return c == u'-' || c == u'\'';
    };
    for (size_t k = 0; k < words.size();) {
        // Those in an e-mail address are left for the e-mail passes.
        if (w.overlaps_protected(words[k])) {
            ++k;
            continue;
        }
        size_t last = k;
        while (last + 1 < words.size() && last + 1 - k < MAX_LATIN_JOINED && joined(words[last], words[last + 1]) &&
               !w.overlaps_protected(words[last + 1]))
            ++last;
        size_t taken = 0;
        for (size_t j = last + 1; j-- > k && !taken;) {
            const Span sp{words[k].s, words[j].e};
            const qint64 taker = taker_of(w.base_view(sp.s, sp.e));
            if (taker < 0) continue;
            taken = j - k + 1;
            const uint32_t at = uint32_t(taker);
            items.push_back({sp, a._person_rx[at].token});
            record_step(at, 1);
        }
        k += taken ? taken : 1;
    }
    w.apply_each(items);
}

qint64 Anonymizer::Pass::Persons::whole_latin_taker(PersonsToTry& to_try, QStringView v) {
    for (uint32_t at : to_try.latin_word_takers(v)) {
        if (!lat_ok(at)) continue;
        const detail::PersonPatterns& p = a._person_rx[at].patterns();
        if (p.latin && p.latin->matches_whole(v)) return at;
    }
    return -1;
}

void Anonymizer::Pass::Persons::latin_and_forms(uint32_t at) {
    const detail::PersonRx& prx = a._person_rx[at];
    const auto& info = prx.info();
    const auto pp = own_parts(at);
    bool latin_hit = lat_ok(at);
    if (latin_hit && w.fast()) {
        // Skip the person's Latin pattern when none of its spellings can begin in the text.
        bool may = false;
        for (size_t i = 0; i < info.size() && !may; ++i)
            may = pp.n ? part_latin(info[i].get(), i == 0) : w.latin_may(info[i]->latin_heads(i == 0));
        if (!may) latin_hit = false;
    }
    if (latin_hit) {
        const detail::PersonPatterns& p = prx.patterns();
        if (p.latin) {
            const auto spans = w.clear_of_addresses(latin_matches(p));
            if (!spans.empty()) {
                w.apply(spans, prx.token);
                record_step(at, 1);
            }
        }
    }
    if (!cyr_ok(at) || !cyr_may(at)) return;
    const detail::PersonPatterns& p = prx.patterns();
    if (!p.forms) return;
    const auto spans = w.clear_of_addresses(at_words(*p.forms, p.form_words, p.form_hashes));
    if (!spans.empty()) {
        w.apply(spans, prx.token);
        record_step(at, 2);
    }
}

}  // namespace kalivra::anon
