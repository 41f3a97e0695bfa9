// The passes of de-identification over one text.

#include "kalivra/anon/forms.h"
#include "kalivra/anon/latin.h"
#include "kalivra/anon/patterns.h"
#include "kalivra/anon/state.h"
#include "kalivra/rx.h"
#include "kalivra/text.h"

#include <algorithm>
#include <bitset>
#include <iterator>
#include <numeric>
#include <queue>
#include <tuple>
#include <unordered_set>

namespace kalivra::anon {
namespace {

using text::cp_at;
using text::is_digit_cp;
using text::cp_before;

QString S(const char* utf8) { return QString::fromUtf8(utf8); }

const auto CI = QRegularExpression::CaseInsensitiveOption;





// Exact substring tests of many needles in one text: the positions of the
// text bucketed by a hash of the q UTF-16 units that start there.
class GramIndex {
public:
    GramIndex(QStringView hay, qsizetype q) : hay_(hay), q_(q) {
        const qsizetype n = hay.size() - q + 1;
        if (n <= 0) return;
        unsigned bits = 4;
        while ((qsizetype(1) << bits) < n && bits < 30) ++bits;
        shift_ = 64 - bits;
        start_.assign((size_t(1) << bits) + 1, 0);
        pos_.resize(size_t(n));
        // A counting sort in start_ itself: the bucket of a position is worked
        // out twice rather than kept, and each bucket's beginning serves as its
        // cursor, so that afterwards start_ stands one place to the left.
        for (qsizetype i = 0; i < n; ++i) ++start_[bucket(hay.data() + i) + 1];
        for (size_t k = 1; k < start_.size(); ++k) start_[k] += start_[k - 1];
        for (qsizetype i = 0; i < n; ++i) pos_[start_[bucket(hay.data() + i)]++] = uint32_t(i);
        std::move_backward(start_.begin(), start_.end() - 1, start_.end());
        start_[0] = 0;
    }

    // Calls f(start) for every occurrence of the needle (q units or longer), in no order.
    template <class F>
    void each(QStringView needle, F&& f) const {
        if (pos_.empty() || needle.size() < q_ || needle.size() > hay_.size()) return;
        const auto [bk, off] = rarest(needle);
        for (uint32_t k = start_[bk]; k < start_[bk + 1]; ++k) {
            const qsizetype st = qsizetype(pos_[k]) - off;
            if (st >= 0 && st + needle.size() <= hay_.size() && hay_.mid(st, needle.size()) == needle) f(st);
        }
    }

    bool contains(QStringView needle) const {
        if (needle.size() < q_ || pos_.empty()) return hay_.contains(needle);
        if (needle.size() > hay_.size()) return false;
        const auto [best_b, best_off] = rarest(needle);
        for (uint32_t k = start_[best_b]; k < start_[best_b + 1]; ++k) {
            const qsizetype st = qsizetype(pos_[k]) - best_off;
            if (st < 0 || st + needle.size() > hay_.size()) continue;
            if (hay_.mid(st, needle.size()) == needle) return true;
        }
        return false;
    }

private:
    // The bucket of the needle's rarest gram and that gram's offset in it.
    std::pair<size_t, qsizetype> rarest(QStringView needle) const {
        qsizetype best_off = 0;
        size_t best_b = bucket(needle.data()), best_n = start_[best_b + 1] - start_[best_b];
        // A small bucket is good enough; looking for a smaller one costs more.
        for (qsizetype j = 1; j + q_ <= needle.size() && best_n > 4; ++j) {
            const size_t bk = bucket(needle.data() + j);
            const size_t cnt = start_[bk + 1] - start_[bk];
            if (cnt < best_n) {
                best_n = cnt;
                best_b = bk;
                best_off = j;
            }
        }
        return {best_b, best_off};
    }

