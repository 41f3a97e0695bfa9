// The passes of de-identification over one text.

#include "kalivra/anon/forms.h"
#include "kalivra/anon/latin.h"
#include "kalivra/anon/patterns.h"
#include "kalivra/anon/state.h"
#include "kalivra/rx.h"
#include "kalivra/text.h"

#include <algorithm>
#include <unordered_set>

namespace kalivra::anon {
namespace {

QString S(const char* utf8) { return QString::fromUtf8(utf8); }

const auto CI = QRegularExpression::CaseInsensitiveOption;

char32_t cp_at(QStringView s, qsizetype i) {
    if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate())
        return QChar::surrogateToUcs4(s[i], s[i + 1]);
    return s[i].unicode();
}

char32_t cp_before(QStringView s, qsizetype i) {
    if (i >= 2 && s[i - 1].isLowSurrogate() && s[i - 2].isHighSurrogate())
        return QChar::surrogateToUcs4(s[i - 2], s[i - 1]);
    return s[i - 1].unicode();
}

bool word_before(QStringView t, qsizetype i) { return i > 0 && detail::is_word_cp(cp_before(t, i)); }
bool word_at(QStringView t, qsizetype i) { return i < t.size() && detail::is_word_cp(cp_at(t, i)); }

// Hashes of every window of `n` UTF-16 units: a quick "certainly absent" test
// before a substring search.
class Windows {
public:
    Windows(QStringView s, qsizetype n) : n_(n) {
        if (s.size() >= n) set_.reserve(size_t(s.size()));
        for (qsizetype i = 0; i + n <= s.size(); ++i) set_.insert(qHash(s.mid(i, n)));
    }
    // Both the first and the last window of the key must occur.
    bool maybe(QStringView key) const {
        return key.size() < n_ || (set_.count(qHash(key.left(n_))) > 0 && set_.count(qHash(key.right(n_))) > 0);
    }

private:
    qsizetype n_;
    std::unordered_set<size_t> set_;
};

// "needle occurs in hay", with the window test first when fast paths are on.
bool occurs(const QString& hay, const Windows* w, const QString& needle) {
    if (w && !w->maybe(needle)) return false;
    return hay.contains(needle);
}

struct Span {
    qsizetype s;
    qsizetype e;
};

// The text under work during the person passes, with what the fast paths need:
// its image under canon() (same length), the count of every word (maximal
// run of letters and digits) by image, the keys, and the Latin stretches.
class Work {
public:
    Work(const QString& text, bool fast, bool words = true) : cur(text), fast_(fast), words_on_(words) {
        if (!fast_) return;
        ct_ = detail::canon(cur);
        if (ct_.size() != cur.size()) {
            fast_ = false;
            return;
        }
        if (words_on_) count_runs(0, cur.size(), +1);
    }

    bool fast() const { return fast_; }

    QString cur;

    const std::vector<std::pair<qsizetype, qsizetype>>& tokens() {
        if (toks_stale_) {
            toks_ = detail::token_spans(cur);
            toks_stale_ = false;
        }
        return toks_;
    }

    bool present(const QString& image) const { return words_.value(image) > 0; }

    // Matches of `re` in every stretch between keys, left to right.
    std::vector<Span> find_plain(const detail::LazyRx& lazy) {
        const QRegularExpression& re = lazy.re();
        std::vector<Span> out;
        qsizetype last = 0;
        auto stretch = [&](qsizetype s, qsizetype e) {
            auto it = re.globalMatch(QStringView(cur).mid(s, e - s));
            while (it.hasNext()) {
                const auto m = it.next();
                out.push_back({s + m.capturedStart(), s + m.capturedEnd()});
            }
        };
        for (const auto& [s, e] : tokens()) {
            stretch(last, s);
            last = e;
        }
        stretch(last, cur.size());
        return out;
    }

