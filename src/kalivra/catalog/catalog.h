#pragma once
// The catalog of document kinds the AI drafting can produce, and the notice
// printed under every AI-drafted document. Read once per run.

#include "kalivra/json.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace kalivra::catalog {

// <package folder>/catalog/documents.json
QString BUILTIN_PATH();

// The parsed file, the same object on every call. OSError when the file cannot
// be read, ValueError when it is not JSON; a failed read is retried next call.
const json::Json& load();
// A new list of the kept kind records, in file order. KeyError without "kinds".
std::vector<const json::Json*> kinds();
// The first record whose "code" equals `code`, or nullptr. A record without
// "code" before the match is a KeyError.
const json::Json* kind(const QString& code);
// The entry "notice" as text; KeyError when it is missing.
QString notice();
// The problems of a parsed catalog in the order found; empty when well formed.
QStringList validate(const json::Json& raw);

namespace detail {
// Tests: read the catalog from another file from now on, forgetting what was kept.
void use_file(const QString& path);
}  // namespace detail

}  // namespace kalivra::catalog
