#include "kalivra/resource_file.h"

#include "kalivra/errors.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kalivra {

JsonResource::JsonResource(QString path) : path_(std::move(path)) {}

const json::Json& JsonResource::get() {
    std::lock_guard lock(mu_);
    if (!value_) {
        // Parse first, keep after: a failure leaves the store empty.
        auto parsed = std::make_shared<const json::Json>(json::parse(read_whole_file(path_)));
        value_ = std::move(parsed);
    }
    return *value_;
}

QString JsonResource::path() const {
    std::lock_guard lock(mu_);
    return path_;
}

void JsonResource::reset(QString path) {
    std::lock_guard lock(mu_);
    if (value_) retired_.push_back(std::move(value_));
    value_.reset();
    path_ = std::move(path);
}

QByteArray read_whole_file(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OSError::from_errno(errno, path);
    QByteArray out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw OSError::from_errno(err, path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<qsizetype>(n));
    }
    ::close(fd);
    return out;
}

QString json_text(const json::Json& value) {
    if (value.is_string()) return json::str(value);
    if (value.is_number_integer()) return QString::fromStdString(value.dump());
    return json::dumps(value, {.ensure_ascii = false});
}

}  // namespace kalivra
