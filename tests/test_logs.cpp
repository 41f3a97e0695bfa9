// The diagnostic log: scrubbing, the line format, rotation and the handler's life.
#include "kalivra/errors.h"
#include "kalivra/logs.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/stat.h>

using namespace kalivra;
using kalivra::testing::read_all;
using kalivra::testing::TempEnv;

namespace {

// Logging is state of the whole process, so TearDown closes it after each test; otherwise the next
// test would start with this one's handler. TearDown runs before the members are destroyed, so the
// file is closed before env goes.
class Logs : public ::testing::Test {
protected:
    void TearDown() override { logs::close_logging(); }
    QString logs_dir() const { return env.path(QStringLiteral("data/logs")); }
    QString log_file(const QString& suffix = {}) const {
        return logs_dir() + QStringLiteral("/app.log") + suffix;
    }
    QString content(const QString& suffix = {}) const {
        return QString::fromUtf8(read_all(log_file(suffix)));
    }
    TempEnv env;
};

// "yyyy-MM-dd HH:mm:ss,zzz INFO kalivra " is 37 bytes; a record adds its message and "\n".
constexpr qsizetype PREFIX = 37;
// Gives a message whose whole record has the wanted size: filler(1200000) is 1199962 letters, plus
// 37 and the line end. This holds for INFO records of the program logger itself and for an ASCII
// letter; a longer name or a two-byte letter would break the sum.
QString filler(qsizetype record_bytes, QChar ch) { return QString(record_bytes - PREFIX - 1, ch); }

}  // namespace

