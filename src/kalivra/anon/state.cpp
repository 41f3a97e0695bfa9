#include "kalivra/anon/state.h"

#include "kalivra/anon/forms.h"
#include "kalivra/anon/latin.h"
#include "kalivra/errors.h"
#include "kalivra/rx.h"
#include "kalivra/storage/db.h"
#include "kalivra/text.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

namespace kalivra::anon {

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

namespace {

QString S(const char* utf8) { return QString::fromUtf8(utf8); }

const auto CI = QRegularExpression::CaseInsensitiveOption;

// Escaped texts ordered longest first; equal lengths in text order so that
// equal inputs give the same pattern text (and share a compiled pattern).
QStringList longest_first(QStringList items) {
    std::sort(items.begin(), items.end(), [](const QString& a, const QString& b) {
        if (a.size() != b.size()) return a.size() > b.size();
        return a < b;
    });
    return items;
}

QStringList sorted_list(const QSet<QString>& s) {
    QStringList out(s.begin(), s.end());
    std::sort(out.begin(), out.end());
    return out;
}

// All images when every text is made of letters and digits only, else none.
QStringList pure_images(const QStringList& words) {
    QStringList out;
    for (const QString& w : words) {
        if (!detail::is_pure_word(w)) return {};
        out << detail::canon(w);
    }
    out.removeDuplicates();
    return out;
}

std::shared_ptr<const detail::PersonPatterns> build_person(const QStringList& parts, const QSet<QString>& allowlist) {
    using namespace detail;
    auto p = std::make_shared<PersonPatterns>();
    p->parts = parts;

    QStringList escaped_parts;
    for (const QString& part : parts) escaped_parts << _rx(part);
    p->full = LazyRx(WB + escaped_parts.join(QStringLiteral("\\s+")) + WE, CI);
    p->full_words = pure_images(parts);

    // The everyday forms _stems does not make, under the rules of the form set.
    auto extra_forms = [&](const QString& part) {
        QSet<QString> out;
        if (text::cp_len(part) < 3) return out;
        for (const QString& f : _extra_forms(part))
            if (text::cp_len(f) >= 3 && !allowlist.contains(f.toLower())) out.insert(f);
        return out;
    };

    if (parts.size() >= 2) {
        QSet<QString> surnames = _stems(parts[0]);
        surnames.insert(parts[0]);
        surnames.unite(extra_forms(parts[0]));
        QStringList alts;
        for (const QString& s : surnames) alts << _rx(s);
        QString pattern = WB + QStringLiteral("(?:") + longest_first(alts).join(u'|') + QStringLiteral(")\\s+") +
                          _rx(text::cp_left(parts[1], 1)) + QStringLiteral("\\.(?:\\s*");
        if (parts.size() >= 3) pattern += _rx(text::cp_left(parts[2], 1)) + QStringLiteral("\\.)?");
        else pattern += QStringLiteral(")?");
        p->initials = LazyRx(pattern, CI);
        p->initial_words = pure_images(sorted_list(surnames));
    }

    QSet<QString> form_set, extras;
    for (const QString& part : parts) {
        if (text::cp_len(part) >= 3) form_set.unite(_stems(part));
        extras.unite(extra_forms(part));
    }
    QStringList forms;
    for (const QString& f : form_set)
        if (!allowlist.contains(f.toLower()) && text::cp_len(f) >= 3) forms << f;
    for (const QString& f : extras)
        if (!form_set.contains(f)) forms << f;
    if (!forms.isEmpty()) {
        QStringList alts;
        for (const QString& f : forms) alts << _rx(f);
        p->forms = LazyRx(WB + QStringLiteral("(?:") + longest_first(alts).join(u'|') + u')' + WE, CI);
        std::sort(forms.begin(), forms.end());
        p->form_words = pure_images(forms);
    }

    QSet<QString> keys;
    for (const QString& part : parts)
        if (text::cp_len(part) >= 3) keys.insert(text::cp_left(_fold(part), 3));
    // Льва, Орла and the second half of a hyphenated part begin otherwise.
    for (const QString& f : extras) keys.insert(text::cp_left(_fold(f), 3));
    p->keys = sorted_list(keys);

    QSet<QString> latin_set;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (text::cp_len(parts[i]) < LAT_MIN) continue;
        const QSet<QString> candidates = i == 0 ? _stems(parts[i]) : QSet<QString>{parts[i]};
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
    QSet<QString> latin_prefixes;
    for (const QString& f : latin_forms) {
        const auto frag = _translit_rx(f);
        if (!frag) continue;
        fragments << *frag;
        bool short_spelling = false;
        latin_prefixes.unite(translit_prefixes(f, 4, &short_spelling));
    }
    p->latin_packed = pack_heads(latin_prefixes);
    if (!fragments.isEmpty())
        p->latin = LazyRx(LAT_WB + QStringLiteral("(?:") + fragments.join(u'|') + u')' + LAT_WE, {});

    QSet<QString> latin_keys;
    for (const QString& part : parts)
        if (text::cp_len(part) >= LAT_MIN) latin_keys.unite(_translit_keys(part));
    p->latin_keys = sorted_list(latin_keys);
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
    static std::mutex mu;
    static QHash<QString, std::shared_ptr<const detail::PersonPatterns>> cache;
    QString key = allow.key;
    for (const QString& part : parts) {
        key += u'\x1e';
        key += part;
    }
    {
        std::lock_guard lk(mu);
        auto it = cache.constFind(key);
        if (it != cache.constEnd()) return it.value();
    }
    auto p = build_person(parts, allow.set);
    std::lock_guard lk(mu);
    // Another thread may have made them meanwhile: theirs stay, so that the
    // compiled patterns are shared.
    if (auto it = cache.constFind(key); it != cache.constEnd()) return it.value();
    if (cache.size() >= 50000) cache.clear();
    cache.insert(key, p);
    return p;
}

std::shared_ptr<const detail::AllowSnapshot> snapshot_of(const QSet<QString>& allowlist) {
    auto snap = std::make_shared<detail::AllowSnapshot>();
    snap->set = allowlist;
    QStringList sorted(allowlist.begin(), allowlist.end());
    std::sort(sorted.begin(), sorted.end());
    for (const QString& a : sorted) {
        snap->key += a;
        snap->key += u'\x1f';
    }
    return snap;
}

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
        if (head.size() == 3 && is_pure_word(head)) p->head = pack3(head);
    }
    if (len >= LAT_MIN) p->latin_keys = sorted_list(_translit_keys(part));
    p->image = canon(part);
    p->pure = is_pure_word(part);
    for (const QString& f : _stems(part)) {
        p->pure = p->pure && is_pure_word(f);
        p->form_images << canon(f);
    }
    if (p->long_) {
        const QSet<QString> extras = _extra_forms(part);
        for (const QString& f : sorted_list(extras)) {
            if (text::cp_len(f) < 3) continue;
            p->pure = p->pure && is_pure_word(f);
            p->form_images << canon(f);
            p->extra_lower << f.toLower();
            p->extra_keys << text::cp_left(_fold(f), 3);
            const QString head = canon(text::cp_left(f, 3));
            p->extra_heads.push_back(head.size() == 3 && is_pure_word(head) ? pack3(head) : 0);
        }
    }
    p->form_images.removeDuplicates();
    return p;
}

