// The passes of de-identification over one text, in their order.

#include "kalivra/anon/forms.h"
#include "kalivra/anon/pass.h"
#include "kalivra/anon/work_identifiers.h"
#include "kalivra/anon/work_text.h"
#include "kalivra/rx.h"
#include "kalivra/text.h"

#include <optional>
#include <tuple>

namespace kalivra::anon {
namespace {

using namespace detail;
using text::cp_at;
using text::is_digit_cp;
using text::cp_before;

QString S(const char* utf8) { return QString::fromUtf8(utf8); }

const auto CI = QRegularExpression::CaseInsensitiveOption;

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

Anonymizer::Pass::Pass(Anonymizer& anonymizer, const QString& text, QList<Replacement>& replacements)
    : a(anonymizer),
      input(text),
      recs(replacements),
      fast(detail::fast_paths() && valid_utf16(input)),
      indexed(fast && detail::index_paths()),
      nocheck(fast),
      folded(_fold(input)),
      person_prefix(u'[' + *label_of(person) + u'_') {
    if (fast) {
        tri.emplace(folded, 3);
        pairs.emplace(folded);
    }
}

AnonResult Anonymizer::anonymize(const QString& input) {
    AnonResult result;
    if (input.isEmpty()) return result;
    Pass p(*this, input, result.replacements);
    // 1. Registered persons.
    p.key_registered_persons();
    // 2. Other full names; 3. surnames with initials.
    p.key_names();
    // 4. A birth date after a name key, keys included.
    p.key_dates_after_names();
    // 5. Known identifiers of the card file.
    p.key_known_identifiers();
    // 6. Identifiers by their patterns.
    p.key_identifiers();
    // A name inside an e-mail address that no e-mail pass took is keyed now.
    p.key_names_in_addresses();
    // 7. Registered birth dates: every one gets its key, found or not.
    p.key_birth_dates();
    // 8. Birth dates by their cue words.
    p.key_cued_birth_dates();
    // 9. Addresses longer than 6 characters.
    p.key_addresses();
    // 10. Stop-list, literally and in any case.
    p.key_stop_list();
    // 11. Leaks left in the keyed text.
    result.leaks = p.leaks();
    result.text = p.cur;
    return result;
}

// ---- the persons pass ----

void Anonymizer::Pass::key_registered_persons() {
    if (indexed) a.index_.get().add_persons(a._person_rx);
    std::tie(cur, left_in_addresses) = persons(input, email_spans(input), {}, &person_keys);
}

// ---- the passes after it ----

void Anonymizer::Pass::sub_all(const QRegularExpression& re, const QString& kind, const Validate& validate) {
    const bool exact = detail::EXACT_ALLOW_KINDS().contains(kind);
    // An e-mail address holds "@"; a number lies inside a cluster of digits.
    if (fast && &re == &EMAIL_RE() && !cur.contains(u'@')) return;
    const bool number = fast && detail::min_digits(re) >= 0;
    auto sub = [&](const QRegularExpression& r, const StretchReplacer& f, const QString& t) {
        return number ? sub_numbers(r, f, t, clusters.of(t)) : sub_outside_tokens(r, f, t).first;
    };
    cur = sub(re,
              StretchReplacer([&](const QRegularExpressionMatch& m, QStringView stretch) -> QString {
                  const QString real = m.captured(0);
                  const QString low = real.toLower();
                  bool allowed = a.allowlist.contains(low);
                  if (!allowed && !exact)
                      for (const QString& entry : a.allowlist)
                          if (low.contains(entry)) {
                              allowed = true;
                              break;
                          }
                  if (allowed) return real;
                  if (validate && !validate(m, stretch)) return real;
                  const QString tok = a._token_for(real, kind);
                  recs.append({tok, real, kind});
                  return tok;
              }),
              cur);
}

void Anonymizer::Pass::key_names() {
    const QString name = S("name");
    sub_all(FULLNAME_RE(), name);
    static const QRegularExpression lower_next = detail::make(S(R"(\s+[а-яё])"));
    sub_all(NAME_INITIALS_RE(), name, [](const QRegularExpressionMatch& m, QStringView stretch) {
        if (NOT_NAMES().contains(m.captured(1).toLower())) return false;
        if (m.hasCaptured(4)) return true;
        return !rx::match(lower_next, stretch.mid(m.capturedEnd())).hasMatch();
    });
}

void Anonymizer::Pass::key_dates_after_names() {
    cur = rx::sub(NAME_DOB_RE(), cur, [&](const QRegularExpressionMatch& m) {
        const QString date = m.captured(2);
        const QString tok = a._token_for(date, dob);
        recs.append({tok, date, dob});
        return m.captured(1) + tok;
    });
}

void Anonymizer::Pass::key_known_identifiers() {
    if (!a._known.empty()) {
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
            a.index_.get().add_known(a._known);
            bool squeezed_made = false;
            auto squeezed_now = [&]() -> const QString& {
                if (!squeezed_made) squeezed = squeeze(cur);
                squeezed_made = true;
                return squeezed;
            };
            gather(a.index_, a.index_.known(), known_candidates,
                   [&](const detail::RegistrationIndex& ix, std::vector<uint32_t>& c) {
                       ix.known_in(cur, folded_now, squeezed_now, c);
                   });
            sort_unique(known_candidates);
        }
        const size_t n_known = indexed ? known_candidates.size() : a._known.size();
        for (size_t n = 0; n < n_known; ++n) {
            const detail::Known& k = a._known.ready(indexed ? known_candidates[n] : n);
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
            const QString tok = a._token_for(k.real, k.kind);
            for (size_t i = 0; i < spans.size(); ++i) recs.append({tok, k.real, k.kind});
            work->apply(spans, tok);
        }
        if (work) cur = work->text();
    }
}

void Anonymizer::Pass::key_identifiers() {
    sub_all(EMAIL_RE(), S("email"));
    sub_all(PHONE_RE(), S("phone"));
    sub_all(SNILS_RE(), S("snils"));
    sub_all(SNILS_BARE_RE(), S("snils"),
            [](const QRegularExpressionMatch& m, QStringView) { return snils_checksum_ok(m.capturedView(0)); });
    sub_all(PASSPORT_RE(), S("passport"));
    sub_all(POLICY_RE(), S("policy"));
}

void Anonymizer::Pass::key_names_in_addresses() {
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
        cur = persons(cur, {}, joinable, nullptr).first;
    }
}

