// An anonymizer made from a key map and the settings' lists, the keys it
// issues for new values, and the key map's rows in the database.

#include "kalivra/anon/state.h"

#include "kalivra/errors.h"
#include "kalivra/storage/db.h"
#include "kalivra/text.h"

#include <algorithm>

namespace kalivra::anon {
namespace {

QString S(const char* utf8) { return QString::fromUtf8(utf8); }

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
    allowlist = detail::allow_set(lists.allowlist);
    allow_ = detail::snapshot_of(allowlist);
}

void Anonymizer::_put(const QString& tok, const QString& real, const QString& kind) {
    map.put(tok, {real, kind});
    const QPair<QString, QString> k(kind, real.toLower());
    if (!_index.contains(k)) _index.insert(k, tok);
}

QString Anonymizer::_token_for(const QString& real, const QString& kind) {
    const QString r = detail::stripped(real);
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

// ---- The key map's rows ----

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