std::atomic<bool> g_fast{true};
std::atomic<bool> g_index{true};

}  // namespace

namespace detail {

std::shared_ptr<const PartInfo> part_info(const QString& part) {
    static std::mutex mu;
    static QHash<QString, std::shared_ptr<const PartInfo>> cache;
    {
        std::lock_guard lk(mu);
        auto it = cache.constFind(part);
        if (it != cache.constEnd()) return it.value();
    }
    auto p = build_part(part);
    std::lock_guard lk(mu);
    if (auto it = cache.constFind(part); it != cache.constEnd()) return it.value();
    if (cache.size() >= 200000) cache.clear();
    cache.insert(part, p);
    return p;
}

const PartInfo::LatinHeads& PartInfo::latin_heads(bool first) const {
    std::call_once(latin_once_, [this] {
        auto fill = [](LatinHeads& out, const QSet<QString>& forms) {
            for (const QString& f : forms) {
                if (text::cp_len(f) < LAT_MIN || !_translit_rx(f)) continue;
                bool short_spelling = false;
                out.heads.unite(translit_prefixes(f, 4, &short_spelling));
            }
        };
        if (text::cp_len(text) >= LAT_MIN) {
            fill(latin_first_, _stems(text));
            fill(latin_other_, {text});
        }
        latin_first_.packed = pack_heads(latin_first_.heads);
        latin_other_.packed = pack_heads(latin_other_.heads);
    });
    return first ? latin_first_ : latin_other_;
}

const std::optional<LazyRx>& PartInfo::latin_rx(bool first) const {
    std::call_once(latin_rx_once_, [this] {
        auto make = [](const QSet<QString>& forms) -> std::optional<LazyRx> {
            QStringList fragments;
            for (const QString& f : forms) {
                if (text::cp_len(f) < LAT_MIN) continue;
                if (const auto frag = _translit_rx(f)) fragments << *frag;
            }
            if (fragments.isEmpty()) return std::nullopt;
            fragments.sort();
            return LazyRx(LAT_WB + QStringLiteral("(?:") + fragments.join(u'|') + u')' + LAT_WE, {});
        };
        if (text::cp_len(text) >= LAT_MIN) {
            latin_rx_first_ = make(_stems(text));
            latin_rx_other_ = make({text});
        }
    });
    return first ? latin_rx_first_ : latin_rx_other_;
}

PersonRx::PersonRx(QString token_, QStringList parts, std::shared_ptr<const AllowSnapshot> allow)
    : token(std::move(token_)), parts_(std::move(parts)), allow_(std::move(allow)) {
    auto info = std::make_shared<std::vector<std::shared_ptr<const PartInfo>>>();
    info->reserve(size_t(parts_.size()));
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
    if (!p_) p_ = person_patterns(parts_, allow_ ? *allow_ : AllowSnapshot{});
    return *p_;
}

qint64 Shift::to_request(uint32_t shared) const {
    size_t below = 0;
    for (uint32_t s : skips) {
        if (s == shared) return -1;
        if (s < shared) ++below;
    }
    return qint64(lead + shared - below);
}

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
    return own_[at < shift_.lead ? at : at - shift_.kept];
}

