// Owner-only folders: what is made, what is left alone, what is in the way.
#include "kalivra/errors.h"
#include "kalivra/platform/private_files.h"
#include "support/common.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace kalivra;
using kalivra::testing::mode_of;
using kalivra::testing::TempEnv;
using kalivra::testing::write_all;

namespace {

// errno and path of the OSError `f` throws; 0 when it throws none.
std::pair<int, QString> os_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const OSError& e) {
        return {e.err(), e.path()};
    }
    return {0, {}};
}

}  // namespace

TEST(PrivateDirs, MakesMissingFoldersExactlyOwnerOnlyAndLeavesExistingOnes) {
    TempEnv env;
    const QString kept = env.path(QStringLiteral("kept"));
    ASSERT_EQ(::mkdir(QFile::encodeName(kept).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(kept).constData(), 0755), 0);
    const mode_t old_mask = ::umask(0077 | 0200);  // even a umask that takes the owner's write bit
    platform::make_private_dirs(kept + QStringLiteral("/a//b/"));
    ::umask(old_mask);
    EXPECT_EQ(mode_of(kept), 0755);
    EXPECT_EQ(mode_of(kept + QStringLiteral("/a")), 0700);
    EXPECT_EQ(mode_of(kept + QStringLiteral("/a/b")), 0700);
    EXPECT_NO_THROW(platform::make_private_dirs(kept + QStringLiteral("/a/b")));  // again: nothing to do
}

TEST(PrivateDirs, SomethingInTheWayIsAnErrorAndEarlierFoldersRemain) {
    TempEnv env;
    const QString root = env.path(QStringLiteral("r"));
    platform::make_private_dirs(root);

    // A file as the folder itself, or as a parent: ENOTDIR, naming the file.
    const QString file = root + QStringLiteral("/file");
    write_all(file, "x");
    EXPECT_EQ(os_error([&] { platform::make_private_dirs(file); }), std::make_pair(ENOTDIR, file));
    EXPECT_EQ(os_error([&] { platform::make_private_dirs(file + QStringLiteral("/sub")); }),
              std::make_pair(ENOTDIR, file));

    // A dangling link: mkdir's EEXIST, not the ENOENT of following the link.
    const QString link = root + QStringLiteral("/made/link");
    platform::make_private_dirs(root + QStringLiteral("/made"));
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(link).constData()), 0);
    EXPECT_EQ(os_error([&] { platform::make_private_dirs(link + QStringLiteral("/sub")); }),
              std::make_pair(EEXIST, link));
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/made")).isDir());
}
