#pragma once
// The product description installed with the program: the public addresses
// and the rights holder's details, read once per run.

#include "kalivra/json.h"

#include <QString>

namespace kalivra::product {

// <package folder>/resources/product.json
QString RESOURCE();

// The parsed file, the same object on every call. OSError when the file cannot
// be read, ValueError when it is not JSON; a failed read is retried next call.
const json::Json& product();
// The entry `name` of "urls" / "company" as text; KeyError naming what is missing.
QString url(const QString& name);
QString company(const QString& name);

namespace detail {
// Tests: read the description from another file from now on, forgetting what was kept.
void use_file(const QString& path);
}  // namespace detail

}  // namespace kalivra::product