const Known& KnownList::ready(size_t at) {
    if (shift_.to_shared(at) >= 0) return (*this)[at];
    Known& k = own_[at < shift_.lead ? at : at - shift_.kept];
    if (!k.kind_class) {
        k.kind_class = DIGIT_KINDS().contains(k.kind) ? 1 : k.kind == u"email" ? 2 : 3;
        k.key_has_at = k.search_key.contains(u'@');
    }
    if (k.kind_class == 3) prepare_address(k);
    return k;
}

void set_fast_paths(bool on) { g_fast = on; }
bool fast_paths() { return g_fast; }
void set_index_paths(bool on) { g_index = on; }
bool index_paths() { return g_index; }
}  // namespace detail

// ---- KeyMap ----

KeyMap::KeyMap(std::initializer_list<std::pair<QString, KeyValue>> entries) {
    for (const auto& [k, v] : entries) put(k, v);
}

uint32_t KeyMap::hash_of(QStringView key) {
    quint64 h = 0xCBF29CE484222325ull;
    for (const QChar c : key) h = (h ^ c.unicode()) * 0x100000001B3ull;
    return uint32_t((h ^ (h >> 32)) * 0x9E3779B1u);
}

size_t KeyMap::slot_of(QStringView key, uint32_t hash) const {
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].at && (slots_[i].hash != hash || entries_[slots_[i].at - 1].key != key)) i = (i + 1) & mask;
    return i;
}

