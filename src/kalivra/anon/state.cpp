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

    if (parts.size() >= 2) {
        QSet<QString> surnames = _stems(parts[0]);
        surnames.insert(parts[0]);
        QStringList alts;
        for (const QString& s : surnames) alts << _rx(s);
        QString pattern = WB + QStringLiteral("(?:") + longest_first(alts).join(u'|') + QStringLiteral(")\\s+") +
                          _rx(text::cp_left(parts[1], 1)) + QStringLiteral("\\.(?:\\s*");
        if (parts.size() >= 3) pattern += _rx(text::cp_left(parts[2], 1)) + QStringLiteral("\\.)?");
        else pattern += QStringLiteral(")?");
        p->initials = LazyRx(pattern, CI);
        p->initial_words = pure_images(sorted_list(surnames));
    }

    QSet<QString> form_set;
    for (const QString& part : parts)
        if (text::cp_len(part) >= 3) form_set.unite(_stems(part));
    QStringList forms;
    for (const QString& f : form_set)
        if (!allowlist.contains(f.toLower()) && text::cp_len(f) >= 3) forms << f;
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
    bool short_spelling = false;
    for (const QString& f : latin_forms) {
        const auto frag = _translit_rx(f);
        if (!frag) continue;
        fragments << *frag;
        bool sh = false;
        p->latin_prefixes.unite(translit_prefixes(f, 4, &sh));
        short_spelling = short_spelling || sh;
    }
    if (short_spelling) p->latin_prefixes.clear();
    if (!fragments.isEmpty())
        p->latin = LazyRx(LAT_WB + QStringLiteral("(?:") + fragments.join(u'|') + u')' + LAT_WE, {});

    QSet<QString> latin_keys;
    for (const QString& part : parts)
        if (text::cp_len(part) >= LAT_MIN) latin_keys.unite(_translit_keys(part));
    p->latin_keys = sorted_list(latin_keys);
    return p;
}

// Person patterns by name parts and allow-list, shared across requests.
std::shared_ptr<const detail::PersonPatterns> person_patterns(const QStringList& parts, const QSet<QString>& allowlist,
                                                              const QString& allow_key) {
    static std::mutex mu;
    static QHash<QString, std::shared_ptr<const detail::PersonPatterns>> cache;
    QString key = allow_key;
    for (const QString& part : parts) {
        key += u'\x1e';
        key += part;
    }
    {
        std::lock_guard lk(mu);
        auto it = cache.constFind(key);
        if (it != cache.constEnd()) return it.value();
    }
    auto p = build_person(parts, allowlist);
    std::lock_guard lk(mu);
    if (cache.size() >= 50000) cache.clear();
    cache.insert(key, p);
    return p;
}

std::atomic<bool> g_fast{true};

}  // namespace

namespace detail {
void set_fast_paths(bool on) { g_fast = on; }
bool fast_paths() { return g_fast; }
}  // namespace detail

// ---- KeyMap ----

KeyMap::KeyMap(std::initializer_list<std::pair<QString, KeyValue>> entries) {
    for (const auto& [k, v] : entries) put(k, v);
}

void KeyMap::put(const QString& key, const KeyValue& value) {
    auto it = index_.find(QStringView(key));
    if (it != index_.end()) {
        entries_[it->second].value = value;
        return;
    }
    entries_.push_back({key, value});
    index_.emplace(key, entries_.size() - 1);
    if (key.isEmpty()) return;  // an empty key never matches in a text
    if (key.front() != u'[') ++other_firsts_;
    auto& lengths = lengths_[key.front()];
    if (std::find(lengths.begin(), lengths.end(), key.size()) == lengths.end()) {
        lengths.push_back(key.size());
        std::sort(lengths.begin(), lengths.end(), std::greater<>());
    }
}

const KeyValue* KeyMap::find(QStringView key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].value;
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

Anonymizer::Anonymizer(const KeyMap& mapping, const Lists& lists) {
    for (const auto& e : mapping) {
        _put(e.key, e.value.real, e.value.kind);
        const qint64 n = key_number(e.key);
        qint64& c = counters[e.value.kind];
        c = std::max(c, n);
    }
    for (const QString& s : lists.stoplist)
        if (!text::strip(s).isEmpty()) stoplist << s;
    for (const QString& a : lists.allowlist) {
        const QString t = text::strip(a).toLower();
        if (!t.isEmpty()) allowlist.insert(t);
    }
    QStringList sorted(allowlist.begin(), allowlist.end());
    std::sort(sorted.begin(), sorted.end());
    for (const QString& a : sorted) {
        allow_key_ += a;
        allow_key_ += u'\x1f';
    }
}

void Anonymizer::_put(const QString& tok, const QString& real, const QString& kind) {
    map.put(tok, {real, kind});
    const QPair<QString, QString> k(kind, real.toLower());
    if (!_index.contains(k)) _index.insert(k, tok);
}

