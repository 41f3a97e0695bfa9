#pragma once
// Opening a file, a folder or a link with the user's program for it.

#include <QString>
#include <QUrl>

#include <functional>

namespace kalivra::platform {

// Opens the link or local file; false when nothing could open it.
using Opener = std::function<bool(const QUrl&)>;

bool open_url(const QUrl& url);
// A local file or folder by its path.
bool open_path(const QString& path);

// Replaces the opener (tests); an empty one restores the desktop's. Returns the previous one.
Opener set_opener(Opener opener);

}  // namespace kalivra::platform
