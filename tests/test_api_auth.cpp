// Device identity and the token store: what reaches the token file and what survives a restart.
#include "kalivra/api/auth.h"
#include "kalivra/errors.h"
#include "kalivra/platform/identity.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

using namespace kalivra;
using namespace kalivra::api;
using kalivra::testing::TempEnv;
using kalivra::testing::read_all;
using kalivra::testing::write_all;

namespace {

AuthInfo both(const QString& at, const QString& rt) { return AuthInfo{at, rt}; }

// A reversible stand-in for the user-bound protection that a test can break.
QByteArray fake_protect(const QByteArray& d) { return "P:" + d; }
// The throw plays the part of data protected with another key, which the store has to turn into
// "no session" instead of passing the error on.
QByteArray fake_unprotect(const QByteArray& b) {
    if (!b.startsWith("P:")) throw RuntimeError(QStringLiteral("не наш ключ"));
    return b.mid(2);
}

}  // namespace

TEST(TokenStore, FileHoldsOnlyTheProtectedRefreshToken) {
    TempEnv env;
    const QString path = env.data_dir() + QStringLiteral("/auth.bin");
    {
        TokenStore store(path);
        // A missing file is the normal first start and simply means no session.
        EXPECT_FALSE(store.refresh_token());
        store.update(both(QStringLiteral("access-secret-1"), QStringLiteral("refresh-secret-1")));
        EXPECT_EQ(store.access_token(), QStringLiteral("access-secret-1"));
    }
    const QByteArray raw = read_all(path);
    EXPECT_FALSE(raw.contains("refresh-secret-1"));
    EXPECT_FALSE(raw.contains("access-secret"));
    // The file holds base64 text, so a token that was merely encoded would slip past the plain
    // search above. This check rules that out.
    EXPECT_FALSE(raw.contains(QByteArray("refresh-secret-1").toBase64()));
    EXPECT_TRUE(raw.startsWith("{\"refresh_protected\": \"")) << raw.constData();
    EXPECT_FALSE(raw.endsWith('\n'));
    // No temporary file may stay beside the real one, as it would hold a second copy of the
    // record.
    EXPECT_FALSE(QFile::exists(env.data_dir() + QStringLiteral("/auth.tmp")));
    EXPECT_EQ(QFile(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    // A second store on the same path plays a restart. The refresh token comes back from the file,
    // while the access token lived in memory alone and is gone.
    TokenStore again(path);
    EXPECT_EQ(again.refresh_token(), QStringLiteral("refresh-secret-1"));
    EXPECT_FALSE(again.access_token());
}

TEST(TokenStore, FileOfAnotherUserKeyIsClearedOnLoad) {
    TempEnv env;
    const QString path = env.data_dir() + QStringLiteral("/auth.bin");
    TokenStore(path).update(both(QStringLiteral("a"), QStringLiteral("r")));
    ASSERT_TRUE(QFile::exists(path));

    // Another user: another per-user key folder.
    QDir().mkpath(env.path(QStringLiteral("other-user")));
    // This has to be set before the new store is built. The file itself is untouched, but its
    // contents can no longer be unprotected, so the store drops the session and removes the file.
    env.set("XDG_CONFIG_HOME", env.path(QStringLiteral("other-user")).toUtf8());
    TokenStore other(path);
    EXPECT_FALSE(other.refresh_token());
    EXPECT_FALSE(QFile::exists(path));
}

TEST(TokenStore, UnreadableFilesAreClearedAndNullIsNoSession) {
    TempEnv env;
    const QString path = env.data_dir() + QStringLiteral("/auth.bin");
    QDir().mkpath(env.data_dir());
    struct Case {
        const char* name;
        QByteArray content;
        bool file_stays;
    };
    // The cases fail at different depths: no JSON object, a field that is not text, bad base64, a
    // refused key ("X:" instead of "P:"), or unprotected bytes that are not UTF-8. Those files are
    // removed. Null and empty text are proper records of "no session", so their files stay.
    const Case cases[] = {
        {"array", "[1, 2]", false},
        {"not JSON", "refresh=abc", false},
        {"bad base64", "{\"refresh_protected\": \"***\"}", false},
        {"not our key", "{\"refresh_protected\": \"" + QByteArray("X:abc").toBase64() + "\"}", false},
        {"not UTF-8 inside", "{\"refresh_protected\": \"" + QByteArray("P:\xff\xfe").toBase64() + "\"}", false},
        {"not UTF-8 file", "{\"refresh_protected\": \"\xff\"}", false},
        {"number", "{\"refresh_protected\": 5}", false},
        {"null", "{\"refresh_protected\": null}", true},
        {"empty text", "{\"refresh_protected\": \"\", \"other\": 1}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_all(path, c.content);
        TokenStore store(path, fake_protect, fake_unprotect);
        EXPECT_FALSE(store.refresh_token());
        EXPECT_FALSE(store.access_token());
        EXPECT_EQ(QFile::exists(path), c.file_stays);
    }
    // The same layout with a good value loads, which shows that the cases above fail by their
    // content. The additional field is ignored, and no access token is expected from it.
    write_all(path, "{\"refresh_protected\": \"" + QByteArray("P:rt-9").toBase64() + "\", \"access\": \"x\"}");
    EXPECT_EQ(TokenStore(path, fake_protect, fake_unprotect).refresh_token(), QStringLiteral("rt-9"));
}

TEST(TokenStore, ReplaceOnlyOverTheTokenThatWasSent) {
    TempEnv env;
    const QString path = env.data_dir() + QStringLiteral("/auth.bin");
    TokenStore store(path, fake_protect, fake_unprotect);
    store.update(both(QStringLiteral("a1"), QStringLiteral("r1")));
    const QByteArray before = read_all(path);

    // The first argument must equal the refresh token held now. As r0 is not r1, neither memory
    // nor file changes, so a late answer to an old request cannot overwrite a newer session.
    EXPECT_FALSE(store.replace(QStringLiteral("r0"), both(QStringLiteral("a2"), QStringLiteral("r2"))));
    EXPECT_EQ(store.refresh_token(), QStringLiteral("r1"));
    EXPECT_EQ(read_all(path), before);

    EXPECT_TRUE(store.replace(QStringLiteral("r1"), both(QStringLiteral("a2"), QStringLiteral("r2"))));
    EXPECT_EQ(store.access_token(), QStringLiteral("a2"));
    EXPECT_EQ(TokenStore(path, fake_protect, fake_unprotect).refresh_token(), QStringLiteral("r2"));

    store.clear();
    EXPECT_FALSE(QFile::exists(path));
    // After clear() there is no token to compare with, so the answer to a refresh still under way
    // at sign-out cannot bring the session back.
    EXPECT_FALSE(store.replace(QStringLiteral("r2"), both(QStringLiteral("a3"), QStringLiteral("r3"))));
    EXPECT_FALSE(store.refresh_token());
    EXPECT_FALSE(QFile::exists(path));

    // A record without a refresh token is written as null: no session after a restart.
    store.update(AuthInfo{QStringLiteral("a4"), QString()});
    // The record above carries an empty string rather than nullopt as its refresh token, and both
    // the file and the next load treat it as none.
    EXPECT_EQ(read_all(path), QByteArray("{\"refresh_protected\": null}"));
    EXPECT_FALSE(TokenStore(path, fake_protect, fake_unprotect).refresh_token());
}

TEST(TokenStore, MemoryOnlyStoreTouchesNoDisk) {
    TempEnv env;
    TokenStore store;
    store.update(both(QStringLiteral("a"), QStringLiteral("r")));
    EXPECT_EQ(store.refresh_token(), QStringLiteral("r"));
    store.clear();
    EXPECT_FALSE(store.refresh_token());
    // A data folder that was not created gives an empty list too, so this holds whether or not the
    // folder exists.
    EXPECT_TRUE(QDir(env.data_dir()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST(TokenStore, FromResponseTakesTextsOnly) {
    using json::Json;
    const auto full = AuthInfo::from_response(Json{{"access_token", "a"}, {"refresh_token", "r"}, {"x", 1}});
    EXPECT_EQ(full.access_token, QStringLiteral("a"));
    EXPECT_EQ(full.refresh_token, QStringLiteral("r"));
    // Values of another type count as missing instead of raising an error, so a caller has to test
    // both tokens before use.
    const auto odd = AuthInfo::from_response(Json{{"access_token", 5}, {"refresh_token", Json::object()}});
    EXPECT_FALSE(odd.access_token);
    EXPECT_FALSE(odd.refresh_token);
    EXPECT_FALSE(AuthInfo::from_response(Json::object()).refresh_token);
}

TEST(DeviceIdentity, FingerprintFromGuidAndUpperCaseName) {
    TempEnv env;
    const QString id_file = env.path(QStringLiteral("machine-id"));
    // The line break at the end must not reach the fingerprint: the expected hash below is taken
    // over the bare 32 characters.
    write_all(id_file, "0123456789abcdef0123456789abcdef\n");
    platform::detail::use_machine_id_file(id_file);
    auto sha = [](const QString& s) {
        return QString::fromLatin1(QCryptographicHash::hash(s.toUtf8(), QCryptographicHash::Sha256).toHex());
    };

    // Of 70 letters 64 are kept. The device name keeps its letter case, while the fingerprint
    // hashes the id, a bar and the name in upper case.
    const QString long_name = QString(70, u'w');
    env.set("COMPUTERNAME", long_name.toUtf8());
    EXPECT_EQ(device_name(), QString(64, u'w'));
    EXPECT_EQ(device_fingerprint(),
              sha(QStringLiteral("0123456789abcdef0123456789abcdef|") + QString(64, u'W')));

    // Upper-casing must work for Cyrillic as well, otherwise a change of case in the computer name
    // would turn this into a new device.
    env.set("COMPUTERNAME", QByteArray("кабинет-3"));
    const QString lower = device_fingerprint();
    env.set("COMPUTERNAME", QByteArray("КАБИНЕТ-3"));
    EXPECT_EQ(device_fingerprint(), lower);
    EXPECT_EQ(lower.size(), 64);
    EXPECT_EQ(lower, lower.toLower());

    // With no readable id the fixed text "no-guid" takes its place, so a fingerprint still exists
    // but rests on the name alone.
    platform::detail::use_machine_id_file(env.path(QStringLiteral("missing")));
    EXPECT_EQ(device_fingerprint(), sha(QStringLiteral("no-guid|КАБИНЕТ-3")));
    // The path is a setting of the whole process, so it is put back for the tests that run after
    // this one.
    platform::detail::use_machine_id_file({});
}