    size_t bucket(const QChar* p) const {
        quint64 h = 0;
        for (qsizetype i = 0; i < q_; ++i) h = h * 0x100000001B3ull + p[i].unicode() + 1;
        return size_t((h * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    QStringView hay_;
    qsizetype q_;
    unsigned shift_ = 60;
    std::vector<uint32_t> start_, pos_;
};

// "needle occurs in hay", through the index when fast paths are on.
bool occurs(const QString& hay, const GramIndex* idx, const QString& needle) {
    return idx ? idx->contains(needle) : hay.contains(needle);
}

// Which pairs of ASCII characters occur next to each other in a text: most
// Latin keys are such pairs, and most texts hold few of them.
class AsciiPairs {
public:
    explicit AsciiPairs(QStringView s) {
        for (qsizetype i = 0; i + 1 < s.size(); ++i) {
            const char16_t a = s[i].unicode(), b = s[i + 1].unicode();
            if (a < 128 && b < 128) bits_[a * 128 + b] = true;
        }
    }
    // Some pair at the needle's start occurs (or the needle is not such a pair);
    // `exact` says the answer is the whole answer.
    bool maybe(QStringView needle, bool* exact) const {
        *exact = false;
        if (needle.size() < 2 || needle[0].unicode() >= 128 || needle[1].unicode() >= 128) return true;
        const bool hit = bits_[needle[0].unicode() * 128 + needle[1].unicode()];
        *exact = !hit || needle.size() == 2;
        return hit;
    }

private:
    std::bitset<128 * 128> bits_;
};

// Whether the text is valid UTF-16: then a match on any stretch of it needs no
// check of its own (the check costs a pass over the whole subject).
bool valid_utf16(QStringView s) {
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i].isHighSurrogate()) {
            if (i + 1 >= s.size() || !s[i + 1].isLowSurrogate()) return false;
            ++i;
        } else if (s[i].isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

struct Span {
    qsizetype s;
    qsizetype e;
};

// Whether `s` is one key without a role: "[", label letters, "_", digits, "]".
// Put into a text in place of a match, such a key joins no other key and
// splits none, so the keys of the new text are the old ones and it.
bool plain_key(QStringView s) {
    const auto spans = detail::token_spans(s);
    return spans.size() == 1 && spans[0].first == 0 && spans[0].second == s.size() && !s.contains(u')');
}

// The text under work during the person and identifier passes: the text the
// pass began with (base) and the keys in it, its own and those put in since,
// as blocks in base coordinates. A stretch between blocks is a piece of the
// base, so patterns are matched on views of it and nothing is copied until
// the pass ends. For the fast paths: the image of the base under canon()
// (same length), the count of every word (maximal run of letters and digits
// within a stretch) by image and by its first three units, and the Latin stretches.
class Work {
public:
    // A Latin run: base [s, e).
    struct Run {
        qsizetype s, e;
    };
    Work(const QString& text, bool fast, bool words = true, bool nocheck = false)
        : fast_(fast), words_on_(words), nocheck_(nocheck) {
        reset(text);
    }

    bool fast() const { return fast_; }
    // Changes whenever the text is cut anew (every word counted again).
    quint64 resets() const { return resets_; }
    // Changes whenever the text under work does.
    quint64 version() const { return version_; }

    // The text as it stands.
    QString text() const {
        if (blocks_.empty() && recent_.empty()) return base_;
        QString out;
        out.reserve(base_.size() + qsizetype(blocks_.size() + recent_.size()) * 4);
        qsizetype last = 0;
        each_block([&](const Block& b) {
            out += QStringView(base_).mid(last, b.s - last);
            if (b.own) out += QStringView(base_).mid(b.s, b.e - b.s);
            else out += repls_[b.repl];
            last = b.e;
        });
        out += QStringView(base_).mid(last);
        return out;
    }

    // Some word has this image (a hash of it: a collision only lets a pattern be tried).
    bool present(const QString& image) const { return present_hash(qHash(QStringView(image))); }
    bool present_hash(size_t h) const { return words_.value(h) > 0; }
    // The hashes of the images of the words as the text stands.
    const QHash<size_t, int>& words() const { return words_; }
    // Collects the hash of every image that comes into the text (none before,
    // one now) from here on, a cut word's pieces and a text cut anew included.
    void track_new_words(std::vector<size_t>* out) { new_words_ = out; }
    // Some word's image begins with these three units.
    bool has_head(quint64 head) const { return heads_.value(head) > 0; }

    // Whether any Cyrillic pattern of the person can match the text as it
    // stands: each of them holds, as a whole word, a case form of a part (the
    // surname's forms for the initials) or every part.
    bool may_match(const detail::PersonRx& prx) const {
        const auto& info = prx.info();
        bool any = false;
        for (const auto& pi : info) {
            if (!pi->pure || (pi->long_ && !pi->head)) return true;  // cannot tell
            if (pi->long_ ? has_head(pi->head) : present(pi->image)) any = true;
            // Forms beyond _stems may begin otherwise (Льва for Лев).
            for (quint64 h : pi->extra_heads) {
                if (!h) return true;
                if (has_head(h)) any = true;
            }
        }
        if (!any) return false;
        bool all = true;
        for (size_t i = 0; i < info.size(); ++i) {
            const detail::PartInfo& pi = *info[i];
            all = all && present(pi.image);
            if (pi.long_ || (i == 0 && info.size() >= 2))
                for (const QString& img : pi.form_images)
                    if (present(img)) return true;
        }
        return all;
    }

    // Whether a Latin spelling with one of these beginnings (those of
    // translit_prefixes: its first 4 characters, or the whole of a shorter one)
    // can be in the text: tested on the Latin stretches as they were at the
    // first call, which hold every later one.
    bool latin_may(const QSet<QString>& heads) {
        for (const QString& h : heads)
            if (h.isEmpty() || latin_grams().contains(h)) return true;
        return false;
    }

    // Changes whenever the Latin stretches do, and when a match is first left
    // in a protected stretch.
    quint64 latin_state() const { return latin_version_ * 2 + (left_ ? 1 : 0); }
    // Whether a Latin pattern whose every match begins with one of `heads`
    // matches the Latin stretches as they stand now. Once a match has been
    // left in a protected stretch, runs inside one are passed over: a match
    // there changes nothing any more.
    bool latin_matches(const detail::LazyRx& lazy, const detail::PackedHeads& heads) {
        bool found = false;
        each_latin_run(heads, [&](qsizetype s, qsizetype e) {
            if (found || (left_ && inside_protected(s, e))) return;
            found = bool(lazy.match(QStringView(base_).mid(s, e - s)));
        });
        return found;
    }

    // Collects the number of every Latin run made from here on (a cut run's
    // pieces, and every run of a text cut anew).
    void track_new_runs(std::vector<uint32_t>* out) { new_runs_ = out; }
    // Calls f(id) for every living Latin run.
    template <class F>
    void each_run(F&& f) {
        make_runs();
        for (uint32_t id = 0; id < runs_.size(); ++id)
            if (alive_[id]) f(id);
    }
    // Whether a run still lives and a match in it can change the text (once a
    // match has been left in a protected stretch, none inside one can).
    bool run_usable(uint32_t id) const {
        const Run& r = runs_[id];
        return alive_[id] && !(left_ && inside_protected(r.s, r.e));
    }
    QStringView run_text(uint32_t id) const { return QStringView(base_).mid(runs_[id].s, runs_[id].e - runs_[id].s); }
    // Calls f(gram) for the pack_latin of every piece of a run that begins
    // with a folded unit `starts` accepts and whose length (1 to 4) is a bit
    // of `lengths` (bit n - 1 for n units).
    template <class Starts, class F>
    void each_run_gram(uint32_t id, Starts&& starts, unsigned lengths, F&& f) const {
        const Run& r = runs_[id];
        for (qsizetype k = r.s; k < r.e; ++k) {
            if (!starts(detail::latin_fold(base_[k].unicode()))) continue;
            quint64 g = 0;
            for (qsizetype n = 0; n < 4 && k + n < r.e; ++n) {
                g = g << 16 | detail::latin_fold(base_[k + n].unicode());
                if (lengths >> n & 1) f(g);
            }
        }
    }

    // The beginnings latin_may looks for, as the Latin stretches stand now.
    const QSet<QString>& latin_grams() {
        if (!first_grams_) {
            first_grams_.emplace();
            QSet<QString> runs_seen;
            latin_runs([&](qsizetype i, qsizetype j) {
                const QString folded = folded_run({i, j});
                // The same words come back: their beginnings are taken once.
                if (runs_seen.contains(folded)) return;
                runs_seen.insert(folded);
                for (qsizetype n = 1; n <= 4; ++n)
                    for (qsizetype k = 0; k + n <= folded.size(); ++k) first_grams_->insert(folded.mid(k, n));
            });
        }
        return *first_grams_;
    }

    // Matches of `re` in every stretch between keys, left to right.
    std::vector<Span> find_plain(const detail::LazyRx& lazy) {
        std::vector<Span> out;
        auto stretch = [&](qsizetype s, qsizetype e) {
            lazy.each_match(QStringView(base_).mid(s, e - s),
                            [&](qsizetype ms, qsizetype me) { out.push_back({s + ms, s + me}); });
        };
        qsizetype last = 0;
        each_block([&](const Block& b) {
            stretch(last, b.s);
            last = b.e;
        });
        stretch(last, base_.size());
        return out;
    }

    // The same matches, for a pattern whose every match begins with a whole
    // word whose image is one of the first `n` of `starts` (all when n < 0;
    // `hashes` holds the qHash of each): only those places are tried.
    std::vector<Span> find_at_words(const detail::LazyRx& lazy, const QStringList& starts,
                                    const std::vector<size_t>& hashes, qsizetype n = -1) {
        std::vector<qsizetype> cand;
        if (n < 0) n = starts.size();
        for (qsizetype k = 0; k < n; ++k) {
            const QString& w = starts[k];
            if (!present_hash(hashes[size_t(k)])) continue;
            auto consider = [&](qsizetype i) {
                const auto [ss, se] = stretch_at(i);
                if (ss < 0 || i + w.size() > se) return;
                if (i > ss && detail::is_word_cp(cp_before(base_, i))) return;
                if (i + w.size() < se && detail::is_word_cp(cp_at(base_, i + w.size()))) return;
                cand.push_back(i);
            };
            if (w.size() >= 3) {
                image_index().each(w, consider);
            } else {
                for (qsizetype i = ct_.indexOf(w); i >= 0; i = ct_.indexOf(w, i + 1)) consider(i);
            }
        }
        return try_at(lazy, cand);
    }

    // Anchored matches at the candidate places, left to right, never inside a
    // key or an earlier match: what a scan finds when no match starts elsewhere.
    std::vector<Span> try_at(const detail::LazyRx& lazy, std::vector<qsizetype>& cand) {
        std::sort(cand.begin(), cand.end());
        cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
        std::vector<Span> out;
        if (cand.empty()) return out;
        qsizetype last_end = 0;
        for (qsizetype p : cand) {
            if (p < last_end) continue;
            const auto [ss, se] = stretch_at(p);
            if (ss < 0) continue;  // inside a key
            const auto m = lazy.match(QStringView(base_).mid(ss, se - ss), p - ss, true, !nocheck_);
            if (!m) continue;
            out.push_back({ss + m.start, ss + m.end});
            last_end = ss + m.end;
        }
        return out;
    }

    // Matches of a Latin pattern whose every match begins with one of
    // `prefixes` (fast paths): it matches only runs of Latin characters, and
    // its bounds see the same at a run's edges as at the edges of a subject,
    // so it is matched run by run, only on those that hold a beginning.
    std::vector<Span> find_latin(const detail::LazyRx& lazy, const detail::PackedHeads& prefixes) {
        std::vector<Span> out;
        each_latin_run(prefixes, [&](qsizetype s, qsizetype e) {
            lazy.each_match(QStringView(base_).mid(s, e - s),
                            [&](qsizetype ms, qsizetype me) { out.push_back({s + ms, s + me}); });
        });
        std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.s < b.s; });
        return out;
    }

    // Matches of a known address: each begins at its first word after the city
    // word, or at the city word, blanks and commas before that first word.
    std::vector<Span> find_address(const detail::Known& k) {
        std::vector<qsizetype> cand;
        const QString& w = k.first_word;
        const QString& sq = k.squeezed;
        std::vector<qsizetype> at;
        if (w.size() >= 3) {
            image_index().each(w, [&](qsizetype i) { at.push_back(i); });
        } else {
            for (qsizetype i = ct_.indexOf(w); i >= 0; i = ct_.indexOf(w, i + 1)) at.push_back(i);
        }
        for (qsizetype i : at) {
            // The words follow with only blanks and commas between them.
            qsizetype j = i, m = 0;
            while (m < sq.size() && j < ct_.size()) {
                if (ct_[j] == sq[m]) {
                    ++m;
                    ++j;
                } else if (base_[j] == u',' || text::is_space(base_[j].unicode())) {
                    ++j;
                } else {
                    break;
                }
            }
            if (m < sq.size()) continue;
            if (!k.lead.isEmpty()) {
                qsizetype r = i;
                while (r > 0 && (base_[r - 1] == u',' || text::is_space(cp_before(base_, r))))
                    r -= QChar::requiresSurrogates(cp_before(base_, r)) ? 2 : 1;
                const qsizetype q = r - k.lead.size();
                if (q >= 0 && QStringView(ct_).mid(q, k.lead.size()) == k.lead) cand.push_back(q);
            }
            cand.push_back(i);
        }
        return try_at(k.pattern, cand);
    }

    // Matches of a known e-mail address whose first "@" is `at` units into
    // it: the "@" has no other case, so every match has it there.
    std::vector<Span> find_email(const detail::Known& k, qsizetype at) {
        if (!at_signs_) {
            at_signs_.emplace();
            for (qsizetype i = base_.indexOf(u'@'); i >= 0; i = base_.indexOf(u'@', i + 1)) at_signs_->push_back(i);
        }
        std::vector<qsizetype> cand;
        for (qsizetype p : *at_signs_)
            if (p >= at && may_spell_at(p - at, k.real)) cand.push_back(p - at);
        return try_at(k.pattern, cand);
    }

    // Whether `literal` (of the basic plane), matched with case ignored, can
    // stand at base q: each of its characters matches one character of the
    // basic plane, and an ASCII one no other ASCII character than itself in
    // the other case.
    bool may_spell_at(qsizetype q, const QString& literal) const {
        if (q + literal.size() > base_.size()) return false;
        auto lower = [](char16_t u) { return u >= u'A' && u <= u'Z' ? char16_t(u + 32) : u; };
        for (qsizetype j = 0; j < literal.size(); ++j) {
            const char16_t t = base_[q + j].unicode(), r = literal[j].unicode();
            if (t < 0x80 && r < 0x80 && lower(t) != lower(r)) return false;
        }
        return true;
    }

    // Matches of a known number: its digits in order with only blanks, brackets,
    // points, number signs and hyphens between them, after an optional country code.
    std::vector<Span> find_digits(const detail::Known& k) {
        static const QString seps = QString::fromUtf8("().№-");
        static const QString prefix_seps = QStringLiteral("(.-");
        auto space = [](QChar c) { return text::is_space(c.unicode()); };
        std::vector<qsizetype> cand;
        const QString& key = k.search_key;
        if (!digits_) {
            // The digits of the base in order, and where each stands.
            digits_.emplace();
            for (qsizetype i = 0; i < base_.size(); ++i)
                if (base_[i].isDigit()) {
                    digits_->text += base_[i];
                    digits_->pos.push_back(i);
                }
            digits_->index.emplace(digits_->text, 6);
        }
        // The key's digits next to each other among the digits of the base,
        // with only separators between them in the base.
        std::vector<qsizetype> starts;
        auto check = [&](qsizetype t) {
            for (qsizetype m = 1; m < key.size(); ++m)
                for (qsizetype j = digits_->pos[size_t(t + m - 1)] + 1; j < digits_->pos[size_t(t + m)]; ++j)
                    if (!space(base_[j]) && !seps.contains(base_[j])) return;
            starts.push_back(digits_->pos[size_t(t)]);
        };
        if (key.size() >= 6) {
            digits_->index->each(key, check);
        } else {
            for (qsizetype t = digits_->text.indexOf(key); t >= 0; t = digits_->text.indexOf(key, t + 1)) check(t);
        }
        for (qsizetype i : starts) {
            if (k.prefix) {
                qsizetype r = i;
                while (r > 0 && (space(base_[r - 1]) || prefix_seps.contains(base_[r - 1]))) --r;
                // A match begins with the country code ("+", "7" or "8") or with the first digit.
                for (qsizetype q = std::max<qsizetype>(r - 3, 0); q < r; ++q)
                    if (base_[q] == u'+' || base_[q] == u'7' || base_[q] == u'8' || base_[q] == key[0]) cand.push_back(q);
            }
            cand.push_back(i);
        }
        return try_at(k.pattern, cand);
    }

    // Stretches of the text (in base coordinates) that no match may overlap.
    void protect(std::vector<Span> spans) { protected_ = std::move(spans); }
    // The spans that overlap no protected stretch; notes when one is dropped.
    std::vector<Span> clear_of_addresses(std::vector<Span> spans) {
        if (protected_.empty()) return spans;
        const auto kept =
            std::remove_if(spans.begin(), spans.end(), [&](const Span& sp) { return overlaps_protected(sp); });
        if (kept != spans.end()) left_ = true;
        spans.erase(kept, spans.end());
        return spans;
    }
    bool left_in_addresses() const { return left_; }
    // Whether base [s, e) overlaps a protected stretch.
    bool overlaps_protected(const Span& sp) const {
        auto it = std::upper_bound(protected_.begin(), protected_.end(), sp.s,
                                   [](qsizetype v, const Span& p) { return v < p.e; });
        return it != protected_.end() && it->s < sp.e;
    }
    // Whether base [s, e) lies inside one protected stretch.
    bool inside_protected(qsizetype s, qsizetype e) const {
        auto it = std::upper_bound(protected_.begin(), protected_.end(), s,
                                   [](qsizetype v, const Span& p) { return v < p.e; });
        return it != protected_.end() && it->s <= s && e <= it->e;
    }

    // Replaces each span (left to right, none overlapping, each inside one
    // stretch) by `repl`.
    void apply(const std::vector<Span>& spans, const QString& repl) {
        if (spans.empty()) return;
        if (!fast_ || !plain_key(repl)) {
            const uint32_t r = repl_index(repl);
            std::vector<Block> added;
            added.reserve(spans.size());
            for (const Span& sp : spans) added.push_back({sp.s, sp.e, r, false, true});
            cut_anew(std::move(added));
            return;
        }
        ++version_;
        if (words_on_) {
            // Span by span, as if each were put in before the next is looked at.
            qsizetype prev_end = -1;
            for (const Span& sp : spans) {
                auto [ss, se] = stretch_at(sp.s);
                ss = std::max(ss, prev_end);
                qsizetype L = sp.s, R = sp.e;
                while (L > ss && detail::is_word_cp(cp_before(base_, L)))
                    L -= QChar::requiresSurrogates(cp_before(base_, L)) ? 2 : 1;
                while (R < se && detail::is_word_cp(cp_at(base_, R))) R += QChar::requiresSurrogates(cp_at(base_, R)) ? 2 : 1;
                count_runs(L, R, -1);
                count_runs(L, sp.s, +1);
                count_runs(sp.e, R, +1);
                prev_end = sp.e;
            }
        }
        // The new blocks join the recent ones; those join the others once they
        // are many, so that an apply costs in proportion to the recent ones.
        const uint32_t r = repl_index(repl);
        merged_.clear();
        size_t b = 0;
        for (const Span& sp : spans) {
            while (b < recent_.size() && recent_[b].s < sp.s) merged_.push_back(recent_[b++]);
            merged_.push_back(Block{sp.s, sp.e, r, false, true});
        }
        merged_.insert(merged_.end(), recent_.begin() + qsizetype(b), recent_.end());
        recent_.swap(merged_);
        if (recent_.size() * recent_.size() > blocks_.size() + 64) {
            merged_.clear();
            std::merge(blocks_.begin(), blocks_.end(), recent_.begin(), recent_.end(), std::back_inserter(merged_),
                       [](const Block& x, const Block& y) { return x.s < y.s; });
            blocks_.swap(merged_);
            recent_.clear();
        }
        // Only a span over Latin characters changes the Latin stretches.
        for (const Span& sp : spans) {
            bool latin = false;
            for (qsizetype i = sp.s; i < sp.e && !latin; ++i) latin = detail::is_latin_cp(base_[i].unicode());
            if (latin) {
                ++latin_version_;
                break;
            }
        }
        if (runs_made_) cut_runs(spans);
    }

    // Replaces each span by its key; the spans are left to right, none
    // overlapping another or a key.
    void apply_each(const std::vector<std::pair<Span, QString>>& items) {
        if (items.empty()) return;
        bool keys = fast_;
        for (const auto& it : items) keys = keys && plain_key(it.second);
        if (!keys) {
            std::vector<Block> added;
            added.reserve(items.size());
            for (const auto& [sp, repl] : items) added.push_back({sp.s, sp.e, repl_index(repl), false, true});
            cut_anew(std::move(added));
            return;
        }
        // One key after the other, each with its own spans in order.
        std::vector<std::pair<QString, std::vector<Span>>> by_key;
        for (const auto& [sp, repl] : items) {
            auto it = std::find_if(by_key.begin(), by_key.end(), [&](const auto& b) { return b.first == repl; });
            if (it == by_key.end()) it = by_key.insert(by_key.end(), {repl, {}});
            it->second.push_back(sp);
        }
        for (const auto& [repl, spans] : by_key) apply(spans, repl);
    }

    // Whether the pattern, tried at base s, matches exactly base [s, e).
    bool match_whole(const detail::LazyRx& lazy, qsizetype s, qsizetype e) const {
        const auto [ss, se] = stretch_at(s);
        if (ss < 0 || e > se) return false;
        const auto m = lazy.match(QStringView(base_).mid(ss, se - ss), s - ss, true, !nocheck_);
        return m && ss + m.start == s && ss + m.end == e;
    }

    // The base unit before s, or 0 at the start of its stretch.
    char16_t unit_before(qsizetype s) const {
        const qsizetype ss = stretch_at(s).first;
        return s > ss ? base_[s - 1].unicode() : 0;
    }
    // The hash of the image of base [s, e) (fast only), as words() holds it.
    size_t image_hash(qsizetype s, qsizetype e) const { return qHash(image_view(s, e)); }
    QStringView image_view(qsizetype s, qsizetype e) const { return QStringView(ct_).mid(s, e - s); }
    QStringView base_view(qsizetype s, qsizetype e) const { return QStringView(base_).mid(s, e - s); }

    // The words that stand before what may be an initial (characters that are
    // no letters or digits, then one that is, then a point): the hash of each
    // word's image and the image of the initial.
    std::vector<std::pair<size_t, char16_t>> words_before_initials() const {
        std::vector<std::pair<size_t, char16_t>> out;
        each_stretch([&](qsizetype from, qsizetype to) {
            for (qsizetype i = base_.indexOf(u'.', from); i >= 0 && i < to; i = base_.indexOf(u'.', i + 1)) {
                if (i <= from || !detail::is_word_cp(cp_before(base_, i))) continue;
                const qsizetype k = i - (QChar::requiresSurrogates(cp_before(base_, i)) ? 2 : 1);
                // The initial is a word of its own, after the word of the surname.
                if (k <= from || detail::is_word_cp(cp_before(base_, k))) continue;
                qsizetype e = k;
                while (e > from && !detail::is_word_cp(cp_before(base_, e)))
                    e -= QChar::requiresSurrogates(cp_before(base_, e)) ? 2 : 1;
                if (e <= from) continue;
                qsizetype s = e;
                while (s > from && detail::is_word_cp(cp_before(base_, s)))
                    s -= QChar::requiresSurrogates(cp_before(base_, s)) ? 2 : 1;
                out.emplace_back(image_hash(s, e), ct_[k].unicode());
            }
        });
        return out;
    }

    // Whether words with these images follow each other somewhere in one
    // stretch, with only characters that are no letters or digits between them.
    bool has_words_in_a_row(const std::vector<QStringView>& images) {
        if (images.empty() || !fast_) return true;
        const QStringView w0 = images[0];
        bool found = false;
        auto at = [&](qsizetype i) {
            if (found) return;
            const auto [ss, se] = stretch_at(i);
            if (ss < 0 || i + w0.size() > se) return;
            if (i > ss && detail::is_word_cp(cp_before(base_, i))) return;
            qsizetype p = i + w0.size();
            for (size_t k = 1; k < images.size(); ++k) {
                const qsizetype q = p;
                while (p < se && !detail::is_word_cp(cp_at(base_, p))) p += QChar::requiresSurrogates(cp_at(base_, p)) ? 2 : 1;
                if (p == q || p + images[k].size() > se || QStringView(ct_).mid(p, images[k].size()) != images[k]) return;
                p += images[k].size();
            }
            if (p < se && detail::is_word_cp(cp_at(base_, p))) return;
            found = true;
        };
        if (w0.size() >= 3) {
            image_index().each(w0, at);
        } else {
            for (qsizetype i = ct_.indexOf(w0); i >= 0 && !found; i = ct_.indexOf(w0, i + 1)) at(i);
        }
        return found;
    }

    // Groups of two or more words (maximal runs of letters and digits) of one
    // stretch, each from the next only by blanks (spaces and tabs), none of
    // them in a protected stretch.
    std::vector<std::vector<Span>> blank_groups() const {
        std::vector<std::vector<Span>> out;
        each_stretch([&](qsizetype from, qsizetype to) {
            std::vector<Span> group;
            auto close = [&] {
                if (group.size() >= 2) out.push_back(std::move(group));
                group.clear();
            };
            each_word(from, to, [&](qsizetype i, qsizetype j) {
                bool blanks = !group.empty();
                for (qsizetype k = group.empty() ? i : group.back().e; blanks && k < i; ++k)
                    blanks = base_[k] == u' ' || base_[k] == u'\t';
                const bool held = overlaps_protected({i, j});
                if (!blanks || held) close();
                if (!held) group.push_back({i, j});
            });
            close();
        });
        return out;
    }

    // The text as it stands, with every run of one key that the work put in
    // (next to each other or with only blanks between) written once. Of the
    // base's own keys, those that `joinable` marks (in order) count as put in
    // too. `person_keys` gets, for every key of the result that begins with
    // `prefix`, whether it counts so.
    QString text_joined(const std::vector<bool>& joinable, const QString& prefix, std::vector<bool>* person_keys) const {
        QString out;
        out.reserve(base_.size());
        qsizetype last = 0;
        size_t own_at = 0;
        bool prev_joins = false;
        QStringView prev;
        each_block([&](const Block& b) {
            bool joins = !b.own || b.fresh;
            if (b.own && !b.fresh) joins = own_at < joinable.size() && joinable[own_at++];
            const QStringView key = b.own ? QStringView(base_).mid(b.s, b.e - b.s) : QStringView(repls_[b.repl]);
            const QStringView gap = QStringView(base_).mid(last, b.s - last);
            last = b.e;
            if (joins && prev_joins && key == prev &&
                std::all_of(gap.begin(), gap.end(), [](QChar c) { return c == u' ' || c == u'\t'; }))
                return;
            out += gap;
            out += key;
            prev = key;
            prev_joins = joins;
            if (person_keys && key.startsWith(prefix)) person_keys->push_back(joins);
        });
        out += QStringView(base_).mid(last);
        return out;
    }

private:
    struct Block {
        qsizetype s;
        qsizetype e;
        uint32_t repl;  // in repls_, unless own
        bool own;       // a key of the base itself
        bool fresh;     // put in since the work began (a key of the base after a new cut)
    };
    // The replacement's place in repls_ (the same as the last one's when equal).
    uint32_t repl_index(const QString& repl) {
        if (repls_.empty() || repls_.back() != repl) repls_.push_back(repl);
        return uint32_t(repls_.size() - 1);
    }
    // Calls f(block) for every block, left to right.
    template <class F>
    void each_block(F&& f) const {
        size_t i = 0, j = 0;
        while (i < blocks_.size() || j < recent_.size()) {
            if (j == recent_.size() || (i < blocks_.size() && blocks_[i].s < recent_[j].s)) f(blocks_[i++]);
            else f(recent_[j++]);
        }
    }

    // Puts the added blocks in and cuts the text anew at its keys; the keys
    // put in since the work began stay marked so.
    void cut_anew(std::vector<Block> added) {
        ++version_;
        std::vector<Block> all;
        all.reserve(blocks_.size() + recent_.size() + added.size());
        each_block([&](const Block& b) { all.push_back(b); });
        all.insert(all.end(), added.begin(), added.end());
        std::sort(all.begin(), all.end(), [](const Block& x, const Block& y) { return x.s < y.s; });
        QString next;
        next.reserve(base_.size());
        std::vector<qsizetype> fresh_at;
        qsizetype last = 0;
        for (const Block& b : all) {
            next += QStringView(base_).mid(last, b.s - last);
            if (b.fresh) fresh_at.push_back(next.size());
            if (b.own) next += QStringView(base_).mid(b.s, b.e - b.s);
            else next += repls_[b.repl];
            last = b.e;
        }
        next += QStringView(base_).mid(last);
        // Protected stretches lie outside every replaced span: they move by
        // the change in length of the replacements before them.
        size_t k = 0;
        qsizetype shift = 0;
        for (Span& p : protected_) {
            for (; k < all.size() && all[k].e <= p.s; ++k)
                if (!all[k].own) shift += repls_[all[k].repl].size() - (all[k].e - all[k].s);
            p.s += shift;
            p.e += shift;
        }
        reset(next);
        size_t f = 0;
        for (Block& b : blocks_) {
            while (f < fresh_at.size() && fresh_at[f] < b.s) ++f;
            if (f < fresh_at.size() && fresh_at[f] == b.s) b.fresh = true;
        }
        first_grams_.reset();
    }

    void reset(const QString& text) {
        ++version_;
        ++resets_;
        base_ = text;
        blocks_.clear();
        recent_.clear();
        repls_.clear();
        for (const auto& [s, e] : detail::token_spans(base_)) blocks_.push_back({s, e, 0, true, false});
        words_.clear();
        heads_.clear();
        digits_.reset();
        at_signs_.reset();
        runs_made_ = false;
        runs_.clear();
        run_of_.clear();
        alive_.clear();
        gram_runs_.clear();
        short_.clear();
        image_index_.reset();
        image_from_ = nullptr;
        ++latin_version_;
        if (!fast_) return;
        ct_ = detail::canon(base_);
        if (ct_.size() != base_.size()) {
            fast_ = false;
            return;
        }
        if (words_on_) {
            qsizetype last = 0;
            for (const Block& b : blocks_) {  // all of them: none is recent yet
                count_runs(last, b.s, +1);
                last = b.e;
            }
            count_runs(last, base_.size(), +1);
        }
    }

    QString folded_run(const Run& r) const {
        QString f(r.e - r.s, Qt::Uninitialized);
        for (qsizetype k = r.s; k < r.e; ++k) f[k - r.s] = QChar(detail::latin_fold(base_[k].unicode()));
        return f;
    }
    // The run's distinct windows of 4 units (folded).
    std::vector<quint64> run_grams(const Run& r) const {
        std::vector<quint64> g;
        for (qsizetype k = r.s; k + 4 <= r.e; ++k) g.push_back(detail::pack_latin(QStringView(base_).mid(k, 4)));
        std::sort(g.begin(), g.end());
        g.erase(std::unique(g.begin(), g.end()), g.end());
        return g;
    }
    void add_run(qsizetype s, qsizetype e) {
        const uint32_t id = uint32_t(runs_.size());
        runs_.push_back({s, e});
        if (new_runs_) new_runs_->push_back(id);
        std::fill(run_of_.begin() + s, run_of_.begin() + e, id + 1);
        alive_.push_back(true);
        for (quint64 g : run_grams(runs_.back())) gram_runs_[g].push_back(id);
        for (auto& [g, ids] : short_)
            if (run_holds(runs_.back(), g)) ids.push_back(id);
    }
    static int gram_len(quint64 g) {
        int n = 0;
        for (; g; g >>= 16) ++n;
        return n;
    }
    // Whether the run holds the beginning (pack_latin) somewhere.
    bool run_holds(const Run& r, quint64 g) const {
        const int n = gram_len(g);
        for (qsizetype k = r.s; k + n <= r.e; ++k)
            if (detail::pack_latin(QStringView(base_).mid(k, n)) == g) return true;
        return false;
    }
    // The runs that hold a beginning of 1 to 3 units: few such beginnings are
    // asked for, so each is looked for in the runs when first asked for and
    // then kept up to date.
    const std::vector<uint32_t>& short_gram(quint64 g) {
        auto [it, fresh] = short_.try_emplace(g);
        if (fresh)
            for (uint32_t id = 0; id < runs_.size(); ++id)
                if (alive_[id] && run_holds(runs_[id], g)) it->second.push_back(id);
        return it->second;
    }
    // Calls f(start, end) for each maximal run of Latin characters in base [from, to).
    template <class F>
    void latin_runs_in(qsizetype from, qsizetype to, F&& f) const {
        qsizetype i = from;
        while (i < to) {
            if (!detail::is_latin_cp(base_[i].unicode())) {
                ++i;
                continue;
            }
            qsizetype j = i;
            while (j < to && detail::is_latin_cp(base_[j].unicode())) ++j;
            f(i, j);
            i = j;
        }
    }
    // The same for every stretch between keys.
    template <class F>
    void latin_runs(F&& f) const {
        qsizetype last = 0;
        each_block([&](const Block& b) {
            latin_runs_in(last, b.s, f);
            last = b.e;
        });
        latin_runs_in(last, base_.size(), f);
    }
    void add_runs(qsizetype from, qsizetype to) {
        latin_runs_in(from, to, [this](qsizetype i, qsizetype j) { add_run(i, j); });
    }
    void make_runs() {
        if (runs_made_) return;
        runs_made_ = true;
        run_of_.assign(size_t(base_.size()), 0);
        latin_runs([this](qsizetype i, qsizetype j) { add_run(i, j); });
    }
    // The runs that the new spans (left to right) cut: each gives way to its
    // pieces outside the spans.
    void cut_runs(const std::vector<Span>& spans) {
        std::vector<uint32_t> hit;
        for (const Span& sp : spans)
            for (qsizetype k = sp.s; k < sp.e; ++k)
                if (const uint32_t at = run_of_[size_t(k)]; at && (hit.empty() || hit.back() != at - 1))
                    hit.push_back(at - 1);
        std::sort(hit.begin(), hit.end());
        hit.erase(std::unique(hit.begin(), hit.end()), hit.end());
        for (uint32_t id : hit) {
            const Run r = runs_[id];
            std::fill(run_of_.begin() + r.s, run_of_.begin() + r.e, 0);
            alive_[id] = false;
            qsizetype from = r.s;
            for (const Span& sp : spans) {
                if (sp.e <= r.s || sp.s >= r.e) continue;
                if (sp.s > from) add_runs(from, sp.s);
                from = std::max(from, sp.e);
            }
            if (from < r.e) add_runs(from, r.e);
        }
    }
    // Calls f(start, end) for every living run that holds one of `heads`
    // (every living run when there are none or one is empty or longer than 4 units).
    template <class F>
    void each_latin_run(const detail::PackedHeads& heads, F&& f) {
        make_runs();
        if (heads.unpacked || heads.grams.empty()) {
            for (uint32_t id = 0; id < runs_.size(); ++id)
                if (alive_[id]) f(runs_[id].s, runs_[id].e);
            return;
        }
        std::vector<uint32_t> ids;
        for (quint64 g : heads.grams) {
            const std::vector<uint32_t>* runs = nullptr;
            if (gram_len(g) < 4) {
                runs = &short_gram(g);
            } else if (auto it = gram_runs_.find(g); it != gram_runs_.end()) {
                runs = &it->second;
            }
            if (runs)
                for (uint32_t id : *runs)
                    if (alive_[id]) ids.push_back(id);
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        for (uint32_t id : ids) f(runs_[id].s, runs_[id].e);
    }

    // Every place of an image of 3 units or more in the image of the base.
    const GramIndex& image_index() {
        if (image_from_) {
            if (const GramIndex* shared = image_from_()) return *shared;
            image_from_ = nullptr;
        }
        if (!image_index_) image_index_.emplace(ct_, 3);
        return *image_index_;
    }

public:
    // Takes the index of places from `index` when `text` is the image of the base.
    void share_image_index(const QString& text, std::function<const GramIndex*()> index) {
        if (fast_ && text == ct_) image_from_ = std::move(index);
    }

private:

    // The stretch that holds position p, or (-1, -1) when p is inside a key.
    std::pair<qsizetype, qsizetype> stretch_at(qsizetype p) const {
        qsizetype ss = 0, se = base_.size();
        for (const std::vector<Block>* v : {&blocks_, &recent_}) {
            auto next = std::upper_bound(v->begin(), v->end(), p, [](qsizetype x, const Block& b) { return x < b.s; });
            if (next != v->begin()) {
                const Block& prev = *(next - 1);
                if (p < prev.e) return {-1, -1};
                ss = std::max(ss, prev.e);
            }
            if (next != v->end()) se = std::min(se, next->s);
        }
        return {ss, se};
    }

    // Calls f(start, end) for each word (maximal run of letters and digits) of base [from, to).
    template <class F>
    void each_word(qsizetype from, qsizetype to, F&& f) const {
        qsizetype i = from;
        while (i < to) {
            if (!detail::is_word_cp(cp_at(base_, i))) {
                ++i;
                continue;
            }
            qsizetype j = i;
            while (j < to && detail::is_word_cp(cp_at(base_, j))) j += QChar::requiresSurrogates(cp_at(base_, j)) ? 2 : 1;
            f(i, j);
            i = j;
        }
    }
    // Calls f(start, end) for every stretch between keys, left to right.
    template <class F>
    void each_stretch(F&& f) const {
        qsizetype last = 0;
        each_block([&](const Block& b) {
            f(last, b.s);
            last = b.e;
        });
        f(last, base_.size());
    }

    // Counts the words (runs of letters and digits) of base [from, to) in or out.
    void count_runs(qsizetype from, qsizetype to, int delta) {
        each_word(from, to, [&](qsizetype i, qsizetype j) {
            const QStringView w = QStringView(ct_).mid(i, j - i);
            const size_t wh = qHash(w);
            int& c = words_[wh];
            c += delta;
            if (delta > 0 && c == delta && new_words_) new_words_->push_back(wh);
            if (c <= 0) words_.remove(wh);
            if (w.size() >= 3) {
                const quint64 h = quint64(w[0].unicode()) | quint64(w[1].unicode()) << 16 | quint64(w[2].unicode()) << 32;
                int& hc = heads_[h];
                hc += delta;
                if (hc <= 0) heads_.remove(h);
            }
        });
    }

    bool fast_;
    bool words_on_;
    bool nocheck_;
    std::vector<Span> protected_;
    bool left_ = false;
    QString base_;
    // The blocks in order, in two parts: most of them, and those put in since
    // the last merge; merged_ is room for merging.
    std::vector<Block> blocks_, recent_, merged_;
    std::vector<QString> repls_;
    QString ct_;
    QHash<size_t, int> words_;
    QHash<quint64, int> heads_;
    std::optional<QSet<QString>> first_grams_;
    struct Digits {
        QString text;
        std::vector<qsizetype> pos;
        std::optional<GramIndex> index;
    };
    std::optional<Digits> digits_;
    std::optional<std::vector<qsizetype>> at_signs_;
    // The Latin runs (maximal runs of Latin characters within a stretch), kept
    // up to date span by span: every run made so far, whether each lives, the
    // living one at each place of the base (its number + 1; 0: none), the runs
    // by each of their 4-unit windows (folded).
    bool runs_made_ = false;
    std::vector<Run> runs_;
    std::vector<bool> alive_;
    std::vector<uint32_t> run_of_;
    std::unordered_map<quint64, std::vector<uint32_t>> gram_runs_;
    // The runs by each of their 1- to 3-unit pieces asked for so far.
    std::unordered_map<quint64, std::vector<uint32_t>> short_;
    std::optional<GramIndex> image_index_;
    std::function<const GramIndex*()> image_from_;
    std::vector<size_t>* new_words_ = nullptr;
    std::vector<uint32_t>* new_runs_ = nullptr;
    quint64 version_ = 0;
    quint64 resets_ = 0;
    quint64 latin_version_ = 0;
};

bool plain_bmp(const QString& s) {
    for (QChar c : s)
        if (c.isSurrogate()) return false;
    return !s.isEmpty();
}

bool ascii_space(char16_t u) { return (u >= 0x09 && u <= 0x0D) || (u >= 0x1C && u <= 0x20); }

// The image (canon) of a text without white space and commas.
QString squeeze(QStringView t) {
    QString out(t.size(), Qt::Uninitialized);
    QChar* o = out.data();
    qsizetype n = 0;
    for (qsizetype i = 0; i < t.size(); ++i) {
        const char16_t u = t[i].unicode();
        if (u < 0x80) {
            if (u != u',' && !ascii_space(u)) o[n++] = t[i];
            continue;
        }
        const char32_t c = cp_at(t, i);
        const qsizetype w = QChar::requiresSurrogates(c) ? 2 : 1;
        if (!text::is_space(c))
            for (qsizetype k = 0; k < w; ++k) o[n++] = t[i + k];
        i += w - 1;
    }
    out.truncate(n);
    return detail::canon(out);
}

// A number written in decimal digits of any script.
int digits_value(QStringView s) {
    int n = 0;
    for (QChar c : s) n = n * 10 + std::max(0, c.digitValue());
    return n;
}

// sub_outside_tokens with a fixed replacement, for a pattern whose every match
// begins at a run of digits (none before it) that is one of `runs`: the pattern
// is tried, anchored, only there, left to right, never inside a key or an
// earlier match, which finds what a scan of each stretch finds.
std::pair<QString, qsizetype> sub_at_runs(const QRegularExpression& re, const QString& repl, const QString& cur,
                                          const QStringList& runs, bool nocheck) {
    const auto toks = detail::token_spans(cur);
    QString out;
    qsizetype count = 0, copied = 0, last_end = 0;
    size_t t = 0;
    QRegularExpression::MatchOptions opts = QRegularExpression::AnchorAtOffsetMatchOption;
    if (nocheck) opts |= QRegularExpression::DontCheckSubjectStringMatchOption;
    qsizetype i = 0;
    const qsizetype n = cur.size();
    while (i < n) {
        if (!is_digit_cp(cp_at(cur, i))) {
            ++i;
            continue;
        }
        qsizetype j = i;
        while (j < n && is_digit_cp(cp_at(cur, j))) j += QChar::requiresSurrogates(cp_at(cur, j)) ? 2 : 1;
        const qsizetype p = i;
        i = j;
        if (p < last_end || !runs.contains(QStringView(cur).mid(p, j - p))) continue;
        while (t < toks.size() && toks[t].second <= p) ++t;
        if (t < toks.size() && toks[t].first <= p) continue;  // inside a key
        const qsizetype ss = t > 0 ? toks[t - 1].second : 0;
        const qsizetype se = t < toks.size() ? toks[t].first : n;
        const auto m = re.match(QStringView(cur).mid(ss, se - ss), p - ss, QRegularExpression::NormalMatch, opts);
        if (!m.hasMatch()) continue;
        if (out.isNull()) out.reserve(n);
        out += QStringView(cur).mid(copied, ss + m.capturedStart() - copied);
        out += repl;
        copied = last_end = ss + m.capturedEnd();
        ++count;
    }
    if (!count) return {cur, 0};
    out += QStringView(cur).mid(copied);
    return {out, count};
}

// The number clusters of a text (8 digits or more: the fewest a number
// pattern needs), kept while the text stays the same. The text is held, so
// the same data is the same text.
class Clusters {
public:
    const std::vector<detail::NumberCluster>& of(const QString& t) {
        if (held_.isNull() || held_.constData() != t.constData() || held_.size() != t.size()) {
            held_ = t;
            list_ = detail::number_clusters(t, 8);
        }
        return list_;
    }

private:
    QString held_;
    std::vector<detail::NumberCluster> list_;
};

// sub_outside_tokens for a number pattern (PHONE_RE and the like) on a valid
// UTF-16 text: the pattern is tried on each cluster that can hold a match,
// with the character on each side that its stretch shows; a text without a
// match comes back as it was.
QString sub_numbers(const QRegularExpression& re, const StretchReplacer& repl, const QString& text,
                    const std::vector<detail::NumberCluster>& clusters) {
    const int least = detail::min_digits(re);
    const auto toks = detail::token_spans(text);
    QString out;
    qsizetype copied = 0;
    size_t t = 0;
    for (const detail::NumberCluster& c : clusters) {
        if (c.digits < least) continue;
        while (t < toks.size() && toks[t].second <= c.start) ++t;
        if (t < toks.size() && toks[t].first <= c.start) continue;  // inside a key
        const qsizetype ss = t > 0 ? toks[t - 1].second : 0;
        const qsizetype se = t < toks.size() ? toks[t].first : text.size();
        const QStringView stretch = QStringView(text).mid(ss, se - ss);
        auto [from, to] = detail::with_context(stretch, c.start - ss, c.end - ss);
        auto it = re.globalMatch(stretch.mid(from, to - from));
        while (it.hasNext()) {
            const auto m = it.next();
            if (out.isNull()) out.reserve(text.size());
            out += QStringView(text).mid(copied, ss + from + m.capturedStart() - copied);
            out += repl(m, stretch);
            copied = ss + from + m.capturedEnd();
        }
    }
    if (out.isNull()) return text;
    out += QStringView(text).mid(copied);
    return out;
}

// Maximal digit runs of a text, for the quick test of registered birth dates:
// each distinct run gets a number, and neighbouring runs are kept as pairs and
// triples of numbers.
class DigitRuns {
public:
    explicit DigitRuns(QStringView t) {
        std::vector<int> seq;
        qsizetype i = 0;
        auto is_d = [&](qsizetype k) { return is_digit_cp(cp_at(t, k)); };
        while (i < t.size()) {
            if (!is_d(i)) {
                ++i;
                continue;
            }
            qsizetype j = i;
            while (j < t.size() && is_d(j)) j += QChar::requiresSurrogates(cp_at(t, j)) ? 2 : 1;
            auto [it, fresh] = ids_.try_emplace(t.mid(i, j - i).toString(), int(ids_.size()) + 1);
            seq.push_back(it->second);
            i = j;
        }
        for (size_t k = 0; k + 1 < seq.size(); ++k) {
            pairs_.insert(key(seq[k], seq[k + 1], 0));
            if (k + 2 < seq.size()) triples_.insert(key(seq[k], seq[k + 1], seq[k + 2]));
        }
    }
    // The number of a run, 0 when no run is this text.
    int id(QStringView run) const {
        auto it = ids_.find(run);
        return it == ids_.end() ? 0 : it->second;
    }
    bool pair(int a, int b) const { return a && b && pairs_.count(key(a, b, 0)); }
    bool triple(int a, int b, int c) const { return a && b && c && triples_.count(key(a, b, c)); }

private:
    static quint64 key(int a, int b, int c) { return quint64(a) << 42 | quint64(b) << 21 | quint64(c); }
    struct ViewHash {
        using is_transparent = void;
        size_t operator()(QStringView v) const noexcept { return qHash(v); }
    };
    struct ViewEq {
        using is_transparent = void;
        bool operator()(QStringView a, QStringView b) const noexcept { return a == b; }
    };
    std::unordered_map<QString, int, ViewHash, ViewEq> ids_;
    std::unordered_set<quint64> pairs_, triples_;
};

// The e-mail addresses of a text as EMAIL_RE finds them, left to right.
std::vector<Span> email_spans(const QString& text) {
    std::vector<Span> out;
    if (!text.contains(u'@')) return out;  // every address holds one
    auto it = EMAIL_RE().globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out.push_back({m.capturedStart(), m.capturedEnd()});
    }
    return out;
}

}  // namespace

// ---- the registration index ----

namespace {

quint64 pack_units(QStringView s) {
    quint64 v = 0;
    for (qsizetype i = 0; i < s.size(); ++i) v |= quint64(s[i].unicode()) << (16 * i);
    return v;
}

constexpr quint64 HASH_BASE = 0x100000001B3ull;

quint64 units_hash(QStringView s) {
    quint64 h = 0;
    for (QChar c : s) h = h * HASH_BASE + c.unicode() + 1;
    return h;
}

quint64 with_length(quint64 h, qsizetype n) { return (h + quint64(n)) * 0x9E3779B97F4A7C15ull; }

// The hashes of every beginning of a text, so that the hash of any stretch of
// it (as units_hash gives it) costs two multiplications.
class PrefixHashes {
public:
    explicit PrefixHashes(QStringView s) : h_(size_t(s.size()) + 1), pw_(size_t(s.size()) + 1) {
        h_[0] = 0;
        pw_[0] = 1;
        for (qsizetype i = 0; i < s.size(); ++i) {
            h_[size_t(i) + 1] = h_[size_t(i)] * HASH_BASE + s[i].unicode() + 1;
            pw_[size_t(i) + 1] = pw_[size_t(i)] * HASH_BASE;
        }
    }
    quint64 of(qsizetype at, qsizetype n) const { return h_[size_t(at + n)] - h_[size_t(at)] * pw_[size_t(n)]; }

private:
    std::vector<quint64> h_, pw_;
};

// A set of hashes as bits, one for each of 16 or more buckets per member:
// most hashes that are not members cost one bit test and no lookup.
class HashFilter {
public:
    void clear() { *this = HashFilter{}; }
    // Adds a hash; `all` calls its argument on every member when the bits are remade.
    template <class All>
    void add(quint64 h, size_t members, All&& all) {
        if (members * 16 > (bits_.size() << 6)) {
            unsigned n = 16;
            while ((size_t(1) << n) < members * 16) ++n;
            bits_.assign(size_t(1) << (n - 6), 0);
            shift_ = 64 - n;
            all([&](quint64 m) { mark(m); });
        }
        mark(h);
    }
    bool may_hold(quint64 h) const {
        if (bits_.empty()) return false;
        const quint64 b = h >> shift_;
        return bits_[size_t(b >> 6)] >> (b & 63) & 1;
    }

private:
    void mark(quint64 h) {
        const quint64 b = h >> shift_;
        bits_[size_t(b >> 6)] |= quint64(1) << (b & 63);
    }
    std::vector<quint64> bits_;
    unsigned shift_ = 64;
};

// Positions under a hash, in an open table with the filter of its hashes in
// front (a registration index holds one entry for each identifier of a card
// file, so an entry costs no allocation of its own).
class HashLists {
public:
    bool empty() const { return used_ == 0; }
    void clear() { *this = HashLists{}; }
    void add(quint64 h, uint32_t pos) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        Slot& slot = slots_[find_slot(h)];
        if (!slot.head) {
            slot.h = h;
            ++used_;
            filter_.add(mix(h), used_, [&](auto mark) {
                for (const Slot& x : slots_)
                    if (x.head) mark(mix(x.h));
            });
        } else if (nodes_[slot.head - 1].pos == pos) {
            return;
        }
        nodes_.push_back({pos, slot.head});
        slot.head = uint32_t(nodes_.size());
    }
    // Appends the positions under h, in no order.
    void take(quint64 h, std::vector<uint32_t>& out) const {
        if (!filter_.may_hold(mix(h))) return;
        for (uint32_t n = slots_[find_slot(h)].head; n; n = nodes_[n - 1].next) out.push_back(nodes_[n - 1].pos);
    }

private:
    struct Slot {
        quint64 h = 0;
        uint32_t head = 0;  // 1 + the node of the last position added, 0 when free
    };
    struct Node {
        uint32_t pos;
        uint32_t next;  // 1 + the node before it, 0 at the end
    };
    static quint64 mix(quint64 h) { return (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull; }
    size_t find_slot(quint64 h) const {
        const size_t mask = slots_.size() - 1;
        size_t i = size_t(mix(h) >> 20) & mask;
        while (slots_[i].head && slots_[i].h != h) i = (i + 1) & mask;
        return i;
    }
    void grow() {
        std::vector<Slot> old(std::max<size_t>(64, slots_.size() * 2));
        old.swap(slots_);
        for (const Slot& x : old)
            if (x.head) slots_[find_slot(x.h)] = x;
    }
    std::vector<Slot> slots_;
    std::vector<Node> nodes_;
    size_t used_ = 0;
    HashFilter filter_;
};

// Registered texts of three units or more by their hash and length, and for
// each beginning of three units the lengths of the texts that begin so: the
// texts that occur in a text are found by looking up, at each place that
// begins like one of them, the lengths that begin so.
struct NeedleIndex {
    HashLists by_hash;
    std::unordered_map<quint64, std::vector<qsizetype>> lengths_by_head;
    HashFilter heads;

