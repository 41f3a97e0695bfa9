// Start at sign-in: the autostart entry, its Exec quoting, and leaving other
// entries alone.
#include "kalivra/autostart.h"
#include "kalivra/errors.h"
#include "kalivra/install.h"
#include "kalivra/platform/autostart_entry.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

using namespace kalivra;
using kalivra::testing::read_all;
using kalivra::testing::TempEnv;
using kalivra::testing::write_all;

namespace {

// Reads an Exec value back the way a desktop session does: string escapes
// first, then the quoting, then "%%".
QStringList parse_exec(const QString& value) {
    // The first pass undoes the string escapes: \s, \n, \t and \r become the characters they name,
    // any other escaped character stands for itself, and a lone backslash at the end is kept. Four
    // backslashes in the file thus leave two here, and the quoting pass below turns those into
    // one.
    QString unescaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == u'\\' && i + 1 < value.size()) {
            const QChar n = value[++i];
            unescaped += n == u's' ? QChar(u' ') : n == u'n' ? QChar(u'\n') : n == u't' ? QChar(u'\t')
                         : n == u'r' ? QChar(u'\r') : n;
        } else {
            unescaped += value[i];
        }
    }
    QStringList args;
    QString cur;
    // in_arg is tracked apart from cur so that "" still yields an empty argument, while two spaces
    // in a row yield none.
    bool in_arg = false, quoted = false;
    for (qsizetype i = 0; i < unescaped.size(); ++i) {
        const QChar c = unescaped[i];
        if (quoted) {
            // Inside quotes a backslash takes the next character as it is, so \" adds a quote
            // instead of ending the quoted part.
            if (c == u'\\' && i + 1 < unescaped.size()) cur += unescaped[++i];
            else if (c == u'"') quoted = false;
            else cur += c;
        } else if (c == u' ') {
            if (in_arg) args << cur;
            cur.clear();
            in_arg = false;
        } else {
            in_arg = true;
            if (c == u'"') quoted = true;
            else cur += c;
        }
    }
    if (in_arg) args << cur;
    for (QString& a : args) a.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return args;
}

// Gives the value of the first Exec line, without its five-character key. With no such line the
// result is empty, which parse_exec turns into an empty list, so the comparisons in the tests
// fail.
QString exec_line(const QString& entry_path) {
    for (const QString& line : QString::fromUtf8(read_all(entry_path)).split(u'\n'))
        if (line.startsWith(QStringLiteral("Exec="))) return line.mid(5);
    return {};
}

}  // namespace

TEST(DesktopExec, QuotingFollowsTheDesktopEntryRules) {
    EXPECT_EQ(platform::desktop_exec({QStringLiteral("/opt/kalivra/bin/kalivra"), QStringLiteral("--tray")}),
              QStringLiteral("\"/opt/kalivra/bin/kalivra\" --tray"));
    // A backslash in a quoted argument takes four in the file.
    EXPECT_EQ(platform::desktop_exec({QStringLiteral("/a\\b"), QStringLiteral("x y")}),
              QStringLiteral("\"/a\\\\\\\\b\" \"x y\""));
    // A dollar sign, backtick or double quote gets a backslash from the quoting, and the string
    // escaping doubles that backslash: $ ends up as \\$ in the file.
    EXPECT_EQ(platform::desktop_exec({QStringLiteral("/p/$HOME `x` \"q\"")}),
              QStringLiteral("\"/p/\\\\$HOME \\\\`x\\\\` \\\\\"q\\\\\"\""));
    // The percent sign is doubled with or without quotes, since a single one would start a field
    // code such as %f.
    EXPECT_EQ(platform::desktop_exec({QStringLiteral("/100%/k"), QStringLiteral("%f")}),
              QStringLiteral("\"/100%%/k\" %%f"));

    // These go through desktop_exec and back through parse_exec, covering an empty argument,
    // control characters and a backslash at the very end.
    const QStringList tricky[] = {
        {QStringLiteral("/home/user/Мои программы/Вельмора/kalivra"), QStringLiteral("--tray")},
        {QStringLiteral("/o'neil/a;b|c&d<e>f~g*h?i#j(k)l"), QStringLiteral("")},
        {QStringLiteral("/new\nline/tab\there/cr\rx"), QStringLiteral("a\\b")},
        {QStringLiteral("/x\\\\\"y\\"), QStringLiteral("$(rm -rf ~)")},
    };
    for (const QStringList& argv : tricky) {
        const QString value = platform::desktop_exec(argv);
        // An entry is read line by line, so a raw line break would cut the Exec value short.
        EXPECT_FALSE(value.contains(u'\n')) << value.toStdString();
        EXPECT_EQ(parse_exec(value), argv) << value.toStdString();
    }
}

