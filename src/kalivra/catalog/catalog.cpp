/*
 * Serves the document catalog from one JSON file held in a single shared store. Lookups go through
 * load(), and top_entry() turns a root that is not an object, or one without the key, into the
 * same KeyError. kinds() and kind() hand out pointers into the kept document instead of copies.
 * validate() stands apart: it works on whatever JSON it is given, collects problems as text and
 * does not touch the store.
 */
#include "kalivra/catalog/catalog.h"

#include "kalivra/errors.h"
#include "kalivra/install.h"
#include "kalivra/resource_file.h"

#include <optional>

namespace kalivra::catalog {
namespace {

// The resource is built on the first call, so BUILTIN_PATH() runs then and not during static
// initialisation.
JsonResource& store() {
    static JsonResource resource(BUILTIN_PATH());
    return resource;
}

[[noreturn]] void missing(const QString& key) {
    throw KeyError(QStringLiteral("В каталоге документов нет ключа «%1».").arg(key));
}

const json::Json& top_entry(const char* key) {
    const json::Json& root = load();
    if (!root.is_object()) missing(QString::fromLatin1(key));
    const auto it = root.find(key);
    if (it == root.end()) missing(QString::fromLatin1(key));
    return *it;
}

}  // namespace

QString BUILTIN_PATH() { return package_dir() + QStringLiteral("/catalog/documents.json"); }

const json::Json& load() { return store().get(); }

// The vector belongs to the caller but the records do not: the pointers lead into the kept
// document, so drop them before use_file() replaces it.
std::vector<const json::Json*> kinds() {
    const json::Json& list = top_entry("kinds");
    if (!list.is_array())
        throw ValueError(QStringLiteral("В каталоге документов «kinds» не список."));
    std::vector<const json::Json*> out;
    out.reserve(list.size());
    for (const auto& record : list) out.push_back(&record);
    return out;
}

const json::Json* kind(const QString& code) {
    const std::string wanted = code.toStdString();
    for (const json::Json* record : kinds()) {
        if (!record->is_object()) missing(QStringLiteral("code"));
        const auto it = record->find("code");
        if (it == record->end()) missing(QStringLiteral("code"));
        // A code that is not a string is passed over without an error; only an absent one throws.
        // Both sides are UTF-8, so the comparison is exact and case-sensitive.
        if (it->is_string() && it->get_ref<const std::string&>() == wanted) return record;
    }
    return nullptr;
}

QString notice() { return json_text(top_entry("notice")); }

QStringList validate(const json::Json& raw) {
    const auto list = raw.is_object() ? raw.find("kinds") : raw.end();
    // An empty list gets the same answer as a missing one, and no record is looked at.
    if (!raw.is_object() || list == raw.end() || !list->is_array() || list->empty())
        return {QStringLiteral("нет kinds")};

    QStringList problems;
    // A record without "code" counts as the code "absent", which repeats like any other.
    std::vector<std::optional<json::Json>> seen;
    for (const auto& record : *list) {
        // An element that is not an object has none of the required keys.
        const bool is_obj = record.is_object();
        std::optional<json::Json> code;
        if (is_obj) {
            const auto it = record.find("code");
            if (it != record.end()) code = *it;
        }
        const QString code_text = code ? json_text(*code) : QStringLiteral("?");
        for (const char* key : {"code", "title", "sections"}) {
            if (!is_obj || !record.contains(key))
                problems << code_text + QStringLiteral(": нет ") + QString::fromLatin1(key);
        }
        // For two records that are both {}, each gives three missing-key problems under "?", and
        // the second adds "дубликат ?", because two empty optionals compare equal.
        bool duplicate = false;
        for (const auto& s : seen) {
            if (s == code) { duplicate = true; break; }
        }
        if (duplicate) problems << QStringLiteral("дубликат ") + code_text;
        else seen.push_back(code);
    }
    return problems;
}

namespace detail {
void use_file(const QString& path) { store().reset(path); }
}  // namespace detail

}  // namespace kalivra::catalog