    bool empty() const { return by_hash.empty(); }
    void clear() { *this = NeedleIndex{}; }
    // False when the text is too short to be placed.
    bool add(QStringView key, uint32_t at) {
        if (key.size() < 3) return false;
        add(units_hash(key), key.size(), pack_units(key.left(3)), at);
        return true;
    }
    // The same with the key's units_hash, length and first three units.
    void add(quint64 hash, qsizetype size, quint64 head, uint32_t at) {
        by_hash.add(with_length(hash, size), at);
        std::vector<qsizetype>& lengths = lengths_by_head[head];
        const auto it = std::lower_bound(lengths.begin(), lengths.end(), size);
        if (it == lengths.end() || *it != size) lengths.insert(it, size);
        heads.add(head_bits(head), lengths_by_head.size(), [&](auto mark) {
            for (const auto& entry : lengths_by_head) mark(head_bits(entry.first));
        });
    }
    void find(QStringView text, std::vector<uint32_t>& out) const {
        if (empty() || text.size() < 3) return;
        std::optional<PrefixHashes> ph;
        // pack_units of the three units at i, rolled along the text.
        const char16_t* p = text.utf16();
        quint64 head = quint64(p[0]) | quint64(p[1]) << 16;
        for (qsizetype i = 0; i + 3 <= text.size(); ++i, head >>= 16) {
            head |= quint64(p[i + 2]) << 32;
            if (!heads.may_hold(head_bits(head))) continue;
            const auto lengths = lengths_by_head.find(head);
            if (lengths == lengths_by_head.end()) continue;
            if (!ph) ph.emplace(text);
            for (const qsizetype n : lengths->second) {
                if (i + n > text.size()) break;
                by_hash.take(with_length(ph->of(i, n), n), out);
            }
        }
    }

private:
    static quint64 head_bits(quint64 head) { return head * 0x9E3779B97F4A7C15ull; }
};

// Registered texts that hold "@", by the hash and length of what stands
// before their first "@": looked up at each "@" of a text.
struct AtIndex {
    HashLists by_local;
    std::vector<qsizetype> offsets;  // the distinct lengths before "@", ascending

