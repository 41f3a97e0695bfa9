/*
 * Gives tests fixed moments, file modes, an unused local port and elapsed time, using POSIX calls
 * where Qt is not enough.
 */
#include "support/common.h"

#include <QFile>
#include <QTimeZone>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalivra::testing {

QDateTime utc(const char* iso) {
    QDateTime t = QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs);
    // Relabels the clock reading without converting it: text without a zone is parsed as local
    // time, and 12:00 stays 12:00, now in UTC.
    t.setTimeZone(QTimeZone::utc());
    return t;
}

int mode_of(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    // The mask drops the file type: a regular file's 0100644 becomes 0644.
    return static_cast<int>(st.st_mode & 07777);
}

quint16 closed_port() {
    // Bound to port 0 and closed again: the port the system chose is free.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Port 0 let the system choose, so the real number must be read back before the socket is
    // closed.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace kalivra::testing
