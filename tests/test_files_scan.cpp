// Folder scan, the guess of a document's kind and keyword extraction.
#include "kalivra/files/folder_scan.h"
#include "kalivra/files/keywords.h"

#include "support/files_fixtures.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

using namespace kalivra;
using namespace kalivra::files;
namespace kt = kalivra::testing;

namespace {

// The path must hold a slash. Without one lastIndexOf gives -1, left(-1) returns the whole string,
// and mkpath would make a folder where the file should go.
void touch(const QString& path) {
    QDir().mkpath(path.left(path.lastIndexOf(u'/')));
    kt::write_all(path, "x");
}

QStringList relative(const QString& root, const QStringList& paths) {
    QStringList out;
    for (const QString& p : paths) out.append(QDir(root).relativeFilePath(p));
    return out;
}

}  // namespace

TEST(FilesScan, OrderHiddenTemporaryAndLinks) {
    kt::TempEnv env;
    const QString root = env.path(QStringLiteral(".archive"));  // the root's own name does not count
    // Names that must drop out are mixed with names that stay: no suffix (notes), a suffix that is
    // not accepted (gz), and a leading dot or ~$, on the file itself or on a folder above it.
    for (const char* f : {"a.pdf", "b/c.pdf", "b.pdf", "B2.pdf", "Скан.JPG", "notes", "x.tar.gz", "~$Выписка.docx",
                          ".hidden.pdf", ".git/objects/d.pdf", "b/~$tmp/e.pdf", "b/.cache/f.txt", "deep/1/2/3/g.md",
                          "mixed/report.csv", "mixed/Report.DocX", "outside/z.pdf"}) {
        touch(root + u'/' + QString::fromUtf8(f));
    }
    // A link to a folder is not followed; a link to a file is a file.
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/outside"), root + QStringLiteral("/linked")));
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/a.pdf"), root + QStringLiteral("/alias.pdf")));
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/missing.pdf"), root + QStringLiteral("/dangling.pdf")));

    const auto [files, rest] = scan_folder(root);
    // The order ignores case and goes part by part: b/c.pdf precedes b.pdf because b is the
    // beginning of b.pdf, while whole strings would compare the dot with the slash and swap them.
    // With case counted, B2.pdf would come before b.pdf.
    EXPECT_EQ(relative(root, files),
              (QStringList{"a.pdf", "alias.pdf", "b/c.pdf", "b.pdf", "B2.pdf", "deep/1/2/3/g.md",
                           "mixed/report.csv", "mixed/Report.DocX", "outside/z.pdf", "Скан.JPG"}));
    EXPECT_EQ(rest, 0);
    EXPECT_TRUE(files[0].startsWith(root));
}

TEST(FilesScan, LimitAndCountLeftOver) {
    kt::TempEnv env;
    const QString root = env.path(QStringLiteral("many"));
    // Leading zeros make the order of names the order of numbers, f000 to f300: 301 files, one
    // more than the default limit.
    for (int i = 0; i < 301; ++i) touch(root + QStringLiteral("/f%1.txt").arg(i, 3, 10, QChar(u'0')));
    auto [files, rest] = scan_folder(root);
    EXPECT_EQ(files.size(), 300);
    EXPECT_EQ(rest, 1);
    EXPECT_TRUE(files.back().endsWith(QStringLiteral("f299.txt")));
    QFile::remove(root + QStringLiteral("/f300.txt"));
    std::tie(files, rest) = scan_folder(root);
    EXPECT_EQ(files.size(), 300);
    EXPECT_EQ(rest, 0);
    // With a limit of 0 nothing is returned, but the second value still counts the files.
    std::tie(files, rest) = scan_folder(root, 0);
    EXPECT_TRUE(files.isEmpty());
    EXPECT_EQ(rest, 300);

    const QString empty = env.path(QStringLiteral("empty"));
    QDir().mkpath(empty);
    touch(empty + QStringLiteral("/only.exe"));
    std::tie(files, rest) = scan_folder(empty);
    EXPECT_TRUE(files.isEmpty());
    EXPECT_EQ(rest, 0);
    std::tie(files, rest) = scan_folder(env.path(QStringLiteral("does-not-exist")));
    EXPECT_TRUE(files.isEmpty());
}

