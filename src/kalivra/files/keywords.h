#pragma once
// Words of a text by which reference rows are matched.

#include <QString>
#include <QStringList>

namespace kalivra::files {

// At most 40 distinct lower-case words of four or more letters (Russian or
// Latin, hyphens allowed after the first), in order of first appearance.
QStringList keywords(const QString& text);

}  // namespace kalivra::files