TEST(Autostart, SwitchingOnWritesOneEntryWithTheCurrentProgram) {
    TempEnv env;
    const QString dir = env.home() + QStringLiteral("/.config/autostart");
    const QString entry = dir + QStringLiteral("/kalivra.desktop");
    EXPECT_EQ(platform::autostart_entry_path(), entry);
    // Stands for another program's entry; its bytes are compared again at the end.
    write_all(dir + QStringLiteral("/other.desktop"), "[Desktop Entry]\nExec=other\n");

    autostart::set_autostart(true);
    const QByteArray first = read_all(entry);
    EXPECT_TRUE(first.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(first.contains("\nType=Application\n"));
    EXPECT_TRUE(first.contains(QStringLiteral("\nName=Вельмора\n").toUtf8()));
    // The parsed arguments are compared, not the raw text, because the path of the test program
    // may itself need escaping.
    EXPECT_EQ(parse_exec(exec_line(entry)), (QStringList{executable_path(), QStringLiteral("--tray")}));

    autostart::set_autostart(true);
    // Switching on twice must give the same bytes and add no second file.
    EXPECT_EQ(read_all(entry), first);
    EXPECT_EQ(QDir(dir).entryList(QDir::Files), (QStringList{"kalivra.desktop", "other.desktop"}));

    // The program moved: the entry follows it.
    platform::write_autostart_entry({QStringLiteral("/moved/to here/kalivra"), QStringLiteral("--tray")});
    EXPECT_EQ(parse_exec(exec_line(entry)), (QStringList{"/moved/to here/kalivra", "--tray"}));

    autostart::set_autostart(false);
    EXPECT_FALSE(QFileInfo::exists(entry));
    EXPECT_EQ(read_all(dir + QStringLiteral("/other.desktop")), QByteArray("[Desktop Entry]\nExec=other\n"));
    EXPECT_NO_THROW(autostart::set_autostart(false));  // nothing to delete is no error
    EXPECT_EQ(QDir(dir).entryList(QDir::Files), QStringList{"other.desktop"});
}

TEST(Autostart, ConfigFolderComesFromXdgConfigHome) {
    TempEnv env;
    env.set("XDG_CONFIG_HOME", env.path(QStringLiteral("cfg")).toUtf8());
    autostart::set_autostart(true);
    EXPECT_TRUE(QFileInfo::exists(env.path(QStringLiteral("cfg/autostart/kalivra.desktop"))));

    env.set("XDG_CONFIG_HOME", QByteArray("relative/cfg"));  // ignored, as the XDG rules say
    EXPECT_EQ(platform::autostart_entry_path(), env.home() + QStringLiteral("/.config/autostart/kalivra.desktop"));
}

TEST(Autostart, FailuresReachTheCaller) {
    TempEnv env;
    // With a plain file as the config folder, no autostart folder can be made below it.
    write_all(env.path(QStringLiteral("blocker")), "a file where the folder should be");
    env.set("XDG_CONFIG_HOME", env.path(QStringLiteral("blocker")).toUtf8());
    EXPECT_THROW(autostart::set_autostart(true), OSError);

    env.set("XDG_CONFIG_HOME", env.path(QStringLiteral("cfg")).toUtf8());
    // A folder in place of the entry cannot be deleted as a file.
    QDir().mkpath(env.path(QStringLiteral("cfg/autostart/kalivra.desktop")));
    EXPECT_THROW(autostart::set_autostart(false), OSError);
    EXPECT_THROW(autostart::set_autostart(true), OSError);
    // QDir::Files leaves out the folder that blocks the entry, so a name listed here would be a
    // file left by the failed write.
    EXPECT_EQ(QDir(env.path(QStringLiteral("cfg/autostart"))).entryList(QDir::Files), QStringList());  // no leftovers
}