    void clear() { *this = AtIndex{}; }
    void add(QStringView key, qsizetype at_sign, uint32_t at) {
        by_local.add(with_length(units_hash(key.left(at_sign)), at_sign), at);
        const auto it = std::lower_bound(offsets.begin(), offsets.end(), at_sign);
        if (it == offsets.end() || *it != at_sign) offsets.insert(it, at_sign);
    }
    void find(QStringView text, std::vector<uint32_t>& out) const {
        if (by_local.empty() || offsets.empty()) return;
        const qsizetype longest = offsets.back();
        for (qsizetype x = text.indexOf(u'@'); x >= 0; x = text.indexOf(u'@', x + 1)) {
            // The hash of the j units before the "@", grown to the left.
            quint64 h = 0, pw = 1;
            size_t next = 0;
            for (qsizetype j = 0; j <= longest && j <= x; ++j) {
                if (j) {
                    h += (text[x - j].unicode() + 1) * pw;
                    pw *= HASH_BASE;
                }
                if (offsets[next] != j) continue;
                by_local.take(with_length(h, j), out);
                if (++next == offsets.size()) break;
            }
        }
    }
};

// The digits of a text that a known number can be made of: those of every
// stretch of digits, white space and the characters a number may have between
// its digits ("(", ")", ".", "№", "-"), the stretches kept apart by a blank,
// and where a number's digits can begin and end among them: at the beginning
// of a run of digits of the text (or after the 7 or 8 of a country code that
// opens it), and where a run ends.
struct NumberDigits {
    QString digits;
    std::vector<bool> starts;  // at each unit of `digits`
    std::vector<bool> ends;    // before each unit of `digits`, and at its end

    explicit NumberDigits(QStringView t) {
        std::vector<qsizetype> run_ends;
        qsizetype run = 0;  // digits of the run so far
        bool open = false;  // whether `digits` ends with a digit
        auto separator = [](char32_t c) {
            return c < 0x80 ? ascii_space(char16_t(c)) || c == u'(' || c == u')' || c == u'.' || c == u'-'
                            : c == U'№' || text::is_space(c);
        };
        for (qsizetype i = 0; i < t.size(); ++i) {
            const char16_t u = t[i].unicode();
            // Below U+0660 only ASCII digits are digits and few characters are white space.
            if (u >= 0x80 && u < 0x660 && u != 0x85 && u != 0xA0) {
                if (run) run_ends.push_back(digits.size());
                run = 0;
                if (open) {
                    digits += u' ';
                    starts.push_back(false);
                    open = false;
                }
                continue;
            }
            const char32_t c = u < 0x80 ? char32_t(u) : cp_at(t, i);
            if (u < 0x80 ? (u >= u'0' && u <= u'9') : is_digit_cp(c)) {
                const qsizetype w = QChar::requiresSurrogates(c) ? 2 : 1;
                starts.push_back(run == 0 || (run == 1 && (digits.back() == u'7' || digits.back() == u'8')));
                if (w == 2) starts.push_back(false);
                digits += t.mid(i, w);
                open = true;
                ++run;
                i += w - 1;
                continue;
            }
            if (run) run_ends.push_back(digits.size());
            run = 0;
            // Anything but a separator ends the stretch: no number reaches over it.
            if (open && !separator(c)) {
                digits += u' ';
                starts.push_back(false);
                open = false;
            }
        }
        if (run) run_ends.push_back(digits.size());
        ends.assign(size_t(digits.size()) + 1, false);
        for (const qsizetype e : run_ends) ends[size_t(e)] = true;
    }
};

// Numbers registered by their digits, found among the NumberDigits of a text.
struct DigitIndex {
    HashLists by_hash;
    std::vector<qsizetype> lengths;  // distinct, ascending

