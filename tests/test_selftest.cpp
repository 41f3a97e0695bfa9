// The self-test runner with fake checks, its report format, and the real
// offline checks run in a temporary folder.
#include "kalivra/ui/selftest.h"

#include "kalivra/json.h"
#include "kalivra/version.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QCoreApplication>
#include <QProcess>
#include <QTextStream>

using namespace kalivra;
using namespace kalivra::ui::selftest;

namespace {

// What one run of the self-test leaves: both text streams and the exit code. The code starts at
// -1, which is neither the 0 nor the 1 that the tests expect from run.
struct Captured {
    QString out, err;
    int code = -1;
};

// Runs the checks in this process with both streams writing into strings, so a test can compare
// the console text exactly.
Captured run_with(const QStringList& args, const std::vector<Check>& checks) {
    Captured c;
    QTextStream out(&c.out), err(&c.err);
    c.code = run(args, checks, out, err);
    // QTextStream buffers and writes into the strings inside c, so both have to be flushed before
    // c is returned; otherwise the text could be missing from the result.
    out.flush();
    err.flush();
    return c;
}

// If the file cannot be opened, the failure is recorded and the result is empty, so the caller's
// own comparisons go on with no bytes.
QByteArray file_bytes(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

// Looks where QDir::tempPath() points, which on Unix follows TMPDIR. Tests that expect an empty
// list therefore set up OwnTemp first.
QStringList kalivra_selftest_dirs() {
    return QDir(QDir::tempPath()).entryList({QStringLiteral("kalivra-selftest-*")}, QDir::Dirs);
}

// A temporary folder of the test's own, so that other runs do not show in it.
struct OwnTemp {
    kalivra::testing::TempEnv env;
    OwnTemp() {
        // The folder has to exist before TMPDIR names it, since temporary folders are created
        // inside it and not along with it.
        QDir().mkpath(env.path(QStringLiteral("tmp")));
        env.set("TMPDIR", env.path(QStringLiteral("tmp")).toUtf8());
    }
};

}  // namespace

TEST(SelfTestRunner, FailuresAreRecordedAndLaterChecksStillRun) {
    OwnTemp tmp;
    QTemporaryDir dir;
    // Neither a nor b exists yet, so the report can be read back only if the run creates the
    // missing folders.
    const QString report = dir.path() + QStringLiteral("/a/b/r.json");
    QStringList seen_folders;
    // One check for each way to end: an error with an empty message, a result of two lines, the
    // program's own error, a foreign std::exception, and a success after three failures.
    const std::vector<Check> checks = {
        {"bare", [](const QString&) -> QString { throw AssertionError(QString()); }},
        {"lines", [](const QString&) { return QStringLiteral("первая строка\nвторая"); }},
        {"runtime", [](const QString&) -> QString { throw RuntimeError(QStringLiteral("сломано")); }},
        {"foreign", [](const QString&) -> QString { throw std::runtime_error("boom"); }},
        {"folder", [&](const QString& f) {
             // The state of the folder has to be looked at inside the check, because the run has
             // deleted it by the time run_with returns.
             seen_folders << f;
             return QDir(f).exists() && QDir(f).isEmpty() ? QStringLiteral("пусто") : QStringLiteral("нет");
         }},
    };
    // The option is given twice. The report is read from the first path below, so the first value
    // is the one that counts.
    const Captured c = run_with({"kalivra", "--self-test", "--self-test-out", report, "--self-test-out", "x"}, checks);
    EXPECT_EQ(c.code, 1);
    // The console shows only the first line of a detail, so "вторая" is missing here but present
    // in the report. OK is padded to the width of FAIL, and an empty message still leaves the
    // colon and a space.
    EXPECT_EQ(c.out, QStringLiteral("[FAIL] bare: AssertionError: \n"
                                    "[OK  ] lines: первая строка\n"
                                    "[FAIL] runtime: RuntimeError: сломано\n"
                                    "[FAIL] foreign: std::exception: boom\n"
                                    "[OK  ] folder: пусто\n"));
    ASSERT_EQ(seen_folders.size(), 1);
    EXPECT_TRUE(seen_folders[0].endsWith(QStringLiteral("/folder")));
    EXPECT_FALSE(QDir(seen_folders[0]).exists());
    EXPECT_TRUE(kalivra_selftest_dirs().isEmpty()) << "the temporary folder is removed";

    const json::Json r = json::parse(file_bytes(report));
    EXPECT_EQ(r["ok"], false);
    ASSERT_EQ(r["checks"].size(), 5u);
    EXPECT_EQ(r["checks"][1]["detail"], "первая строка\nвторая");
    // A failed check's detail is the type and message, a line break, then the trace. Here the
    // trace is itself two lines: the name of the check and the error again.
    EXPECT_EQ(r["checks"][2]["detail"], "RuntimeError: сломано\ncheck runtime\nRuntimeError: сломано");
    EXPECT_TRUE(r["checks"][0]["ms"].is_number_integer());
}

TEST(SelfTestRunner, FailureDetailKeepsTheLastEightHundredCharactersOfTheTrace) {
    // 900 characters in all, so the limit of 800 cuts exactly the 100 Latin letters in front. The
    // rest is Cyrillic, two bytes a letter in UTF-8: a limit counted in bytes would keep only 400
    // of them.
    const QString long_trace = QString(100, u'a') + QString(800, u'я');
    EXPECT_EQ(detail::failure_detail("T", "m", long_trace), QStringLiteral("T: m\n") + QString(800, u'я'));
    // A trace below the limit is kept whole.
    EXPECT_EQ(detail::failure_detail("T", "", "short"), QStringLiteral("T: \nshort"));
    EXPECT_EQ(detail::console_line("fail", "x", ""), QStringLiteral("[FAIL] x: "));
    EXPECT_EQ(detail::console_line("ok", "x", "a\nb"), QStringLiteral("[OK  ] x: a"));
}

TEST(SelfTestRunner, ReportIsCrLfUtf8WithoutMarkOrFinalBreak) {
    QTemporaryDir dir;
    const QString report = dir.path() + QStringLiteral("/r.json");
    const std::vector<Check> checks = {{"one", [](const QString&) { return QStringLiteral("готово → «да»"); }}};
    const Captured c = run_with({"--self-test", "--self-test-out", report}, checks);
    EXPECT_EQ(c.code, 0);
    const QByteArray bytes = file_bytes(report);
    // Pins the indent of one space a level and the order of the keys: version comes first, where
    // sorted keys would have put checks at the start.
    const QByteArray expected_head = QByteArray("{\r\n \"version\": \"") + VERSION + "\",\r\n \"qt_version\": \"";
    EXPECT_TRUE(bytes.startsWith(expected_head)) << bytes.left(60).toStdString();
    EXPECT_FALSE(bytes.endsWith('\n'));
    EXPECT_TRUE(bytes.endsWith('}'));
    // With every CR LF pair taken out, a line feed that remains must have stood alone.
    EXPECT_FALSE(QByteArray(bytes).replace("\r\n", "").contains('\n')) << "no bare line feed";
    EXPECT_TRUE(file_bytes(report).contains("готово → «да»")) << "Cyrillic and symbols written as themselves";
    // Three spaces, because a check is an object inside the array inside the root object.
    EXPECT_TRUE(file_bytes(report).contains("\r\n   \"name\": \"one\",\r\n"));
    EXPECT_TRUE(file_bytes(report).endsWith("\r\n \"ok\": true\r\n}"));
}

TEST(SelfTestRunner, BadCommandLineOrReportPathGivesExitOne) {
    OwnTemp tmp;
    int calls = 0;
    const std::vector<Check> checks = {{"one", [&](const QString&) {
                                            ++calls;
                                            return QStringLiteral("ok");
                                        }}};
    // The option has no value after it. That is refused before anything starts: no check is
    // called, nothing goes to the output stream, and the message goes to the error stream.
    Captured c = run_with({"--self-test", "--self-test-out"}, checks);
    EXPECT_EQ(c.code, 1);
    EXPECT_TRUE(c.out.isEmpty());
    EXPECT_FALSE(c.err.isEmpty());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(kalivra_selftest_dirs().isEmpty()) << "no temporary folder made";

    QTemporaryDir dir;
    // An ordinary file stands where the report path needs a folder, so creating the report fails
    // whatever the permissions are.
    QFile plain(dir.path() + QStringLiteral("/file"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    // Unlike the case above, the fault shows only when the report is written. The check has
    // already run and been printed as OK, yet the exit code is 1.
    c = run_with({"--self-test", "--self-test-out", plain.fileName() + QStringLiteral("/r.json")}, checks);
    EXPECT_EQ(c.code, 1);
    EXPECT_EQ(c.out, QStringLiteral("[OK  ] one: ok\n"));
    EXPECT_FALSE(c.err.isEmpty());
}

TEST(SelfTestChecks, OfflineChecksPassWithTheirDetails) {
    kalivra::testing::TempEnv env;
    std::vector<Check> offline;
    // The qt check is left out here and runs in the test of the built program below, which sets a
    // platform for it.
    for (const Check& check : CHECKS())
        if (check.name != QStringLiteral("qt")) offline.push_back(check);
    QTemporaryDir dir;
    const QString report = dir.path() + QStringLiteral("/r.json");
    const Captured c = run_with({"--self-test", "--self-test-out", report}, offline);
    EXPECT_EQ(c.code, 0) << c.out.toStdString();
    const QStringList lines = c.out.split(u'\n', Qt::SkipEmptyParts);
    // The seven checks less qt. ASSERT, because the lines are indexed from here on.
    ASSERT_EQ(lines.size(), 6) << c.out.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("[OK  ] sqlcipher: зашифрованная БД создана, неверный ключ отклонён"));
    // Details that carry a count, size or version are matched only in their fixed parts; the
    // sqlcipher and docx lines have nothing that varies and are compared whole.
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("[OK  ] anon: ")));
    EXPECT_TRUE(lines[1].contains(QStringLiteral(" замен: Пациентка [ПАЦИЕНТ_1]")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("…")));
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("[OK  ] files: PDF 1.")));
    EXPECT_TRUE(lines[2].contains(QStringLiteral(" байт, HEIC ")));
    EXPECT_EQ(lines[3], QStringLiteral("[OK  ] docx: DOCX создан и прочитан"));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("[OK  ] backup: копия ")));
    EXPECT_TRUE(lines[4].endsWith(QStringLiteral(" байт, восстановление и неверный пароль проверены")));
    EXPECT_TRUE(lines[5].startsWith(QStringLiteral("[OK  ] resources: каталог: ")));
    EXPECT_TRUE(lines[5].endsWith(QStringLiteral(" видов документов")));
}

