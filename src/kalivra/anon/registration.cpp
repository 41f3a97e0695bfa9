// Registration: the person records with their patterns and word lists, the
// registered identifiers and birth dates, and add_person and add_known that
// make them.

#include "kalivra/anon/card_registration.h"
#include "kalivra/anon/forms.h"
#include "kalivra/anon/latin.h"
#include "kalivra/anon/memo.h"
#include "kalivra/anon/state.h"
#include "kalivra/rx.h"
#include "kalivra/text.h"

#include <algorithm>
#include <mutex>

namespace kalivra::anon {

namespace {

// Turns names, identifiers and birth dates into records the passes can search for. add_person
// makes a token and a PersonRx, which takes its PartInfo records at once but builds its
// PersonPatterns at first use; add_known stores a search key and the maker of a pattern. Work on
// words, parts and whole persons is kept in process-wide memos, so what depends on the allow-list
// must have it in its key or be filtered later. persons, same_token_before_ and _person_rx share
// one numbering and must grow together. When shared cards are set, a person or value they already
// hold gets no second record here.
QString S(const char* utf8) { return QString::fromUtf8(utf8); }

const auto CI = QRegularExpression::CaseInsensitiveOption;

// Escaped texts ordered longest first; equal lengths in text order so that
// equal inputs give the same pattern text (and share a compiled pattern).
QStringList longest_first(QStringList items) {
    // An alternation tries its branches from left to right, so a longer form gets its turn before
    // a shorter one that begins it.
    std::sort(items.begin(), items.end(), [](const QString& a, const QString& b) {
        if (a.size() != b.size()) return a.size() > b.size();
        return a < b;
    });
    return items;
}

// A QSet's order may differ from one process to the next; sorting makes lists and pattern texts
// repeatable.
QStringList sorted_list(const QSet<QString>& s) {
    QStringList out(s.begin(), s.end());
    std::sort(out.begin(), out.end());
    return out;
}

// All images when every text is made of letters and digits only, or of such
// words joined by single hyphens (see is_joined_word), else none.
QStringList pure_images(const QStringList& words) {
    QStringList out;
    for (const QString& w : words) {
        // It is all or nothing: one text with, say, an apostrophe empties the whole list. A
        // partial list would look complete to a reader and hide the form that is missing.
        if (!detail::is_joined_word(w)) return {};
        out << detail::canon(w);
    }
    out.removeDuplicates();
    return out;
}

// What a word gives, worked out once per process: the same first names,
// patronymics and surname forms recur across the persons of a card file. The
// case forms of a part are kept with the part (PartInfo::forms).
constexpr qsizetype WORDS_MEMO_MOST = 200000;

QSet<QString> extra_forms_of(const QString& w) {
    // The key is the word alone, so the memo holds forms before any allow-list; callers drop the
    // allowed ones themselves.
    static detail::Memo<QString, QSet<QString>> memo(WORDS_MEMO_MOST);
    return memo.get(w, [&] { return _extra_forms(w); });
}
// The Latin keys of a word, sorted: they depend on its first two letters
// only, so the words that begin alike share one list.
QStringList latin_keys_of(const QString& w) {
    static detail::Memo<QString, QStringList> memo(WORDS_MEMO_MOST);
    const QString low = w.toLower();
    qsizetype n = 0;
    // A letter outside the basic plane takes two units, and cutting between them would leave half
    // a character in the key. «Иванов» and «Ивлев» both come to «ив» and share one list.
    for (int letters = 0; letters < 2 && n < low.size(); ++letters)
        n += low[n].isHighSurrogate() && n + 1 < low.size() ? 2 : 1;
    return memo.get(low.left(n), [&] { return sorted_list(_translit_keys(w)); });
}
// The beginnings of a form's Latin spellings as numbers (see pack_heads; none
// when it cannot be spelled). Every part's are needed; the patterns of the
// spellings (latin_fragment) only for the parts and persons that are tried.
struct FormHeads {
    bool unpacked = false;
    QList<quint64> grams;
};
FormHeads form_heads(const QString& form) {
    static detail::Memo<QString, FormHeads> memo(WORDS_MEMO_MOST);
    return memo.get(form, [&] {
        FormHeads out;
        // A form that cannot be spelled gives no grams and leaves `unpacked` false, so it attracts
        // no text at all.
        if (detail::spelled(form)) {
            bool short_spelling = false;
            const detail::PackedHeads packed = detail::pack_heads(detail::translit_prefixes(form, 4, &short_spelling));
            out.unpacked = packed.unpacked;
            out.grams = QList<quint64>(packed.grams.begin(), packed.grams.end());
        }
        return out;
    });
}
std::optional<QString> latin_fragment(const QString& form) {
    static detail::Memo<QString, std::optional<QString>> memo(WORDS_MEMO_MOST);
    return memo.get(form, [&] { return _translit_rx(form); });
}
// Adds a form's beginnings to `out` (sorted and made distinct by `finish_heads`).
void add_heads(detail::PackedHeads& out, const FormHeads& h) {
    // The flag stays set once a single form sets it: from then on the grams are not the full list,
    // and a beginning missing from them proves nothing.
    out.unpacked = out.unpacked || h.unpacked;
    out.grams.insert(out.grams.end(), h.grams.begin(), h.grams.end());
}
void finish_heads(detail::PackedHeads& out) {
    // latin_word_takers searches these grams by halves, so they must be sorted before the record
    // is used.
    std::sort(out.grams.begin(), out.grams.end());
    out.grams.erase(std::unique(out.grams.begin(), out.grams.end()), out.grams.end());
}

// The surname with initials after it («Фамилия И.О.») and before it
// («И.О. Фамилия»), over the surname's forms `surnames`.
void add_initials(detail::PersonPatterns& p, const QStringList& parts, const QSet<QString>& surnames) {
    using namespace detail;
    // Needs at least two parts, which build_person checks. For «Иванов», «Иван», «Олегович» the
    // first pattern finds «Иванов И.О.», «Иванов И. О.» and «Иванов И.», and the second finds the
    // same initials before the surname.
    QStringList alts;
    for (const QString& s : surnames) alts << _rx(s);
    const QString surname = QStringLiteral("(?:") + longest_first(alts).join(u'|') + u')';
    const QString first_initial = _rx(text::cp_left(parts[1], 1)) + QStringLiteral("\\.");
    // The second initial, and the blanks before it, may be left out.
    const QString second_initial = parts.size() >= 3 ? _rx(text::cp_left(parts[2], 1)) + QStringLiteral("\\.") : QString();
    const QString after_first = QStringLiteral("(?:\\s*") + second_initial + QStringLiteral(")?");
    p.initials = LazyRx(WB + surname + QStringLiteral("\\s+") + first_initial + after_first, CI);
    // The same initials before the surname, which ends as a word.
    const QString before = WB + first_initial + (second_initial.isEmpty() ? QString() : after_first);
    p.initials_before = LazyRx(before + QStringLiteral("\\s+") + surname + WE, CI);
    p.initial_words = pure_images(sorted_list(surnames));
}

std::shared_ptr<const detail::PersonPatterns> build_person(const QStringList& parts, const QSet<QString>& allowlist) {
    using namespace detail;
    auto p = std::make_shared<PersonPatterns>();
    p->parts = parts;
    std::vector<std::shared_ptr<const PartInfo>> info;
    for (const QString& part : parts) info.push_back(part_info(part));
    // Returns a reference into the part's record, which stays valid because `info` holds the
    // record for the whole build.
    auto stems = [&](qsizetype i) -> const QStringList& { return info[size_t(i)]->forms; };

    QStringList escaped_parts;
    for (const QString& part : parts) escaped_parts << _rx(part);
    p->full = LazyRx(WB + escaped_parts.join(QStringLiteral("\\s+")) + WE, CI);
    p->full_words = pure_images(parts);

    // The everyday forms _stems does not make, under the rules of the form set.
    auto extra_forms = [&](const QString& part) {
        // The length is tested twice: a short part gives no extra forms, and a longer part may
        // still give a form that is too short. Allow-listed forms are dropped here, so the results
        // need no second test below.
        QSet<QString> out;
        if (text::cp_len(part) < 3) return out;
        for (const QString& f : extra_forms_of(part))
            if (text::cp_len(f) >= 3 && !allowlist.contains(f.toLower())) out.insert(f);
        return out;
    };

    if (parts.size() >= 2) {
        // The part's own forms and the surname as written go in with no test of length or
        // allow-list. A two-letter surname such as «Ли» therefore has initials patterns although
        // it gets no pattern of single forms.
        QSet<QString> surnames(stems(0).begin(), stems(0).end());
        surnames.insert(parts[0]);
        surnames.unite(extra_forms(parts[0]));
        add_initials(*p, parts, surnames);
    }

    QSet<QString> form_set, extras;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (text::cp_len(parts[i]) >= 3)
            for (const QString& f : stems(i)) form_set.insert(f);
        extras.unite(extra_forms(parts[i]));
    }
    QStringList forms;
    // The allow-list is applied to the forms here and not in the part's record, which persons with
    // other allow-lists share.
    for (const QString& f : form_set)
        if (!allowlist.contains(f.toLower()) && text::cp_len(f) >= 3) forms << f;
    for (const QString& f : extras)
        if (!form_set.contains(f)) forms << f;
    // When nothing is left the pattern stays unset. An empty group would match at any word
    // boundary.
    if (!forms.isEmpty()) {
        QStringList alts;
        for (const QString& f : forms) alts << _rx(f);
        p->forms = LazyRx(WB + QStringLiteral("(?:") + longest_first(alts).join(u'|') + u')' + WE, CI);
        std::sort(forms.begin(), forms.end());
        p->form_words = pure_images(forms);
    }