    // The same matches, for a pattern whose every match begins with a whole
    // word whose image is one of `starts`: only those places are tried.
    std::vector<Span> find_at_words(const detail::LazyRx& lazy, const QStringList& starts) {
        std::vector<qsizetype> cand;
        for (const QString& w : starts) {
            if (!present(w)) continue;
            for (qsizetype i = ct_.indexOf(w); i >= 0; i = ct_.indexOf(w, i + 1))
                if (!word_before(cur, i) && !word_at(cur, i + w.size())) cand.push_back(i);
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
        const QRegularExpression& re = lazy.re();
        const auto& toks = tokens();
        qsizetype last_end = 0;
        for (qsizetype p : cand) {
            if (p < last_end) continue;
            auto next = std::upper_bound(toks.begin(), toks.end(), p,
                                         [](qsizetype v, const auto& t) { return v < t.first; });
            qsizetype ss = 0;
            if (next != toks.begin()) {
                const auto& prev = *(next - 1);
                if (p < prev.second) continue;  // inside a key
                ss = prev.second;
            }
            const qsizetype se = next == toks.end() ? cur.size() : next->first;
            const auto m = re.match(QStringView(cur).mid(ss, se - ss), p - ss, QRegularExpression::NormalMatch,
                                    QRegularExpression::AnchorAtOffsetMatchOption);
            if (!m.hasMatch()) continue;
            out.push_back({ss + m.capturedStart(), ss + m.capturedEnd()});
            last_end = ss + m.capturedEnd();
        }
        return out;
    }

    // Matches of a Latin pattern: it matches only runs of Latin characters, and
    // its bounds see the same at a run's edges as at the edges of a subject,
    // so the runs are matched together, joined by blanks.
    std::vector<Span> find_latin(const detail::LazyRx& lazy, const QSet<QString>& prefixes) {
        build_latin();
        std::vector<Span> out;
        if (synth_.isEmpty()) return out;
        if (!prefixes.isEmpty()) {
            bool any = false;
            for (const QString& p : prefixes)
                if (grams_.contains(p)) {
                    any = true;
                    break;
                }
            if (!any) return out;
        }
        auto it = lazy.re().globalMatch(synth_);
        while (it.hasNext()) {
            const auto m = it.next();
            const qsizetype ms = m.capturedStart();
            auto seg = std::upper_bound(segs_.begin(), segs_.end(), ms,
                                        [](qsizetype v, const Seg& s) { return v < s.synth; });
            --seg;
            const qsizetype ts = seg->text + (ms - seg->synth);
            out.push_back({ts, ts + m.capturedLength()});
        }
        return out;
    }

    // Matches of a known address: each begins at its first word after the city
    // word, or at the city word, blanks and commas before that first word.
    std::vector<Span> find_address(const detail::Known& k) {
        std::vector<qsizetype> cand;
        const QString& w = k.first_word;
        for (qsizetype i = ct_.indexOf(w); i >= 0; i = ct_.indexOf(w, i + 1)) {
            // The words follow with only blanks and commas between them.
            qsizetype j = i, m = 0;
            const QString& sq = k.squeezed;
            while (m < sq.size() && j < ct_.size()) {
                if (ct_[j] == sq[m]) {
                    ++m;
                    ++j;
                } else if (cur[j] == u',' || text::is_space(cur[j].unicode())) {
                    ++j;
                } else {
                    break;
                }
            }
            if (m < sq.size()) continue;
            if (!k.lead.isEmpty()) {
                qsizetype r = i;
                while (r > 0 && (cur[r - 1] == u',' || text::is_space(cp_before(cur, r))))
                    r -= QChar::requiresSurrogates(cp_before(cur, r)) ? 2 : 1;
                const qsizetype q = r - k.lead.size();
                if (q >= 0 && QStringView(ct_).mid(q, k.lead.size()) == k.lead) cand.push_back(q);
            }
            cand.push_back(i);
        }
        return try_at(k.pattern, cand);
    }

    // Matches of a known number: its digits in order with only blanks, brackets,
    // points, number signs and hyphens between them, after an optional country code.
    std::vector<Span> find_digits(const detail::Known& k) {
        static const QString seps = QString::fromUtf8("().№-");
        static const QString prefix_seps = QStringLiteral("(.-");
        auto space = [](QChar c) { return text::is_space(c.unicode()); };
        std::vector<qsizetype> cand;
        const QString& key = k.search_key;
        const qsizetype n = cur.size();
        for (qsizetype i = cur.indexOf(key[0]); i >= 0; i = cur.indexOf(key[0], i + 1)) {
            qsizetype j = i, m = 0;
            while (m < key.size() && j < n) {
                if (cur[j] == key[m]) {
                    ++m;
                    ++j;
                } else if (m > 0 && (space(cur[j]) || seps.contains(cur[j]))) {
                    ++j;
                } else {
                    break;
                }
            }
            if (m < key.size()) continue;
            if (k.prefix) {
                qsizetype r = i;
                while (r > 0 && (space(cur[r - 1]) || prefix_seps.contains(cur[r - 1]))) --r;
                for (qsizetype q = r - 3; q < r; ++q)
                    if (q >= 0) cand.push_back(q);
            }
            cand.push_back(i);
        }
        return try_at(k.pattern, cand);
    }

    // Replaces each span by `repl`.
    void apply(const std::vector<Span>& spans, const QString& repl) {
        if (spans.empty()) return;
        if (fast_ && words_on_) update_words(spans);
        QString next, next_ct;
        next.reserve(cur.size());
        const QString repl_ct = fast_ ? detail::canon(repl) : QString();
        if (fast_) next_ct.reserve(ct_.size());
        qsizetype last = 0;
        for (const Span& sp : spans) {
            next += QStringView(cur).mid(last, sp.s - last);
            next += repl;
            if (fast_) {
                next_ct += QStringView(ct_).mid(last, sp.s - last);
                next_ct += repl_ct;
            }
            last = sp.e;
        }
        next += QStringView(cur).mid(last);
        if (fast_) {
            next_ct += QStringView(ct_).mid(last);
            ct_ = std::move(next_ct);
            if (ct_.size() != next.size()) fast_ = false;
        }
        cur = std::move(next);
        toks_stale_ = true;
        latin_stale_ = true;
    }

private:
    struct Seg {
        qsizetype synth;
        qsizetype text;
    };

    void count_runs(qsizetype from, qsizetype to, int delta) {
        qsizetype i = from;
        while (i < to) {
            if (!word_at(cur, i)) {
                ++i;
                continue;
            }
            qsizetype j = i;
            while (j < to && word_at(cur, j)) j += QChar::requiresSurrogates(cp_at(cur, j)) ? 2 : 1;
            const QString w = ct_.mid(i, j - i);
            int& c = words_[w];
            c += delta;
            if (c <= 0) words_.remove(w);
            i = j;
        }
    }

    // The words around and inside the spans leave; what remains of them
    // outside the spans becomes new words (a key is never part of a word).
    void update_words(const std::vector<Span>& spans) {
        size_t i = 0;
        while (i < spans.size()) {
            qsizetype L = spans[i].s;
            while (word_before(cur, L)) L -= QChar::requiresSurrogates(cp_before(cur, L)) ? 2 : 1;
            size_t j = i;
            qsizetype R = spans[j].e;
            while (word_at(cur, R)) R += QChar::requiresSurrogates(cp_at(cur, R)) ? 2 : 1;
            while (j + 1 < spans.size() && spans[j + 1].s <= R) {
                ++j;
                R = std::max(R, spans[j].e);
                while (word_at(cur, R)) R += QChar::requiresSurrogates(cp_at(cur, R)) ? 2 : 1;
            }
            count_runs(L, R, -1);
            qsizetype from = L;
            for (size_t k = i; k <= j; ++k) {
                count_runs(from, spans[k].s, +1);
                from = spans[k].e;
            }
            count_runs(from, R, +1);
            i = j + 1;
        }
    }

    void build_latin() {
        if (!latin_stale_) return;
        latin_stale_ = false;
        synth_.clear();
        segs_.clear();
        grams_.clear();
        qsizetype last = 0;
        auto stretch = [&](qsizetype s, qsizetype e) {
            qsizetype i = s;
            while (i < e) {
                if (!detail::is_latin_cp(cur[i].unicode())) {
                    ++i;
                    continue;
                }
                qsizetype j = i;
                while (j < e && detail::is_latin_cp(cur[j].unicode())) ++j;
                segs_.push_back({synth_.size(), i});
                synth_ += QStringView(cur).mid(i, j - i);
                synth_ += u' ';
                QString folded;
                for (qsizetype k = i; k < j; ++k) folded += QChar(detail::latin_fold(cur[k].unicode()));
                for (qsizetype k = 0; k + 4 <= folded.size(); ++k) grams_.insert(folded.mid(k, 4));
                i = j;
            }
        };
        for (const auto& [s, e] : tokens()) {
            stretch(last, s);
            last = e;
        }
        stretch(last, cur.size());
    }

    bool fast_;
    bool words_on_;
    QString ct_;
    QHash<QString, int> words_;
    std::vector<std::pair<qsizetype, qsizetype>> toks_;
    bool toks_stale_ = true;
    QString synth_;
    std::vector<Seg> segs_;
    QSet<QString> grams_;
    bool latin_stale_ = true;
};

bool plain_bmp(const QString& s) {
    for (QChar c : s)
        if (c.isSurrogate()) return false;
    return !s.isEmpty();
}

// The image (canon) of a text without white space and commas.
QString squeeze(QStringView t) {
    QString out;
    out.reserve(t.size());
    for (qsizetype i = 0; i < t.size(); ++i) {
        const char32_t c = cp_at(t, i);
        const qsizetype w = QChar::requiresSurrogates(c) ? 2 : 1;
        if (c != u',' && !text::is_space(c)) out += t.mid(i, w);
        i += w - 1;
    }
    return detail::canon(out);
}

// A number written in decimal digits of any script.
int digits_value(QStringView s) {
    int n = 0;
    for (QChar c : s) n = n * 10 + std::max(0, c.digitValue());
    return n;
}

// Maximal digit runs of a text, for the quick test of registered birth dates.
struct DigitRuns {
    QSet<QString> pairs, triples;
    explicit DigitRuns(QStringView t) {
        QStringList runs;
        qsizetype i = 0;
        while (i < t.size()) {
            auto is_d = [&](qsizetype k) { return QChar::category(cp_at(t, k)) == QChar::Number_DecimalDigit; };
            if (!is_d(i)) {
                ++i;
                continue;
            }
            qsizetype j = i;
            while (j < t.size() && is_d(j)) j += QChar::requiresSurrogates(cp_at(t, j)) ? 2 : 1;
            runs << t.mid(i, j - i).toString();
            i = j;
        }
        for (qsizetype k = 0; k + 1 < runs.size(); ++k) {
            pairs.insert(runs[k] + u'|' + runs[k + 1]);
            if (k + 2 < runs.size()) triples.insert(runs[k] + u'|' + runs[k + 1] + u'|' + runs[k + 2]);
        }
    }
};

}  // namespace

AnonResult Anonymizer::anonymize(const QString& input) {
    AnonResult result;
    if (input.isEmpty()) return result;
    const bool fast = detail::fast_paths();
    QList<Replacement>& recs = result.replacements;
    const QString person = S("person");

    // 1. Registered persons.
    const QString folded = _fold(input);
    QString cur;
    {
        std::optional<Windows> tri, bi;
        if (fast) {
            tri.emplace(folded, 3);
            bi.emplace(folded, 2);
        }
        Work w(input, fast);
        for (const detail::PersonRx& prx : _person_rx) {
            const detail::PersonPatterns& p = *prx.p;
            if (p.latin) {
                bool hit = false;
                for (const QString& k : p.latin_keys)
                    if (occurs(folded, fast ? &*bi : nullptr, k)) {
                        hit = true;
                        break;
                    }
                if (hit) {
                    const auto spans =
                        w.fast() ? w.find_latin(*p.latin, p.latin_prefixes) : w.find_plain(*p.latin);
                    if (!spans.empty()) {
                        w.apply(spans, prx.token);
                        recs.append({prx.token, p.parts[0], person});
                    }
                }
            }
            if (!p.keys.isEmpty()) {
                bool hit = false;
                for (const QString& k : p.keys)
                    if (occurs(folded, fast ? &*tri : nullptr, k)) {
                        hit = true;
                        break;
                    }
                if (!hit) continue;
            }
            // Full name: every part must be a word of the text.
            std::vector<Span> spans;
            if (w.fast() && !p.full_words.isEmpty()) {
                const bool all = std::all_of(p.full_words.begin(), p.full_words.end(),
                                             [&](const QString& x) { return w.present(x); });
                if (all) spans = w.find_at_words(p.full, {p.full_words[0]});
            } else {
                spans = w.find_plain(p.full);
            }
            if (!spans.empty()) {
                w.apply(spans, prx.token);
                recs.append({prx.token, p.parts.join(u' '), person});
            }
            if (p.initials) {
                spans = w.fast() && !p.initial_words.isEmpty() ? w.find_at_words(*p.initials, p.initial_words)
                                                               : w.find_plain(*p.initials);
                w.apply(spans, prx.token);
            }
            if (p.forms) {
                spans = w.fast() && !p.form_words.isEmpty() ? w.find_at_words(*p.forms, p.form_words)
                                                            : w.find_plain(*p.forms);
                if (!spans.empty()) {
                    w.apply(spans, prx.token);
                    recs.append({prx.token, p.parts[0], person});
                }
            }
        }
        cur = std::move(w.cur);
    }

    using Validate = std::function<bool(const QRegularExpressionMatch&, QStringView)>;
    auto sub_all = [&](const QRegularExpression& re, const QString& kind, const Validate& validate = {}) {
        const bool exact = detail::EXACT_ALLOW_KINDS().contains(kind);
        cur = sub_outside_tokens(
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
                  cur)
                  .first;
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
            if (QChar::category(c) == QChar::Number_DecimalDigit) digits_only += QStringView(cur).mid(i, pair ? 2 : 1);
            if (pair) ++i;
        }
        const QString folded_now = _fold(cur);
        std::optional<Windows> dwin, fwin;
        if (fast) {
            dwin.emplace(digits_only, 6);
            fwin.emplace(folded_now, 3);
        }
        // Fast path for addresses: a match holds the address's words in order with
        // only blanks and commas between them, so their images joined must occur
        // in the image of the text without blanks and commas. The text only loses
        // stretches to keys in this pass, so one image serves the whole pass.
        QString squeezed;
        std::optional<Windows> swin;
        std::optional<Work> work;
        for (const detail::Known& k : _known) {
            const bool digit_kind = detail::DIGIT_KINDS().contains(k.kind);
            const bool hit = digit_kind ? occurs(digits_only, fast ? &*dwin : nullptr, k.search_key)
                                        : occurs(folded_now, fast ? &*fwin : nullptr, k.search_key);
            if (!hit) continue;
            if (fast && !k.squeezed.isEmpty()) {
                if (!swin) {
                    squeezed = squeeze(work ? work->cur : cur);
                    swin.emplace(squeezed, 8);
                }
                if (!occurs(squeezed, &*swin, k.squeezed)) continue;
            }
            if (!work) work.emplace(cur, fast, false);
            std::vector<Span> spans;
            if (!work->fast()) spans = work->find_plain(k.pattern);
            else if (!k.first_word.isEmpty()) spans = work->find_address(k);
            else if (digit_kind && plain_bmp(k.search_key)) spans = work->find_digits(k);
            else spans = work->find_plain(k.pattern);
            if (spans.empty()) continue;
            const QString tok = _token_for(k.real, k.kind);
            for (size_t i = 0; i < spans.size(); ++i) recs.append({tok, k.real, k.kind});
            work->apply(spans, tok);
        }
        if (work) cur = std::move(work->cur);
    }