void KeyMap::make_room(size_t keys) {
    if (keys * 2 <= slots_.size()) return;
    size_t n = 16;
    while (n < keys * 2) n *= 2;
    std::vector<Slot> old(n);
    old.swap(slots_);
    const size_t mask = n - 1;
    for (const Slot& s : old) {
        if (!s.at) continue;
        size_t i = s.hash & mask;
        while (slots_[i].at) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

void KeyMap::put(const QString& key, const KeyValue& value) {
    make_room(entries_.size() + 1);
    const uint32_t h = hash_of(key);
    Slot& slot = slots_[slot_of(key, h)];
    if (slot.at) {
        entries_[slot.at - 1].value = value;
        return;
    }
    slot = {h, uint32_t(entries_.size() + 1)};
    entries_.push_back({key, value});
    if (key.isEmpty()) return;  // an empty key never matches in a text
    if (key.front() != u'[') ++other_firsts_;
    auto& lengths = lengths_[key.front()];
    if (std::find(lengths.begin(), lengths.end(), key.size()) == lengths.end()) {
        lengths.push_back(key.size());
        std::sort(lengths.begin(), lengths.end(), std::greater<>());
    }
}

void KeyMap::reserve(qsizetype more) {
    entries_.reserve(entries_.size() + size_t(more));
    make_room(entries_.size() + size_t(more));
}

const KeyValue* KeyMap::find(QStringView key) const {
    if (slots_.empty()) return nullptr;
    const Slot& slot = slots_[slot_of(key, hash_of(key))];
    return slot.at ? &entries_[slot.at - 1].value : nullptr;
}

const std::vector<qsizetype>* KeyMap::lengths_for(QChar first) const {
    auto it = lengths_.constFind(first);
    return it == lengths_.constEnd() ? nullptr : &it.value();
}

// ---- Anonymizer: keys ----

qint64 key_number(QStringView key) {
    while (key.endsWith(u']')) key.chop(1);
    const qsizetype us = key.lastIndexOf(u'_');
    QStringView tail = us >= 0 ? key.mid(us + 1) : key;
    const qsizetype sp = tail.indexOf(u' ');
    if (sp >= 0) tail = tail.left(sp);
    if (!text::is_decimal(tail)) return 0;
    qint64 n = 0;
    for (qsizetype i = 0; i < tail.size(); ++i) {
        int d;
        if (tail[i].isHighSurrogate() && i + 1 < tail.size()) {
            d = QChar::digitValue(QChar::surrogateToUcs4(tail[i], tail[i + 1]));
            ++i;
        } else {
            d = tail[i].digitValue();
        }
        // Numbers beyond 64 bits do not occur in keys we issue; keep the largest.
        if (n > (std::numeric_limits<qint64>::max() - 9) / 10) return std::numeric_limits<qint64>::max() - 1;
        n = n * 10 + d;
    }
    return n;
}

namespace {

// The allow-list as the passes compare it: trimmed, lower case, no empty entry.
QSet<QString> allow_set(const QStringList& allowlist) {
    QSet<QString> out;
    for (const QString& a : allowlist) {
        const QString t = text::strip(a).toLower();
        if (!t.isEmpty()) out.insert(t);
    }
    return out;
}

}  // namespace

Anonymizer::Anonymizer(const KeyMap& mapping, const Lists& lists) {
    for (const auto& e : mapping) {
        _put(e.key, e.value.real, e.value.kind);
        const qint64 n = key_number(e.key);
        qint64& c = counters[e.value.kind];
        c = std::max(c, n);
    }
    for (const QString& s : lists.stoplist)
        if (!text::strip(s).isEmpty()) stoplist << s;
    allowlist = allow_set(lists.allowlist);
    allow_ = snapshot_of(allowlist);
}

const std::shared_ptr<const detail::AllowSnapshot>& Anonymizer::allow_snapshot() {
    // The allow-list is a public field: patterns follow it as it is at registration.
    if (!allow_ || !(allow_->set == allowlist)) allow_ = snapshot_of(allowlist);
    return allow_;
}

void Anonymizer::_put(const QString& tok, const QString& real, const QString& kind) {
    map.put(tok, {real, kind});
    const QPair<QString, QString> k(kind, real.toLower());
    if (!_index.contains(k)) _index.insert(k, tok);
}

namespace {

// text::strip without a copy when there is nothing to strip.
QString stripped(const QString& s) {
    if (s.isEmpty()) return s;
    const char16_t a = s.front().unicode(), b = s.back().unicode();
    if (!QChar::isSurrogate(a) && !QChar::isSurrogate(b) && !text::is_space(a) && !text::is_space(b)) return s;
    return text::strip(s);
}

}  // namespace

QString Anonymizer::_token_for(const QString& real, const QString& kind) {
    const QString r = stripped(real);
    return token_lowered(r, r.toLower(), kind);
}

// _token_for of a trimmed value whose lower-case form is known.
QString Anonymizer::token_lowered(const QString& r, const QString& lower, const QString& kind) {
    const QPair<QString, QString> k(kind, lower);
    // One lookup that makes the entry when there is none.
    const qsizetype before = _index.size();
    QString& slot = _index[k];
    if (_index.size() == before) return slot;
    const auto label = label_of(kind);
    if (!label) {
        _index.remove(k);
        throw KeyError(S("неизвестный вид персональных данных: ") + kind);
    }
    // The number's digits written straight in (it is positive).
    char16_t digits[24];
    qsizetype d = 24;
    for (quint64 n = quint64(++counters[kind]); n || d == 24; n /= 10) digits[--d] = char16_t(u'0' + n % 10);
    QString tok;
    tok.reserve(label->size() + 27 - d);
    tok.append(u'[').append(*label).append(u'_').append(QStringView(digits + d, 24 - d)).append(u']');
    slot = tok;
    // The rest of _put: the value has no key yet.
    map.put(tok, {r, kind});
    return tok;
}

// ---- Anonymizer: registration ----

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
    if (!extra.birth_date.isEmpty() && date_at_start(extra.birth_date)) {
        const QString d = text::cp_left(extra.birth_date, 10);
        if (!birth_seen_.contains(d) && !(cards_ && cards_->reg.birth_seen_.contains(d))) {
            birth_seen_.insert(d);
            birth_dates << d;
        }
    }
    QStringList parts;
    for (const QString* p : {&last, &first, &middle}) {
        const QString t = stripped(*p);
        if (!t.isEmpty()) parts << t;
    }
    if (parts.isEmpty()) return {};
    const QString real = parts.join(u' ');
    static const QString person = S("person");
    const QString token = _token_for(real, person);
    if (!extra.label.isEmpty()) {
        const QString role = token.chopped(1) + QStringLiteral(" (") + extra.label + QStringLiteral(")]");
        if (!map.contains(role)) _put(role, real, person);
    }
    const qsizetype previous = persons_by_token_.value(token, -1);
    for (qsizetype i = previous; i >= 0 && size_t(i) < persons.size() && size_t(i) < same_token_before_.size();
         i = same_token_before_[size_t(i)])
        if (persons[size_t(i)].second == parts) return token;
    if (shared_person(real, parts)) return token;
    same_token_before_.push_back(previous);
    persons_by_token_.insert(token, qsizetype(persons.size()));
    persons.emplace_back(token, parts);
    _person_rx.emplace_back(token, parts, allow_snapshot());
    return token;
}

detail::PersonRx Anonymizer::_compile_person(const QString& token, const QStringList& parts) const {
    if (allow_ && allow_->set == allowlist) return {token, parts, allow_};
    return {token, parts, snapshot_of(allowlist)};
}

namespace {

// An address's words: the text cut at every run of white space and commas.
QStringList address_words(const QString& real) {
    QStringList words;
    qsizetype start = -1;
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
    if (words.size() <= 1) return false;
    const QString w0 = words[0].toLower();
    return w0 == u"г." || w0 == u"г" || w0 == QString::fromUtf8("город");
}

}  // namespace

namespace detail {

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
    k.address_ready = true;
}

}  // namespace detail