    // The keys are the folded first three characters of parts and extra forms. A text that holds
    // none of them can be passed over without compiling a pattern, so a form with a new beginning
    // has to add its key.
    QSet<QString> keys;
    for (const QString& part : parts)
        if (text::cp_len(part) >= 3) keys.insert(text::cp_left(_fold(part), 3));
    // Льва, Орла and the second half of a hyphenated part begin otherwise.
    for (const QString& f : extras) keys.insert(text::cp_left(_fold(f), 3));
    p->keys = sorted_list(keys);

    QSet<QString> latin_set;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (text::cp_len(parts[i]) < LAT_MIN) continue;
        // The surname may be spelled in Latin from any of its forms, the other parts just as
        // registered. PartInfo::latin_heads and latin_rx make the same split, and the three must
        // agree.
        const QStringList candidates = i == 0 ? stems(i) : QStringList{parts[i]};
        for (const QString& c : candidates)
            if (text::cp_len(c) >= LAT_MIN && !allowlist.contains(c.toLower())) latin_set.insert(c);
    }
    QStringList latin_forms(latin_set.begin(), latin_set.end());
    std::sort(latin_forms.begin(), latin_forms.end(), [](const QString& a, const QString& b) {
        const qsizetype la = text::cp_len(a), lb = text::cp_len(b);
        if (la != lb) return la > lb;
        return a < b;
    });
    QStringList fragments;
    for (const QString& f : latin_forms) {
        const std::optional<QString> fragment = latin_fragment(f);
        // A form with no spelling is skipped before its beginnings are added, so latin_packed and
        // the pattern speak of the same forms.
        if (!fragment) continue;
        fragments << *fragment;
        add_heads(p->latin_packed, form_heads(f));
    }
    finish_heads(p->latin_packed);
    // No case option is given here, unlike the patterns above, so the treatment of case rests on
    // the fragments.
    if (!fragments.isEmpty())
        p->latin = LazyRx(LAT_WB + QStringLiteral("(?:") + fragments.join(u'|') + u')' + LAT_WE, {});

