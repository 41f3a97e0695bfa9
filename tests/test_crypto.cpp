// The document cipher and the key files.
#include "kalivra/errors.h"
#include "kalivra/platform/protect.h"
#include "kalivra/storage/crypto.h"
#include "kalivra/storage/db.h"
#include "support/common.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <exception>
#include <set>

#include <sys/stat.h>

using namespace kalivra;
using namespace kalivra::storage;
using kalivra::testing::mode_of;
using kalivra::testing::read_all;
using kalivra::testing::TempEnv;
using kalivra::testing::write_all;

namespace {

// Fixed 32-byte key, so the FieldCipher tests below can open each other's objects' output and only
// the nonce varies between runs.
const QByteArray KEY(32, '\x07');

// Hidden names are included and the result is sorted by name, so a stray temporary file shows up
// and lists can be compared directly. A folder that does not exist gives an empty list too.
QStringList entries(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

// Empty, one-byte and large inputs are each tried with and without associated data, through both
// the copying and the in-place decryption.
TEST(FieldCipher, RoundTripAndLength) {
    const FieldCipher c(KEY);
    for (const QByteArray& data : {QByteArray(), QByteArray("x"), QByteArray(100000, '\0')}) {
        for (const QByteArray& aad : {QByteArray(), QByteArray("0042_scan.pdf")}) {
            const QByteArray blob = c.encrypt(data, aad);
            // The fixed cost is 12 bytes of nonce in front and 16 bytes of tag behind, so "x"
            // becomes 29 bytes and empty input still gives 28.
            EXPECT_EQ(blob.size(), data.size() + 28);
            EXPECT_EQ(c.decrypt(blob, aad), data);
            QByteArray in_place = blob;
            c.decrypt_in_place(in_place, aad);
            // In-place decryption puts the plaintext where the ciphertext stood, so it starts
            // after the nonce and not at offset 0.
            EXPECT_EQ(in_place.mid(FieldCipher::NONCE_SIZE, data.size()), data);
        }
    }
    const QByteArray a = c.encrypt("same", "n"), b = c.encrypt("same", "n");
    EXPECT_NE(a, b);
    // The leading 12 bytes are the nonce. It has to be new for each call, otherwise equal
    // documents under one key would give equal blobs.
    EXPECT_NE(a.left(12), b.left(12));
    EXPECT_EQ(c.decrypt(a, "n"), "same");
    EXPECT_EQ(c.decrypt(b, "n"), "same");
    // Another object with the same key opens it; another key does not.
    EXPECT_EQ(FieldCipher(KEY).decrypt(a, "n"), "same");
    EXPECT_THROW(FieldCipher(QByteArray(32, '\x08')).decrypt(a, "n"), InvalidTag);
}

// 31 and 33 sit on either side of the only accepted length. The try block is used instead of
// EXPECT_THROW because the message is checked as well.
TEST(FieldCipher, RefusesKeysOfOtherLengths) {
    for (int n : {0, 16, 31, 33, 64}) {
        try {
            FieldCipher c{QByteArray(n, 'k')};
            ADD_FAILURE() << n;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("нужен 32-байтовый ключ"));
        }
    }
    EXPECT_NO_THROW(FieldCipher{QByteArray(32, 'k')});
}

TEST(FieldCipher, AnyChangeFailsAuthentication) {
    const FieldCipher c(KEY);
    const QByteArray blob = c.encrypt("document body", "name.pdf");
    // The 13-byte text gives a 41-byte blob, and each of its bytes is damaged in turn, always on a
    // fresh copy.
    for (int i = 0; i < blob.size(); ++i) {  // nonce, ciphertext and tag
        QByteArray bad = blob;
        bad[i] = char(bad[i] ^ 0x80);
        EXPECT_THROW(c.decrypt(bad, "name.pdf"), InvalidTag) << i;
    }
    // The associated data is not stored in the blob, so the caller must supply exactly what was
    // used for encryption; leaving it out fails just like a wrong name.
    EXPECT_THROW(c.decrypt(blob), InvalidTag);
    EXPECT_THROW(c.decrypt(blob, "other.pdf"), InvalidTag);
    // In place, a failure leaves no decrypted byte behind.
    QByteArray wrong = blob;
    EXPECT_THROW(c.decrypt_in_place(wrong, "other.pdf"), InvalidTag);
    // 13 is the length of "document body". Its place in the buffer must hold zeros after the
    // failure, so a caller that ignores the exception finds no text there.
    EXPECT_EQ(wrong.mid(FieldCipher::NONCE_SIZE, 13), QByteArray(13, '\0'));
    QByteArray short_blob = blob.left(FieldCipher::OVERHEAD - 1);
    EXPECT_THROW(c.decrypt_in_place(short_blob), InvalidTag);
    EXPECT_THROW(c.decrypt(blob + 'x', "name.pdf"), InvalidTag);
    // Anything under 28 bytes cannot hold both nonce and tag. It must end in the same InvalidTag
    // as damaged data, so callers have one error to handle, even for an empty blob.
    for (int n = 0; n <= 27; ++n) EXPECT_THROW(c.decrypt(blob.left(n), "name.pdf"), InvalidTag) << n;
    // Empty associated data is the same as none.
    EXPECT_EQ(c.decrypt(c.encrypt("x"), QByteArray("")), "x");
}

// The string methods are the byte methods with UTF-8 conversion of both text and associated data,
// so blobs made by one pair open with the other.
TEST(FieldCipher, TextPair) {
    const FieldCipher c(KEY);
    const QString text = QStringLiteral("Иванов Иван Иванович 😀");
    const QByteArray blob = c.encrypt_str(text, QStringLiteral("имя"));
    // Length follows the UTF-8 bytes, not the characters: 18 Cyrillic letters take 36 bytes, three
    // spaces 3 and the emoji 4, so the blob is 43 + 28 = 71 bytes.
    EXPECT_EQ(blob.size(), text.toUtf8().size() + 28);
    EXPECT_EQ(c.decrypt_str(blob, QStringLiteral("имя")), text);
    EXPECT_EQ(c.decrypt(blob, QStringLiteral("имя").toUtf8()), text.toUtf8());
    EXPECT_EQ(c.decrypt_str(c.encrypt(text.toUtf8(), "a"), QStringLiteral("a")), text);
    // Only the case of the last letter differs, which shows that associated data is matched byte
    // for byte without folding.
    EXPECT_THROW(c.decrypt_str(blob, QStringLiteral("имЯ")), InvalidTag);

    const QByteArray empty = c.encrypt_str(QString());
    EXPECT_EQ(empty.size(), 28);
    EXPECT_EQ(c.decrypt_str(empty), QString());
    // A leading byte-order mark is kept as text.
    EXPECT_EQ(c.decrypt_str(c.encrypt("\xEF\xBB\xBFx")), QStringLiteral("\uFEFFx"));
    // These bytes authenticate correctly but are not UTF-8. The error is therefore ValueError, not
    // InvalidTag, and no replacement characters are returned.
    EXPECT_THROW(c.decrypt_str(c.encrypt("\xFF\xFE")), ValueError);
    // A lone high surrogate has no UTF-8 form, so it is refused before it could be stored as
    // something else.
    EXPECT_THROW(c.encrypt_str(QString(QChar(0xD800))), ValueError);
}

// Each test gets its own TempEnv, because the framework builds a new fixture object per test.
// Every manager() call builds another KeyManager over the same paths, which stands in for a
// program restart.
class Keys : public ::testing::Test {
protected:
    QString keys() const { return env.path(QStringLiteral("data/keys")); }
    QString db() const { return env.path(QStringLiteral("data/kalivra.db")); }
    QString files() const { return env.path(QStringLiteral("data/files")); }
    KeyManager manager() const { return KeyManager(keys(), {.db_file = db(), .files_dir = files()}); }
    TempEnv env;
};

TEST_F(Keys, FirstStartCreatesProtectedKeys) {
    const KeyManager km = manager();
    EXPECT_FALSE(km.exists(QStringLiteral("db")));
    EXPECT_FALSE(QFileInfo::exists(keys()));  // exists() creates nothing

    // The first request for a key generates it, protects it and writes its file; later requests
    // read that file.
    const QByteArray db_key = km.db_key();
    const QByteArray field_key = km.field_key();
    EXPECT_EQ(db_key.size(), 32);
    EXPECT_EQ(field_key.size(), 32);
    EXPECT_NE(db_key, field_key);
    EXPECT_TRUE(km.exists(QStringLiteral("db")));
    EXPECT_EQ(entries(keys()), (QStringList{"db.bin", "field.bin"}));  // no .tmp left
    EXPECT_EQ(mode_of(keys()), 0700u);
    EXPECT_EQ(mode_of(keys() + QStringLiteral("/db.bin")), 0600u);

    // On disk only the protected blob: never the raw key.
    const QByteArray db_blob = read_all(keys() + QStringLiteral("/db.bin"));
    EXPECT_FALSE(db_blob.contains(db_key));
    EXPECT_FALSE(read_all(keys() + QStringLiteral("/field.bin")).contains(field_key));
    EXPECT_EQ(dpapi_unprotect(db_blob), db_key);
    EXPECT_THROW(platform::unprotect(db_blob), RuntimeError);  // bound to the program's entropy

    // Nothing is cached, and the same file gives the same key.
    EXPECT_EQ(km.db_key(), db_key);
    EXPECT_EQ(manager().field_key(), field_key);
}

// A new key is refused when data that needs the old one exists, since that data could never be
// opened again. "db" is guarded by a non-empty database file, "field" by files lying directly in
// the documents folder, and other names by nothing.
TEST_F(Keys, MissingKeyWithDataIsNeverReplaced) {
    struct Case {
        const char* what;
        QStringList files;  // relative to the data folder; "x/" is a folder
        bool db_empty;
        const char* key;
        bool missing;
    };
    const Case cases[] = {
        {"empty data folder", {}, false, "db", false},
        {"database of 0 bytes", {"kalivra.db"}, true, "db", false},
        {"database of 1 byte", {"kalivra.db"}, false, "db", true},
        {"no documents folder", {}, false, "field", false},
        {"empty documents folder", {"files/"}, false, "field", false},
        {"only subfolders with files", {"files/sub/a.bin", "files/sub2/"}, false, "field", false},
        {"one document", {"files/0001.bin"}, false, "field", true},
        {"one hidden document", {"files/.0001"}, false, "field", true},
        {"database alone does not guard field", {"kalivra.db"}, false, "field", false},
        {"documents alone do not guard db", {"files/0001.bin"}, false, "db", false},
        {"any other name", {"kalivra.db", "files/0001.bin"}, false, "token", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole data folder goes, keys included. A key file left from the previous row would
        // simply be read, and the check for guarded data would not be exercised.
        QDir(env.data_dir()).removeRecursively();
        QDir().mkpath(env.data_dir());
        for (const QString& rel : c.files) {
            const QString path = env.data_dir() + u'/' + rel;
            if (rel.endsWith(u'/')) QDir().mkpath(path);
            else write_all(path, rel == QStringLiteral("kalivra.db") && c.db_empty ? QByteArray() : "data");
        }
        const KeyManager km = manager();
        const QString name = QString::fromLatin1(c.key);
        // The predicate is asked first, on its own, and then _get must act in agreement with it.
        EXPECT_EQ(km._protected_data_exists(name), c.missing);
        if (c.missing) {
            try {
                km._get(name);
                ADD_FAILURE() << "no KeyMissingError";
            } catch (const KeyMissingError& e) {
                EXPECT_EQ(e.key_name(), name);
            }
            EXPECT_EQ(entries(keys()), QStringList());  // folder made, nothing written
        } else {
            EXPECT_EQ(km._get(name).size(), 32);
            EXPECT_EQ(entries(keys()), QStringList{name + QStringLiteral(".bin")});
        }
    }
}

// Data lies in the usual places, but this manager was given no paths to watch, so it has no
// grounds to refuse.
TEST_F(Keys, WithoutGuardedPathsAKeyIsAlwaysMade) {
    write_all(db(), "data");
    write_all(files() + QStringLiteral("/0001.bin"), "data");
    const KeyManager km(keys());
    EXPECT_EQ(km.db_key().size(), 32);
    EXPECT_EQ(km.field_key().size(), 32);
}

// A key file that exists but cannot be opened is a different case from a missing one: it raises
// DatabaseLockedError and the file must stay byte for byte as it was, since it may become readable
// later.
TEST_F(Keys, UnreadableKeyFileIsLockedAndLeftAlone) {
    const KeyManager km = manager();
    const QByteArray good = km.db_key();
    const QString path = keys() + QStringLiteral("/db.bin");
    const QByteArray blob = read_all(path);

    QByteArray flipped = blob;
    flipped[flipped.size() - 1] = char(flipped.back() ^ 1);
    // A well-formed blob around the right key, but bound to different entropy, so unprotecting it
    // must still fail.
    const QByteArray other_entropy = platform::protect(good, "another-value!");
    const QByteArray contents[] = {QByteArray(), QByteArray("random bytes, not a blob"), blob.left(20),
                                   flipped, other_entropy};
    for (const QByteArray& content : contents) {
        write_all(path, content);
        // The second attempt shows that the first failure neither replaced the file nor changed
        // the outcome.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                km.db_key();
                ADD_FAILURE() << "opened";
            } catch (const KeyMissingError&) {
                ADD_FAILURE() << "KeyMissingError";
            } catch (const DatabaseLockedError& e) {
                EXPECT_EQ(e.message(), QStringLiteral("ключ db недоступен (RuntimeError)"));
                // The cause stays attached.
                try {
                    // This throws the nested exception if there is one; otherwise it returns and
                    // the next line reports the failure.
                    std::rethrow_if_nested(e);
                    ADD_FAILURE() << "no cause";
                } catch (const RuntimeError& cause) {
                    EXPECT_FALSE(cause.message().isEmpty());
                }
            }
            EXPECT_EQ(read_all(path), content);
            EXPECT_EQ(entries(keys()), (QStringList{"db.bin"}));
        }
    }

