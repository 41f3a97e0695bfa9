#include "kalivra/platform/identity.h"

#include "kalivra/errors.h"
#include "kalivra/platform/files_io.h"
#include "kalivra/text.h"

#include <limits.h>
#include <mutex>
#include <unistd.h>

namespace kalivra::platform {
namespace {

std::mutex g_mu;
QString g_machine_id_file;

QString machine_id_file() {
    std::lock_guard lock(g_mu);
    return g_machine_id_file.isEmpty() ? QStringLiteral("/etc/machine-id") : g_machine_id_file;
}

}  // namespace

QString machine_id() {
    const QString path = machine_id_file();
    const QString id = text::strip(QString::fromUtf8(read_file(path)));
    if (id.isEmpty()) throw RuntimeError(QStringLiteral("Файл %1 пуст.").arg(path));
    return id;
}

QString host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return QString::fromUtf8(buf);
}

QString computer_name() {
    const QString env = qEnvironmentVariable("COMPUTERNAME");
    return env.isEmpty() ? host_name() : env;
}

namespace detail {
void use_machine_id_file(const QString& path) {
    std::lock_guard lock(g_mu);
    g_machine_id_file = path;
}
}  // namespace detail

}  // namespace kalivra::platform
