// User-bound protection: only the same user key and entropy open a blob.
#include "kalivra/errors.h"
#include "kalivra/platform/protect.h"
#include "support/common.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QFileInfo>

#include <thread>
#include <vector>

using namespace kalivra;
using kalivra::testing::mode_of;
using kalivra::testing::read_all;
using kalivra::testing::TempEnv;

namespace {

const QByteArray SECRET = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

}  // namespace

TEST(Protect, RoundTripUnderTheUserKey) {
    TempEnv env;
    const QString dir = env.home() + QStringLiteral("/.config/kalivra");
    EXPECT_FALSE(QFileInfo::exists(dir));
    for (const QByteArray& data : {QByteArray(), SECRET, QByteArray("токен")}) {
        const QByteArray blob = platform::protect(data, "entropy");
        EXPECT_GT(blob.size(), data.size());
        EXPECT_EQ(platform::unprotect(blob, "entropy"), data);
    }
    // The key is made once, owner-only, outside the data folder.
    const QString key = dir + QStringLiteral("/user.key");
    EXPECT_EQ(QFileInfo(key).size(), 32);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_FALSE(key.startsWith(env.data_dir()));
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"user.key"});

    // Equal data gives different blobs; no blob carries the data in the clear.
    const QByteArray a = platform::protect(SECRET), b = platform::protect(SECRET);
    EXPECT_NE(a, b);
    EXPECT_FALSE(a.contains(SECRET));
    EXPECT_EQ(platform::unprotect(b), SECRET);
}

TEST(Protect, FallsBackToHomeConfig) {
    TempEnv env;
    env.set("XDG_CONFIG_HOME", std::nullopt);
    const QByteArray blob = platform::protect(SECRET);
    EXPECT_TRUE(QFileInfo::exists(env.home() + QStringLiteral("/.config/kalivra/user.key")));
    env.set("XDG_CONFIG_HOME", "relative/path");  // not absolute: ignored
    EXPECT_EQ(platform::unprotect(blob), SECRET);
}

TEST(Protect, OtherUserEntropyOrDamageDoesNotOpen) {
    TempEnv env;
    const QByteArray blob = platform::protect(SECRET, "entropy");
    EXPECT_THROW(platform::unprotect(blob, "entropx"), RuntimeError);
    EXPECT_THROW(platform::unprotect(blob), RuntimeError);
    EXPECT_THROW(platform::unprotect(platform::protect(SECRET), "entropy"), RuntimeError);
    for (int i = 0; i < blob.size(); ++i) {
        QByteArray bad = blob;
        bad[i] = char(bad[i] ^ 0x01);
        EXPECT_THROW(platform::unprotect(bad, "entropy"), RuntimeError) << i;
    }
    for (int n : {0, 1, 28, 29, int(blob.size()) - 1}) {
        EXPECT_THROW(platform::unprotect(blob.left(n), "entropy"), RuntimeError) << n;
    }
    try {
        platform::unprotect(QByteArray(), "entropy");
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("защищённые данные не открываются: они повреждены или созданы для другого пользователя"));
    }

    // Another user: another configuration folder, another key.
    env.set("XDG_CONFIG_HOME", env.path(QStringLiteral("other")).toUtf8());
    EXPECT_THROW(platform::unprotect(blob, "entropy"), RuntimeError);  // no key there yet
    EXPECT_FALSE(QFileInfo::exists(env.path(QStringLiteral("other/kalivra/user.key"))));
    const QByteArray theirs = platform::protect(SECRET, "entropy");
    EXPECT_THROW(platform::unprotect(blob, "entropy"), RuntimeError);
    env.set("XDG_CONFIG_HOME", (env.home() + QStringLiteral("/.config")).toUtf8());
    EXPECT_THROW(platform::unprotect(theirs, "entropy"), RuntimeError);
    EXPECT_EQ(platform::unprotect(blob, "entropy"), SECRET);
}

TEST(Protect, DamagedUserKeyIsNeverReplaced) {
    TempEnv env;
    const QByteArray blob = platform::protect(SECRET);
    const QString key = env.home() + QStringLiteral("/.config/kalivra/user.key");
    const QByteArray good = read_all(key);
    kalivra::testing::write_all(key, good.left(31));
    EXPECT_THROW(platform::protect(SECRET), RuntimeError);
    EXPECT_THROW(platform::unprotect(blob), RuntimeError);
    EXPECT_EQ(read_all(key), good.left(31));
    kalivra::testing::write_all(key, good);
    EXPECT_EQ(platform::unprotect(blob), SECRET);
}

TEST(Protect, ThreadsShareOneNewKey) {
    TempEnv env;
    std::vector<QByteArray> blobs(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { blobs[i] = platform::protect(SECRET); });
    for (auto& t : threads) t.join();
    for (const QByteArray& b : blobs) EXPECT_EQ(platform::unprotect(b), SECRET);
}
