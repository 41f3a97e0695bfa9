#pragma once
// A temporary data folder and home for one test: HOME, XDG_CONFIG_HOME,
// LOCALAPPDATA, USERPROFILE and KALIVRA_DATA_DIR point into it and are put
// back when the fixture ends.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <map>
#include <optional>

namespace kalivra::testing {

class TempEnv {
public:
    TempEnv();
    ~TempEnv();
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    QString root() const { return dir_.path(); }
    QString home() const { return dir_.path() + QStringLiteral("/home"); }
    QString data_dir() const { return dir_.path() + QStringLiteral("/data"); }
    QString path(const QString& rel) const { return dir_.path() + u'/' + rel; }

    // Sets or removes (no value) a variable until the fixture ends.
    void set(const char* name, const std::optional<QByteArray>& value);
    // Points the variables at the folder `root` of another TempEnv (a parent
    // process's) instead of this one's, until the fixture ends.
    void use(const QString& root);

private:
    QTemporaryDir dir_;
    std::map<QByteArray, std::optional<QByteArray>> saved_;
};

// Reads and writes whole files for fixtures.
QByteArray read_all(const QString& path);
void write_all(const QString& path, const QByteArray& data);

}  // namespace kalivra::testing