namespace {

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

QString email_pattern(const QString& real, bool) {
    return S(R"((?<![\w.+-]))") + rx::re_escape(real) + S(R"((?![\w-]))");
}

QString address_pattern(const QString& real, bool) {
    QStringList words = address_words(real);
    QString lead;
    if (city_word(words)) {
        lead = QStringLiteral("(?:") + _rx(words[0]) + S(R"([\s,]*)?)");
        words.removeFirst();
    }
    QStringList escaped;
    for (const QString& w : words) escaped << _rx(w);
    return detail::WB + lead + escaped.join(S(R"([\s,]*)")) + S(R"((?![^\W_]))");
}

bool separator(QChar c) { return c == u',' || text::is_space(c.unicode()); }

}  // namespace

qint64 Anonymizer::KnownSeen::find(const detail::KnownList& known, size_t h, const QString& real,
                                   const QString& kind) const {
    if (slots.empty()) return -1;
    const size_t mask = slots.size() - 1;
    for (size_t i = h & mask; slots[i].first; i = (i + 1) & mask) {
        if (slots[i].second != h) continue;
        const size_t at = slots[i].first - 1;
        if (at < known.size() && known[at].real == real && known[at].kind == kind) return qint64(at);
    }
    return -1;
}

namespace {

size_t seen_hash(const QString& real, const QString& kind) {
    return (qHash(real) ^ (qHash(kind) * 0x9E3779B97F4A7C15ull)) * 0xff51afd7ed558ccdull;
}

}  // namespace