    QSet<QString> latin_keys;
    for (const auto& pi : info)
        for (const QString& k : pi->latin_keys) latin_keys.insert(k);
    p->latin_keys = sorted_list(latin_keys);
    // The words are images already, so hashing them as they are gives the same number as
    // image_hash in build_part gives for the same form.
    auto hashes = [](const QStringList& words) {
        std::vector<size_t> out;
        for (const QString& w : words) out.push_back(qHash(QStringView(w)));
        return out;
    };
    p->full_hashes = hashes(p->full_words);
    p->initial_hashes = hashes(p->initial_words);
    p->form_hashes = hashes(p->form_words);
    return p;
}

// Person patterns by name parts and allow-list, shared across requests.
std::shared_ptr<const detail::PersonPatterns> person_patterns(const QStringList& parts,
                                                              const detail::AllowSnapshot& allow) {
    // Made by two threads at once, the first stored stays: the compiled
    // patterns are shared.
    static detail::Memo<QString, std::shared_ptr<const detail::PersonPatterns>> memo(50000);
    // The allow-list is part of the key because build_person leaves out allowed forms. The
    // separator before each part keeps «А Б», «В» apart from «А», «Б В».
    QString key = allow.key;
    for (const QString& part : parts) {
        key += u'\x1e';
        key += part;
    }
    return memo.get(key, [&] { return build_person(parts, allow.set); });
}

// Puts three UTF-16 units into the low 48 bits, the first one lowest: "ABC" gives 0x004300420041.
// Any other length gives 0, which readers take as no head.
quint64 pack3(QStringView s) {
    if (s.size() != 3) return 0;
    return quint64(s[0].unicode()) | quint64(s[1].unicode()) << 16 | quint64(s[2].unicode()) << 32;
}