    bool empty() const { return by_hash.empty(); }
    void clear() { *this = DigitIndex{}; }
    void add(QStringView key, uint32_t at) {
        by_hash.add(with_length(units_hash(key), key.size()), at);
        const auto it = std::lower_bound(lengths.begin(), lengths.end(), key.size());
        if (it == lengths.end() || *it != key.size()) lengths.insert(it, key.size());
    }
    void find(QStringView text, std::vector<uint32_t>& out) const {
        if (empty()) return;
        const NumberDigits nd(text);
        if (nd.digits.size() < lengths.front()) return;
        const PrefixHashes ph(nd.digits);
        qsizetype stretch_end = -1;
        for (qsizetype s = 0; s < nd.digits.size(); ++s) {
            if (s > stretch_end) {
                stretch_end = nd.digits.indexOf(u' ', s);
                if (stretch_end < 0) stretch_end = nd.digits.size();
            }
            if (!nd.starts[size_t(s)]) continue;
            for (const qsizetype n : lengths) {
                if (s + n > stretch_end) break;
                if (nd.ends[size_t(s + n)]) by_hash.take(with_length(ph.of(s, n), n), out);
            }
        }
    }
};

// What NeedleIndex::add needs of the `squeezed` image of a known address
// (its words after a city word, joined), made without making the image; none
// when that image is shorter than three units or its text has characters
// beyond the basic plane.
struct JoinedWords {
    quint64 hash = 0;
    qsizetype size = 0;
    quint64 head = 0;
};
std::optional<JoinedWords> joined_words(const QString& real) {
    for (QChar c : real)
        if (c.isSurrogate()) return std::nullopt;
    const QString image = detail::canon(real);
    const qsizetype n = real.size();
    if (image.size() != n) return std::nullopt;
    auto sep = [&](qsizetype i) { return real[i] == u',' || text::is_space(real[i].unicode()); };
    qsizetype i = 0;
    while (i < n && sep(i)) ++i;
    qsizetype j = i;
    while (j < n && !sep(j)) ++j;
    qsizetype k = j;
    while (k < n && sep(k)) ++k;
    qsizetype from = 0;
    if (k < n) {
        const QString w0 = real.mid(i, j - i).toLower();
        if (w0 == u"г." || w0 == u"г" || w0 == QString::fromUtf8("город")) from = j;
    }
    JoinedWords out;
    for (qsizetype q = from; q < n; ++q) {
        if (sep(q)) continue;
        const char16_t u = image[q].unicode();
        out.hash = out.hash * HASH_BASE + u + 1;
        if (out.size < 3) out.head |= quint64(u) << (16 * out.size);
        ++out.size;
    }
    if (out.size < 3) return std::nullopt;
    return out;
}

// The maximal runs of digits of a text.
std::vector<Span> digit_runs(QStringView t) {
    std::vector<Span> out;
    qsizetype i = 0;
    while (i < t.size()) {
        if (!is_digit_cp(cp_at(t, i))) {
            ++i;
            continue;
        }
        qsizetype j = i;
        while (j < t.size() && is_digit_cp(cp_at(t, j))) j += QChar::requiresSurrogates(cp_at(t, j)) ? 2 : 1;
        out.push_back({i, j});
        i = j;
    }
    return out;
}

// A day or month as the number the pattern writes after its optional leading zero.
QStringView no_zero(QStringView run) { return run.size() >= 2 && run[0] == u'0' ? run.mid(1) : run; }

quint64 date_key(QStringView a, QStringView b, QStringView c, bool stored) {
    return ((units_hash(a) * 0x9E3779B97F4A7C15ull + units_hash(b)) * 0xC2B2AE3D27D4EB4Full + units_hash(c)) * 2 +
           (stored ? 1 : 0);
}

const QStringList& month_numbers() {
    static const QStringList t = [] {
        QStringList out;
        for (int m = 1; m <= 12; ++m) out << QString::number(m);
        return out;
    }();
    return t;
}

// The month (1 to 12) whose genitive name, in any letter case, stands between
// two runs of digits with nothing but other characters that are no letters
// around it; 0 when none.
int month_named(QStringView gap) {
    qsizetype s = 0, e = gap.size();
    while (s < e && !gap[s].isLetter()) ++s;
    while (e > s && !gap[e - 1].isLetter()) --e;
    if (e - s < 3 || e - s > 8) return 0;
    static const QStringList images = [] {
        QStringList out;
        for (const QString& m : detail::MONTHS_GEN) out << detail::canon(m);
        return out;
    }();
    const QString image = detail::canon(gap.mid(s, e - s));
    const qsizetype m = images.indexOf(image);
    return m < 0 ? 0 : int(m) + 1;
}

}  // namespace

namespace detail {

bool images_tell(const PersonRx& prx) {
    const auto& info = prx.info();
    if (info.size() > 3) return false;
    for (const auto& pi : info) {
        if (!pi->pure || (pi->long_ && !pi->head)) return false;
        for (quint64 h : pi->extra_heads)
            if (!h) return false;
    }
    return true;
}

struct RegistrationIndex {
    // Persons: by each presence key of three UTF-16 units, keys of another
    // length, Latin keys, and those without keys (always tried).
    size_t persons = 0;
    std::unordered_map<quint64, std::vector<uint32_t>> person_tri;
    QHash<QString, std::vector<uint32_t>> person_odd, person_latin;
    std::vector<uint32_t> person_always;
    // For the Latin step: persons by their first part and by their other
    // parts (of four characters or more), and those parts by the beginnings
    // of their Latin spellings (by pack_latin; an empty beginning: always).
    std::unordered_map<const PartInfo*, std::vector<uint32_t>> by_first_part, by_other_part;
    std::unordered_map<quint64, std::vector<std::pair<const PartInfo*, bool>>> part_heads;
    std::vector<std::pair<const PartInfo*, bool>> part_heads_always;
    // The first units of those beginnings (ASCII ones, and whether there are
    // others) and their lengths (bit n - 1 for n units).
    std::bitset<128> head_first;
    bool head_first_wide = false;
    unsigned head_lengths = 0;
    // Each distinct part once, and each person's parts by that number (n = 0:
    // a person of more than three parts, checked the long way).
    std::unordered_map<const PartInfo*, uint32_t> part_number;
    std::vector<const PartInfo*> parts;
    struct Parts {
        uint32_t at[3];
        uint8_t n;
    };
    std::vector<Parts> person_parts;
    // What a text must hold for a person's Cyrillic patterns to have a
    // chance, as sorted lists of persons: a word with the image of a case form
    // of a part (by hash of the image). Persons it cannot tell about are
    // always tried. (The Latin pattern needs a part whose own Latin pattern
    // matches: by_first_part and by_other_part.)
    std::unordered_map<size_t, std::vector<uint32_t>> by_image;
    std::vector<uint32_t> cyr_always;
    // Of those it can tell about, by the image of the first part (where a
    // full name begins) and of each of its forms (where surname and initials begin).
    std::unordered_map<size_t, std::vector<uint32_t>> by_surname, by_surname_form;
    // Identifiers by what their fast check or their pattern needs as a whole:
    // digit keys among the digits of the text, e-mail keys with "@" at an "@"
    // of the folded text, other folded keys in it, and the words of an address
    // joined in the text without blanks and commas; the rest is always tried.
    size_t known = 0;
    DigitIndex known_digits;
    NeedleIndex known_folded, known_addresses;
    AtIndex known_emails;
    std::vector<uint32_t> known_always;
    // Birth dates by the day, month and year (or its two last digits) that
    // each of their written forms holds as neighbouring digit runs, and by
    // their stored form; how many of them have their key issued.
    qsizetype dates = 0, dates_keyed = 0;
    HashLists date_by_parts;
    // A shared index's birth dates taken apart, at their positions.
    std::vector<BirthParts> date_parts;
    // Positions that a shared index covers: [from, to) of each list.
    struct Hole {
        size_t from = SIZE_MAX, to = SIZE_MAX;
        template <class I>
        void pass(I& at) const {
            if (size_t(at) == from) at = I(to);
        }
    };
    Hole person_hole, known_hole, date_hole;
    // Where an indexed person's entry of person_parts is.
    size_t own_person(size_t at) const { return at >= person_hole.to ? at - (person_hole.to - person_hole.from) : at; }

    void add_persons(const std::vector<PersonRx>& all) {
        if (all.size() < persons) {
            persons = 0;
            person_tri.clear();
            person_odd.clear();
            person_latin.clear();
            person_always.clear();
            by_first_part.clear();
            by_other_part.clear();
            part_heads.clear();
            part_heads_always.clear();
            head_first.reset();
            head_first_wide = false;
            head_lengths = 0;
            part_number.clear();
            parts.clear();
            person_parts.clear();
            by_image.clear();
            cyr_always.clear();
            by_surname.clear();
            by_surname_form.clear();
        }
        for (person_hole.pass(persons); persons < all.size(); ++persons, person_hole.pass(persons)) {
            const uint32_t at = uint32_t(persons);
            const PersonRx& prx = all[persons];
            Parts pp{{0, 0, 0}, 0};
            if (prx.info().size() <= 3) {
                for (const auto& pi : prx.info()) {
                    auto [it, fresh] = part_number.try_emplace(pi.get(), uint32_t(parts.size()));
                    if (fresh) parts.push_back(pi.get());
                    pp.at[pp.n++] = it->second;
                }
            }
            person_parts.push_back(pp);
            add_sources(at, prx);
            QStringList keys;
            for (size_t i = 0; i < prx.info().size(); ++i) {
                const PartInfo* part = prx.info()[i].get();
                auto& by = i == 0 ? by_first_part : by_other_part;
                auto [it, fresh] = by.try_emplace(part);
                if (fresh)
                    for (const QString& h : part->latin_heads(i == 0).heads) {
                        if (h.isEmpty() || h.size() > 4) {
                            part_heads_always.emplace_back(part, i == 0);
                            continue;
                        }
                        part_heads[detail::pack_latin(h)].emplace_back(part, i == 0);
                        const char16_t f = detail::latin_fold(h[0].unicode());
                        if (f < 128) head_first.set(f);
                        else head_first_wide = true;
                        head_lengths |= 1u << (h.size() - 1);
                    }
                if (it->second.empty() || it->second.back() != at) it->second.push_back(at);
            }
            for (const auto& pi : prx.info()) {
                if (pi->long_) keys << pi->key;
                for (const QString& k : pi->latin_keys) {
                    auto& v = person_latin[k];
                    if (v.empty() || v.back() != at) v.push_back(at);
                }
            }
            keys << prx.extra_keys();
            if (keys.isEmpty()) {
                person_always.push_back(at);
                continue;
            }
            for (const QString& k : keys) {
                std::vector<uint32_t>* v;
                if (k.size() == 3) {
                    v = &person_tri[pack_units(k)];
                } else {
                    v = &person_odd[k];
                }
                if (v->empty() || v->back() != at) v->push_back(at);
            }
        }
    }

    static void take(std::vector<uint32_t>& v, uint32_t at) {
        if (v.empty() || v.back() != at) v.push_back(at);
    }

    // Files the person under what its Cyrillic patterns need of a text (see
    // by_image): a match holds as a whole word a case form of a part of three
    // characters or more, or of the first part of a longer name, or (one short
    // part) the part itself.
    void add_sources(uint32_t at, const PersonRx& prx) {
        const auto& info = prx.info();
        if (!images_tell(prx)) {
            cyr_always.push_back(at);
        } else {
            const PartInfo& first = *info[0];
            take(by_surname[qHash(QStringView(first.image))], at);
            if (info.size() >= 2) {
                take(by_surname_form[qHash(QStringView(first.image))], at);
                for (const QString& img : first.form_images) take(by_surname_form[qHash(QStringView(img))], at);
            }
            for (size_t i = 0; i < info.size(); ++i) {
                const PartInfo& pi = *info[i];
                if (pi.long_ || (i == 0 && info.size() >= 2)) {
                    take(by_image[qHash(QStringView(pi.image))], at);
                    for (const QString& img : pi.form_images) take(by_image[qHash(QStringView(img))], at);
                } else if (info.size() == 1) {
                    take(by_image[qHash(QStringView(pi.image))], at);
                }
            }
        }
    }

    void add_known(KnownList& all) {
        if (all.size() < known) {
            known_digits.clear();
            known_folded.clear();
            known_addresses.clear();
            known_emails.clear();
            known_always.clear();
            known = 0;
        }
        for (known_hole.pass(known); known < all.size(); ++known, known_hole.pass(known)) {
            const uint32_t at = uint32_t(known);
            const Known& k = all.ready(known);
            const int kind_class = k.kind_class              ? k.kind_class
                                   : DIGIT_KINDS().contains(k.kind) ? 1
                                   : k.kind == u"email"              ? 2
                                                                     : 3;
            bool placed = false;
            if (kind_class == 1) {
                placed = !k.search_key.isEmpty();
                if (placed) known_digits.add(k.search_key, at);
            } else if (kind_class == 2) {
                const qsizetype j = k.search_key.indexOf(u'@');
                if (j >= 0) {
                    known_emails.add(k.search_key, j, at);
                    placed = true;
                } else {
                    placed = known_folded.add(k.search_key, at);
                }
            } else {
                if (const auto w = joined_words(k.real)) {
                    known_addresses.add(w->hash, w->size, w->head, at);
                    placed = true;
                } else {
                    placed = known_addresses.add(k.squeezed, at);
                }
            }
            if (!placed) known_always.push_back(at);
        }
    }

    // The identifiers that can pass their fast check (and for an address, that
    // its pattern can match) in a text with this folded form and squeezed
    // image (made on demand), appended to `out` in no order.
    template <class Squeezed>
    void known_in(QStringView text, QStringView folded_now, Squeezed&& squeezed, std::vector<uint32_t>& out) const {
        out.insert(out.end(), known_always.begin(), known_always.end());
        known_digits.find(text, out);
        known_folded.find(folded_now, out);
        known_emails.find(folded_now, out);
        if (!known_addresses.empty()) known_addresses.find(squeezed(), out);
    }

    void add_dates(qsizetype n, const std::function<const BirthParts&(qsizetype)>& parts_of) {
        if (dates > n) {
            dates = dates_keyed = 0;
            date_by_parts.clear();
        }
        for (date_hole.pass(dates); dates < n; ++dates, date_hole.pass(dates)) {
            const BirthParts& bp = parts_of(dates);
            if (bp.month < 1 || bp.month > 12) continue;  // skipped by the pass
            const uint32_t at = uint32_t(dates);
            for (const quint64 key : {date_key(bp.day_number, bp.month_number, bp.year, false),
                                      date_key(bp.day_number, bp.month_number, bp.year2, false),
                                      date_key(bp.year, bp.month_text, bp.day, true)}) {
                date_by_parts.add(key, at);
            }
        }
    }

