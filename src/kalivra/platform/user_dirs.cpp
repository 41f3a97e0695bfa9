#include "kalivra/platform/user_dirs.h"

#include <QDir>
#include <QFile>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace kalivra::platform {

QString home_dir() {
    const QString env = qEnvironmentVariable("HOME");
    if (!env.isEmpty()) return env;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 16384));
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] != '\0')
        return QFile::decodeName(found->pw_dir);
    return QDir::rootPath();
}

QString config_home() {
    const QString env = qEnvironmentVariable("XDG_CONFIG_HOME");
    // Relative values are ignored, as the XDG base directory rules say.
    if (!env.isEmpty() && QDir::isAbsolutePath(env)) return env;
    return home_dir() + QStringLiteral("/.config");
}

}  // namespace kalivra::platform
