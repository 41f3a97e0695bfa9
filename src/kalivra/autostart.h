#pragma once
// Start at sign-in: the program starts hidden in the tray ("--tray") when the
// user signs in to the desktop session.

#include <QStringList>

namespace kalivra::autostart {

// The command the session runs: the program's own executable and "--tray".
QStringList command();
// Writes the autostart entry when `enabled`, deletes it otherwise (a missing
// entry is no error). OSError on failure; logs nothing.
void set_autostart(bool enabled);

}  // namespace kalivra::autostart