    // The birth dates that can be written in the text: their day, month and
    // year as neighbouring digit runs (day and month with an optional leading
    // zero, the month also as its name between day and year), or their stored
    // form; appended to `out` in no order.
    void dates_in(QStringView t, std::vector<uint32_t>& out) const {
        if (date_by_parts.empty()) return;
        auto take = [&](quint64 key) { date_by_parts.take(key, out); };
        const std::vector<Span> runs = digit_runs(t);
        auto run = [&](size_t k) { return t.mid(runs[k].s, runs[k].e - runs[k].s); };
        auto gap = [&](size_t k) { return t.mid(runs[k].e, runs[k + 1].s - runs[k].e); };
        auto numeric = [](QStringView g) { return g.size() == 1 && (g[0] == u'.' || g[0] == u'/' || g[0] == u'-'); };
        for (size_t k = 0; k + 1 < runs.size(); ++k) {
            const QStringView g1 = gap(k);
            if (k + 2 < runs.size() && numeric(g1)) {
                const QStringView g2 = gap(k + 1);
                if (numeric(g2)) {
                    take(date_key(no_zero(run(k)), no_zero(run(k + 1)), run(k + 2), false));
                    if (g1[0] == u'-' && g2[0] == u'-') take(date_key(run(k), run(k + 1), run(k + 2), true));
                }
            }
            if (const int m = month_named(g1)) take(date_key(no_zero(run(k)), month_numbers()[m - 1], run(k + 1), false));
        }
    }
};

IndexSlot::IndexSlot() = default;
IndexSlot::~IndexSlot() = default;
IndexSlot::IndexSlot(const IndexSlot& other)
    : shared_(other.shared_), persons_(other.persons_), known_(other.known_), dates_(other.dates_) {}
IndexSlot& IndexSlot::operator=(const IndexSlot& other) {
    if (this != &other) {
        p_.reset();
        shared_ = other.shared_;
        persons_ = other.persons_;
        known_ = other.known_;
        dates_ = other.dates_;
    }
    return *this;
}
IndexSlot::IndexSlot(IndexSlot&&) noexcept = default;
IndexSlot& IndexSlot::operator=(IndexSlot&&) noexcept = default;
RegistrationIndex& IndexSlot::get() {
    if (!p_) {
        p_ = std::make_unique<RegistrationIndex>();
        if (shared_) {
            p_->person_hole = {persons_.lead, persons_.lead + persons_.kept};
            p_->known_hole = {known_.lead, known_.lead + known_.kept};
            p_->date_hole = {dates_.lead, dates_.lead + dates_.kept};
        }
    }
    return *p_;
}

void IndexSlot::share(std::shared_ptr<const RegistrationIndex> index, Shift persons, Shift known, Shift dates) {
    p_.reset();
    shared_ = std::move(index);
    persons_ = std::move(persons);
    known_ = std::move(known);
    dates_ = std::move(dates);
}

BirthParts birth_parts(const QString& bd) {
    // Year, month and day as stored, at the hyphens.
    BirthParts bp;
    bp.source = bd;
    const qsizetype h1 = bd.indexOf(u'-'), h2 = bd.indexOf(u'-', h1 + 1);
    const qsizetype h3 = bd.indexOf(u'-', h2 + 1);
    bp.year = bd.left(h1);
    bp.month_text = bd.mid(h1 + 1, h2 - h1 - 1);
    bp.day = h3 < 0 ? bd.mid(h2 + 1) : bd.mid(h2 + 1, h3 - h2 - 1);
    bp.month = digits_value(bp.month_text);
    bp.real = bp.day + u'.' + bp.month_text + u'.' + bp.year;
    bp.day_number = QString::number(digits_value(bp.day));
    bp.month_number = QString::number(bp.month);
    bp.year2 = bp.year.right(2);
    bp.index_key = {S("dob"), bp.real.toLower()};
    return bp;
}


std::shared_ptr<const RegistrationIndex> index_of(const std::vector<PersonRx>& persons, KnownList& known,
                                                  const QStringList& birth_dates) {
    auto ix = std::make_shared<RegistrationIndex>();
    ix->add_persons(persons);
    ix->add_known(known);
    ix->date_parts.reserve(size_t(birth_dates.size()));
    for (const QString& bd : birth_dates) ix->date_parts.push_back(birth_parts(bd));
    ix->add_dates(birth_dates.size(), [&](qsizetype at) -> const BirthParts& { return ix->date_parts[size_t(at)]; });
    return ix;
}

const BirthParts& shared_birth_parts(const RegistrationIndex& index, size_t at) { return index.date_parts[at]; }

}  // namespace detail

namespace {

void sort_unique(std::vector<uint32_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

QString unpack3(quint64 g) {
    const QChar c[3] = {QChar(char16_t(g & 0xffff)), QChar(char16_t(g >> 16 & 0xffff)), QChar(char16_t(g >> 32))};
    return QString(c, 3);
}

// Appends the entries of the buckets whose three-unit key occurs in `text`:
// by walking the text's windows, or the buckets when they are far fewer.
template <class Map>
void tri_candidates(const Map& map, const QString& text, const GramIndex& idx, std::vector<uint32_t>& out) {
    if (map.empty() || text.size() < 3) return;
    if (qsizetype(map.size()) * 8 < text.size()) {
        for (const auto& [g, entry] : map)
            if (idx.contains(unpack3(g))) {
                const auto& at = entry;
                out.insert(out.end(), at.begin(), at.end());
            }
        return;
    }
    std::unordered_set<quint64> taken;
    for (qsizetype i = 0; i + 3 <= text.size(); ++i) {
        const quint64 g = pack_units(QStringView(text).mid(i, 3));
        auto it = map.find(g);
        if (it == map.end() || !taken.insert(g).second) continue;
        const auto& at = it->second;
        out.insert(out.end(), at.begin(), at.end());
    }
}

// The positions `f` gathers from the anonymizer's own index and, moved to
// where they sit in the anonymizer's list, from the index it shares.
template <class F>
void gather(detail::IndexSlot& slot, const detail::Shift& shift, std::vector<uint32_t>& out, F&& f) {
    f(std::as_const(slot.get()), out);
    if (const detail::RegistrationIndex* shared = slot.shared()) {
        std::vector<uint32_t> from_shared;
        f(*shared, from_shared);
        for (uint32_t at : from_shared)
            if (const qint64 r = shift.to_request(at); r >= 0) out.push_back(uint32_t(r));
    }
}

}  // namespace

AnonResult Anonymizer::anonymize(const QString& input) {
    AnonResult result;
    if (input.isEmpty()) return result;
    // A text that is no valid UTF-16 the engine refuses stretch by stretch;
    // the shortcuts would find matches in its valid parts, so it takes the plain way.
    const bool fast = detail::fast_paths() && valid_utf16(input);
    const bool indexed = fast && detail::index_paths();
    QList<Replacement>& recs = result.replacements;
    const QString person = S("person");

    // 1. Registered persons; the presence tests see the input as it came.
    const QString folded = _fold(input);
    const bool nocheck = fast;
    std::optional<GramIndex> tri, bi;
    std::optional<AsciiPairs> pairs;
    if (fast) {
        tri.emplace(folded, 3);
        pairs.emplace(folded);
    }
    auto latin_key_occurs = [&](const QString& k) {
        if (!fast) return folded.contains(k);
        bool exact = false;
        const bool maybe = pairs->maybe(k, &exact);
        if (exact) return maybe;
        if (!bi) bi.emplace(folded, 2);
        return bi->contains(k);
    };
    // Every registered person over `text`, outside keys. A match that overlaps
    // one of `addresses` is left for the e-mail passes, which key the address
    // whole; returns the text and whether any match was left so.
    // The persons whose fast checks can pass: those without keys, and those
    // with a Cyrillic or Latin key in the text.
    std::vector<uint32_t> person_candidates;
    bool person_candidates_made = false;
    if (indexed) index_.get().add_persons(_person_rx);
    auto make_person_candidates = [&] {
        if (person_candidates_made) return;
        person_candidates_made = true;
        gather(index_, index_.persons(), person_candidates,
               [&](const detail::RegistrationIndex& ix, std::vector<uint32_t>& c) {
                   c.insert(c.end(), ix.person_always.begin(), ix.person_always.end());
                   tri_candidates(ix.person_tri, folded, *tri, c);
                   for (auto it = ix.person_odd.cbegin(); it != ix.person_odd.cend(); ++it)
                       if (occurs(folded, &*tri, it.key())) c.insert(c.end(), it.value().begin(), it.value().end());
               });
        sort_unique(person_candidates);
    };
    // Those whose Latin step can run: a Latin key in the text and, when the
    // text under work can tell, a beginning of a Latin spelling in it.
    auto latin_candidates = [&](Work& w) {
        make_person_candidates();
        std::vector<uint32_t> c;
        gather(index_, index_.persons(), c, [&](const detail::RegistrationIndex& ix, std::vector<uint32_t>& c) {
            if (!w.fast()) {
                for (auto it = ix.person_latin.cbegin(); it != ix.person_latin.cend(); ++it)
                    if (latin_key_occurs(it.key())) c.insert(c.end(), it.value().begin(), it.value().end());
                return;
            }
            auto take = [&](const std::pair<const detail::PartInfo*, bool>& part) {
                const auto& by = part.second ? ix.by_first_part : ix.by_other_part;
                auto it = by.find(part.first);
                if (it != by.end()) c.insert(c.end(), it->second.begin(), it->second.end());
            };
            for (const auto& part : ix.part_heads_always) take(part);
            for (const QString& g : w.latin_grams()) {
                auto it = ix.part_heads.find(detail::pack_latin(g));
                if (it != ix.part_heads.end())
                    for (const auto& part : it->second) take(part);
            }
        });
        sort_unique(c);
        std::vector<uint32_t> out;
        out.reserve(c.size() + person_candidates.size());
        std::set_union(c.begin(), c.end(), person_candidates.begin(), person_candidates.end(),
                       std::back_inserter(out));
        return out;
    };
    std::vector<int8_t> part_key;  // per distinct part: bit 1 a Latin key, bit 2 its key in `folded`
    // Keys of persons begin so.
    const QString person_prefix = u'[' + *label_of(person) + u'_';
    auto persons_pass = [&](const QString& text, const std::vector<Span>& addresses, const std::vector<bool>& joinable,
                            std::vector<bool>* person_keys) -> std::pair<QString, bool> {
        Work w(text, fast, true, nocheck);
        if (fast) w.share_image_index(folded, [&] { return &*tri; });
        w.protect(addresses);
        // What the parts of the persons say, each distinct part worked out
        // once: for the text under work (valid while its version holds) and
        // for the folded input (part_key).
        struct PartWords {
            quint64 version = ~quint64(0);
            bool a = false, b = false, c = false;
        };
        // Whether a part's own Latin pattern (see PartInfo::latin_rx) can
        // still change the text, as the first part or as another: one answer
        // for all the persons that share the part while the Latin stretches stay.
        struct PartLatin {
            quint64 state = ~quint64(0);
            bool hit = false;
        };
        std::unordered_map<const detail::PartInfo*, PartLatin> part_latin_memo[2];
        auto part_latin = [&](const detail::PartInfo* pi, bool first) {
            PartLatin& m = part_latin_memo[first ? 0 : 1][pi];
            if (m.state != w.latin_state()) {
                m.state = w.latin_state();
                // Every match begins with one of the heads: only the runs
                // that hold one are tried.
                const detail::PackedHeads& heads = pi->latin_heads(first).packed;
                const auto& rx = pi->latin_rx(first);
                m.hit = rx && (heads.unpacked || !heads.grams.empty()) && w.latin_matches(*rx, heads);
            }
            return m.hit;
        };
        // The anonymizer's own index and the one it shares: part numbers of
        // the own one come after those of the shared one.
        detail::RegistrationIndex* ix = indexed ? &index_.get() : nullptr;
        const detail::RegistrationIndex* shared_ix = indexed ? index_.shared() : nullptr;
        const detail::Shift& person_shift = index_.persons();
        const size_t shared_parts = shared_ix ? shared_ix->parts.size() : 0;
        const size_t n_parts = ix ? shared_parts + ix->parts.size() : 0;
        auto part_at = [&](uint32_t id) -> const detail::PartInfo& {
            return id < shared_parts ? *shared_ix->parts[id] : *ix->parts[id - shared_parts];
        };
        auto parts_of_person = [&](uint32_t at) {
            if (shared_ix)
                if (const qint64 sh = person_shift.to_shared(at); sh >= 0) return shared_ix->person_parts[size_t(sh)];
            detail::RegistrationIndex::Parts pp = ix->person_parts[ix->own_person(at)];
            for (uint8_t i = 0; i < pp.n; ++i) pp.at[i] += uint32_t(shared_parts);
            return pp;
        };
        std::vector<PartWords> part_words(n_parts);
        if (ix && part_key.size() < n_parts) part_key.resize(n_parts, -1);
        auto key_bits = [&](uint32_t id) {
            int8_t& k = part_key[id];
            if (k < 0) {
                const detail::PartInfo& pi = part_at(id);
                bool lat = false;
                for (const QString& lk : pi.latin_keys)
                    if (latin_key_occurs(lk)) {
                        lat = true;
                        break;
                    }
                const bool cyr = pi.long_ && occurs(folded, &*tri, pi.key);
                k = int8_t((lat ? 1 : 0) | (cyr ? 2 : 0));
            }
            return k;
        };
        auto words_of = [&](uint32_t id) -> const PartWords& {
            PartWords& m = part_words[id];
            if (m.version != w.version()) {
                const detail::PartInfo& pi = part_at(id);
                m.version = w.version();
                m.a = pi.long_ ? w.has_head(pi.head) : w.present(pi.image);
                for (quint64 h : pi.extra_heads) m.a = m.a || (h && w.has_head(h));
                m.b = w.present(pi.image);
                m.c = false;
                for (const QString& img : pi.form_images)
                    if (w.present(img)) {
                        m.c = true;
                        break;
                    }
            }
            return m;
        };
        // Work::may_match through the parts' memos.
        auto may_match = [&](const detail::RegistrationIndex::Parts& pp) {
            bool any = false;
            for (uint8_t i = 0; i < pp.n; ++i) {
                const detail::PartInfo& pi = part_at(pp.at[i]);
                if (!pi.pure || (pi.long_ && !pi.head)) return true;
                for (quint64 h : pi.extra_heads)
                    if (!h) return true;
                any = any || words_of(pp.at[i]).a;
            }
            if (!any) return false;
            bool all = true;
            for (uint8_t i = 0; i < pp.n; ++i) {
                const PartWords& m = words_of(pp.at[i]);
                all = all && m.b;
                if ((part_at(pp.at[i]).long_ || (i == 0 && pp.n >= 2)) && m.c) return true;
            }
            return all;
        };
        // The presence tests of a person: a Latin key of it, and a key of it
        // (or none at all), in the folded input.
        auto own_parts = [&](uint32_t at) {
            detail::RegistrationIndex::Parts pp{{0, 0, 0}, 0};
            if (ix) pp = parts_of_person(at);
            return pp;
        };
        auto lat_ok = [&](uint32_t at) {
            const auto pp = own_parts(at);
            if (pp.n) {
                for (uint8_t i = 0; i < pp.n; ++i)
                    if (key_bits(pp.at[i]) & 1) return true;
                return false;
            }
            for (const auto& pi : _person_rx[at].info())
                for (const QString& k : pi->latin_keys)
                    if (latin_key_occurs(k)) return true;
            return false;
        };
        auto cyr_ok = [&](uint32_t at) {
            const detail::PersonRx& prx = _person_rx[at];
            const auto& info = prx.info();
            const auto pp = own_parts(at);
            bool has_keys = false;
            for (size_t i = 0; i < info.size(); ++i) {
                if (!info[i]->long_) continue;
                has_keys = true;
                if (pp.n ? (key_bits(pp.at[i]) & 2) != 0 : occurs(folded, fast ? &*tri : nullptr, info[i]->key))
                    return true;
            }
            for (const QString& k : prx.extra_keys()) {
                has_keys = true;
                if (occurs(folded, fast ? &*tri : nullptr, k)) return true;
            }
            return !has_keys;
        };
        // Whether the text as it stands can hold a match of a Cyrillic pattern of the person.
        auto cyr_may = [&](uint32_t at) {
            if (!w.fast()) return true;
            const auto pp = own_parts(at);
            return pp.n ? may_match(pp) : w.may_match(_person_rx[at]);
        };
        // One record per step and person: bit 1 the Latin step, bit 2 the word forms.
        std::vector<uint8_t> recorded(_person_rx.size(), 0);
        auto record_step = [&](uint32_t at, uint8_t step) {
            if (recorded[at] & step) return;
            recorded[at] |= step;
            recs.append({_person_rx[at].token, _person_rx[at].parts()[0], person});
        };

        // Full names, then surnames with initials, of every person at once:
        // where several match at one place the longest wins (the first
        // registered of equal ones), and a match covers those that start inside it.
        auto sweep = [&](const std::vector<uint32_t>& order, bool full) {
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
                    if (pp.n && detail::images_tell(_person_rx[at])) {
                        words = true;
                        for (uint8_t i = 0; i < pp.n && words; ++i) words = words_of(pp.at[i]).b;
                        if (!words) continue;
                        std::vector<QStringView> images;
                        for (const auto& pi : _person_rx[at].info()) images.push_back(pi->image);
                        if (!w.has_words_in_a_row(images)) continue;
                    }
                }
                // Every part a word of the text: the fast check holds.
                if (!cyr_ok(at) || (!words && !cyr_may(at))) continue;
                const detail::PersonPatterns& p = _person_rx[at].patterns();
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
                    spans = w.fast() && !p.initial_words.isEmpty()
                                ? w.find_at_words(*p.initials, p.initial_words, p.initial_hashes)
                                : w.find_plain(*p.initials);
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
                items.push_back({{h.s, h.e}, _person_rx[h.at].token});
                won.push_back(h.at);
                end = h.e;
            }
            w.apply_each(items);
            if (!full) return;
            sort_unique(won);
            for (uint32_t at : won) recs.append({_person_rx[at].token, _person_rx[at].parts().join(u' '), person});
        };

