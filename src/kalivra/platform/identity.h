#pragma once
// What identifies this machine: its installation id and its name.

#include <QString>

namespace kalivra::platform {

// The machine's installation id: /etc/machine-id without surrounding white
// space. OSError when it cannot be read, RuntimeError when it is empty.
QString machine_id();
// The host name from the system; empty when there is none.
QString host_name();
// COMPUTERNAME when set and not empty, else host_name().
QString computer_name();

namespace detail {
// Tests: read the machine id from another file (empty: the system's).
void use_machine_id_file(const QString& path);
}  // namespace detail

}  // namespace kalivra::platform
