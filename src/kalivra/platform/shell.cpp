#include "kalivra/platform/shell.h"

#include <QDesktopServices>

#include <mutex>

namespace kalivra::platform {
namespace {

std::mutex g_mu;
Opener g_opener;

bool desktop_open(const QUrl& url) { return QDesktopServices::openUrl(url); }

}  // namespace

bool open_url(const QUrl& url) {
    Opener opener;
    {
        std::lock_guard lock(g_mu);
        opener = g_opener;
    }
    return opener ? opener(url) : desktop_open(url);
}

bool open_path(const QString& path) { return open_url(QUrl::fromLocalFile(path)); }

Opener set_opener(Opener opener) {
    std::lock_guard lock(g_mu);
    std::swap(g_opener, opener);
    return opener;
}

}  // namespace kalivra::platform