void Anonymizer::KnownSeen::add(size_t h, size_t at) {
    if ((count + 1) * 2 > slots.size()) {
        std::vector<std::pair<size_t, size_t>> old(std::max<size_t>(64, slots.size() * 2));
        old.swap(slots);
        const size_t mask = slots.size() - 1;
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
    const QString real = stripped(value);
    if (real.isEmpty() || !label_of(kind)) return;
    const size_t seen = seen_hash(real, kind);
    if (known_seen_.has(_known, seen, real, kind)) return;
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
        if (digits.size() < 6) return;
        if (kind == u"phone" && digits.size() >= 10) {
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
            if (l > best) {
                best = l;
                best_s = i;
                best_e = j;
            }
            ++n_words;
            i = j;
        }
        if (n_words == 0) return;
        bool city = false;
        if (n_words > 1) {
            const QString w0 = real.mid(w0s, w0e - w0s).toLower();
            city = w0 == u"г." || w0 == u"г" || w0 == QString::fromUtf8("город");
        }
        const QStringView longest = city ? QStringView(real).mid(best2_s, best2_e - best2_s)
                                         : QStringView(real).mid(best_s, best_e - best_s);
        k.search_key = _fold(longest);
        k.pattern = detail::LazyRx(address_pattern, real, false, CI);
    }
    k.key_has_at = k.search_key.contains(u'@');
    known_seen_.add(seen, _known.size());
    _known.push_back(std::move(k));
}

// ---- Registering a card file ----

std::shared_ptr<const CardRegistration> register_cards(std::vector<Card> cards, const QStringList& allowlist) {
    auto r = std::make_shared<CardRegistration>();
    r->reg = Anonymizer({}, {.allowlist = allowlist});
    r->cards = std::move(cards);
    r->add_all();
    return r;
}

