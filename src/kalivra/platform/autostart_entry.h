#pragma once
// The per-user autostart entry of the desktop session:
// <XDG config folder>/autostart/kalivra.desktop. Other entries of that folder
// are never touched.

#include <QString>
#include <QStringList>

namespace kalivra::platform {

// <config_home()>/autostart/kalivra.desktop
QString autostart_entry_path();
// The value of the Exec key for `argv`: the program always in double quotes,
// other arguments quoted when they need it, with the escapes of the Desktop
// Entry rules (quoting, then "%%", then the string-value escapes).
QString desktop_exec(const QStringList& argv);
// Creates or replaces the entry so the session starts `argv` at sign-in.
// The file is replaced whole (written aside, then renamed). OSError on failure.
void write_autostart_entry(const QStringList& argv);
// Deletes the entry; a missing entry is no error. OSError on other failures.
void remove_autostart_entry();

}  // namespace kalivra::platform