        // Runs of two or three words, each matched whole by a word form or
        // a Latin spelling of one person, with only blanks between: the first
        // person who takes every word of one gets it as one key.
        auto runs_sweep = [&](const std::vector<uint32_t>& order) {
            const std::vector<std::vector<Span>> groups = w.blank_groups();
            if (groups.empty()) return;
            // Takes of a word found by scanning: (person, bit 1 by a word form,
            // bit 2 by a Latin spelling), in person order.
            using Takes = std::vector<std::pair<uint32_t, uint8_t>>;
            std::vector<std::vector<Takes>> scanned_takes(groups.size());
            // The persons that may take each word, in order.
            std::vector<std::vector<std::vector<uint32_t>>> cand(groups.size());
            std::unordered_map<qsizetype, std::pair<size_t, size_t>> word_at;  // start to (group, word), made for a scan
            for (size_t g = 0; g < groups.size(); ++g) {
                scanned_takes[g].resize(groups[g].size());
                cand[g].resize(groups[g].size());
            }
            auto note = [&](uint32_t at, uint8_t how, const std::vector<Span>& spans) {
                if (word_at.empty())
                    for (size_t g = 0; g < groups.size(); ++g)
                        for (size_t k = 0; k < groups[g].size(); ++k) word_at[groups[g][k].s] = {g, k};
                for (const Span& sp : spans) {
                    const auto it = word_at.find(sp.s);
                    if (it == word_at.end() || groups[it->second.first][it->second.second].e != sp.e) continue;
                    Takes& t = scanned_takes[it->second.first][it->second.second];
                    if (!t.empty() && t.back().first == at) t.back().second |= how;
                    else t.push_back({at, how});
                }
            };
            // What a person's patterns find, scanned over the text, among the words.
            auto scan = [&](uint32_t at) {
                const bool cyr = cyr_ok(at), lat = lat_ok(at);
                if (!cyr && !lat) return;
                const detail::PersonPatterns& p = _person_rx[at].patterns();
                if (p.forms && cyr)
                    note(at, 1, w.fast() && !p.form_words.isEmpty() ? w.find_at_words(*p.forms, p.form_words, p.form_hashes)
                                                                    : w.find_plain(*p.forms));
                if (p.latin && lat)
                    note(at, 2, w.fast() ? w.find_latin(*p.latin, p.latin_packed) : w.find_plain(*p.latin));
            };
            std::unordered_set<uint32_t> scanned;
            // Through the index: by word, the persons a part of whom has a Latin match at it.
            std::vector<std::vector<std::vector<uint32_t>>> latin_takers(groups.size());
            for (size_t g = 0; g < groups.size(); ++g) latin_takers[g].resize(groups[g].size());
            const bool by_words = ix && w.fast();
            if (!by_words) {
                for (uint32_t at : order) {
                    scanned.insert(at);
                    scan(at);
                }
            } else {
                {
                    std::vector<uint32_t> always;
                    gather(index_, index_.persons(), always, [&](const detail::RegistrationIndex& x, std::vector<uint32_t>& out) {
                        out.insert(out.end(), x.cyr_always.begin(), x.cyr_always.end());
                    });
                    scanned.insert(always.begin(), always.end());
                }
                // Only the persons a word's image or Latin beginning points to
                // may take it. Where a scan could find otherwise than a match
                // tried at the word (a form that holds more than letters and
                // digits, a Latin spelling that may reach over a hyphen or an
                // apostrophe before the word), the person is scanned.
                // What each word's image and Latin beginning are, and whether the
                // index holds anyone under them: a word none may take leaves
                // its neighbours' lists unmade.
                struct WordKey {
                    size_t h;
                    quint64 head;
                    bool latin, reach, any;
                };
                std::vector<std::vector<WordKey>> keys(groups.size());
                auto listed = [&](auto&& f) {
                    return f(*ix) || (shared_ix && f(*shared_ix));
                };
                for (size_t g = 0; g < groups.size(); ++g)
                    for (size_t k = 0; k < groups[g].size(); ++k) {
                        const Span word = groups[g][k];
                        const QStringView v = w.base_view(word.s, word.e);
                        WordKey key{w.image_hash(word.s, word.e), 0, false, false, false};
                        key.latin = std::all_of(v.begin(), v.end(), [](QChar c) { return detail::is_latin_cp(c.unicode()); });
                        const char16_t before = w.unit_before(word.s);
                        key.reach = key.latin && (before == u'-' || before == u'\'');
                        if (key.latin) key.head = detail::pack_latin(v.left(std::min<qsizetype>(4, v.size())));
                        key.any = listed([&](const detail::RegistrationIndex& x) {
                            return x.by_image.count(key.h) > 0 ||
                                   (key.latin && (!x.part_heads_always.empty() || x.part_heads.count(key.head) > 0));
                        });
                        keys[g].push_back(key);
                    }
                for (size_t g = 0; g < groups.size(); ++g)
                    for (size_t k = 0; k < groups[g].size(); ++k) {
                        const WordKey& key = keys[g][k];
                        const bool next = k + 1 < groups[g].size() && keys[g][k + 1].any;
                        const bool prev = k > 0 && keys[g][k - 1].any;
                        if (!key.any || (!next && !prev)) continue;
                        const bool latin_word = key.latin, reach = key.reach;
                        const size_t h = key.h;
                        const quint64 head = key.head;
                        std::vector<uint32_t>& c = cand[g][k];
                        // The persons the images tell about; those they cannot are scanned.
                        gather(index_, index_.persons(), c, [&](const detail::RegistrationIndex& x, std::vector<uint32_t>& out) {
                            if (auto it = x.by_image.find(h); it != x.by_image.end())
                                out.insert(out.end(), it->second.begin(), it->second.end());
                        });
                        if (!latin_word) {
                            sort_unique(c);
                            continue;
                        }
                        std::vector<uint32_t> lat;
                        const QStringView v = w.base_view(groups[g][k].s, groups[g][k].e);
                        gather(index_, index_.persons(), lat, [&](const detail::RegistrationIndex& x, std::vector<uint32_t>& out) {
                            // Only the persons of a part whose own Latin pattern matches at the word.
                            auto take = [&](const std::pair<const detail::PartInfo*, bool>& part) {
                                const auto& rx = part.first->latin_rx(part.second);
                                if (!rx || !rx->match(v, 0, true, false)) return;
                                const auto& by = part.second ? x.by_first_part : x.by_other_part;
                                if (auto it = by.find(part.first); it != by.end())
                                    out.insert(out.end(), it->second.begin(), it->second.end());
                            };
                            for (const auto& part : x.part_heads_always) take(part);
                            if (auto it = x.part_heads.find(head); it != x.part_heads.end())
                                for (const auto& part : it->second) take(part);
                        });
                        sort_unique(lat);
                        for (uint32_t at : lat)
                            if (reach) scanned.insert(at);
                        c.insert(c.end(), lat.begin(), lat.end());
                        sort_unique(c);
                        latin_takers[g][k] = std::move(lat);
                    }
                std::vector<uint32_t> by_scan(scanned.begin(), scanned.end());
                std::sort(by_scan.begin(), by_scan.end());
                for (uint32_t at : by_scan) scan(at);
            }
            // The scanned persons may take only what their scan found.
            for (size_t g = 0; g < groups.size(); ++g)
                for (size_t k = 0; k < groups[g].size(); ++k) {
                    std::vector<uint32_t>& c = cand[g][k];
                    c.erase(std::remove_if(c.begin(), c.end(), [&](uint32_t at) { return scanned.count(at) > 0; }),
                            c.end());
                    for (const auto& t : scanned_takes[g][k]) c.push_back(t.first);
                    std::sort(c.begin(), c.end());
                }
            // How a person takes a word (0: not at all), tried once.
            std::unordered_map<quint64, uint8_t> tried;
            std::vector<size_t> first_word(groups.size(), 0);
            for (size_t g = 1; g < groups.size(); ++g) first_word[g] = first_word[g - 1] + groups[g - 1].size();
            auto how = [&](size_t g, size_t k, uint32_t at) -> uint8_t {
                if (scanned.count(at)) {
                    const Takes& t = scanned_takes[g][k];
                    const auto it = std::lower_bound(t.begin(), t.end(), std::pair<uint32_t, uint8_t>{at, 0});
                    return it != t.end() && it->first == at ? it->second : 0;
                }
                const auto [it, fresh] = tried.try_emplace(quint64(first_word[g] + k) << 32 | at, 0);
                if (fresh) {
                    const Span word = groups[g][k];
                    const detail::PersonPatterns& p = _person_rx[at].patterns();
                    // A form matches a whole word only with the word's image; for
                    // a word of Russian letters the image is all a form needs.
                    const QStringView image = w.image_view(word.s, word.e);
                    if (p.forms && (p.form_words.isEmpty() || p.form_words.contains(image)) && cyr_ok(at)) {
                        const QStringView v = w.base_view(word.s, word.e);
                        const bool russian = !p.form_words.isEmpty() && std::all_of(v.begin(), v.end(), [](QChar c) {
                            const char16_t u = c.unicode();
                            return (u >= 0x410 && u <= 0x44F) || u == 0x401 || u == 0x451;
                        });
                        if (russian || w.match_whole(*p.forms, word.s, word.e)) it->second |= 1;
                    }
                    const std::vector<uint32_t>& lt = latin_takers[g][k];
                    if (p.latin && std::binary_search(lt.begin(), lt.end(), at) && lat_ok(at) &&
                        w.match_whole(*p.latin, word.s, word.e))
                        it->second |= 2;
                }
                return it->second;
            };
            // The first person who takes every word of [k, k + n) of group g, and
            // whether each of them by a Latin spelling.
            auto taker = [&](size_t g, size_t k, size_t n) -> std::optional<std::pair<uint32_t, bool>> {
                for (uint32_t at : cand[g][k]) {
                    bool all = true;
                    for (size_t j = k + 1; j < k + n && all; ++j)
                        all = std::binary_search(cand[g][j].begin(), cand[g][j].end(), at);
                    bool latin = true;
                    for (size_t j = k; j < k + n && all; ++j) {
                        const uint8_t hw = how(g, j, at);
                        all = hw != 0;
                        latin = latin && (hw & 2);
                    }
                    if (all) return std::pair{at, latin};
                }
                return std::nullopt;
            };
            std::vector<std::pair<Span, QString>> items;
            for (size_t g = 0; g < groups.size(); ++g) {
                const std::vector<Span>& words = groups[g];
                for (size_t k = 0; k < words.size();) {
                    size_t taken = 0;
                    for (size_t n : {size_t(3), size_t(2)}) {
                        if (k + n > words.size()) continue;
                        if (const auto t = taker(g, k, n)) {
                            items.push_back({{words[k].s, words[k + n - 1].e}, _person_rx[t->first].token});
                            record_step(t->first, t->second ? 1 : 2);
                            taken = n;
                            break;
                        }
                    }
                    k += taken ? taken : 1;
                }
            }
            w.apply_each(items);
        };

        // Then each person's Latin spellings and word forms in turn.
        auto visit = [&](uint32_t at) {
            const detail::PersonRx& prx = _person_rx[at];
            const auto& info = prx.info();
            const auto pp = own_parts(at);
            bool latin_hit = lat_ok(at);
            if (latin_hit && w.fast()) {
                // Skip the person's Latin pattern when none of its spellings can begin in the text.
                bool may = false;
                for (size_t i = 0; i < info.size() && !may; ++i)
                    may = pp.n ? part_latin(info[i].get(), i == 0) : w.latin_may(info[i]->latin_heads(i == 0).heads);
                if (!may) latin_hit = false;
            }
            if (latin_hit) {
                const detail::PersonPatterns& p = prx.patterns();
                if (p.latin) {
                    const auto spans = w.clear_of_addresses(
                        w.fast() ? w.find_latin(*p.latin, p.latin_packed) : w.find_plain(*p.latin));
                    if (!spans.empty()) {
                        w.apply(spans, prx.token);
                        record_step(at, 1);
                    }
                }
            }
            if (!cyr_ok(at) || !cyr_may(at)) return;
            const detail::PersonPatterns& p = prx.patterns();
            if (!p.forms) return;
            const auto spans = w.clear_of_addresses(w.fast() && !p.form_words.isEmpty()
                                                        ? w.find_at_words(*p.forms, p.form_words, p.form_hashes)
                                                        : w.find_plain(*p.forms));
            if (!spans.empty()) {
                w.apply(spans, prx.token);
                record_step(at, 2);
            }
        };
        {
            const bool by_words = ix && w.fast();
            std::vector<uint32_t> order;
            if (indexed && !by_words) {
                make_person_candidates();
                order = person_candidates;
            } else if (!indexed) {
                order.resize(_person_rx.size());
                std::iota(order.begin(), order.end(), 0u);
            }
            // Through the index: those whose surname (or a form of it) is a word
            // of the text, and those it cannot tell about.
            auto by_first_words = [&](bool full) {
                std::vector<std::pair<size_t, char16_t>> words;
                if (full) {
                    for (auto it = w.words().cbegin(); it != w.words().cend(); ++it) words.emplace_back(it.key(), 0);
                } else {
                    words = w.words_before_initials();
                }
                std::vector<uint32_t> c;
                gather(index_, index_.persons(), c, [&](const detail::RegistrationIndex& x, std::vector<uint32_t>& out) {
                    out.insert(out.end(), x.cyr_always.begin(), x.cyr_always.end());
                    const auto& by = full ? x.by_surname : x.by_surname_form;
                    for (const auto& [h, initial] : words)
                        if (auto hit = by.find(h); hit != by.end())
                            for (uint32_t at : hit->second) {
                                // The initial is that of the second part.
                                if (!full && x.person_parts[x.own_person(at)].n >= 2 &&
                                    x.parts[x.person_parts[x.own_person(at)].at[1]]->image.front() != initial)
                                    continue;
                                out.push_back(at);
                            }
                });
                sort_unique(c);
                return c;
            };
            sweep(by_words ? by_first_words(true) : order, true);
            sweep(by_words ? by_first_words(false) : order, false);
            if (indexed && !w.fast()) order = latin_candidates(w);
            runs_sweep(by_words ? std::vector<uint32_t>{} : order);
        }
        if (ix && w.fast()) {
            // In registration order, only the persons that what the text holds
            // now gives a chance: each source is a list of persons that needs a
            // word image or a part whose Latin pattern matches, dropped once
            // that is gone and taken up again if it comes back.
            // A list of the shared index holds its positions: they are moved
            // to the anonymizer's, and those it skips are passed over.
            struct Source {
                const std::vector<uint32_t>* list;
                size_t next;
                size_t image;                   // for a word image
                const detail::PartInfo* part;   // for a part's Latin pattern
                bool first;                     // the part as a first part
                bool always;
                const detail::Shift* shift;
                bool queued = false;
            };
            std::vector<Source> sources;
            using Item = std::pair<uint32_t, uint32_t>;  // (person, source)
            std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
            qint64 last = -1;
            // Pushes the source's entry at `next` or after it (none skipped), if any.
            auto push = [&](uint32_t si) {
                Source& src = sources[si];
                for (; src.next < src.list->size(); ++src.next) {
                    const uint32_t x = (*src.list)[src.next];
                    const qint64 at = src.shift ? src.shift->to_request(x) : qint64(x);
                    if (at < 0) continue;
                    queue.push({uint32_t(at), si});
                    src.queued = true;
                    return;
                }
            };
            auto add = [&](const std::vector<uint32_t>& list, size_t image, const detail::PartInfo* part, bool first,
                           bool always, const detail::Shift* shift) {
                // Positions move monotonically; a skipped one counts as the next kept one.
                auto moved = [&](uint32_t x) {
                    if (!shift) return qint64(x);
                    size_t below = 0;
                    for (uint32_t sk : shift->skips) below += sk < x;
                    return qint64(shift->lead + x - below);
                };
                const auto from = std::upper_bound(list.begin(), list.end(), last,
                                                   [&](qint64 v, uint32_t x) { return v < moved(x); });
                if (from == list.end()) return;
                sources.push_back({&list, size_t(from - list.begin()), image, part, first, always, shift});
                push(uint32_t(sources.size() - 1));
            };
            auto each_index = [&](auto&& f) {
                f(*ix, static_cast<const detail::Shift*>(nullptr));
                if (shared_ix) f(*shared_ix, &person_shift);
            };
            auto add_image = [&](size_t h) {
                each_index([&](const detail::RegistrationIndex& x, const detail::Shift* shift) {
                    auto it = x.by_image.find(h);
                    if (it != x.by_image.end()) add(it->second, h, nullptr, false, false, shift);
                });
            };
            // A part's Latin pattern matches only where a beginning of one of
            // its spellings stands, and a cut can make it match in the pieces
            // of a run (a new run edge), never elsewhere: the parts are looked
            // up by the beginnings in the runs that are new, and a part that
            // matches gives its persons a source unless it has one waiting.
            std::unordered_map<const std::vector<uint32_t>*, uint32_t> part_source;
            auto add_part = [&](const detail::RegistrationIndex& x, const detail::Shift* shift,
                                const detail::PartInfo* part, bool first) {
                const auto& by = first ? x.by_first_part : x.by_other_part;
                auto it = by.find(part);
                if (it == by.end()) return;
                auto known = part_source.find(&it->second);
                if (known != part_source.end() && sources[known->second].queued) return;
                if (!part_latin(part, first)) return;
                const size_t before = sources.size();
                add(it->second, 0, part, first, false, shift);
                if (sources.size() > before) part_source[&it->second] = uint32_t(before);
            };
            std::vector<uint32_t> new_runs;
            // The units a beginning of a spelling can start with.
            std::bitset<128> head_first;
            bool head_first_wide = false;
            unsigned head_lengths = 0;
            each_index([&](const detail::RegistrationIndex& x, const detail::Shift*) {
                head_first |= x.head_first;
                head_first_wide = head_first_wide || x.head_first_wide;
                head_lengths |= x.head_lengths;
            });
            auto starts = [&](char16_t f) { return f < 128 ? head_first.test(f) : head_first_wide; };
            std::vector<std::pair<size_t, uint32_t>> usable;  // (hash of its text, run)
            auto add_latin = [&](const std::vector<uint32_t>& runs) {
                each_index([&](const detail::RegistrationIndex& x, const detail::Shift* shift) {
                    for (const auto& [part, first] : x.part_heads_always) add_part(x, shift, part, first);
                });
                // The same word comes back: each text of a run once.
                usable.clear();
                for (uint32_t id : runs)
                    if (w.run_usable(id)) usable.emplace_back(qHash(w.run_text(id)), id);
                std::sort(usable.begin(), usable.end());
                for (size_t k = 0; k < usable.size(); ++k) {
                    const uint32_t id = usable[k].second;
                    bool seen = false;
                    for (size_t j = k; j-- > 0 && usable[j].first == usable[k].first && !seen;)
                        seen = w.run_text(usable[j].second) == w.run_text(id);
                    if (seen) continue;
                    w.each_run_gram(id, starts, head_lengths, [&](quint64 g) {
                        each_index([&](const detail::RegistrationIndex& x, const detail::Shift* shift) {
                            auto it = x.part_heads.find(g);
                            if (it != x.part_heads.end())
                                for (const auto& [part, first] : it->second) add_part(x, shift, part, first);
                        });
                    });
                }
            };
            auto add_all_latin = [&] {
                std::vector<uint32_t> all;
                w.each_run([&](uint32_t id) { all.push_back(id); });
                new_runs.clear();
                add_latin(all);
            };
            std::vector<size_t> fresh;
            each_index([&](const detail::RegistrationIndex& x, const detail::Shift* shift) {
                add(x.cyr_always, 0, nullptr, false, true, shift);
            });
            for (auto it = w.words().cbegin(); it != w.words().cend(); ++it) add_image(it.key());
            add_all_latin();
            w.track_new_words(&fresh);
            w.track_new_runs(&new_runs);
            quint64 resets = w.resets();
            while (!queue.empty()) {
                const auto [at, si] = queue.top();
                queue.pop();
                Source& src = sources[si];
                src.queued = false;
                const bool live = src.part ? part_latin(src.part, src.first) : src.always || w.present_hash(src.image);
                if (!live) continue;
                ++src.next;
                push(si);
                if (qint64(at) <= last) continue;
                last = at;
                visit(at);
                if (w.resets() != resets) {
                    // The text was cut anew: its Latin runs are looked up again.
                    resets = w.resets();
                    add_all_latin();
                } else if (!new_runs.empty()) {
                    std::vector<uint32_t> made;
                    made.swap(new_runs);
                    add_latin(made);
                }
                for (size_t h : fresh) add_image(h);
                fresh.clear();
            }
            w.track_new_words(nullptr);
            w.track_new_runs(nullptr);
        } else {
            const std::vector<uint32_t> candidates = indexed ? latin_candidates(w) : std::vector<uint32_t>{};
            const size_t n_persons = indexed ? candidates.size() : _person_rx.size();
            for (size_t n = 0; n < n_persons; ++n) visit(indexed ? candidates[n] : uint32_t(n));
        }
        return {w.text_joined(joinable, person_prefix, person_keys), w.left_in_addresses()};
    };
    QString cur;
    bool left_in_addresses = false;
    // Whether each person key of the text was put in by the persons pass (in order).
    std::vector<bool> person_keys;
    std::tie(cur, left_in_addresses) = persons_pass(input, email_spans(input), {}, &person_keys);