QString Anonymizer::_token_for(const QString& real, const QString& kind) {
    const QString r = text::strip(real);
    auto it = _index.constFind(qMakePair(kind, r.toLower()));
    if (it != _index.constEnd()) return it.value();
    const auto label = label_of(kind);
    if (!label) throw KeyError(S("неизвестный вид персональных данных: ") + kind);
    const qint64 n = ++counters[kind];
    const QString tok = u'[' + *label + u'_' + QString::number(n) + u']';
    _put(tok, r, kind);
    return tok;
}

// ---- Anonymizer: registration ----

QString Anonymizer::add_person(const QString& last, const QString& first, const QString& middle,
                               const PersonExtra& extra) {
    static const QRegularExpression date_start = detail::make(S(R"(\d{4}-\d{2}-\d{2})"));
    if (!extra.birth_date.isEmpty() && rx::match(date_start, extra.birth_date).hasMatch()) {
        const QString d = text::cp_left(extra.birth_date, 10);
        if (!birth_seen_.contains(d)) {
            birth_seen_.insert(d);
            birth_dates << d;
        }
    }
    QStringList parts;
    for (const QString* p : {&last, &first, &middle}) {
        const QString t = text::strip(*p);
        if (!t.isEmpty()) parts << t;
    }
    if (parts.isEmpty()) return {};
    const QString real = parts.join(u' ');
    const QString token = _token_for(real, S("person"));
    if (!extra.label.isEmpty()) {
        const QString role = token.chopped(1) + QStringLiteral(" (") + extra.label + QStringLiteral(")]");
        if (!map.contains(role)) _put(role, real, S("person"));
    }
    auto& same = persons_by_token_[token];
    for (size_t i : same)
        if (persons[i].second == parts) return token;
    same.push_back(persons.size());
    persons.emplace_back(token, parts);
    _person_rx.push_back(_compile_person(token, parts));
    return token;
}

detail::PersonRx Anonymizer::_compile_person(const QString& token, const QStringList& parts) const {
    return {token, person_patterns(parts, allowlist, allow_key_)};
}

void Anonymizer::add_known(const QString& value, const QString& kind) {
    const QString real = text::strip(value);
    if (real.isEmpty() || !label_of(kind)) return;
    const QPair<QString, QString> seen(kind, real);
    if (known_seen_.contains(seen)) return;

    detail::Known k;
    k.real = real;
    k.kind = kind;
    if (detail::DIGIT_KINDS().contains(kind)) {
        QString digits;
        for (QChar c : real)
            if (c.isDigit()) digits += c;
        if (digits.size() < 6) return;
        QString prefix;
        if (kind == u"phone" && digits.size() >= 10) {
            if (digits.size() == 11 && (digits[0] == u'7' || digits[0] == u'8')) digits.remove(0, 1);
            prefix = S(R"((?:(?:\+\s?7|8|7)[\s(.-]*)?)");
            k.prefix = true;
        }
        QStringList each;
        for (QChar c : digits) each << QString(c);
        k.pattern = detail::LazyRx(S(R"((?<![\d+]))") + prefix + each.join(S(R"([\s().№-]*)")) + S(R"((?!\d))"), {});
        k.search_key = digits;
    } else if (kind == u"email") {
        k.search_key = _fold(real);
        k.pattern = detail::LazyRx(S(R"((?<![\w.+-]))") + rx::re_escape(real) + S(R"((?![\w-]))"), CI);
    } else {
        static const QRegularExpression splitter = detail::make(S(R"([\s,]+)"));
        QStringList words;
        for (const QString& w : real.split(splitter))
            if (!w.isEmpty()) words << w;
        if (text::cp_len(real) < 8 || words.isEmpty()) return;
        QString lead;
        if (words.size() > 1) {
            const QString w0 = words[0].toLower();
            if (w0 == S("г.") || w0 == S("г") || w0 == S("город")) {
                lead = QStringLiteral("(?:") + _rx(words[0]) + S(R"([\s,]*)?)");
                k.lead = detail::canon(words[0]);
                words.removeFirst();
            }
        }
        QString longest;
        qsizetype best = -1;
        for (const QString& w : words) {
            const qsizetype l = text::cp_len(w);
            if (l > best) {
                best = l;
                longest = w;
            }
        }
        k.search_key = _fold(longest);
        k.first_word = detail::canon(words[0]);
        QStringList escaped;
        for (const QString& w : words) {
            escaped << _rx(w);
            k.squeezed += detail::canon(w);
        }
        k.pattern = detail::LazyRx(detail::WB + lead + escaped.join(S(R"([\s,]*)")) + S(R"((?![^\W_]))"), CI);
    }
    known_seen_.insert(seen);
    _known.push_back(std::move(k));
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