std::shared_ptr<const detail::PartInfo> build_part(const QString& part) {
    using namespace detail;
    auto p = std::make_shared<PartInfo>();
    p->text = part;
    const qsizetype len = text::cp_len(part);
    p->long_ = len >= 3;
    if (p->long_) {
        p->key = text::cp_left(_fold(part), 3);
        const QString head = canon(text::cp_left(part, 3));
        // The head stays 0 when the three characters are not three plain units, for example when
        // one of them needs a surrogate pair. images_tell then refuses a person with this part.
        if (head.size() == 3 && is_pure_word(head)) p->head = pack3(head);
    }
    if (len >= LAT_MIN) p->latin_keys = latin_keys_of(part);
    p->image = canon(part);
    // Starts from the part itself and is narrowed by every form and extra form below; one form
    // that is not a joined word makes the whole part impure.
    p->pure = is_joined_word(part);
    const QSet<QString> forms = _stems(part);
    p->forms = QStringList(forms.begin(), forms.end());
    auto image_hash = [](const QString& f) { return qHash(QStringView(canon(f))); };
    for (const QString& f : p->forms) {
        p->pure = p->pure && is_joined_word(f);
        p->form_hashes.push_back(image_hash(f));
    }
    if (p->long_) {
        const QSet<QString> extras = extra_forms_of(part);
        for (const QString& f : sorted_list(extras)) {
            if (text::cp_len(f) < 3) continue;
            p->pure = p->pure && is_joined_word(f);
            p->form_hashes.push_back(image_hash(f));
            // extra_lower, extra_keys and extra_heads are read by a common index, so each kept
            // form must add one entry to each. That is why a form without a usable head still adds
            // a 0.
            p->extra_lower << f.toLower();
            p->extra_keys << text::cp_left(_fold(f), 3);
            const QString head = canon(text::cp_left(f, 3));
            p->extra_heads.push_back(head.size() == 3 && is_pure_word(head) ? pack3(head) : 0);
        }
    }
    std::sort(p->form_hashes.begin(), p->form_hashes.end());
    // Two forms may have the same image; unique removes neighbours only, hence the sort before it.
    p->form_hashes.erase(std::unique(p->form_hashes.begin(), p->form_hashes.end()), p->form_hashes.end());
    p->form_hashes.shrink_to_fit();
    return p;
}

}  // namespace

