#pragma once
// The current user's folders as this machine names them.

#include <QString>

namespace kalivra::platform {

// $HOME when set and not empty, else the account's home from the user
// database, else the root folder.
QString home_dir();
// $XDG_CONFIG_HOME when it is an absolute path, else home_dir() + "/.config".
QString config_home();

}  // namespace kalivra::platform