TEST(FilesScan, GuessKind) {
    // Text of 1998 + 3 = 2001 characters loses its last letter, while 1997 + 3 = 2000 stays whole.
    // The limit is on the text alone: were the name counted with it, the second case would be cut
    // too.
    const QString long_prefix = QString(1998, u'x');
    const struct {
        const char* name;
        QString text;
        const char* kind;
    } cases[] = {
        {"Общий анализ крови.pdf", {}, "lab"},
        {"scan.pdf", QStringLiteral("ВЫПИСКА из истории болезни"), "discharge"},
        {"МРТ.pdf", QStringLiteral("Заключение: без патологии"), "discharge"},  // order decides
        {"Выписка.pdf", QStringLiteral("анализ мочи"), "lab"},
        {"КТ.pdf", {}, "other"},  // "кт" followed by a dot
        {"КТ", {}, "imaging"},    // the joining blank completes "кт "
        {"Рецепт.docx", {}, "prescription"},
        {"scan.pdf", QStringLiteral("принимать по 1 таблетке"), "prescription"},
        {"photo.jpg", QStringLiteral("ЭКГ: ритм синусовый"), "imaging"},
        {"a.pdf", long_prefix + QStringLiteral("узи"), "other"},  // cut after "уз"
        {"a.pdf", QString(1997, u'x') + QStringLiteral("узи"), "imaging"},  // ends at exactly 2000
        {"", {}, "other"},
        {"/home/doc/Анализы/scan.pdf", {}, "lab"},  // a whole path is matched as given
        {"ёлка", QStringLiteral("холестерин"), "lab"},
    };
    // Where the name and the text point to different kinds, a fixed order decides, wherever the
    // word stands: lab before discharge, discharge before imaging.
    for (const auto& c : cases) {
        EXPECT_EQ(guess_kind(QString::fromUtf8(c.name), c.text), QString::fromLatin1(c.kind)) << c.name;
    }
}

TEST(FilesKeywords, WordsInOrderOfFirstAppearance) {
    EXPECT_EQ(keywords(QStringLiteral("Анализ крови: ОАК, СОЭ, гемоглобин; анализ мочи")),
              (QStringList{"анализ", "крови", "гемоглобин", "мочи"}));
    // A digit ends a word but a hyphen belongs to it, so ёжик-- and ёжик are two words. From
    // abc1234 only three letters remain, one too few.
    EXPECT_EQ(keywords(QStringLiteral("витамин-D3 и Ёжик-- ЁЖИК abc1234 b-12 ABCD-")),
              (QStringList{"витамин-d", "ёжик--", "ёжик", "abcd-"}));
    // Greek letters and ß are no word characters here; ß leaves stra and a lone e, which is too
    // short.
    EXPECT_EQ(keywords(QStringLiteral("αβγδε straße")), (QStringList{"stra"}));
    EXPECT_TRUE(keywords(QString()).isEmpty());
    EXPECT_TRUE(keywords(QStringLiteral("кот и пёс 1234")).isEmpty());
    QString many;
    // i % 32 picks the first letter and i / 32 the second, so all fifty words differ. Forty are
    // kept, and the last is i = 39: 39 % 32 = 7 gives з, 39 / 32 = 1 gives б.
    for (int i = 0; i < 50; ++i) many += QStringLiteral("слово") + QChar(u'а' + i % 32) + QChar(u'а' + i / 32) + u' ';
    const QStringList got = keywords(many);
    ASSERT_EQ(got.size(), 40);
    EXPECT_EQ(got.front(), QStringLiteral("словоаа"));
    EXPECT_EQ(got.back(), QStringLiteral("словозб"));
}
