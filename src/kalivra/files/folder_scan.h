#pragma once
// The folder import's list of readable documents and the guess of a kind.

#include "kalivra/files/intake.h"

#include <QString>
#include <QStringList>

#include <utility>

namespace kalivra::files {

// Every file below `folder` whose suffix extract() accepts, in path order
// (component by component, lower-cased), without hidden and "~$" entries;
// the first `limit` paths and the number of further files. Links to folders
// are not followed.
std::pair<QStringList, int> scan_folder(const QString& folder, int limit = MAX_FOLDER_FILES);

// "lab", "discharge", "prescription", "imaging" or "other" from the name and
// the first 2000 characters of the text.
QString guess_kind(const QString& name, const QString& text = {});

}  // namespace kalivra::files