    // A key file of another user: another user key in another configuration folder.
    env.set("XDG_CONFIG_HOME", env.path(QStringLiteral("other-user")).toUtf8());
    // Protected while the other configuration folder is active, then read after switching back, so
    // the user key is the only thing that does not match.
    write_all(path, dpapi_protect(good));
    env.set("XDG_CONFIG_HOME", (env.home() + QStringLiteral("/.config")).toUtf8());
    EXPECT_THROW(km.db_key(), DatabaseLockedError);

    // A key file that cannot be read at all names its kind too.
    ::chmod(QFile::encodeName(path).constData(), 0);
    // Root can read the file despite mode 0, so the check would fail there for no good reason.
    if (::geteuid() != 0) {
        try {
            km.db_key();
            ADD_FAILURE();
        } catch (const DatabaseLockedError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("ключ db недоступен (OSError)"));
        }
    }
    ::chmod(QFile::encodeName(path).constData(), 0600);

    // With the original blob back, the same manager object returns the original key, so earlier
    // failures are not remembered.
    write_all(path, blob);
    EXPECT_EQ(km.db_key(), good);
}

// A leftover from an interrupted write must not block key creation, nor pass on its 0644 mode or
// its old bytes to the final file.
TEST_F(Keys, LeftoverTemporaryFileIsOverwritten) {
    write_all(keys() + QStringLiteral("/field.tmp"), "half written");
    ::chmod(QFile::encodeName(keys() + QStringLiteral("/field.tmp")).constData(), 0644);
    const QByteArray key = manager().field_key();
    EXPECT_EQ(entries(keys()), QStringList{"field.bin"});
    EXPECT_EQ(mode_of(keys() + QStringLiteral("/field.bin")), 0600u);
    EXPECT_EQ(manager().field_key(), key);
}

