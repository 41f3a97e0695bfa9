#pragma once
// Starting another program detached from this one.

#include <QString>
#include <QStringList>

namespace kalivra::platform {

// Starts `program` (a full path) with `args` as its argument vector (no shell
// sees them) in a session of its own, with this process's environment and
// working folder, inheriting only the standard descriptors 0-2. Not waited
// for; the child is reaped in the background so it never lingers as a zombie.
// Returns its pid. OSError when it cannot be started.
qint64 spawn_detached(const QString& program, const QStringList& args = {});

}  // namespace kalivra::platform
