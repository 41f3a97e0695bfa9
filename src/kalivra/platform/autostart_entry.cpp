/*
 * Turns an argument list into the text of a desktop entry and keeps that entry in the user's
 * autostart folder. desktop_exec() builds the command line in layers whose order matters;
 * write_autostart_entry() puts it into the template and has the file replaced through a temporary
 * one. No state is kept between calls: the file's presence is the setting.
 */
#include "kalivra/platform/autostart_entry.h"

#include "kalivra/errors.h"
#include "kalivra/platform/private_files.h"
#include "kalivra/platform/user_dirs.h"
#include "kalivra/version.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalivra::platform {
namespace {

// Characters that force quoting of an Exec argument.
bool needs_quotes(const QString& arg) {
    // Unquoted, an empty argument would vanish between two spaces of the joined line.
    if (arg.isEmpty()) return true;
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    for (QChar c : arg)
        if (reserved.contains(c)) return true;
    return false;
}

// These backslashes are doubled later by escape_value(): a dollar sign ends up behind two
// backslashes, and one backslash becomes four.
QString quote_arg(const QString& arg) {
    QString out = QStringLiteral("\"");
    for (QChar c : arg) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') out += u'\\';
        out += c;
    }
    return out + u'"';
}

// Escapes of a string value, applied after the quoting.
QString escape_value(const QString& v) {
    QString out;
    for (QChar c : v) {
        switch (c.unicode()) {
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

QString autostart_entry_path() { return config_home() + QStringLiteral("/autostart/kalivra.desktop"); }

QString desktop_exec(const QStringList& argv) {
    QStringList parts;
    for (qsizetype i = 0; i < argv.size(); ++i) {
        QString arg = argv[i];
        arg.replace(u'%', QStringLiteral("%%"));
        // The arguments /opt/app, --dir, a b, 50% give "/opt/app" --dir "a b" 50%%.
        parts << (i == 0 || needs_quotes(argv[i]) ? quote_arg(arg) : arg);
    }
    return escape_value(parts.join(u' '));
}

void write_autostart_entry(const QStringList& argv) {
    const QString path = autostart_entry_path();
    make_private_dirs(path.left(path.lastIndexOf(u'/')));
    // The two-argument arg() fills both places in one pass, so a %1 inside the command line is not
    // taken for a placeholder.
    const QByteArray body = QStringLiteral(
                                "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Version=1.0\n"
                                "Name=%1\n"
                                "Exec=%2\n"
                                "Terminal=false\n"
                                "X-GNOME-Autostart-enabled=true\n")
                                .arg(escape_value(APP_NAME), desktop_exec(argv))
                                .toUtf8();
    // The process number keeps two running instances from writing the same temporary file.
    const QString tmp = path + QStringLiteral(".tmp-") + QString::number(::getpid());
    try {
        write_private_file(path, tmp, body);
    } catch (...) {
        ::unlink(QFile::encodeName(tmp).constData());
        // The unlink result is ignored, so the caller gets the error that stopped the write.
        throw;
    }
}

void remove_autostart_entry() {
    const QString path = autostart_entry_path();
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        throw OSError::from_errno(errno, path);
}

}  // namespace kalivra::platform
