#pragma once
// The text under work during the person and identifier passes: the text the
// pass began with, the keys put into it as blocks, and what the fast paths
// count and look up in it (word images, Latin runs, digits, "@" signs). The
// finders of known identifiers are defined in work_identifiers.h.

#include "kalivra/anon/forms.h"
#include "kalivra/anon/latin.h"
#include "kalivra/anon/patterns.h"
#include "kalivra/anon/registration.h"
#include "kalivra/anon/text_index.h"
#include "kalivra/text.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kalivra::anon::detail {

// Whether `s` is one key without a role: "[", label letters, "_", digits, "]".
// Put into a text in place of a match, such a key joins no other key and
// splits none, so the keys of the new text are the old ones and it.
inline bool plain_key(QStringView s) {
    const auto spans = detail::token_spans(s);
    return spans.size() == 1 && spans[0].first == 0 && spans[0].second == s.size() && !s.contains(u')');
}

// The text under work during the person and identifier passes: the text the
// pass began with (base) and the keys in it, its own and those put in since,
// as blocks in base coordinates. A stretch between blocks is a piece of the
// base, so patterns are matched on views of it and nothing is copied until
// the pass ends. For the fast paths: the image of the base under canon()
// (same length), the count of every word (maximal run of letters and digits
// within a stretch) by image and by its first three units, of every
// hyphenated word of a few of them by image, and the Latin stretches.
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
                for (const size_t h : pi.form_hashes)
                    if (present_hash(h)) return true;
        }
        return all;
    }

    // Whether a Latin spelling with one of these beginnings (those of
    // translit_prefixes: its first 4 characters, or the whole of a shorter one)
    // can be in the text: tested on the Latin stretches as they were at the
    // first call, which hold every later one.
    bool latin_may(const detail::PackedHeads& heads) {
        if (heads.unpacked) return true;
        for (const quint64 g : heads.grams)
            if (latin_grams().contains(detail::unpack_latin(g))) return true;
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
        each_stretch(stretch);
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
                if (i > ss && detail::is_word_cp(text::cp_before(base_, i))) return;
                if (i + w.size() < se && detail::is_word_cp(text::cp_at(base_, i + w.size()))) return;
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
    std::vector<Span> find_address(const detail::Known& k);

    // Matches of a known e-mail address whose first "@" is `at` units into
    // it: the "@" has no other case, so every match has it there.
    std::vector<Span> find_email(const detail::Known& k, qsizetype at);

    // Whether `literal` (of the basic plane), matched with case ignored, can
    // stand at base q: each of its characters matches one character of the
    // basic plane, and an ASCII one no other ASCII character than itself in
    // the other case.
    bool may_spell_at(qsizetype q, const QString& literal) const;

    // Matches of a known number: its digits in order with only blanks, brackets,
    // points, number signs and hyphens between them, after an optional country code.
    std::vector<Span> find_digits(const detail::Known& k);

    // Stretches of the text (in base coordinates, in order) that no match may
    // overlap: those left for later passes (protected), and those no match
    // ever takes (kept).
    void protect(std::vector<Span> spans) { protected_ = std::move(spans); }
    void keep(std::vector<Span> spans) { kept_ = std::move(spans); }
    // The spans that overlap neither; notes when one is dropped for a protected stretch.
    std::vector<Span> clear_of_addresses(std::vector<Span> spans) {
        if (protected_.empty() && kept_.empty()) return spans;
        const auto kept = std::remove_if(spans.begin(), spans.end(), [&](const Span& sp) {
            if (overlaps(kept_, sp)) return true;
            if (!overlaps(protected_, sp)) return false;
            left_ = true;
            return true;
        });
        spans.erase(kept, spans.end());
        return spans;
    }
    bool left_in_addresses() const { return left_; }
    // Whether base [s, e) overlaps a protected stretch, or a kept one.
    bool overlaps_protected(const Span& sp) const { return overlaps(protected_, sp); }
    bool overlaps_kept(const Span& sp) const { return overlaps(kept_, sp); }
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
                const auto [L, R] = joined_extent(sp.s, sp.e, ss, se);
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
            auto it = std::find_if(by_key.begin(), by_key.end(), [&key = repl](const auto& b) { return b.first == key; });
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
    // The base unit at e, or 0 at the end of its stretch.
    char16_t unit_at(qsizetype e) const {
        const qsizetype se = stretch_at(e > 0 ? e - 1 : 0).second;
        return e < se ? base_[e].unicode() : 0;
    }
    // The hash of the image of base [s, e) (fast only), as words() holds it.
    size_t image_hash(qsizetype s, qsizetype e) const { return qHash(image_view(s, e)); }
    QStringView image_view(qsizetype s, qsizetype e) const { return QStringView(ct_).mid(s, e - s); }
    QStringView base_view(qsizetype s, qsizetype e) const { return QStringView(base_).mid(s, e - s); }

    // The words that stand before what may be an initial (characters that are
    // no letters or digits, then one that is, then a point), and the
    // hyphenated words that end with them: the hash of each one's image and
    // the image of the initial.
    std::vector<std::pair<size_t, char16_t>> words_before_initials() const {
        std::vector<std::pair<size_t, char16_t>> out;
        each_stretch([&](qsizetype from, qsizetype to) {
            for (qsizetype i = base_.indexOf(u'.', from); i >= 0 && i < to; i = base_.indexOf(u'.', i + 1)) {
                if (i <= from || !detail::is_word_cp(text::cp_before(base_, i))) continue;
                const qsizetype k = i - (QChar::requiresSurrogates(text::cp_before(base_, i)) ? 2 : 1);
                // The initial is a word of its own, after the word of the surname.
                if (k <= from || detail::is_word_cp(text::cp_before(base_, k))) continue;
                qsizetype e = k;
                while (e > from && !detail::is_word_cp(text::cp_before(base_, e)))
                    e -= QChar::requiresSurrogates(text::cp_before(base_, e)) ? 2 : 1;
                if (e <= from) continue;
                // The word, and the hyphenated words that end with it.
                qsizetype s = e;
                for (int n = 0; n < detail::MAX_JOINED; ++n) {
                    while (s > from && detail::is_word_cp(text::cp_before(base_, s)))
                        s -= QChar::requiresSurrogates(text::cp_before(base_, s)) ? 2 : 1;
                    out.emplace_back(image_hash(s, e), ct_[k].unicode());
                    if (!(s - 1 > from && base_[s - 1] == u'-' && detail::is_word_cp(text::cp_before(base_, s - 1)))) break;
                    --s;
                }
            }
        });
        return out;
    }

    // Initials before a word: a letter that is a word of its own, then a
    // point, maybe once more, then characters that are no letters or digits.
    // For each such word and each hyphenated word that begins with it, the
    // hash of its image and the image of the first initial, and where the
    // initials begin by both (key()); made once per version.
    struct InitialsBefore {
        std::vector<std::pair<size_t, char16_t>> words;
        std::unordered_map<size_t, std::vector<qsizetype>> at;
        static size_t key(size_t word, char16_t initial) { return word ^ ((initial + 1) * 0x9E3779B97F4A7C15ull); }
    };
    const InitialsBefore& initials_before() {
        if (initials_version_ == version_) return initials_;
        initials_version_ = version_;
        initials_ = {};
        each_stretch([&](qsizetype from, qsizetype to) {
            auto next_word = [&](qsizetype k) {
                while (k < to && !detail::is_word_cp(text::cp_at(base_, k)))
                    k += QChar::requiresSurrogates(text::cp_at(base_, k)) ? 2 : 1;
                return k;
            };
            // The word at s, and the hyphenated words that begin with it.
            auto words_from = [&](qsizetype s, qsizetype i) {
                const char16_t initial = ct_[i].unicode();
                qsizetype e = s;
                for (int n = 0; n < detail::MAX_JOINED; ++n) {
                    while (e < to && detail::is_word_cp(text::cp_at(base_, e)))
                        e += QChar::requiresSurrogates(text::cp_at(base_, e)) ? 2 : 1;
                    const size_t h = image_hash(s, e);
                    initials_.words.emplace_back(h, initial);
                    initials_.at[InitialsBefore::key(h, initial)].push_back(i);
                    if (!(e + 1 < to && base_[e] == u'-' && detail::is_word_cp(text::cp_at(base_, e + 1)))) break;
                    ++e;
                }
            };
            for (qsizetype d = base_.indexOf(u'.', from); d >= 0 && d < to; d = base_.indexOf(u'.', d + 1)) {
                const qsizetype i = initial_before(from, d);
                if (i < 0) continue;
                const qsizetype s = next_word(d + 1);
                if (s >= to) continue;
                words_from(s, i);
                // A second initial: the word after it.
                const qsizetype l = QChar::requiresSurrogates(text::cp_at(base_, s)) ? 2 : 1;
                if (s + l < to && base_[s + l] == u'.' && initial_before(from, s + l) == s) {
                    const qsizetype s2 = next_word(s + l + 1);
                    if (s2 < to) words_from(s2, i);
                }
            }
        });
        return initials_;
    }

    // The Latin words of the text as it stands: maximal runs of the letters
    // A-Z and a-z within a stretch, in text order.
    std::vector<Span> latin_words() const {
        std::vector<Span> out;
        auto letter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
        each_stretch([&](qsizetype from, qsizetype to) {
            for (qsizetype i = from; i < to;) {
                if (!letter(base_[i].unicode())) {
                    ++i;
                    continue;
                }
                qsizetype j = i + 1;
                while (j < to && letter(base_[j].unicode())) ++j;
                out.push_back({i, j});
                i = j;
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
            if (i > ss && detail::is_word_cp(text::cp_before(base_, i))) return;
            qsizetype p = i + w0.size();
            for (size_t k = 1; k < images.size(); ++k) {
                const qsizetype q = p;
                while (p < se && !detail::is_word_cp(text::cp_at(base_, p))) p += QChar::requiresSurrogates(text::cp_at(base_, p)) ? 2 : 1;
                if (p == q || p + images[k].size() > se || QStringView(ct_).mid(p, images[k].size()) != images[k]) return;
                p += images[k].size();
            }
            if (p < se && detail::is_word_cp(text::cp_at(base_, p))) return;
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
    // them in a protected stretch: the words of all groups in text order.
    // Beside them, in text order, the hyphenated words: two or more words
    // joined by single hyphens, none of them in a protected stretch.
    struct BlankGroups {
        std::vector<Span> words;
        std::vector<Span> joined;
    };
    BlankGroups blank_groups() const {
        BlankGroups out;
        each_stretch([&](qsizetype from, qsizetype to) {
            size_t first = out.words.size();
            auto close = [&] {
                const size_t n = out.words.size() - first;
                if (n == 1) out.words.pop_back();
                first = out.words.size();
            };
            // The hyphenated word under way: its start and end, how many words
            // it joins, and whether one of them is held.
            Span joined{-1, -1};
            int joined_words = 0;
            bool joined_held = false;
            auto end_joined = [&] {
                if (joined_words >= 2 && !joined_held) out.joined.push_back(joined);
            };
            each_word(from, to, [&](qsizetype i, qsizetype j) {
                const bool open = out.words.size() > first;
                bool blanks = open;
                for (qsizetype k = open ? out.words.back().e : i; blanks && k < i; ++k)
                    blanks = base_[k] == u' ' || base_[k] == u'\t';
                const bool held = overlaps_protected({i, j}) || overlaps_kept({i, j});
                if (!blanks || held) close();
                if (!held) out.words.push_back({i, j});
                if (joined_words && joined.e + 1 == i && base_[joined.e] == u'-') {
                    joined.e = j;
                    ++joined_words;
                } else {
                    end_joined();
                    joined = {i, j};
                    joined_words = 1;
                    joined_held = false;
                }
                joined_held = joined_held || held;
            });
            end_joined();
            close();
        });
        return out;
    }

    // Where the blanks (spaces and tabs, at least one) before base s begin,
    // and where those after base e end; -1 when there are none.
    qsizetype blanks_before(qsizetype s) const {
        qsizetype k = s;
        while (k > 0 && (base_[k - 1] == u' ' || base_[k - 1] == u'\t')) --k;
        return k < s ? k : -1;
    }
    qsizetype blanks_after(qsizetype e) const {
        qsizetype k = e;
        while (k < base_.size() && (base_[k] == u' ' || base_[k] == u'\t')) ++k;
        return k > e ? k : -1;
    }
    // Whether only blanks (one at least) stand between base e and s.
    bool blanks_between(qsizetype e, qsizetype s) const { return e < s && blanks_after(e) == s; }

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
        // Protected and kept stretches lie outside every replaced span: they
        // move by the change in length of the replacements before them.
        for (std::vector<Span>* spans : {&protected_, &kept_}) {
            size_t k = 0;
            qsizetype shift = 0;
            for (Span& p : *spans) {
                for (; k < all.size() && all[k].e <= p.s; ++k)
                    if (!all[k].own) shift += repls_[all[k].repl].size() - (all[k].e - all[k].s);
                p.s += shift;
                p.e += shift;
            }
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
        each_stretch([&](qsizetype from, qsizetype to) { latin_runs_in(from, to, f); });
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
            if (!detail::is_word_cp(text::cp_at(base_, i))) {
                ++i;
                continue;
            }
            qsizetype j = i;
            while (j < to && detail::is_word_cp(text::cp_at(base_, j))) j += QChar::requiresSurrogates(text::cp_at(base_, j)) ? 2 : 1;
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

    // Counts the words (runs of letters and digits) of base [from, to) in or
    // out, and the hyphenated words of two to MAX_JOINED of them inside it
    // (words joined by single hyphens), so that a hyphenated form's image
    // tells where it can match as a whole.
    void count_runs(qsizetype from, qsizetype to, int delta) {
        qsizetype chain[MAX_JOINED - 1];
        int n_chain = 0;
        qsizetype last_end = -1;
        each_word(from, to, [&](qsizetype i, qsizetype j) {
            count_image(i, j, delta, true);
            if (!(n_chain && last_end + 1 == i && base_[last_end] == u'-')) n_chain = 0;
            for (int k = 0; k < n_chain; ++k) count_image(chain[k], j, delta, false);
            if (n_chain == MAX_JOINED - 1) {
                std::copy(chain + 1, chain + n_chain, chain);
                --n_chain;
            }
            chain[n_chain++] = i;
            last_end = j;
        });
    }
    void count_image(qsizetype i, qsizetype j, int delta, bool head) {
        const QStringView w = QStringView(ct_).mid(i, j - i);
        const size_t wh = qHash(w);
        int& c = words_[wh];
        c += delta;
        if (delta > 0 && c == delta && new_words_) new_words_->push_back(wh);
        if (c <= 0) words_.remove(wh);
        if (head && w.size() >= 3) {
            const quint64 h = quint64(w[0].unicode()) | quint64(w[1].unicode()) << 16 | quint64(w[2].unicode()) << 32;
            int& hc = heads_[h];
            hc += delta;
            if (hc <= 0) heads_.remove(h);
        }
    }
    // Where the words joined to base [s, e) by single hyphens, within the
    // stretch [ss, se), begin and end.
    std::pair<qsizetype, qsizetype> joined_extent(qsizetype s, qsizetype e, qsizetype ss, qsizetype se) const {
        auto word_before = [&](qsizetype k) { return k > ss && detail::is_word_cp(text::cp_before(base_, k)); };
        auto word_at = [&](qsizetype k) { return k < se && detail::is_word_cp(text::cp_at(base_, k)); };
        qsizetype L = s, R = e;
        for (;;) {
            if (word_before(L)) L -= QChar::requiresSurrogates(text::cp_before(base_, L)) ? 2 : 1;
            else if (L - 1 > ss && base_[L - 1] == u'-' && word_before(L - 1) && word_at(L)) --L;
            else break;
        }
        for (;;) {
            if (word_at(R)) R += QChar::requiresSurrogates(text::cp_at(base_, R)) ? 2 : 1;
            else if (R + 1 < se && base_[R] == u'-' && word_at(R + 1) && word_before(R)) ++R;
            else break;
        }
        return {L, R};
    }

    // Where the letter before a point at d begins when it is a word of its
    // own within the stretch from `from`, else -1.
    qsizetype initial_before(qsizetype from, qsizetype d) const {
        if (d <= from) return -1;
        const char32_t c = text::cp_before(base_, d);
        const qsizetype i = d - (QChar::requiresSurrogates(c) ? 2 : 1);
        if (i < from || !detail::is_word_cp(c)) return -1;
        if (i > from && detail::is_word_cp(text::cp_before(base_, i))) return -1;
        return i;
    }

    // Whether base [s, e) overlaps one of `spans` (in order, none overlapping).
    static bool overlaps(const std::vector<Span>& spans, const Span& sp) {
        auto it = std::upper_bound(spans.begin(), spans.end(), sp.s, [](qsizetype v, const Span& p) { return v < p.e; });
        return it != spans.end() && it->s < sp.e;
    }

    bool fast_;
    bool words_on_;
    bool nocheck_;
    std::vector<Span> protected_, kept_;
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
    // initials_before() as the text stood at initials_version_.
    InitialsBefore initials_;
    quint64 initials_version_ = ~quint64(0);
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

}  // namespace kalivra::anon::detail
