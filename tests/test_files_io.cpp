// Whole-file reads and owner-only new files.
#include "kalivra/errors.h"
#include "kalivra/platform/files_io.h"
#include "support/common.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QFileInfo>

#include <cerrno>
#include <functional>

using namespace kalivra;
using kalivra::testing::mode_of;
using kalivra::testing::read_all;
using kalivra::testing::TempEnv;
using kalivra::testing::write_all;

namespace {

// Checks whole-file reads and the creation of new files against a temporary directory. The tests
// make a file, read it back with and without a byte cap, and compare errno values for the failing
// calls. This helper runs a call and turns a thrown OSError into its errno. It gives 0 when
// nothing is thrown, so a call that wrongly succeeds fails the comparison, while an exception of
// another type passes through to the test.
int errno_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const OSError& e) {
        return e.err();
    }
    return 0;
}

}  // namespace

TEST(FilesIo, ReadsWholeFilesAcrossChunksAndStopsAtTheCap) {
    TempEnv env;
    const QString path = env.path(QStringLiteral("big.bin"));
    QByteArray data;
    for (int i = 0; i < 200000; ++i) data.append(char(i * 7));  // more than one read's worth
    write_all(path, data);
    EXPECT_EQ(platform::read_file(path), data);
    EXPECT_EQ(platform::read_file(path, 33), data.left(33));
    EXPECT_EQ(platform::read_file(path, 0), QByteArray());
    // A cap one byte above the size is no error: the read ends with the file and returns its
    // 200000 bytes.
    EXPECT_EQ(platform::read_file(path, data.size() + 1), data);

    const QString empty = env.path(QStringLiteral("empty"));
    write_all(empty, {});
    EXPECT_EQ(platform::read_file(empty), QByteArray());

    // A capped read into a buffer that held more leaves only what was read.
    QByteArray out(64, 'x');
    platform::read_file_into(path, out, 5);
    EXPECT_EQ(out, data.left(5));

    EXPECT_EQ(errno_of([&] { platform::read_file(env.path(QStringLiteral("missing"))); }), ENOENT);
    EXPECT_EQ(errno_of([&] { platform::read_file(env.root()); }), EISDIR);
}

TEST(FilesIo, NewFileIsOwnerOnlyAndNeverReplacesOne) {
    TempEnv env;
    const QString path = env.path(QStringLiteral("new.bin"));
    platform::write_new_file(path, "содержимое");
    EXPECT_EQ(read_all(path), QByteArray("содержимое"));
    EXPECT_EQ(mode_of(path), 0600);

    EXPECT_EQ(errno_of([&] { platform::write_new_file(path, "другое"); }), EEXIST);
    EXPECT_EQ(read_all(path), QByteArray("содержимое"));
    // The parent folder is missing and must stay missing: the call reports ENOENT, and the next
    // check shows that it made no folder on the way.
    EXPECT_EQ(errno_of([&] { platform::write_new_file(env.path(QStringLiteral("no/such")), "x"); }), ENOENT);
    EXPECT_FALSE(QFileInfo::exists(env.path(QStringLiteral("no"))));
}