bool made_for(const CardRegistration& cards, const QStringList& allowlist) {
    return cards.reg.allowlist == allow_set(allowlist);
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

qint64 Anonymizer::person_at(const QString& real, const QStringList& parts) const {
    const auto it = _index.constFind({QStringLiteral("person"), real.toLower()});
    if (it == _index.constEnd()) return -1;
    const qsizetype previous = persons_by_token_.value(it.value(), -1);
    for (qsizetype i = previous; i >= 0 && size_t(i) < persons.size() && size_t(i) < same_token_before_.size();
         i = same_token_before_[size_t(i)])
        if (persons[size_t(i)].second == parts) return i;
    return -1;
}

bool Anonymizer::shared_person(const QString& real, const QStringList& parts) const {
    return cards_ && cards_->reg.person_at(real, parts) >= 0;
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
        const qint64 at = r.known_seen_.find(r._known, seen_hash(k.real, k.kind), k.real, k.kind);
        if (at >= 0) ks.skips.push_back(uint32_t(at));
    }
    std::sort(ks.skips.begin(), ks.skips.end());
    ks.kept -= ks.skips.size();
    _known.shared_ = r._known.shared_;
    _known.shift_ = ks;

    index_.share(c.index, std::move(ps), std::move(ks), std::move(ds));
    cards_ = shared;
}

// ---- Restoring ----

QString Anonymizer::restore(const QString& text) const {
    if (text.isEmpty() || map.empty()) return text;
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    const bool bracketed = map.all_bracketed();
    qsizetype copied = 0;  // text[copied, i) is still to be copied
    qsizetype i = 0;
    while (i < n) {
        if (bracketed) {
            i = text.indexOf(u'[', i);
            if (i < 0) break;
        }
        const std::vector<qsizetype>* lengths = map.lengths_for(text[i]);
        bool hit = false;
        if (lengths) {
            // Longest key first, as the alternation of all keys would try them.
            for (qsizetype len : *lengths) {
                if (i + len > n) continue;
                if (const KeyValue* v = map.find(QStringView(text).mid(i, len))) {
                    out += QStringView(text).mid(copied, i - copied);
                    out += v->real;
                    i += len;
                    copied = i;
                    hit = true;
                    break;
                }
            }
        }
        if (!hit) ++i;
    }
    out += QStringView(text).mid(copied);
    return out;
}

// ---- Database ----

Anonymizer load_anonymizer(storage::Database& db, const QString& scope, const Lists& lists) {
    // In the order of saving: without it SQLite returns the rows in the order of
    // the (scope, token) index, where "[ПАЦИЕНТ_1 (сын)]" precedes "[ПАЦИЕНТ_1]"
    // and the role key would become the person's key on reuse.
    const storage::Records rows = db.query(
        QStringLiteral("SELECT token, real_value, kind FROM anon_map WHERE scope = ? ORDER BY id"), {scope});
    KeyMap mapping;
    for (const auto& row : rows)
        mapping.put(row.value(QStringLiteral("token")).toString(),
                    {row.value(QStringLiteral("real_value")).toString(), row.value(QStringLiteral("kind")).toString()});
    return Anonymizer(mapping, lists);
}

void save_anonymizer(storage::Database& db, const QString& scope, const Anonymizer& anon) {
    // SQLite 3.15 has no upsert; INSERT OR REPLACE would give the row a new id
    // and overwrite its kind. Update first, insert where nothing was updated.
    db.tx([&](storage::Connection& conn) {
        for (const auto& e : anon.map) {
            conn.execute(QStringLiteral("UPDATE anon_map SET real_value = ? WHERE scope = ? AND token = ?"),
                         {e.value.real, scope, e.key});
            if (conn.changes() == 0)
                conn.execute(QStringLiteral("INSERT INTO anon_map (scope, token, real_value, kind) VALUES (?, ?, ?, ?)"),
                             {scope, e.key, e.value.real, e.value.kind});
        }
    });
}

}  // namespace kalivra::anon