namespace detail {

std::shared_ptr<const AllowSnapshot> snapshot_of(const QSet<QString>& allowlist) {
    auto snap = std::make_shared<AllowSnapshot>();
    snap->set = allowlist;
    QStringList sorted(allowlist.begin(), allowlist.end());
    // Equal sets must give equal keys, or the person memo would build the same patterns again. The
    // set of «б» and «а» gives «а», a separator, «б», a separator.
    std::sort(sorted.begin(), sorted.end());
    for (const QString& a : sorted) {
        snap->key += a;
        snap->key += u'\x1f';
    }
    return snap;
}

QSet<QString> allow_set(const QStringList& allowlist) {
    QSet<QString> out;
    for (const QString& a : allowlist) {
        // Forms are lower-cased before they are looked up in the allow-list, so an entry kept in
        // capitals would not match.
        const QString t = text::strip(a).toLower();
        if (!t.isEmpty()) out.insert(t);
    }
    return out;
}

std::shared_ptr<const PartInfo> part_info(const QString& part) {
    // The record is shared by every person with this part, and by threads, so nothing about a
    // person or an allow-list may be stored in it.
    static Memo<QString, std::shared_ptr<const PartInfo>> memo(200000);
    return memo.get(part, [&] { return build_part(part); });
}

const PackedHeads& PartInfo::latin_heads(bool first) const {
    // The record is const and shared, so the lists are filled once under a flag and other threads
    // wait for them. A part shorter than LAT_MIN leaves both lists empty.
    std::call_once(latin_once_, [this] {
        auto fill = [](PackedHeads& out, const QStringList& of) {
            for (const QString& f : of)
                if (text::cp_len(f) >= LAT_MIN) add_heads(out, form_heads(f));
            finish_heads(out);
        };
        if (text::cp_len(text) >= LAT_MIN) {
            fill(latin_first_, forms);
            fill(latin_other_, {text});
        }
    });
    return first ? latin_first_ : latin_other_;
}

const std::optional<LazyRx>& PartInfo::latin_rx(bool first) const {
    // This has its own flag, so asking for the beginnings does not build patterns. The allow-list
    // is not applied: a part's pattern may match where the person's own Latin pattern, made in
    // build_person, does not.
    std::call_once(latin_rx_once_, [this] {
        auto make = [](const QStringList& of) -> std::optional<LazyRx> {
            QStringList fragments;
            for (const QString& f : of) {
                if (text::cp_len(f) < LAT_MIN) continue;
                if (const std::optional<QString> fragment = latin_fragment(f)) fragments << *fragment;
            }
            // Readers must test for no value: it means that no form was both long enough and
            // possible to spell.
            if (fragments.isEmpty()) return std::nullopt;
            fragments.sort();
            return LazyRx(LAT_WB + QStringLiteral("(?:") + fragments.join(u'|') + u')' + LAT_WE, {});
        };
        if (text::cp_len(text) >= LAT_MIN) {
            latin_rx_first_ = make(forms);
            latin_rx_other_ = make({text});
        }
    });
    return first ? latin_rx_first_ : latin_rx_other_;
}

PersonRx::PersonRx(QString token_, QStringList parts, std::shared_ptr<const AllowSnapshot> allow)
    : token(std::move(token_)), parts_(std::move(parts)), allow_(std::move(allow)) {
    auto info = std::make_shared<std::vector<std::shared_ptr<const PartInfo>>>();
    info->reserve(size_t(parts_.size()));
    // The part records are fetched at once because the index and the quick checks need them; the
    // patterns wait for patterns().
    for (const QString& part : parts_) info->push_back(part_info(part));
    info_ = std::move(info);
    for (const auto& pi : *info_)
        for (qsizetype i = 0; i < pi->extra_keys.size(); ++i)
            if (!allow_ || !allow_->set.contains(pi->extra_lower[i])) extra_keys_ << pi->extra_keys[i];
    extra_keys_.removeDuplicates();
}

const std::vector<std::shared_ptr<const PartInfo>>& PersonRx::info() const {
    static const std::vector<std::shared_ptr<const PartInfo>> none;
    return info_ ? *info_ : none;
}

const PersonPatterns& PersonRx::patterns() const {
    // Built at the first call, with other callers waiting. Without a snapshot an empty one is
    // used, and then no form is left out.
    std::call_once(slot_->once, [this] { slot_->p = person_patterns(parts_, allow_ ? *allow_ : AllowSnapshot{}); });
    return *slot_->p;
}

// Tells whether comparing word images can stand in for this person's patterns. It takes at most
// three parts, all of their forms pure, and a head for each long part and each extra form; a short
// part may lack a head.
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

// The request's list holds `lead` own entries, then the shared ones without the skipped, then more
// of its own. With lead 2 and skips {1}, shared entry 3 becomes 2 + 3 - 1 = 4, and shared entry 1
// gives -1.
qint64 Shift::to_request(uint32_t shared) const {
    size_t below = 0;
    for (uint32_t s : skips) {
        if (s == shared) return -1;
        if (s < shared) ++below;
    }
    return qint64(lead + shared - below);
}

// The way back from to_request: with lead 2 and skips {1}, place 4 gives 2, and the skip at 1
// moves it to 3. The skips must be in ascending order: with {2, 1}, place 3 would stop at 2, a
// skipped entry.
qint64 Shift::to_shared(size_t at) const {
    if (at < lead || at >= lead + kept) return -1;
    size_t p = at - lead;
    for (uint32_t s : skips)
        if (s <= p) ++p;
    return qint64(p);
}

const Known& KnownList::operator[](size_t at) const {
    const qint64 s = shift_.to_shared(at);
    if (s >= 0) return (*shared_)[size_t(s)];
    // Own entries lie together in own_, so places after the shared block lose its length: with
    // lead 2 and kept 5, place 7 is own_[2].
    return own_[at < shift_.lead ? at : at - shift_.kept];
}

const Known& KnownList::ready(size_t at) {
    // Shared entries are returned as they are and not filled in here, because other requests may
    // be reading them.
    if (shift_.to_shared(at) >= 0) return (*this)[at];
    Known& k = own_[at < shift_.lead ? at : at - shift_.kept];
    // 0 means not worked out yet; 1 is a kind found by digits, 2 an email, and 3 anything else,
    // which is treated as an address.
    if (!k.kind_class) {
        k.kind_class = DIGIT_KINDS().contains(k.kind) ? 1 : k.kind == u"email" ? 2 : 3;
        k.key_has_at = k.search_key.contains(u'@');
    }
    if (k.kind_class == 3) prepare_address(k);
    return k;
}

}  // namespace detail

// ---- Registering persons ----

const std::shared_ptr<const detail::AllowSnapshot>& Anonymizer::allow_snapshot() {
    // The allow-list is a public field: patterns follow it as it is at registration.
    if (!allow_ || !(allow_->set == allowlist)) allow_ = detail::snapshot_of(allowlist);
    // Persons registered under an equal allow-list share one snapshot. After a change, earlier
    // persons keep the one they hold.
    return allow_;
}

