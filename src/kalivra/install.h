#pragma once
// Where the installed program keeps its read-only files: bin/kalivra and,
// beside it, share/kalivra with resources/product.json and catalog/documents.json.

#include <QString>

namespace kalivra {

// Full path of the running executable (from /proc/self/exe).
QString executable_path();
// The package folder: <folder of the executable>/../share/kalivra, cleaned.
QString package_dir();

}  // namespace kalivra
