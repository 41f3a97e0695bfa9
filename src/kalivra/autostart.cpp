/*
 * Writes or removes the sign-in entry; each enable builds the command anew from what
 * executable_path() returns at that moment.
 */
#include "kalivra/autostart.h"

#include "kalivra/install.h"
#include "kalivra/platform/autostart_entry.h"

namespace kalivra::autostart {

QStringList command() { return {executable_path(), QStringLiteral("--tray")}; }

void set_autostart(bool enabled) {
    if (enabled) platform::write_autostart_entry(command());
    else platform::remove_autostart_entry();
}

}  // namespace kalivra::autostart