TEST(Scrub, MasksPersonalData) {
    // Each pair pins where a mask begins and ends. A user or file name stops at a blank, so a
    // surname beyond it is left to the rule for capitalised Cyrillic words. That rule wants at
    // least two letters and no digit right after them, while an underscore may touch the word. A
    // number is masked from six characters on, separators counted: 7 (900 is exactly six.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {R"(C:\Users\Petrov\AppData\Local)", R"(C:\Users\<user>\AppData\Local)"},
        {R"(D:\users\petrov\x)", R"(D:\users\<user>\x)"},
        {R"(open C:\Users\petrov\Documents\Смирнова анализы.PDF failed)",
         R"(open C:\Users\<user>\Documents\<w> <file>.PDF failed)"},
        {"file /home/petrov/scan_01.jpeg ok", "file /home/<user>/<file>.jpeg ok"},
        {"x/Users/ДЖОН Смит/y", "x/Users/<user> <w>/y"},
        {"/home/\"x", "/home/\"x"},
        {"a.b.c.tiff;", "<file>.tiff;"},
        {"report.docx1", "report.docx1"},
        {R"(ab\cd.Txt)", R"(ab\<file>.Txt)"},
        {"скан.HEIC", "<file>.HEIC"},
        {"write to ivan.petrov+x@mail-server.ru now", "write to <email> now"},
        {"e-mail: a@b.c", "e-mail: <email>"},
        {"born 15.01.1980 and 2024-01-15, v 0.1.9", "born <date> and <date>, v <date>"},
        {"host 127.0.0.1 port 8443", "host <date>.1 port 8443"},
        {"1.2.3.4.5", "<date>.4.5"},
        {"phone +7 (900) 000-00-00", "phone +<num>) <date>"},
        {"id 12345", "id 12345"},
        {"id 123456", "id <num>"},
        {"number 1111 2222 3333", "number <num>"},
        {"арабские ٣٣٣٣٣٣", "арабские <num>"},
        {"Не удалось открыть: Петров_Иван ОШИБКА Иван2 Ёлкин",
         "<w> удалось открыть: <w>_<w> <w> Иван2 <w>"},
        {"[ПАЦИЕНТ_1]", "[<w>_1]"},
        {"Ёж ёж Ж Жук1 _Жук_ ЖукЪ", "<w> ёж Ж Жук1 _<w>_ <w>"},
        {"", ""},
    };
    // The order of the masks shows in the phone number: 000-00-00 is taken as a date first. Were
    // numbers taken first, everything from the 7 to the last 0 would become one number.
    for (const auto& c : cases) {
        EXPECT_EQ(logs::scrub(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
    }
}

TEST(Scrub, ReadsWhiteSpaceAndCaseAsPythonDoes) {
    // U+001C..U+001F are white space, U+180E is not; "İ" and "ſ" fold to i and s.
    EXPECT_EQ(logs::scrub(QStringLiteral("/home/ivan\x1cx")), QStringLiteral("/home/<user>\x1cx"));
    // The literal is split because a hex escape takes all the hex digits that follow it. Both
    // separators count as blanks and join the digits into one number.
    EXPECT_EQ(logs::scrub(QStringLiteral("12\x1c" "345\x1f" "6")), QStringLiteral("<num>"));
    EXPECT_EQ(logs::scrub(QStringLiteral("/home/ivan\u180ex y")), QStringLiteral("/home/<user> y"));
    EXPECT_EQ(logs::scrub(QStringLiteral("скан.GİF x")), QStringLiteral("<file>.GİF x"));
    EXPECT_EQ(logs::scrub(QStringLiteral("/HOME/ſam/x")), QStringLiteral("/HOME/<user>/x"));
    EXPECT_EQ(logs::scrub(QStringLiteral("a\u00a0b.pdf")), QStringLiteral("a\u00a0<file>.pdf"));
}

TEST(Loggers, NamesUnderTheProgramLogger) {
    EXPECT_EQ(logs::get_logger().name(), QStringLiteral("kalivra"));
    EXPECT_EQ(logs::get_logger(QString()).name(), QStringLiteral("kalivra"));
    EXPECT_EQ(logs::get_logger(QStringLiteral("api")).name(), QStringLiteral("kalivra.api"));
}

TEST_F(Logs, LineFormatIsExactAndScrubbed) {
    const logs::Logger root = logs::setup_logging(logs_dir());
    EXPECT_EQ(root.name(), QStringLiteral("kalivra"));
    logs::get_logger(QStringLiteral("core")).info(QStringLiteral("Пациент Иванов id 123456"));
    logs::get_logger(QStringLiteral("core")).debug(QStringLiteral("not at INFO"));
    // Sharing the first letters is not enough: a name belongs to the program when it is kalivra or
    // starts with kalivra and a dot. Neither of these two records may reach the file.
    logs::Logger(QStringLiteral("kalivrax")).error(QStringLiteral("outside"));
    logs::Logger(QStringLiteral("other.kalivra")).error(QStringLiteral("outside"));
    logs::get_logger(QStringLiteral("api"))
        .exception(QStringLiteral("сбой"), ValueError(QStringLiteral("файл Иванов.pdf")));
    logs::get_logger(QStringLiteral("api"))
        .exception(QStringLiteral("сбой"), std::runtime_error("ivan@mail.ru"));
    // The line ends that close the message and the error text must not leave blank lines between
    // the three parts.
    root.log(logs::Level::Warning, QStringLiteral("m\n"), QStringLiteral("E: 15.01.1980\n"),
             QStringLiteral("at /home/petrov/x"));

    const QString ts = QStringLiteral(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})");
    // Anchored at both ends of the text, so a surplus record, such as the debug one or those of
    // the outside loggers, fails the match too.
    const QRegularExpression whole(
        QStringLiteral("\\A") + ts + QStringLiteral(" INFO kalivra.core <w> <w> id <num>\n") +  //
        ts + QStringLiteral(" ERROR kalivra.api сбой\nValueError: файл <file>.pdf\n") +          //
        ts + QStringLiteral(" ERROR kalivra.api сбой\nstd::runtime_error: <email>\n") +          //
        ts + QStringLiteral(" WARNING kalivra m\nE: <date>\nat /home/<user>/x\n\\z"));
    const QString text = content();
    EXPECT_TRUE(whole.match(text).hasMatch()) << text.toStdString();
    // The time is the local time of the record.
    EXPECT_EQ(text.left(10), QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
}

TEST_F(Logs, LevelAndOwnerOnlyFiles) {
    logs::setup_logging(logs_dir(), logs::Level::Debug);
    logs::get_logger().debug(QStringLiteral("shown"));
    // A second setup in the same folder changes the level and appends: the line written under
    // Debug must still be there.
    logs::setup_logging(logs_dir(), logs::Level::Error);
    logs::get_logger().warning(QStringLiteral("hidden"));
    logs::get_logger().critical(QStringLiteral("crit"));
    const QString text = content();
    EXPECT_TRUE(text.contains(QStringLiteral(" DEBUG kalivra shown\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("hidden")));
    EXPECT_TRUE(text.contains(QStringLiteral(" CRITICAL kalivra crit\n")));

    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(logs_dir()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(env.path(QStringLiteral("data"))).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(log_file()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Logs, RepeatedSetupMovesTheFileAndCloseReleasesIt) {
    const QString first = env.path(QStringLiteral("one"));
    logs::setup_logging(first);
    logs::get_logger().info(QStringLiteral("to one"));
    logs::setup_logging(logs_dir());
    logs::get_logger().info(QStringLiteral("to two"));
    // The second setup replaces the first handler; if it were added beside it, the record would
    // stand in both files.
    EXPECT_FALSE(QString::fromUtf8(read_all(first + QStringLiteral("/app.log"))).contains(QStringLiteral("to two")));
    EXPECT_TRUE(content().contains(QStringLiteral("to two")));

    logs::close_logging();
    logs::get_logger().error(QStringLiteral("after close"));
    EXPECT_FALSE(content().contains(QStringLiteral("after close")));
    EXPECT_TRUE(QDir(logs_dir()).removeRecursively());
    logs::close_logging();  // a second close does nothing
}

TEST_F(Logs, FailedSetupLeavesNoHandler) {
    // A working handler comes first, to show that a failed setup closes it and does not go back to
    // it.
    logs::setup_logging(logs_dir());
    kalivra::testing::write_all(env.path(QStringLiteral("blocker")), "x");
    EXPECT_THROW(logs::setup_logging(env.path(QStringLiteral("blocker/logs"))), OSError);
    logs::get_logger().info(QStringLiteral("lost"));
    EXPECT_FALSE(content().contains(QStringLiteral("lost")));
}

TEST_F(Logs, RotatesWhenTheRecordWouldReachTheLimit) {
    logs::setup_logging(logs_dir());
    const logs::Logger log = logs::get_logger();
    log.info(QStringLiteral("first"));
    const qsizetype first = QFileInfo(log_file()).size();
    ASSERT_EQ(first, PREFIX + 6);

    // One byte short of the limit: written into the same file.
    log.info(filler(2000000 - first - 1, u'a'));
    // 43 bytes are there and the filler adds 2000000 - 43 - 1 = 1999956. The size is read while
    // the log is open, so each record has to reach the file before info returns.
    EXPECT_EQ(QFileInfo(log_file()).size(), 1999999);
    EXPECT_FALSE(QFileInfo::exists(log_file(QStringLiteral(".1"))));

    // Any further record would reach it: the file moves to app.log.1 first.
    log.info(QStringLiteral("second"));
    EXPECT_EQ(QFileInfo(log_file(QStringLiteral(".1"))).size(), 1999999);
    EXPECT_TRUE(content().endsWith(QStringLiteral(" INFO kalivra second\n")));
    const qsizetype now = QFileInfo(log_file()).size();

    // Exactly reaching the limit rotates too.
    log.info(filler(2000000 - now, u'b'));
    // The second record took 37 + 7 = 44 bytes, and 44 + 1999956 is exactly 2000000. So the filler
    // starts a new file, the 44 bytes move to .1 and the older file moves on to .2.
    EXPECT_EQ(QFileInfo(log_file()).size(), 2000000 - now);
    EXPECT_EQ(QFileInfo(log_file(QStringLiteral(".1"))).size(), now);
    EXPECT_EQ(QFileInfo(log_file(QStringLiteral(".2"))).size(), 1999999);
}

TEST_F(Logs, KeepsThreeBackups) {
    logs::setup_logging(logs_dir());
    const QString marks = QStringLiteral("cdefgh");
    // Two records of 1200000 bytes do not fit under the limit, so each one after the first
    // rotates. Of the six files the two oldest, c and d, fall off the end.
    for (QChar m : marks) logs::get_logger().info(filler(1200000, m));
    const QStringList files = QDir(logs_dir()).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(files, (QStringList{"app.log", "app.log.1", "app.log.2", "app.log.3"}));
    const QStringList suffixes{QString(), ".1", ".2", ".3"};
    for (int i = 0; i < 4; ++i) {
        const QString text = content(suffixes[i]);
        EXPECT_EQ(text.size(), 1200000) << i;
        // The first letter of the message tells which record it is: app.log holds h, at index 5 of
        // marks, and app.log.3 holds e, at index 2.
        EXPECT_EQ(text.at(PREFIX), marks.at(marks.size() - 1 - i)) << i;
    }
}

TEST_F(Logs, FailedRotationLosesOnlyThatRecord) {
    logs::setup_logging(logs_dir());
    const logs::Logger log = logs::get_logger();
    log.info(filler(1500000, u'a'));
    // A folder in the place of app.log.3 cannot be deleted: the rotation fails.
    ASSERT_TRUE(QDir().mkpath(log_file(QStringLiteral(".3/keep"))));
    log.info(filler(1000000, u'b'));
    EXPECT_EQ(QFileInfo(log_file()).size(), 1500000);
    ASSERT_TRUE(QDir(log_file(QStringLiteral(".3"))).removeRecursively());
    log.info(QStringLiteral("small"));
    EXPECT_TRUE(content().endsWith(QStringLiteral(" INFO kalivra small\n")));
    log.info(filler(1000000, u'c'));
    // The small record added its 43 bytes to the old file, which therefore stayed in use after the
    // failure. The next large record rotates normally, and the lost one is not written later.
    EXPECT_EQ(QFileInfo(log_file(QStringLiteral(".1"))).size(), 1500000 + PREFIX + 6);
    EXPECT_EQ(QFileInfo(log_file()).size(), 1000000);
    EXPECT_FALSE(content(QStringLiteral(".1")).contains(u'b'));
}

TEST_F(Logs, ThreadsNeverInterleaveLines) {
    logs::setup_logging(logs_dir());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            const logs::Logger log = logs::get_logger(QStringLiteral("t%1").arg(t));
            // Each record has 40 + 500 + 1 = 541 bytes, and 1600 of them make 865600, so no
            // rotation spreads the lines over two files.
            for (int i = 0; i < 200; ++i) log.info(QString(500, QChar(u'a' + t)));
        });
    }
    for (auto& th : threads) th.join();
    const QStringList lines = content().split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1600);
    // One letter and 499 repeats of it: a piece of another thread's record inside the line would
    // break the run. The digit in the logger's name must also fit the letter, as 3 fits d.
    const QRegularExpression line(QStringLiteral(R"(\A\S+ \S+ INFO kalivra\.t(\d) ([a-h])\2{499}\z)"));
    for (const QString& l : lines) {
        const auto m = line.match(l);
        ASSERT_TRUE(m.hasMatch()) << l.left(80).toStdString();
        EXPECT_EQ(m.captured(1).toInt(), m.captured(2).at(0).unicode() - u'a');
    }
}