void Anonymizer::Pass::key_birth_dates() {
    if (!a.birth_dates.isEmpty()) {
        std::optional<DigitRuns> runs;
        if (fast && !indexed) runs.emplace(cur);
        if (a.birth_parts_.size() > size_t(a.birth_dates.size())) a.birth_parts_.resize(size_t(a.birth_dates.size()));
        auto parts_of = [&](qsizetype bi) -> const detail::BirthParts& {
            const QString& bd = a.birth_dates[bi];
            if (const detail::RegistrationIndex* shared = a.index_.shared()) {
                const qint64 at = a.index_.dates().to_shared(size_t(bi));
                if (at >= 0) {
                    const detail::BirthParts& bp = detail::shared_birth_parts(*shared, size_t(at));
                    if (bp.source == bd) return bp;
                }
            }
            if (size_t(bi) >= a.birth_parts_.size()) a.birth_parts_.resize(size_t(bi) + 1);
            detail::BirthParts& bp = a.birth_parts_[size_t(bi)];
            if (bp.source.isNull() || bp.source != bd) bp = detail::birth_parts(bd);
            return bp;
        };
        // The dates to try: all of them, or through the index those whose
        // day, month and year can stand in the text, once every date has its key.
        std::vector<uint32_t> dates_to_try;
        if (indexed) {
            detail::RegistrationIndex& ix = a.index_.get();
            const qsizetype n = a.birth_dates.size();
            ix.add_dates(n, parts_of);
            for (; ix.dates_keyed < n; ++ix.dates_keyed) {
                const detail::BirthParts& bp = parts_of(ix.dates_keyed);
                // _token_for(bp.real, dob): the value has no blanks and its lower case is known.
                if (bp.month >= 1 && bp.month <= 12) a.token_lowered(bp.real, bp.index_key.second, dob);
            }
            gather(a.index_, a.index_.dates(), dates_to_try,
                   [&](const detail::RegistrationIndex& ix, std::vector<uint32_t>& c) { ix.dates_in(cur, c); });
            sort_unique(dates_to_try);
        }
        const size_t n_dates = indexed ? dates_to_try.size() : size_t(a.birth_dates.size());
        for (size_t at = 0; at < n_dates; ++at) {
            const qsizetype bi = indexed ? qsizetype(dates_to_try[at]) : qsizetype(at);
            const detail::BirthParts& bp = parts_of(bi);
            const int month = bp.month;
            if (month < 1 || month > 12) continue;
            const QString& real = bp.real;
            // _token_for(real, dob): the value has no blanks to trim.
            auto known_tok = a._index.constFind(bp.index_key);
            const QString tok = known_tok != a._index.constEnd() ? known_tok.value() : a._token_for(real, dob);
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
}

void Anonymizer::Pass::key_cued_birth_dates() {
    auto repl_dob = std::function<QString(const QRegularExpressionMatch&)>([&](const QRegularExpressionMatch& m) {
        const QString date = m.captured(1);
        const QString tok = a._token_for(date, dob);
        recs.append({tok, date, dob});
        return m.captured(0).left(m.capturedStart(1) - m.capturedStart(0)) + tok;
    });
    // Every match of either holds a date's ASCII digits.
    const StretchReplacer dob_in_stretch = [&](const QRegularExpressionMatch& m, QStringView) { return repl_dob(m); };
    cur = sub_outside_tokens(DOB_RE(), dob_in_stretch, cur, fast).first;
    cur = sub_outside_tokens(DOB_AFTER_RE(), dob_in_stretch, cur, fast).first;
}

void Anonymizer::Pass::key_addresses() {
    sub_all(ADDRESS_RE(), S("address"),
            [](const QRegularExpressionMatch& m, QStringView) { return text::cp_len(m.capturedView(0)) > 6; });
}

void Anonymizer::Pass::key_stop_list() {
    const QString word = S("word");
    for (const QString& entry : a.stoplist) {
        QString tok;
        const auto [text, n] = sub_outside_tokens(*detail::compiled(rx::re_escape(entry), CI),
                                                  std::function<QString(const QRegularExpressionMatch&)>(
                                                      [&](const QRegularExpressionMatch&) {
                                                          if (tok.isEmpty()) tok = a._token_for(entry, word);
                                                          return tok;
                                                      }),
                                                  cur);
        cur = text;
        if (n) recs.append({tok, entry, word});
    }
}

QStringList Anonymizer::Pass::leaks() {
    return fast ? detail::leaks_in(cur, clusters.of(cur)) : detect_leaks(cur);
}

}  // namespace kalivra::anon
