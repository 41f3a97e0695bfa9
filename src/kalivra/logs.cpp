/*
 * Turns each accepted logger call into one scrubbed text record and appends it to a size-rotated
 * file. Loggers carry just a name; the level, the attached flag and the open file sit in one
 * process-wide State. log() filters first, builds and scrubs the record without the mutex, then
 * locks to hand the finished bytes to the file handler. Nothing is written until setup_logging()
 * has attached a handler, nor after close_logging(). Failures while writing go to stderr, so
 * logging does not throw them at its callers.
 */
#include "kalivra/logs.h"

#include "kalivra/errors.h"
#include "kalivra/platform/private_files.h"
#include "kalivra/rx.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <typeinfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalivra::logs {

namespace {

// Plain literals: loggers may be made by static initialisers of other files.
constexpr char LOGGER_NAME[] = "kalivra";
// Compared with the size the file would reach: at 1,999,900 bytes a 99-byte record is still
// appended, a 100-byte one rotates first.
constexpr qint64 MAX_BYTES = 2000000;
constexpr int BACKUP_COUNT = 3;

// Python reads \s as exactly this set; PCRE2's \s lacks U+001C..U+001F and adds
// U+180E, so the patterns spell it out where they say \s.
constexpr char16_t WS[] =
    uR"re(\t-\r\x{1c}-\x{20}\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000})re";
// Python's case-blind "i" also takes U+0130 and U+0131; PCRE2's does not.
constexpr char16_t EXT[] =
    u"(pdf|jpe?g|png|he[iİı]c|he[iİı]f|t[iİı]ff?|bmp|g[iİı]f|webp|docx?|rtf|odt|txt|csv|xlsx?|kvbak)";

// Writes {ws} and {ext} of `pattern` out in full.
QRegularExpression compile(const char16_t* pattern) {
    // {ws} stands inside character classes, so WS has no brackets of its own; EXT brings a
    // capturing group, which scrub() reads as captured(1).
    QString p = QString::fromUtf16(pattern);
    p.replace(QStringLiteral("{ws}"), QString::fromUtf16(WS));
    p.replace(QStringLiteral("{ext}"), QString::fromUtf16(EXT));
    QRegularExpression re = rx::make(p);
    re.optimize();
    return re;
}

struct Patterns {
    // Group 1 keeps the folder and both separators: /home/anna/x becomes /home/<user>/x.
    QRegularExpression user_dir = compile(uR"re((?i)([\\/](?:Users|home)[\\/])[^\\/{ws}\"'<>|]+)re");
    QRegularExpression doc_file = compile(uR"re((?i)[^\\/{ws}\"'<>|:*?]+\.{ext}(?![\w]))re");
    QRegularExpression email = compile(uR"re([\w.+-]+@[\w-]+\.[\w.-]+)re");
    // The lookarounds keep a match from starting or ending inside a longer digit run: 12345-01-02
    // is no date and falls to the digits pattern.
    QRegularExpression date = compile(uR"re((?<!\d)\d{1,4}[./-]\d{1,2}[./-]\d{1,4}(?!\d))re");
    // Needs six characters from first to last digit: 12345 stays, 123456 becomes <num>, and +7
    // (912) 345-67-89 becomes +<num>.
    QRegularExpression digits = compile(uR"re(\d[\d{ws}\-()]{4,}\d)re");
    // An underscore counts as a word border, so the name in scan_Иван is masked too; a lone
    // capital stays.
    QRegularExpression cyr_name = compile(uR"re((?<![^\W_])[А-ЯЁ][А-ЯЁа-яё]+(?![^\W_]))re");
};

// Built on first use; threads arriving together wait for that one construction, so scrub() needs
// no lock of its own.
const Patterns& patterns() {
    static const Patterns p;
    return p;
}

const char* level_name(Level level) {
    switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
    }
    return "NOTSET";
}

// Goes to stderr because emit() runs under State's mutex: logging from here would lock it again.
// The error number is passed in, since close() may change errno.
void report(const char* what, const QString& path, int err) {
    std::fprintf(stderr, "kalivra logging: %s %s: %s\n", what, path.toLocal8Bit().constData(),
                 std::strerror(err));
}

// The program's own size-rotating file handler on <dir>/app.log.
class FileHandler {
public:
    explicit FileHandler(const QString& dir)
        : base_(QFile::encodeName(dir + QStringLiteral("/app.log"))) {
        const int err = open();
        if (err) throw OSError::from_errno(err, QString::fromLocal8Bit(base_));
    }
    ~FileHandler() { close(); }
    FileHandler(const FileHandler&) = delete;
    FileHandler& operator=(const FileHandler&) = delete;