QString Anonymizer::add_person(const QString& last, const QString& first, const QString& middle,
                               const PersonExtra& extra) {
    static const QRegularExpression date_start = detail::make(S(R"(\d{4}-\d{2}-\d{2})"));
    // "dddd-dd-dd" at the start; ASCII is tested by hand, anything else by the pattern.
    auto date_at_start = [](const QString& t) {
        if (t.size() < 10) return rx::match(date_start, t).hasMatch();
        bool ascii = true;
        for (qsizetype i = 0; i < 10 && ascii; ++i) ascii = t[i].unicode() < 128;
        if (!ascii) return rx::match(date_start, t).hasMatch();
        for (qsizetype i = 0; i < 10; ++i) {
            const char16_t c = t[i].unicode();
            if (i == 4 || i == 7 ? c != u'-' : (c < u'0' || c > u'9')) return false;
        }
        return true;
    };
    // The date is recorded before the names are looked at, so a call with blank names still
    // registers it. Text after the date is cut off: "1980-05-17T00:00" is kept as "1980-05-17".
    if (!extra.birth_date.isEmpty() && date_at_start(extra.birth_date)) {
        const QString d = text::cp_left(extra.birth_date, 10);
        if (!birth_seen_.contains(d) && !(cards_ && cards_->reg.birth_seen_.contains(d))) {
            birth_seen_.insert(d);
            birth_dates << d;
        }
    }
    QStringList parts;
    for (const QString* p : {&last, &first, &middle}) {
        const QString t = detail::stripped(*p);
        // Blank names are dropped and the rest move up, so parts[0] is the first name given, not
        // always `last`.
        if (!t.isEmpty()) parts << t;
    }
    if (parts.isEmpty()) return {};
    const QString real = parts.join(u' ');
    static const QString person = S("person");
    const QString token = _token_for(real, person);
    if (!extra.label.isEmpty()) {
        // The closing bracket is taken off and put back after the label: a token [T1] with the
        // label «L» gives [T1 (L)]. Both tokens stand for the same real name.
        const QString role = token.chopped(1) + QStringLiteral(" (") + extra.label + QStringLiteral(")]");
        if (!map.contains(role)) _put(role, real, person);
    }
    // One token may belong to several part lists: «Ким Ли» alone and «Ким» with «Ли» both join to
    // «Ким Ли». The chain goes from the newest such person to the older ones, and the person is
    // known only when the parts agree too.
    const qsizetype previous = persons_by_token_.value(token, -1);
    for (qsizetype i = previous; i >= 0 && size_t(i) < persons.size() && size_t(i) < same_token_before_.size();
         i = same_token_before_[size_t(i)])
        if (persons[size_t(i)].second == parts) return token;
    if (shared_person(real, parts)) return token;
    // The links are written before the person is added, while persons.size() is still the number
    // the new person will get.
    same_token_before_.push_back(previous);
    persons_by_token_.insert(token, qsizetype(persons.size()));
    persons.emplace_back(token, parts);
    _person_rx.emplace_back(token, parts, allow_snapshot());
    return token;
}

detail::PersonRx Anonymizer::_compile_person(const QString& token, const QStringList& parts) const {
    // A const method cannot renew allow_, so when the allow-list has changed a snapshot is made
    // for this one record.
    if (allow_ && allow_->set == allowlist) return {token, parts, allow_};
    return {token, parts, detail::snapshot_of(allowlist)};
}

namespace {

// An address's words: the text cut at every run of white space and commas.
QStringList address_words(const QString& real) {
    QStringList words;
    qsizetype start = -1;
    // The loop goes one step past the end, which counts as a separator and closes the last word.
    // «г. Тула, 5» gives «г.», «Тула» and «5».
    for (qsizetype i = 0; i <= real.size(); ++i) {
        const bool sep = i == real.size() || real[i] == u',' || text::is_space(real[i].unicode());
        if (sep) {
            if (start >= 0) words << real.mid(start, i - start);
            start = -1;
        } else if (start < 0) {
            start = i;
        }
    }
    return words;
}

// The city word that opens an address with more words, or none.
bool city_word(const QStringList& words) {
    // A lone word does not count as a city word, so at least one word is left to search for after
    // it is taken off.
    if (words.size() <= 1) return false;
    const QString w0 = words[0].toLower();
    return w0 == u"г." || w0 == u"г" || w0 == QString::fromUtf8("город");
}

}  // namespace