// The built program in self-test mode, as an installation would run it.
TEST(SelfTestBinary, SevenChecksPassAndNothingStaysBehind) {
    kalivra::testing::TempEnv env;
    const QString home = env.home();
    const QString tmp = env.path(QStringLiteral("tmp"));
    QDir().mkpath(home);
    QDir().mkpath(tmp);
    const QString report = env.path(QStringLiteral("D/sub/r.json"));
    QProcess p;
    // Starts from the real environment, so whatever the program needs in order to start is kept,
    // and then replaces only what decides where it writes and how it draws.
    QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
    // These could lead the program to folders other than the HOME set below, and the check for
    // files left behind would then look in the wrong place.
    for (const char* name : {"KALIVRA_DATA_DIR", "XDG_CONFIG_HOME", "LOCALAPPDATA", "USERPROFILE", "QT_QPA_PLATFORM"})
        pe.remove(QString::fromLatin1(name));
    pe.insert(QStringLiteral("HOME"), home);
    pe.insert(QStringLiteral("TMPDIR"), tmp);
    pe.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QDir().mkpath(env.path(QStringLiteral("run")));
    // Qt expects the runtime folder to be open to its owner only and warns about other
    // permissions. It lies apart from HOME and TMPDIR, so files in it do not upset the checks that
    // those two are empty.
    QFile::setPermissions(env.path(QStringLiteral("run")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    pe.insert(QStringLiteral("XDG_RUNTIME_DIR"), env.path(QStringLiteral("run")));
    p.setProcessEnvironment(pe);
    // The program is looked for beside the test executable, so both have to be built into the same
    // folder.
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/kalivra");
    p.start(program, {QStringLiteral("--self-test"), QStringLiteral("--self-test-out"), report});
    // Also false when the program could not be started, so a missing binary ends the test here and
    // not at the comparisons below.
    ASSERT_TRUE(p.waitForFinished(120000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_EQ(p.exitCode(), 0) << out.toStdString() << p.readAllStandardError().toStdString();
    const QStringList lines = out.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 7) << out.toStdString();
    const QStringList names = {"sqlcipher", "anon", "files", "docx", "backup", "resources", "qt"};
    // Checks the order of the lines too, since each must begin with the name at the same position.
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(lines[i].startsWith(QStringLiteral("[OK  ] ") + names[i] + QStringLiteral(": ")));
    EXPECT_EQ(lines[0], QStringLiteral("[OK  ] sqlcipher: зашифрованная БД создана, неверный ключ отклонён"));
    EXPECT_EQ(lines[3], QStringLiteral("[OK  ] docx: DOCX создан и прочитан"));
    // The platform name in the detail shows that the setting passed in the environment took
    // effect.
    EXPECT_EQ(lines[6], QStringLiteral("[OK  ] qt: 10 страниц, платформа offscreen"));

    const QByteArray bytes = file_bytes(report);
    EXPECT_TRUE(bytes.startsWith(QByteArray("{\r\n \"version\": \"") + VERSION));
    EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
    EXPECT_FALSE(bytes.endsWith('\n'));
    EXPECT_FALSE(QByteArray(bytes).replace("\r\n", "").contains('\n'));
    EXPECT_TRUE(bytes.contains("неверный ключ отклонён"));
    // Hidden entries are listed as well, so a leftover dot file counts. The report does not, as it
    // was written under D.
    EXPECT_TRUE(QDir(tmp).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty())
        << "the temporary folder is gone: "
        << QDir(tmp).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).join(u' ').toStdString();
    // HOME was created empty and must stay so: a self-test may not leave settings or a database in
    // the user's folders.
    EXPECT_TRUE(QDir(home).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty())
        << "nothing of the program under HOME: "
        << QDir(home).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).join(u' ').toStdString();

    QProcess bad;
    bad.setProcessEnvironment(pe);
    // The same incomplete command line as in the runner test, here through the real main program,
    // to show that the exit code reaches the caller.
    bad.start(program, {QStringLiteral("--self-test"), QStringLiteral("--self-test-out")});
    ASSERT_TRUE(bad.waitForFinished(60000));
    EXPECT_EQ(bad.exitCode(), 1);
    EXPECT_TRUE(bad.readAllStandardOutput().isEmpty());
}
