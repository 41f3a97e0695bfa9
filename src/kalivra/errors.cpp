/*
 * Turns failed system calls into exceptions: check_errno throws on a negative result, and
 * message_of gets the text back from a caught exception.
 */
#include "kalivra/errors.h"

#include <cerrno>
#include <cstring>

namespace kalivra {

// utf8_ is built from message_, not from the moved-from parameter, which relies on message_ being
// declared first.
Error::Error(QString message) : message_(std::move(message)), utf8_(message_.toUtf8()) {}

OSError::OSError(int err, QString message, QString path)
    : Error(std::move(message)), err_(err), path_(std::move(path)) {}

OSError OSError::from_errno(int err, const QString& path) {
    QString text = QString::fromLocal8Bit(std::strerror(err));
    if (!path.isEmpty()) text += QStringLiteral(": ") + path;
    return OSError(err, text, path);
}

QString message_of(const std::exception& e) {
    if (const auto* err = dynamic_cast<const Error*>(&e)) return err->message();
    return QString::fromUtf8(e.what());
}

bool OSError::not_found() const noexcept { return err_ == ENOENT; }

int check_errno(int rc, const QString& path) {
    // errno is read at once, before another library call can overwrite it.
    if (rc < 0) throw OSError::from_errno(errno, path);
    return rc;
}

}  // namespace kalivra
