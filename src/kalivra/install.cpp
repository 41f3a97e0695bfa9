/*
 * Finds the program's data folder relative to the running executable, whose real path Linux
 * exposes through /proc/self/exe.
 */
#include "kalivra/install.h"

#include <QDir>
#include <QFileInfo>

namespace kalivra {

QString executable_path() {
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

QString package_dir() {
    const QString bin = QFileInfo(executable_path()).absolutePath();
    return QDir::cleanPath(bin + QStringLiteral("/../share/kalivra"));
}

}  // namespace kalivra