    Clusters clusters;
    using Validate = std::function<bool(const QRegularExpressionMatch&, QStringView)>;
    auto sub_all = [&](const QRegularExpression& re, const QString& kind, const Validate& validate = {}) {
        const bool exact = detail::EXACT_ALLOW_KINDS().contains(kind);
        // An e-mail address holds "@"; a number lies inside a cluster of digits.
        if (fast && &re == &EMAIL_RE() && !cur.contains(u'@')) return;
        const bool number = fast && detail::min_digits(re) >= 0;
        auto sub = [&](const QRegularExpression& r, const StretchReplacer& f, const QString& t) {
            return number ? sub_numbers(r, f, t, clusters.of(t)) : sub_outside_tokens(r, f, t).first;
        };
        cur = sub(
                  re,
                  StretchReplacer([&](const QRegularExpressionMatch& m, QStringView stretch) -> QString {
                      const QString real = m.captured(0);
                      const QString low = real.toLower();
                      bool allowed = allowlist.contains(low);
                      if (!allowed && !exact)
                          for (const QString& a : allowlist)
                              if (low.contains(a)) {
                                  allowed = true;
                                  break;
                              }
                      if (allowed) return real;
                      if (validate && !validate(m, stretch)) return real;
                      const QString tok = _token_for(real, kind);
                      recs.append({tok, real, kind});
                      return tok;
                  }),
                  cur);
    };

    // 2. Other full names; 3. surnames with initials.
    const QString name = S("name");
    sub_all(FULLNAME_RE(), name);
    static const QRegularExpression lower_next = detail::make(S(R"(\s+[а-яё])"));
    sub_all(NAME_INITIALS_RE(), name, [](const QRegularExpressionMatch& m, QStringView stretch) {
        if (NOT_NAMES().contains(m.captured(1).toLower())) return false;
        if (m.hasCaptured(4)) return true;
        return !rx::match(lower_next, stretch.mid(m.capturedEnd())).hasMatch();
    });

    // 4. A birth date after a name key, keys included.
    const QString dob = S("dob");
    cur = rx::sub(NAME_DOB_RE(), cur, [&](const QRegularExpressionMatch& m) {
        const QString date = m.captured(2);
        const QString tok = _token_for(date, dob);
        recs.append({tok, date, dob});
        return m.captured(1) + tok;
    });

    // 5. Known identifiers of the card file.
    if (!_known.empty()) {
        QString digits_only;
        digits_only.reserve(cur.size());
        for (qsizetype i = 0; i < cur.size(); ++i) {
            const char32_t c = cp_at(cur, i);
            const bool pair = QChar::requiresSurrogates(c);
            if (is_digit_cp(c)) digits_only += QStringView(cur).mid(i, pair ? 2 : 1);
            if (pair) ++i;
        }
        const QString folded_now = _fold(cur);
        std::optional<GramIndex> dwin, fwin;
        auto didx = [&]() -> const GramIndex* {
            if (!fast) return nullptr;
            if (!dwin) dwin.emplace(digits_only, 6);
            return &*dwin;
        };
        auto fidx = [&]() -> const GramIndex* {
            if (!fast) return nullptr;
            if (!fwin) fwin.emplace(folded_now, 3);
            return &*fwin;
        };
        // Many identifiers share a search key (the city of an address); none
        // with "@" can occur in a text without one.
        QHash<QString, bool> seen_keys;
        const bool at_sign = folded_now.contains(u'@');
        auto folded_occurs = [&](const QString& key, bool key_has_at) {
            if (!fast) return folded_now.contains(key);
            if (!at_sign && key_has_at) return false;
            auto it = seen_keys.constFind(key);
            if (it != seen_keys.constEnd()) return it.value();
            const bool hit = occurs(folded_now, fidx(), key);
            seen_keys.insert(key, hit);
            return hit;
        };
        // Fast path for addresses: a match holds the address's words in order with
        // only blanks and commas between them, so their images joined must occur
        // in the image of the text without blanks and commas. The text only loses
        // stretches to keys in this pass, so one image serves the whole pass.
        QString squeezed;
        std::optional<GramIndex> swin;
        std::optional<Work> work;
        const QString email = S("email");
        // The identifiers whose search key can be in the text.
        std::vector<uint32_t> known_candidates;
        if (indexed) {
            index_.get().add_known(_known);
            bool squeezed_made = false;
            auto squeezed_now = [&]() -> const QString& {
                if (!squeezed_made) squeezed = squeeze(cur);
                squeezed_made = true;
                return squeezed;
            };
            gather(index_, index_.known(), known_candidates,
                   [&](const detail::RegistrationIndex& ix, std::vector<uint32_t>& c) {
                       ix.known_in(cur, folded_now, squeezed_now, c);
                   });
            sort_unique(known_candidates);
        }
        const size_t n_known = indexed ? known_candidates.size() : _known.size();
        for (size_t n = 0; n < n_known; ++n) {
            const detail::Known& k = _known.ready(indexed ? known_candidates[n] : n);
            const bool digit_kind = k.kind_class == 1;
            const bool hit = digit_kind ? occurs(digits_only, didx(), k.search_key)
                                        : folded_occurs(k.search_key, k.key_has_at);
            if (!hit) continue;
            const bool address = k.kind_class == 3;
            // Through the index, the address's words were found joined in the text.
            if (fast && address && !indexed) {
                if (!swin) {
                    squeezed = squeeze(work ? work->text() : cur);
                    swin.emplace(squeezed, 4);
                }
                if (!occurs(squeezed, &*swin, k.squeezed)) continue;
            }
            if (!work) {
                work.emplace(cur, fast, false, nocheck);
                work->share_image_index(folded_now, fidx);
            }
            std::vector<Span> spans;
            if (!work->fast()) spans = work->find_plain(k.pattern);
            else if (address) spans = work->find_address(k);
            else if (digit_kind && plain_bmp(k.search_key)) spans = work->find_digits(k);
            else if (k.kind_class == 2 && k.real.contains(u'@') && plain_bmp(k.real))
                spans = work->find_email(k, k.real.indexOf(u'@'));
            else spans = work->find_plain(k.pattern);
            if (spans.empty()) continue;
            const QString tok = _token_for(k.real, k.kind);
            for (size_t i = 0; i < spans.size(); ++i) recs.append({tok, k.real, k.kind});
            work->apply(spans, tok);
        }
        if (work) cur = work->text();
    }

    // 6. Identifiers by their patterns.
    sub_all(EMAIL_RE(), S("email"));
    sub_all(PHONE_RE(), S("phone"));
    sub_all(SNILS_RE(), S("snils"));
    sub_all(SNILS_BARE_RE(), S("snils"),
            [](const QRegularExpressionMatch& m, QStringView) { return snils_checksum_ok(m.capturedView(0)); });
    sub_all(PASSPORT_RE(), S("passport"));
    sub_all(POLICY_RE(), S("policy"));

    // A name inside an e-mail address that no e-mail pass took is keyed now.
    if (left_in_addresses) {
        // The later passes put in no person key: those of the text are still
        // the persons pass's, in order, and may join the new ones.
        std::vector<bool> joinable;
        size_t k = 0;
        for (const auto& [s, e] : detail::token_spans(cur)) {
            const bool pk = QStringView(cur).mid(s, e - s).startsWith(person_prefix);
            joinable.push_back(pk && k < person_keys.size() && person_keys[k]);
            k += pk ? 1 : 0;
        }
        if (k != person_keys.size()) joinable.assign(joinable.size(), false);
        cur = persons_pass(cur, {}, joinable, nullptr).first;
    }

    // 7. Registered birth dates: every one gets its key, found or not.
    if (!birth_dates.isEmpty()) {
        std::optional<DigitRuns> runs;
        if (fast && !indexed) runs.emplace(cur);
        if (birth_parts_.size() > size_t(birth_dates.size())) birth_parts_.resize(size_t(birth_dates.size()));
        auto parts_of = [&](qsizetype bi) -> const detail::BirthParts& {
            const QString& bd = birth_dates[bi];
            if (const detail::RegistrationIndex* shared = index_.shared()) {
                const qint64 at = index_.dates().to_shared(size_t(bi));
                if (at >= 0) {
                    const detail::BirthParts& bp = detail::shared_birth_parts(*shared, size_t(at));
                    if (bp.source == bd) return bp;
                }
            }
            if (size_t(bi) >= birth_parts_.size()) birth_parts_.resize(size_t(bi) + 1);
            detail::BirthParts& bp = birth_parts_[size_t(bi)];
            if (bp.source.isNull() || bp.source != bd) bp = detail::birth_parts(bd);
            return bp;
        };
        // The dates to try: all of them, or through the index those whose
        // day, month and year can stand in the text, once every date has its key.
        std::vector<uint32_t> dates_to_try;
        if (indexed) {
            detail::RegistrationIndex& ix = index_.get();
            const qsizetype n = birth_dates.size();
            ix.add_dates(n, parts_of);
            for (; ix.dates_keyed < n; ++ix.dates_keyed) {
                const detail::BirthParts& bp = parts_of(ix.dates_keyed);
                // _token_for(bp.real, dob): the value has no blanks and its lower case is known.
                if (bp.month >= 1 && bp.month <= 12) token_lowered(bp.real, bp.index_key.second, dob);
            }
            gather(index_, index_.dates(), dates_to_try,
                   [&](const detail::RegistrationIndex& ix, std::vector<uint32_t>& c) { ix.dates_in(cur, c); });
            sort_unique(dates_to_try);
        }
        const size_t n_dates = indexed ? dates_to_try.size() : size_t(birth_dates.size());
        for (size_t at = 0; at < n_dates; ++at) {
            const qsizetype bi = indexed ? qsizetype(dates_to_try[at]) : qsizetype(at);
            const detail::BirthParts& bp = parts_of(bi);
            const int month = bp.month;
            if (month < 1 || month > 12) continue;
            const QString& real = bp.real;
            // _token_for(real, dob): the value has no blanks to trim.
            auto known_tok = _index.constFind(bp.index_key);
            const QString tok = known_tok != _index.constEnd() ? known_tok.value() : _token_for(real, dob);
            const QString& D = bp.day_number;
            const QString& M = bp.month_number;
            const QStringView y = bp.year, mo = bp.month_text, d = bp.day, y2 = bp.year2;
            if (runs) {
                // Every form of the date is a run of its year or of the year's
                // last two digits, after its day and month or before them.
                const int iy = runs->id(y), iy2 = runs->id(y2);
                if (!iy && !iy2) continue;
                bool maybe = runs->triple(iy, runs->id(mo), runs->id(d));
                const QString D0 = u'0' + D, M0 = u'0' + M;
                for (const QString* dd : {&D, &D0}) {
                    const int idd = runs->id(*dd);
                    if (!idd) continue;
                    maybe = maybe || runs->pair(idd, iy);
                    for (const QString* mm : {&M, &M0}) {
                        const int imm = runs->id(*mm);
                        maybe = maybe || runs->triple(idd, imm, iy) || runs->triple(idd, imm, iy2);
                    }
                }
                if (!maybe) continue;
            }
            const QString Y = y.toString();
            const QString pattern = S(R"((?<!\d)(?:0?)") + D + S(R"([./-]0?)") + M + S(R"([./-](?:)") + Y + u'|' +
                                    y2.toString() + S(")|") + Y + u'-' + mo.toString() + u'-' + d.toString() +
                                    S("|0?") + D + S(R"(\s+)") + detail::MONTHS_GEN[month - 1] + S(R"(\s+)") + Y +
                                    S(R"()(?!\d))");
            const QRegularExpression& re = *detail::compiled(pattern, CI);
            const auto [text, n] = fast ? sub_at_runs(re, tok, cur, {D, u'0' + D, Y}, nocheck)
                                        : sub_outside_tokens(re, tok, cur);
            cur = text;
            if (n) recs.append({tok, real, dob});
        }
    }

    // 8. Birth dates by their cue words.
    auto repl_dob = std::function<QString(const QRegularExpressionMatch&)>([&](const QRegularExpressionMatch& m) {
        const QString date = m.captured(1);
        const QString tok = _token_for(date, dob);
        recs.append({tok, date, dob});
        return m.captured(0).left(m.capturedStart(1) - m.capturedStart(0)) + tok;
    });
    // Every match of either holds a date's ASCII digits.
    const StretchReplacer dob_in_stretch = [&](const QRegularExpressionMatch& m, QStringView) { return repl_dob(m); };
    cur = sub_outside_tokens(DOB_RE(), dob_in_stretch, cur, fast).first;
    cur = sub_outside_tokens(DOB_AFTER_RE(), dob_in_stretch, cur, fast).first;

    // 9. Addresses longer than 6 characters.
    sub_all(ADDRESS_RE(), S("address"),
            [](const QRegularExpressionMatch& m, QStringView) { return text::cp_len(m.capturedView(0)) > 6; });

    // 10. Stop-list, literally and in any case.
    const QString word = S("word");
    for (const QString& entry : stoplist) {
        QString tok;
        const auto [text, n] = sub_outside_tokens(*detail::compiled(rx::re_escape(entry), CI),
                                                  std::function<QString(const QRegularExpressionMatch&)>(
                                                      [&](const QRegularExpressionMatch&) {
                                                          if (tok.isEmpty()) tok = _token_for(entry, word);
                                                          return tok;
                                                      }),
                                                  cur);
        cur = text;
        if (n) recs.append({tok, entry, word});
    }

    // 11. Leaks left in the keyed text.
    result.leaks = fast ? detail::leaks_in(cur, clusters.of(cur)) : detect_leaks(cur);
    result.text = cur;
    return result;
}

}  // namespace kalivra::anon
