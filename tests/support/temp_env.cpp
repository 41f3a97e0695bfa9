/*
 * Points the process environment into a temporary folder for one test and puts it back afterwards.
 * The constructor and use() make their changes through set(), which remembers what a variable held
 * before it changes it. The destructor replays that record, so a variable changed past set() is
 * not brought back.
 */
#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace kalivra::testing {

TempEnv::TempEnv() {
    if (!dir_.isValid()) throw std::runtime_error("cannot create a temporary folder");
    QDir().mkpath(home());
    use(root());
    set("KALIVRA_API_URL", std::nullopt);
}

void TempEnv::use(const QString& root) {
    const QString home = root + QStringLiteral("/home");
    set("HOME", home.toUtf8());
    set("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
    set("LOCALAPPDATA", (home + QStringLiteral("/AppData/Local")).toUtf8());
    set("USERPROFILE", home.toUtf8());
    set("KALIVRA_DATA_DIR", (root + QStringLiteral("/data")).toUtf8());
}

TempEnv::~TempEnv() {
    for (const auto& [name, value] : saved_) {
        if (value) qputenv(name.constData(), *value);
        else qunsetenv(name.constData());
    }
}

void TempEnv::set(const char* name, const std::optional<QByteArray>& value) {
    const QByteArray key(name);
    // Only the first change of a name is recorded. The constructor removes KALIVRA_API_URL and a
    // test may then set it twice; the destructor still brings back the value from before the
    // fixture, or removes the variable if there was none.
    if (!saved_.count(key)) {
        saved_[key] = qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt;
    }
    if (value) qputenv(name, *value);
    else qunsetenv(name);
}

QByteArray read_all(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

void write_all(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write " + path.toStdString());
    f.write(data);
}

}  // namespace kalivra::testing