    // Writes one finished record; failures are reported, never thrown.
    void emit(const QByteArray& record) {
        // The descriptor is closed after a failed write or rotation; trying again here means a
        // passing fault costs single records, not the rest of the log.
        if (fd_ < 0) {
            if (const int err = open()) return report("cannot open", path(), err);
        }
        // The size is asked from the file for each record, so text left by an earlier run counts
        // towards the limit.
        struct stat st{};
        if (::fstat(fd_, &st) != 0) {
            const int err = errno;
            close();
            return report("cannot stat", path(), err);
        }
        // An empty file is never rotated: a single huge record would only push
        // the oldest backup out for nothing.
        if (st.st_size > 0 && st.st_size + record.size() >= MAX_BYTES) {
            if (const int err = rotate()) return report("cannot rotate", path(), err);
        }
        const char* p = record.constData();
        qsizetype left = record.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, p, size_t(left));
            if (n < 0) {
                if (errno == EINTR) continue;
                const int err = errno;
                close();
                return report("cannot write", path(), err);
            }
            p += n;
            left -= n;
        }
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    QString path() const { return QString::fromLocal8Bit(base_); }

    int open() {
        fd_ = ::open(base_.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        return fd_ < 0 ? errno : 0;
    }

    // app.log.2 -> .3, .1 -> .2, app.log -> .1, then a fresh app.log.
    int rotate() {
        // Closed first, because an open descriptor would follow app.log to its new name. If a
        // later step fails, fd_ stays -1 and the next emit() reopens.
        close();
        auto name = [this](int i) { return i ? base_ + '.' + QByteArray::number(i) : base_; };
        if (::unlink(name(BACKUP_COUNT).constData()) != 0 && errno != ENOENT) return errno;
        // Goes from the highest number down so that no backup is overwritten before it has moved;
        // gaps in the series give ENOENT and are skipped.
        for (int i = BACKUP_COUNT - 1; i >= 0; --i) {
            if (::rename(name(i).constData(), name(i + 1).constData()) != 0 && errno != ENOENT)
                return errno;
        }
        return open();
    }

    QByteArray base_;
    int fd_ = -1;
};

// mu guards the handler; level and attached are atomic so that log() can turn a call away without
// locking.
struct State {
    std::mutex mu;
    std::atomic<int> level{int(Level::Warning)};
    std::atomic<bool> attached{false};
    std::unique_ptr<FileHandler> handler;
};

// Never destroyed: loggers may still be used by static destructors at exit.
State& state() {
    static State* s = new State;
    return *s;
}

// The caller holds s.mu. Resetting the pointer closes the file through the handler's destructor.
void drop_handler(State& s) {
    s.handler.reset();
    s.attached = false;
}

}  // namespace

QString type_name_of(const std::exception& e) {
    if (const auto* ke = dynamic_cast<const Error*>(&e)) return QString::fromLatin1(ke->type_name());
    // typeid on a reference to a polymorphic object names the thrown type, not std::exception.
    const char* raw = typeid(e).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : raw);
    std::free(demangled);
    return name;
}

// The order matters. File names go before dates, or 2024-05-17.pdf would end as <date>.pdf; dates
// go before digit runs, which would also match 2024-05-17 and turn it into <num>.
QString scrub(const QString& value) {
    const Patterns& p = patterns();
    QString s = rx::sub(p.user_dir, value, [](const QRegularExpressionMatch& m) {
        return m.captured(1) + QStringLiteral("<user>");
    });
    s = rx::sub(p.doc_file, s, [](const QRegularExpressionMatch& m) {
        return QStringLiteral("<file>.") + m.captured(1);
    });
    s = rx::sub(p.email, s, QStringLiteral("<email>"));
    s = rx::sub(p.date, s, QStringLiteral("<date>"));
    s = rx::sub(p.digits, s, QStringLiteral("<num>"));
    s = rx::sub(p.cyr_name, s, QStringLiteral("<w>"));
    return s;
}

void Logger::exception(const QString& msg, const std::exception& e) const {
    const QString text = message_of(e);
    QString exc = type_name_of(e);
    if (!text.isEmpty()) exc += QStringLiteral(": ") + text;
    log(Level::Error, msg, exc);
}

void Logger::log(Level level, const QString& msg, const QString& exc_text,
                 const QString& stack_text) const {
    State& s = state();
    // A cheap early exit before any formatting. The handler may still be detached after this test,
    // so it is checked again under the lock.
    if (int(level) < s.level.load() || !s.attached.load()) return;
    // Only the program logger and its children reach the program's file.
    const QLatin1String root(LOGGER_NAME);
    // Takes kalivra and kalivra.backup but not kalivrax; the size test keeps at() within the
    // string.
    if (name_ != root && !(name_.startsWith(root) && name_.size() > root.size() && name_.at(root.size()) == u'.'))
        return;

    const QDateTime created = QDateTime::currentDateTime();
    // Only the message is scrubbed here: run over the whole line, scrub() would turn the timestamp
    // itself into <date>.
    QString line = created.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")) + u' ' +
                   QLatin1String(level_name(level)) + u' ' + name_ + u' ' + scrub(msg);
    if (!exc_text.isEmpty()) {
        QString exc = exc_text;
        // One trailing newline is dropped because the record gets its own at the end.
        if (exc.endsWith(u'\n')) exc.chop(1);
        if (!line.endsWith(u'\n')) line += u'\n';
        line += scrub(exc);
    }
    if (!stack_text.isEmpty()) {
        if (!line.endsWith(u'\n')) line += u'\n';
        line += scrub(stack_text);
    }
    line += u'\n';
    const QByteArray bytes = line.toUtf8();

    // One lock for the whole record keeps threads from mixing their lines. The time was taken
    // earlier, so neighbouring records can be slightly out of order.
    std::lock_guard lock(s.mu);
    if (s.handler) s.handler->emit(bytes);
}

Logger get_logger(const QString& name) {
    const QString root = QString::fromLatin1(LOGGER_NAME);
    return Logger(name.isEmpty() ? root : root + u'.' + name);
}

Logger setup_logging(const QString& logs_dir, Level level) {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.level = int(level);
    // The old file goes first and attached is set last: if creating the folder or opening the file
    // throws, logging stays detached.
    drop_handler(s);
    platform::make_private_dirs(logs_dir);
    s.handler = std::make_unique<FileHandler>(logs_dir);
    s.attached = true;
    return get_logger();
}

void close_logging() {
    State& s = state();
    std::lock_guard lock(s.mu);
    drop_handler(s);
}

}  // namespace kalivra::logs