namespace detail {

// Fills the images by which an address is compared, once per record. For «г. Тула, Мира 5» lead is
// the image of «г.», squeezed that of «ТулаМира5» and first_word that of «Тула».
void prepare_address(Known& k) {
    if (k.address_ready) return;
    // One walk over the words (cut at white space and commas), as address_words gives them.
    const QString& real = k.real;
    qsizetype first_start = -1, first_end = -1, n_words = 0;
    QString squeezed;
    squeezed.reserve(real.size());
    qsizetype start = -1;
    for (qsizetype i = 0; i <= real.size(); ++i) {
        const bool sep = i == real.size() || real[i] == u',' || text::is_space(real[i].unicode());
        if (!sep) {
            if (start < 0) start = i;
            continue;
        }
        if (start < 0) continue;
        if (n_words++ == 0) {
            first_start = start;
            first_end = i;
        }
        squeezed += QStringView(real).mid(start, i - start);
        start = -1;
    }
    const QString w0 = real.mid(first_start, first_end - first_start);
    // city_word looks at the first word and at whether more follow, so an empty second word is
    // enough to stand for the rest.
    QStringList probe{w0};
    if (n_words > 1) probe << QString();
    qsizetype skip = 0;
    if (city_word(probe)) {
        k.lead = canon(w0);
        skip = w0.size();
    }
    // The image keeps the length of the text, so the image of the words joined
    // is the words' images joined.
    k.squeezed = canon(QStringView(squeezed).mid(skip));
    qsizetype second_start = -1, second_end = -1;
    if (skip) {
        // The first word after the city word.
        qsizetype i = first_end;
        while (i < real.size() && (real[i] == u',' || text::is_space(real[i].unicode()))) ++i;
        second_start = i;
        while (i < real.size() && !(real[i] == u',' || text::is_space(real[i].unicode()))) ++i;
        second_end = i;
        k.first_word = canon(QStringView(real).mid(second_start, second_end - second_start));
    } else {
        k.first_word = canon(w0);
    }
    // Set last, after every field is filled, so that a later call returns at once.
    k.address_ready = true;
}

}  // namespace detail

namespace {

// For the digits "123456" this finds "123-456" and "12 34 56" but not the same digits inside a
// longer number, since a digit on either side or a plus before them forbids the match. The digits
// go in unescaped because they mean nothing special in a pattern.
QString phone_pattern(const QString& digits, bool prefix) {
    QString out = S(R"((?<![\d+]))");
    if (prefix) out += S(R"((?:(?:\+\s?7|8|7)[\s(.-]*)?)");
    const QString sep = S(R"([\s().№-]*)");
    out.reserve(out.size() + digits.size() * (sep.size() + 1) + 8);
    for (qsizetype i = 0; i < digits.size(); ++i) {
        if (i) out += sep;
        out += digits[i];
    }
    return out + S(R"((?!\d))");
}

// The unnamed flag keeps the signature shared with phone_pattern, as LazyRx is given either one. A
// dot may follow the address, so one that ends a sentence is still found; a letter, digit,
// underscore or hyphen may not.
QString email_pattern(const QString& real, bool) {
    return S(R"((?<![\w.+-]))") + rx::re_escape(real) + S(R"((?![\w-]))");
}

QString address_pattern(const QString& real, bool) {
    QStringList words = address_words(real);
    QString lead;
    if (city_word(words)) {
        // The city word is optional, so the address is found with or without it. city_word has
        // made sure that more words follow, so removing it cannot leave the pattern empty.
        lead = QStringLiteral("(?:") + _rx(words[0]) + S(R"([\s,]*)?)");
        words.removeFirst();
    }
    QStringList escaped;
    for (const QString& w : words) escaped << _rx(w);
    // Words may be parted by any blanks and commas or by nothing. The end refuses a following
    // letter or digit, so house 5 is not found in 57, but it lets an underscore follow.
    return detail::WB + lead + escaped.join(S(R"([\s,]*)")) + S(R"((?![^\W_]))");
}

bool separator(QChar c) { return c == u',' || text::is_space(c.unicode()); }

}  // namespace

qint64 Anonymizer::KnownSeen::find(const detail::KnownList& known, size_t h, const QString& real,
                                   const QString& kind) const {
    if (slots.empty()) return -1;
    // The mask works because the number of slots is a power of two. The walk ends because add
    // keeps at least half of the slots empty.
    const size_t mask = slots.size() - 1;
    for (size_t i = h & mask; slots[i].first; i = (i + 1) & mask) {
        if (slots[i].second != h) continue;
        // Slots hold the place plus one, so 0 can mean empty. Equal hashes do not prove equal
        // values, hence the comparison of text and kind.
        const size_t at = slots[i].first - 1;
        if (at < known.size() && known[at].real == real && known[at].kind == kind) return qint64(at);
    }
    return -1;
}

void Anonymizer::KnownSeen::add(size_t h, size_t at) {
    // The table doubles before it would be more than half full: with 64 slots the 33rd entry makes
    // it 128. An empty table starts at 64.
    if ((count + 1) * 2 > slots.size()) {
        std::vector<std::pair<size_t, size_t>> old(std::max<size_t>(64, slots.size() * 2));
        old.swap(slots);
        const size_t mask = slots.size() - 1;
        // Every entry is placed again, because its slot depends on the mask. Entries are known to
        // be distinct, so the first free slot will do.
        for (const auto& e : old) {
            if (!e.first) continue;
            size_t i = e.second & mask;
            while (slots[i].first) i = (i + 1) & mask;
            slots[i] = e;
        }
    }
    const size_t mask = slots.size() - 1;
    size_t i = h & mask;
    while (slots[i].first) i = (i + 1) & mask;
    slots[i] = {at + 1, h};
    ++count;
}

