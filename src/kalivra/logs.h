#pragma once
// The program's diagnostic log: logs/app.log, rotated at 2,000,000 bytes with
// three backups, every line scrubbed of personal data.

#include <QString>

#include <exception>

namespace kalivra::logs {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// A named logger: "kalivra" or "kalivra.<area>". Cheap to copy.
class Logger {
public:
    explicit Logger(QString name) : name_(std::move(name)) {}
    const QString& name() const { return name_; }
    void debug(const QString& msg) const { log(Level::Debug, msg); }
    void info(const QString& msg) const { log(Level::Info, msg); }
    void warning(const QString& msg) const { log(Level::Warning, msg); }
    void error(const QString& msg) const { log(Level::Error, msg); }
    void critical(const QString& msg) const { log(Level::Critical, msg); }
    // An error record with the exception's type name and message attached.
    void exception(const QString& msg, const std::exception& e) const;
    void log(Level level, const QString& msg, const QString& exc_text = {},
             const QString& stack_text = {}) const;

private:
    QString name_;
};

// "kalivra" for an empty name, else "kalivra." + name.
Logger get_logger(const QString& name = {});
// Attaches a fresh scrubbed log file in `logs_dir`, replacing our previous one.
Logger setup_logging(const QString& logs_dir, Level level = Level::Info);
// Detaches and closes the program's log file.
void close_logging();
// The error's stable name (Error::type_name), else its demangled C++ type.
QString type_name_of(const std::exception& e);
// Masks user folders, document file names, e-mails, dates, digit runs and
// capitalised Cyrillic words.
QString scrub(const QString& value);

}  // namespace kalivra::logs
