#pragma once
// The database schema as an ordered list of migration scripts: the script at
// position i takes a file from version i to version i + 1.

#include <QStringList>

namespace kalivra::storage {

// The version a file has after open_database (unless it already held a higher one).
inline constexpr int SCHEMA_VERSION = 2;

// One script per step; SCHEMA_VERSION of them.
const QStringList& MIGRATIONS();

}  // namespace kalivra::storage