void Anonymizer::add_known(const QString& value, const QString& kind) {
    const QString real = detail::stripped(value);
    if (real.isEmpty() || !label_of(kind)) return;
    const size_t seen = detail::seen_hash(real, kind);
    if (known_seen_.has(_known, seen, real, kind)) return;
    // Values the shared cards hold are found through them and get no record of their own.
    if (cards_ && cards_->reg.known_seen_.has(cards_->reg._known, seen, real, kind)) return;

    detail::Known k;
    k.real = real;
    k.kind = kind;
    k.kind_class = detail::DIGIT_KINDS().contains(kind) ? 1 : kind == u"email" ? 2 : 3;
    if (k.kind_class == 1) {
        QString digits;
        digits.reserve(real.size());
        for (QChar c : real)
            if (c.isDigit()) digits += c;
        // Fewer than six digits are not registered: so short a number would turn up in unrelated
        // text.
        if (digits.size() < 6) return;
        if (kind == u"phone" && digits.size() >= 10) {
            // The leading 7 or 8 of an 11-digit number goes, since the pattern allows it as an
            // option. The number is then found with +7, 7, 8 or no prefix.
            if (digits.size() == 11 && (digits[0] == u'7' || digits[0] == u'8')) digits.remove(0, 1);
            k.prefix = true;
        }
        k.search_key = digits;
        k.pattern = detail::LazyRx(phone_pattern, digits, k.prefix, {});
    } else if (kind == u"email") {
        k.search_key = _fold(real);
        k.pattern = detail::LazyRx(email_pattern, real, false, CI);
    } else {
        if (text::cp_len(real) < 8) return;
        // The words, cut at white space and commas; the search key is the
        // longest of them (the first of equal length) after a city word.
        qsizetype n_words = 0, w0s = -1, w0e = -1, best_s = -1, best_e = -1, best = -1, second_best = -1;
        qsizetype best2_s = -1, best2_e = -1;
        for (qsizetype i = 0; i < real.size();) {
            if (separator(real[i])) {
                ++i;
                continue;
            }
            qsizetype j = i;
            while (j < real.size() && !separator(real[j])) ++j;
            const qsizetype l = text::cp_len(QStringView(real).mid(i, j - i));
            if (n_words == 0) {
                w0s = i;
                w0e = j;
            } else if (l > second_best) {
                // The longest word after the first one.
                second_best = l;
                best2_s = i;
                best2_e = j;
            }
            // The strict comparison keeps the first of several words of equal length.
            if (l > best) {
                best = l;
                best_s = i;
                best_e = j;
            }
            ++n_words;
            i = j;
        }
        // A text of commas alone can be long enough and still hold no word to search for.
        if (n_words == 0) return;
        bool city = false;
        if (n_words > 1) {
            const QString w0 = real.mid(w0s, w0e - w0s).toLower();
            city = w0 == u"г." || w0 == u"г" || w0 == QString::fromUtf8("город");
        }
        // After a city word the longest of the other words is used, since the pattern may match
        // without the city word. In «город Тула Мира 5» the longest word is «город», but the key
        // comes from «Тула».
        const QStringView longest = city ? QStringView(real).mid(best2_s, best2_e - best2_s)
                                         : QStringView(real).mid(best_s, best_e - best_s);
        k.search_key = _fold(longest);
        k.pattern = detail::LazyRx(address_pattern, real, false, CI);
    }
    k.key_has_at = k.search_key.contains(u'@');
    // The place is taken before the record is pushed, so it equals the record's number. Swapping
    // the two lines would make it one too high.
    known_seen_.add(seen, _known.size());
    _known.push_back(std::move(k));
}

qint64 Anonymizer::person_at(const QString& real, const QStringList& parts) const {
    // Names are indexed in lower case, so this finds the token whatever the case, while the parts
    // in the chain must then agree exactly. The result is the person's number, or -1.
    const auto it = _index.constFind({QStringLiteral("person"), real.toLower()});
    if (it == _index.constEnd()) return -1;
    const qsizetype previous = persons_by_token_.value(it.value(), -1);
    for (qsizetype i = previous; i >= 0 && size_t(i) < persons.size() && size_t(i) < same_token_before_.size();
         i = same_token_before_[size_t(i)])
        if (persons[size_t(i)].second == parts) return i;
    return -1;
}

bool Anonymizer::shared_person(const QString& real, const QStringList& parts) const {
    // Without shared cards the answer is no, and add_person goes on to make its own record.
    return cards_ && cards_->reg.person_at(real, parts) >= 0;
}

}  // namespace kalivra::anon
