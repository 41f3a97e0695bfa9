#pragma once
// The one error hierarchy of the program. Every error carries the Russian
// text shown to the user; what() gives the same text in UTF-8.

#include <QByteArray>
#include <QString>

#include <exception>

namespace kalivra {

class Error : public std::exception {
public:
    explicit Error(QString message);
    const QString& message() const noexcept { return message_; }
    const char* what() const noexcept override { return utf8_.constData(); }
    // Stable name used in logs instead of the message.
    virtual const char* type_name() const noexcept { return "Error"; }

private:
    QString message_;
    QByteArray utf8_;
};

#define KALIVRA_DECLARE_ERROR(Name, Base)                                          \
    class Name : public Base {                                                     \
    public:                                                                        \
        using Base::Base;                                                          \
        const char* type_name() const noexcept override { return #Name; }          \
    }

KALIVRA_DECLARE_ERROR(ValueError, Error);
KALIVRA_DECLARE_ERROR(KeyError, Error);
KALIVRA_DECLARE_ERROR(RuntimeError, Error);
KALIVRA_DECLARE_ERROR(TimeoutError, Error);

// A failure of the operating system: errno, its text and the path involved.
class OSError : public Error {
public:
    OSError(int err, QString message, QString path = {});
    // Builds the message from strerror(err) and the path.
    static OSError from_errno(int err, const QString& path = {});
    int err() const noexcept { return err_; }
    const QString& path() const noexcept { return path_; }
    bool not_found() const noexcept;
    const char* type_name() const noexcept override { return "OSError"; }

private:
    int err_;
    QString path_;
};

// The error's own text: an Error's message, else what() read as UTF-8.
QString message_of(const std::exception& e);

// Throws OSError::from_errno(errno, path) when rc is negative; returns rc.
int check_errno(int rc, const QString& path = {});

}  // namespace kalivra