TEST_F(Keys, CustomProtectionAndItsFailures) {
    int protects = 0;
    const KeyManager km(keys(), {.protect = [&](const QByteArray& d) { ++protects; return "P" + d; },
                                 .unprotect = [](const QByteArray& b) { return b.mid(1); }});
    const QByteArray key = km._get(QStringLiteral("token"));
    EXPECT_EQ(read_all(keys() + QStringLiteral("/token.bin")), "P" + key);
    EXPECT_EQ(km._get(QStringLiteral("token")), key);
    // The second _get read the file and protected nothing anew.
    EXPECT_EQ(protects, 1);
    // Whatever the unprotect gives back is the key, whatever its length.
    write_all(keys() + QStringLiteral("/short.bin"), "Pabc");
    EXPECT_EQ(km._get(QStringLiteral("short")), "abc");

    // A failing protection reaches the caller unwrapped, and no key file appears.
    const KeyManager failing(keys(), {.protect = [](const QByteArray&) -> QByteArray {
                                          throw OSError(EIO, QStringLiteral("сбой"));
                                      }});
    // Unlike a failed unprotect, which is turned into DatabaseLockedError, this error arrives with
    // its own type.
    EXPECT_THROW(failing.db_key(), OSError);
    EXPECT_FALSE(failing.exists(QStringLiteral("db")));
}