    // 6. Identifiers by their patterns.
    sub_all(EMAIL_RE(), S("email"));
    sub_all(PHONE_RE(), S("phone"));
    sub_all(SNILS_RE(), S("snils"));
    sub_all(SNILS_BARE_RE(), S("snils"),
            [](const QRegularExpressionMatch& m, QStringView) { return snils_checksum_ok(m.capturedView(0)); });
    sub_all(PASSPORT_RE(), S("passport"));
    sub_all(POLICY_RE(), S("policy"));

    // 7. Registered birth dates: every one gets its key, found or not.
    if (!birth_dates.isEmpty()) {
        std::optional<DigitRuns> runs;
        if (fast) runs.emplace(cur);
        for (const QString& bd : birth_dates) {
            const QStringList ymd = bd.split(u'-');
            const QString& y = ymd[0];
            const QString& mo = ymd[1];
            const QString& d = ymd[2];
            const int month = digits_value(mo);
            if (month < 1 || month > 12) continue;
            const QString real = d + u'.' + mo + u'.' + y;
            const QString tok = _token_for(real, dob);
            const QString D = QString::number(digits_value(d));
            const QString M = QString::number(month);
            const QString y2 = y.right(2);
            if (runs) {
                bool maybe = runs->triples.contains(y + u'|' + mo + u'|' + d);
                for (const QString& dd : {D, u'0' + D})
                    for (const QString& mm : {M, u'0' + M})
                        maybe = maybe || runs->triples.contains(dd + u'|' + mm + u'|' + y) ||
                                runs->triples.contains(dd + u'|' + mm + u'|' + y2) ||
                                runs->pairs.contains(dd + u'|' + y);
                if (!maybe) continue;
            }
            const QString pattern = S(R"((?<!\d)(?:0?)") + D + S(R"([./-]0?)") + M + S(R"([./-](?:)") + y + u'|' +
                                    y2 + S(")|") + y + u'-' + mo + u'-' + d + S("|0?") + D + S(R"(\s+)") +
                                    detail::MONTHS_GEN[month - 1] + S(R"(\s+)") + y + S(R"()(?!\d))");
            const auto [text, n] = sub_outside_tokens(*detail::compiled(pattern, CI), tok, cur);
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
    cur = sub_outside_tokens(DOB_RE(), repl_dob, cur).first;
    cur = sub_outside_tokens(DOB_AFTER_RE(), repl_dob, cur).first;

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
    result.leaks = detect_leaks(cur);
    result.text = cur;
    return result;
}

}  // namespace kalivra::anon
