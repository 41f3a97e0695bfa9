// Signed updates: versions, the Ed25519 check, the version answer, the
// installer download against the local fake service, installation and clean-up.
#include "kalivra/api/http.h"
#include "kalivra/update.h"
#include "support/fake_service.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace kalivra;
using namespace kalivra::update;
using kalivra::testing::FakeReply;
using kalivra::testing::FakeService;
using kalivra::testing::TempEnv;

namespace {

// Turns a refusal into text, so that one comparison checks both that UpdateError was thrown and
// which message it carries. A call that succeeds gives the "<no UpdateError>" mark, which the
// address table uses as its expected value for accepted input. Exceptions of other types are not
// caught here and fail the test.
QString error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const UpdateError& e) {
        return e.message();
    }
    return QStringLiteral("<no UpdateError>");
}

QString sha256_hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// A throw-away Ed25519 key pair made by OpenSSL.
class SigningKey {
public:
    // The two null arguments select OpenSSL's default library context and no property query. The
    // object owns the key and frees it in the destructor, so keep one object per key: a copied
    // SigningKey would share the pointer and free it a second time.
    SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
    ~SigningKey() { EVP_PKEY_free(key_); }

    QString public_b64() const {
        // A raw Ed25519 public key is 32 bytes. In Base64 that is 44 characters ending in one '=',
        // which is why a test below can spoil just the padding with left(43).
        unsigned char raw[32];
        size_t len = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &len);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), int(len)).toBase64());
    }
    QByteArray sign_raw(const QByteArray& message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 hashes the message itself, so no digest may be named here, and OpenSSL takes the
        // whole message in a single EVP_DigestSign call instead of piecemeal updates.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        unsigned char sig[64];
        // On input len is the room in sig, on output the number of bytes written. It must be set
        // before the call, because OpenSSL refuses a buffer it is told is too short.
        size_t len = sizeof sig;
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.constData()),
                       size_t(message.size()));
        EVP_MD_CTX_free(ctx);
        return QByteArray(reinterpret_cast<const char*>(sig), int(len));
    }
    // Signs the text that signed_message builds, so a version with blanks around it is signed with
    // those blanks. Tests that need a signature over different bytes call sign_raw directly.
    QString sign(const QString& version, const QString& sha) const {
        return QString::fromLatin1(sign_raw(signed_message(version, sha)).toBase64());
    }

private:
    EVP_PKEY* key_;
};

// Has the right form for a SHA-256 digest, 64 hexadecimal digits, but belongs to no particular
// content. That is enough where only parsing or signatures are tested and no file is hashed.
const QString SHA_A = QString(64, u'a');

}  // namespace

// ---- versions ------------------------------------------------------------------

TEST(UpdateVersion, ParsesAndCompares) {
    // Missing parts are filled with "0", so "2.10" becomes 2, 10, 0, 0. The parts stay text, which
    // lets them hold numbers of any length.
    EXPECT_EQ(parse_version(QStringLiteral("2.10")).parts,
              (std::array<QString, 4>{"2", "10", "0", "0"}));
    EXPECT_EQ(parse_version(QStringLiteral(" 01.2 ")), parse_version(QStringLiteral("1.2")));
    EXPECT_EQ(parse_version(QStringLiteral("1.2")), parse_version(QStringLiteral("1.2.0.0")));

    struct Case {
        const char* remote;
        const char* local;
        bool newer;
    };
    // Parts compare as numbers: 10 is above 9 in the first row, although "10" sorts before "9" as
    // text. The last row has values too long for a 64-bit integer, so converting the parts to a
    // built-in integer type would break it.
    const Case cases[] = {
        {"0.1.10", "0.1.9", true},  {"1.2", "1.2.0", false}, {"1.2.0.1", "1.2", true},
        {"0.1.9", "0.1.10", false}, {"01.2", "1.2", false},  {"100000000000000000000001", "99999999999999999999999", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_newer(QString::fromUtf8(c.remote), QString::fromUtf8(c.local)), c.newer)
            << c.remote << " vs " << c.local;
    // With one argument the comparison is against a default local version. These two lines pin it
    // to at least 0.1.9 and below 0.1.10, so they have to change along with it.
    EXPECT_TRUE(is_newer(QStringLiteral("0.1.10")));
    EXPECT_FALSE(is_newer(QStringLiteral("0.1.9")));
}

TEST(UpdateVersion, RefusesBrokenForms) {
    // Blanks are accepted only around the whole text: "1 .2" is refused while " 01.2 " above
    // parses. An empty part is refused wherever it stands, at the start, in the middle or at the
    // end, and so is a fifth part.
    for (const char* bad : {"1.2.3.4.5", "1..2", "1.2.", "v1.2", "", "   ", ".1", "1.-2", "1 .2"}) {
        EXPECT_EQ(error_text([&] { parse_version(QString::fromUtf8(bad)); }), QStringLiteral("неверный формат версии"))
            << bad;
    }
    EXPECT_EQ(error_text([] { parse_version(std::nullopt); }), QStringLiteral("неверный формат версии"));
    // The remote version is well formed here, so the error comes from the local one: both sides
    // are parsed, and a broken local version is reported rather than treated as old.
    EXPECT_EQ(error_text([] { is_newer(QStringLiteral("1.0"), QStringLiteral("x")); }),
              QStringLiteral("неверный формат версии"));
}

// ---- signature -------------------------------------------------------------------

TEST(UpdateSignature, Rfc8032TestVector1) {
    // This vector signs the empty message, so it also shows that a zero-length QByteArray is a
    // valid input. One extra message byte, one changed signature bit or a signature of 63 bytes
    // each make the result false, without an exception.
    const QByteArray pub =
        QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    QByteArray sig = QByteArray::fromHex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
        "d25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(detail::ed25519_verify(pub, QByteArray(), sig));
    EXPECT_FALSE(detail::ed25519_verify(pub, QByteArray("x"), sig));
    sig[10] = char(sig[10] ^ 0x01);
    EXPECT_FALSE(detail::ed25519_verify(pub, QByteArray(), sig));
    EXPECT_FALSE(detail::ed25519_verify(pub, QByteArray(), sig.left(63)));
}

TEST(UpdateSignature, SignedMessageIsDomainVersionDigest) {
    // The version goes in exactly as given, blanks included, while the digest is put in lower
    // case. Both sides must build the same bytes, so a change to this layout invalidates
    // signatures made over the old one.
    EXPECT_EQ(signed_message(QStringLiteral(" 1.2 "), QString(64, u'A')),
              SIGNATURE_DOMAIN().toLatin1() + "\n 1.2 \n" + QByteArray(64, 'a'));
    // A digest with non-ASCII characters ends in ValueError here, at the level of building the
    // message. verify_signature, by contrast, reports a non-ASCII version as an ordinary invalid
    // signature, as the table in the next test shows.
    EXPECT_THROW(signed_message(QStringLiteral("1.2"), QStringLiteral("дд")), ValueError);
}

TEST(UpdateSignature, VerifiesOnlyTheExactSignedRelease) {
    const SigningKey key;
    const QString pub = key.public_b64();
    const QString version = QStringLiteral("0.2.0");
    const QString sig = key.sign(version, SHA_A);
    // 64 bytes make 21 groups of three and one byte left over, so 22 groups of four characters,
    // the last ending in "==". The "unpadded" case relies on this: left(86) removes exactly those
    // two signs.
    ASSERT_EQ(sig.size(), 88);

    EXPECT_NO_THROW(verify_signature(version, SHA_A, sig, pub));
    // The digest is signed in lower case, whatever case it is given in.
    EXPECT_NO_THROW(verify_signature(version, SHA_A.toUpper(), sig, pub));

    QByteArray raw = QByteArray::fromBase64(sig.toLatin1());
    // The bit is flipped in the decoded bytes and the result encoded again, so the text is still
    // proper Base64 and the refusal has to come from the Ed25519 check, not from decoding.
    raw[0] = char(raw[0] ^ 0x01);
    const QString flipped = QString::fromLatin1(raw.toBase64());
    // Signed with the right key over the right version and digest, with only the first line
    // different. It shows that a signature made by the same key for another purpose does not pass
    // as an update.
    const QByteArray other_domain_msg = "another-domain\n" + version.toLatin1() + '\n' + SHA_A.toLatin1();
    const QString other_domain = QString::fromLatin1(key.sign_raw(other_domain_msg).toBase64());
    const SigningKey stranger;

    const QString invalid = QStringLiteral("подпись обновления недействительна");
    struct Case {
        const char* what;
        QString version, sha, sig, key;
    };
    // Each row changes one thing against the accepted call above. Note "version with blanks": "
    // 0.2.0" parses to the same version as "0.2.0", yet the signature covers the exact text and so
    // fails.
    const Case cases[] = {
        {"one bit flipped", version, SHA_A, flipped, pub},
        {"another domain line", version, SHA_A, other_domain, pub},
        {"unpadded", version, SHA_A, sig.left(86), pub},
        {"line break inside", version, SHA_A, sig.left(40) + u'\n' + sig.mid(40), pub},
        {"missing", version, SHA_A, QString(), pub},
        {"other version", QStringLiteral("0.2.1"), SHA_A, sig, pub},
        {"version with blanks", QStringLiteral(" 0.2.0"), SHA_A, sig, pub},
        {"other digest", version, QString(64, u'b'), sig, pub},
        {"another key", version, SHA_A, sig, stranger.public_b64()},
        {"key of 31 bytes", version, SHA_A, sig,
         QString::fromLatin1(QByteArray::fromBase64(pub.toLatin1()).left(31).toBase64())},
        {"key with bad padding", version, SHA_A, sig, pub.left(43)},
        {"non-ASCII version", QStringLiteral("0.2.0д"), SHA_A, sig, pub},
    };
    // Every row must give the same message, whether the signature, the key or the signed data is
    // at fault. The signature text is decoded strictly, so a line break inside it is refused,
    // while the same break inside the key text is accepted below.
    for (const Case& c : cases)
        EXPECT_EQ(error_text([&] { verify_signature(c.version, c.sha, c.sig, c.key); }), invalid) << c.what;

    // Characters outside the alphabet in the key text are skipped.
    EXPECT_NO_THROW(verify_signature(version, SHA_A, sig, pub.left(20) + u'\n' + pub.mid(20)));
}

TEST(UpdateSignature, PlaceholderKeyMeansNoKey) {
    const QString none = QStringLiteral("публичный ключ обновлений не задан");
    // The signature is empty as well, yet the message is about the key: a placeholder key is
    // detected before the signature is looked at.
    EXPECT_EQ(error_text([] { verify_signature(QStringLiteral("1.0"), SHA_A, QString(), QStringLiteral("__KEY__")); }),
              none);
    const bool built_in_placeholder =
        PUBLIC_KEY_B64().startsWith(u"__") || PUBLIC_KEY_B64() == u"REPLACE_WITH_RELEASE_PUBLIC_KEY";
    // With a real built-in key the empty signature below would be reported as invalid instead of
    // the key as missing, so the last check only makes sense in a build that still has the
    // placeholder.
    if (!built_in_placeholder) GTEST_SKIP() << "built with a release key";
    // An empty key text falls back to the built-in key, here the placeholder.
    EXPECT_EQ(error_text([] { verify_signature(QStringLiteral("1.0"), SHA_A, QString(), QString()); }), none);
}

TEST(UpdateSignature, StrictBase64) {
    struct Case {
        const char* text;
        // No value means the text was refused. That differs from an empty array, which is the
        // correct decoding of the empty text in the first row.
        std::optional<QByteArray> bytes;
    };
    // Accepted texts have a length divisible by four and exactly the padding their bytes need: one
    // byte gives "QQ==", two give "QUI=", three need none. Blanks, a trailing line break, a '=' in
    // the middle and the '-' of the URL-safe alphabet are all refused, not skipped.
    const Case cases[] = {
        {"", QByteArray()},       {"QQ==", QByteArray("A")}, {"QUI=", QByteArray("AB")},
        {"QUJD", QByteArray("ABC")}, {"QQ", std::nullopt},   {"QQ=", std::nullopt},
        {"QUJD=", std::nullopt},  {"Q", std::nullopt},       {"QU I=", std::nullopt},
        {"QUI=\n", std::nullopt}, {"QQ===", std::nullopt},   {"Q=Q=", std::nullopt},
        {"QU-=", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::b64decode_strict(QString::fromLatin1(c.text)), c.bytes) << c.text;
}

// ---- version answer ---------------------------------------------------------------

namespace {

// The fields are passed as JSON values rather than strings, so that tests can put a number, a
// boolean or null where text is expected. The signature is a fixed dummy: parse_info only carries
// it over, and checking it is the job of verify_signature.
json::Json answer(const json::Json& url, const json::Json& version = "0.2.0", const json::Json& sha = SHA_A.toStdString()) {
    json::Json a = json::Json::object();
    a["version"] = version;
    a["url"] = url;
    a["sha256"] = sha;
    a["signature"] = "c2ln";
    return a;
}

const QString API = QStringLiteral("https://api.example.ru");

}  // namespace

TEST(UpdateInfoParse, ReadsAnOffer) {
    json::Json a = answer("https://api.example.ru/dl/Setup-0.2.0.exe", " 0.2.0 ", std::string(64, 'F'));
    a["notes"] = "Исправления";
    a["extra"] = 1;
    // The version keeps its blanks because the signature covers it as sent, while the digest comes
    // out in lower case. An unknown field such as "extra" is no error.
    const UpdateInfo info = parse_info(a, API);
    EXPECT_EQ(info.version, QStringLiteral(" 0.2.0 "));
    EXPECT_EQ(info.url, QStringLiteral("https://api.example.ru/dl/Setup-0.2.0.exe"));
    EXPECT_EQ(info.sha256, QString(64, u'f'));
    EXPECT_EQ(info.signature, QStringLiteral("c2ln"));
    EXPECT_EQ(info.notes, QStringLiteral("Исправления"));

    // An answer without a signature still parses and yields an empty one. The refusal comes later,
    // when verify_signature finds that empty text invalid, so a caller must not take a parsed
    // offer for a verified one.
    json::Json no_sig = answer("https://api.example.ru/Setup-1.exe");
    no_sig.erase("signature");
    const UpdateInfo bare = parse_info(no_sig, API);
    EXPECT_EQ(bare.signature, QString());
    EXPECT_EQ(bare.notes, QString());
    EXPECT_EQ(error_text([&] { verify_signature(bare.version, bare.sha256, bare.signature, SigningKey().public_b64()); }),
              QStringLiteral("подпись обновления недействительна"));

    // A version sent as the JSON number 2 is taken as "2". The values 0, false and null are
    // refused as a bad version in the next test.
    EXPECT_EQ(parse_info(answer("https://api.example.ru/Setup-2.exe", 2), API).version, QStringLiteral("2"));
}

TEST(UpdateInfoParse, RefusesBadAnswers) {
    const QString bad_answer = QStringLiteral("неверный ответ сервера");
    const QString bad_version = QStringLiteral("неверный формат версии");
    const QString bad_digest = QStringLiteral("неверная контрольная сумма");
    EXPECT_EQ(error_text([] { parse_info(json::Json::array({1}), API); }), bad_answer);
    EXPECT_EQ(error_text([] { parse_info("text", API); }), bad_answer);
    EXPECT_EQ(error_text([] { parse_info(answer("https://api.example.ru/Setup-1.exe", 0), API); }), bad_version);
    EXPECT_EQ(error_text([] { parse_info(answer("https://api.example.ru/Setup-1.exe", false), API); }), bad_version);
    EXPECT_EQ(error_text([] { parse_info(answer("https://api.example.ru/Setup-1.exe", nullptr), API); }), bad_version);
    // These lengths lie one below and one above the required 64, with valid digits, so only the
    // length can be the reason. The check after the loop does the reverse: right length, but 'g'
    // is no hexadecimal digit.
    for (int n : {63, 65})
        EXPECT_EQ(error_text([&] { parse_info(answer("https://api.example.ru/Setup-1.exe", "1", std::string(n, 'a')), API); }),
                  bad_digest)
            << n;
    EXPECT_EQ(error_text([] { parse_info(answer("https://api.example.ru/Setup-1.exe", "1", std::string(64, 'g')), API); }),
              bad_digest);
    // The version is checked before the address, the address before the digest.
    EXPECT_EQ(error_text([] { parse_info(answer("http://x/a", "x", "bad"), API); }), bad_version);
    EXPECT_EQ(error_text([] { parse_info(answer("http://x/a", "1", "bad"), API); }),
              QStringLiteral("адрес установщика не принадлежит серверу программы"));
}

TEST(UpdateInfoParse, InstallerAddressRules) {
    struct Case {
        const char* url;
        bool ok;
    };
    const Case cases[] = {
        {"https://api.example.ru/dl/Setup-0.2.0.exe", true},
        {"https://api.example.ru:8443/dl/Setup-0.2.0.exe", true},
        {"HTTPS://API.EXAMPLE.RU/Setup-0.2.0.exe", true},
        {"https://api.example.ru/Setup-0.2.0.exe?token=1#x", true},
        {"https://user@api.example.ru/Setup-0.2.0.exe", true},
        {"https://api.example.ru/Setup-вер_1.exe", true},
        {"http://api.example.ru/Setup-0.2.0.exe", false},
        {"https://evil.example.ru/Setup-0.2.0.exe", false},
        {"https://api.example.ru.evil.ru/Setup-0.2.0.exe", false},
        {"https://api.example.ru@evil.ru/Setup-0.2.0.exe", false},
        {"https:///Setup-0.2.0.exe", false},
        {"/Setup-0.2.0.exe", false},
        {"https://api.example.ru/Setup-0.2.0.EXE", false},
        {"https://api.example.ru/setup-0.2.0.exe", false},
        {"https://api.example.ru/Setup-.exe", false},
        {"https://api.example.ru/Setup-a%20b.exe", false},
        {"https://api.example.ru/Setup-0.2.0.exe/", false},
        {"https://api.example.ru/x/Setup-1.exe/../../y", false},
        {"https://api.example.ru/Setup-1.exe\n", true},  // line breaks are dropped by the split
        {"https://[::1/Setup-1.exe", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // Version and digest take answer's valid defaults, so the address alone decides the
        // outcome.
        const QString text = error_text([&] { parse_info(answer(c.url), API); });
        if (c.ok)
            EXPECT_EQ(text, QStringLiteral("<no UpdateError>")) << c.url;
        else
            EXPECT_EQ(text, QStringLiteral("адрес установщика не принадлежит серверу программы")) << c.url;
    }
    // The service address's own port does not matter; without a host nothing passes.
    EXPECT_NO_THROW(parse_info(answer("https://api.example.ru/Setup-1.exe"), QStringLiteral("https://API.example.ru:444/v1")));
    EXPECT_THROW(parse_info(answer("https://api.example.ru/Setup-1.exe"), QStringLiteral("not a url")), UpdateError);
    EXPECT_NO_THROW(parse_info(answer("https://[::1]:9/Setup-1.exe"), QStringLiteral("https://[::1]")));
}

TEST(UpdateFrozen, FollowsTheEnvironment) {
    TempEnv env;
    env.set("KALIVRA_FROZEN", std::nullopt);
    EXPECT_FALSE(is_frozen());
    env.set("KALIVRA_FROZEN", QByteArray());
    EXPECT_FALSE(is_frozen());
    // The value is not read as a number or a boolean: "0" is a non-empty text and therefore counts
    // as set.
    env.set("KALIVRA_FROZEN", QByteArray("0"));
    EXPECT_TRUE(is_frozen());
}

// ---- download ---------------------------------------------------------------------

namespace {

class UpdateDownload : public ::testing::Test {
protected:
    TempEnv env;
    FakeService service;
    SigningKey key;
    // The initializer uses env, so env has to stay declared above this member. The directory is
    // not created here, which lets tests check that a refused download leaves it absent.
    QString dest_dir = env.path(QStringLiteral("data/updates"));

    // Builds an offer that passes every check: the digest is that of body, and this fixture's key
    // signs it with the version. Each test then spoils one thing, either in the offer or in the
    // reply it queues. The version is trimmed for the address only; the signature covers it
    // untrimmed.
    UpdateInfo offer(const QByteArray& body, const QString& version = QStringLiteral("0.2.0")) {
        UpdateInfo info;
        info.version = version;
        info.url = service.url() + QStringLiteral("/dl/Setup-") + version.trimmed() + QStringLiteral(".exe");
        info.sha256 = sha256_hex(body);
        info.signature = key.sign(version, info.sha256);
        return info;
    }
    // Each fixture makes a new key pair, so the matching public key has to be passed in; without
    // it the built-in key would be used.
    DownloadOptions opts() {
        DownloadOptions o;
        o.public_key_b64 = key.public_b64();
        return o;
    }
    QString setup_path(const QString& version = QStringLiteral("0.2.0")) const {
        return dest_dir + QStringLiteral("/Setup-") + version + QStringLiteral(".exe");
    }
    // A reply with a body announces its length, so progress gets a total. Replies built from
    // chunks announce none unless a test adds the header itself.
    static FakeReply body_reply(const QByteArray& body) {
        FakeReply r;
        r.headers = {{"Content-Type", "application/octet-stream"}};
        r.body = body;
        return r;
    }
};

}  // namespace

TEST_F(UpdateDownload, GoodDigestGivesTheInstaller) {
    // Two full chunks and five bytes more, so the progress callback is expected three times: at
    // CHUNK_SIZE, at twice that, and at the full size for the short remainder. The count it
    // receives is the running sum, not the size of the piece.
    QByteArray body(CHUNK_SIZE * 2 + 5, '\0');
    for (int i = 0; i < body.size(); ++i) body[i] = char(i * 7 + 3);
    const UpdateInfo info = offer(body);
    service.push("/dl/Setup-0.2.0.exe", body_reply(body));

    std::vector<std::pair<qint64, std::optional<qint64>>> seen;
    DownloadOptions o = opts();
    o.progress = [&](qint64 n, std::optional<qint64> total) { seen.emplace_back(n, total); };
    const QString path = download(JobContext(), info, dest_dir, o);

    EXPECT_EQ(path, setup_path());
    EXPECT_EQ(kalivra::testing::read_all(path), body);
    const auto total = std::optional<qint64>(body.size());
    EXPECT_EQ(seen, (std::vector<std::pair<qint64, std::optional<qint64>>>{
                        {CHUNK_SIZE, total}, {CHUNK_SIZE * 2, total}, {body.size(), total}}));
    ASSERT_EQ(service.count("/dl/Setup-0.2.0.exe"), 1);
    const auto req = service.requests("/dl/Setup-0.2.0.exe").front();
    EXPECT_EQ(req.method, QByteArray("GET"));
    // The request must carry neither credentials nor a client name.
    EXPECT_TRUE(req.header("authorization").isEmpty());
    EXPECT_TRUE(req.header("user-agent").isEmpty());
    // Masking with the read bits of group and others must leave nothing: the installer is readable
    // by its owner alone.
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
}

TEST_F(UpdateDownload, UnknownLengthAndEmptyBody) {
    // A chunked answer announces no length: the progress gets no total.
    const QByteArray body = "installer bytes";
    UpdateInfo info = offer(body);
    FakeReply r;
    r.chunks = {{body.left(5)}, {body.mid(5)}};
    service.push("/dl/Setup-0.2.0.exe", r);
    std::vector<std::optional<qint64>> totals;
    DownloadOptions o = opts();
    o.progress = [&](qint64, std::optional<qint64> total) { totals.push_back(total); };
    EXPECT_EQ(kalivra::testing::read_all(download(JobContext(), info, dest_dir, o)), body);
    // Without this the loop below would pass even if progress had never been called.
    ASSERT_FALSE(totals.empty());
    for (const auto& t : totals) EXPECT_FALSE(t.has_value());

    // An empty body passes only when the empty input's digest was announced.
    const UpdateInfo empty = offer(QByteArray(), QStringLiteral("0.3.0"));
    service.push("/dl/Setup-0.3.0.exe", body_reply(QByteArray()));
    EXPECT_EQ(kalivra::testing::read_all(download(JobContext(), empty, dest_dir, opts())), QByteArray());
}

TEST_F(UpdateDownload, BadDigestDeletesTheFile) {
    // The signature is good and covers the announced digest, so the download starts. Only the
    // comparison with the received bytes fails, after which the file is removed but its directory
    // stays.
    UpdateInfo info = offer("the announced bytes");
    service.push("/dl/Setup-0.2.0.exe", body_reply("other bytes"));
    EXPECT_EQ(error_text([&] { download(JobContext(), info, dest_dir, opts()); }),
              QStringLiteral("контрольная сумма не совпала"));
    EXPECT_FALSE(QFileInfo::exists(setup_path()));
    EXPECT_TRUE(QFileInfo(dest_dir).isDir());
}

TEST_F(UpdateDownload, LengthOverTheCapWritesNothing) {
    const UpdateInfo info = offer("x");
    FakeReply r;
    // The header announces one byte more than the limit while a single byte is sent, so the
    // refusal can only come from the announced length.
    r.headers = {{"Content-Length", QByteArray::number(MAX_DOWNLOAD_BYTES + 1)}};
    r.chunks = {{"x"}};
    service.push("/dl/Setup-0.2.0.exe", r);
    EXPECT_EQ(error_text([&] { download(JobContext(), info, dest_dir, opts()); }),
              QStringLiteral("файл обновления слишком большой"));
    EXPECT_FALSE(QFileInfo::exists(setup_path()));

    // Bytes over a client's body cap end the same way.
    const QByteArray big(5000, 'b');
    const UpdateInfo info2 = offer(big);
    service.push("/dl/Setup-0.2.0.exe", body_reply(big));
    api::HttpOptions small;
    // The body has 5000 bytes against a cap of 4096, far below the download's own limit, so here
    // it is the client that stops. The options hold a plain pointer to the client, which must
    // outlive the call.
    small.max_body = 4096;
    api::HttpClient client(small);
    DownloadOptions o = opts();
    o.client = &client;
    EXPECT_EQ(error_text([&] { download(JobContext(), info2, dest_dir, o); }),
              QStringLiteral("файл обновления слишком большой"));
    EXPECT_FALSE(QFileInfo::exists(setup_path()));
}

TEST_F(UpdateDownload, OnlyStatus200AndRedirectsAreNotFollowed) {
    // 206 is a success code too, but stands for a partial body, so nothing but 200 is accepted.
    // Body and digest match in each round, which leaves the status as the only reason to refuse.
    for (int status : {404, 302, 206, 500}) {
        // An installer left from before is deleted too.
        QDir().mkpath(dest_dir);
        kalivra::testing::write_all(setup_path(), "old");
        FakeReply r = body_reply("body");
        r.status = status;
        // The target lies on the same service, so a followed redirect would show up in the count
        // after the loop.
        if (status == 302) r.headers.push_back({"Location", service.url().toUtf8() + "/dl/other.exe"});
        service.push("/dl/Setup-0.2.0.exe", r);
        EXPECT_EQ(error_text([&] { download(JobContext(), offer("body"), dest_dir, opts()); }),
                  QStringLiteral("сервер ответил ") + QString::number(status));
        EXPECT_FALSE(QFileInfo::exists(setup_path())) << status;
    }
    EXPECT_EQ(service.count("/dl/other.exe"), 0);
}

TEST_F(UpdateDownload, SignatureIsCheckedBeforeAnything) {
    UpdateInfo info = offer("body");
    // Version and digest stay correct; only the signer is a different, freshly made key.
    info.signature = SigningKey().sign(info.version, info.sha256);
    EXPECT_EQ(error_text([&] { download(JobContext(), info, dest_dir, opts()); }),
              QStringLiteral("подпись обновления недействительна"));
    DownloadOptions placeholder = opts();
    placeholder.public_key_b64 = QStringLiteral("__none__");
    EXPECT_EQ(error_text([&] { download(JobContext(), offer("body"), dest_dir, placeholder); }),
              QStringLiteral("публичный ключ обновлений не задан"));
    // No directory and no request after both refusals: the key and the signature are checked
    // before the disk or the network is touched.
    EXPECT_FALSE(QFileInfo::exists(dest_dir));
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(UpdateDownload, FileNameComesFromTheCheckedVersion) {
    // A signed but malformed version never becomes a path.
    UpdateInfo info = offer("body", QStringLiteral("../../evil"));
    EXPECT_EQ(error_text([&] { download(JobContext(), info, dest_dir, opts()); }),
              QStringLiteral("неверный формат версии"));
    EXPECT_FALSE(QFileInfo::exists(dest_dir));
    EXPECT_TRUE(service.requests().empty());

    // The signature covers " 0.4.0 " with its blanks, but the file is named after the parsed
    // version, giving Setup-0.4.0.exe.
    const UpdateInfo padded = offer("body", QStringLiteral(" 0.4.0 "));
    service.push("/dl/Setup-0.4.0.exe", body_reply("body"));
    EXPECT_EQ(download(JobContext(), padded, dest_dir, opts()), setup_path(QStringLiteral("0.4.0")));
}

TEST_F(UpdateDownload, BrokenTransferDeletesThePartialFile) {
    const QByteArray body(100000, 'z');
    const UpdateInfo info = offer(body);
    FakeReply r;
    r.chunks = {{body.left(40000)}};
    r.cut = true;
    service.push("/dl/Setup-0.2.0.exe", r);
    // error_text would keep only the message, and this test also needs the cause: the user sees a
    // plain "no connection" text, while the original HttpError stays attached for callers that
    // want the detail.
    try {
        download(JobContext(), info, dest_dir, opts());
        ADD_FAILURE() << "no error";
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("нет соединения"));
        EXPECT_TRUE(e.cause());
        EXPECT_THROW(std::rethrow_exception(e.cause()), api::HttpError);
    }
    EXPECT_FALSE(QFileInfo::exists(setup_path()));
}

TEST_F(UpdateDownload, StopEndsTheTransferWithNoFile) {
    const UpdateInfo info = offer("body");
    FakeReply r;
    r.chunks = {{"bo"}};
    // Two of the four bytes arrive and then the reply hangs, so the transfer cannot finish by
    // itself and only the stop request can end it.
    r.stall = true;
    service.push("/dl/Setup-0.2.0.exe", r);
    std::stop_source stop;
    // The stop must hit a running transfer. The thread therefore waits until the request has
    // arrived, then gives the first bytes 200 ms to get through. It uses stop and service by
    // reference, so it has to be joined before they go away.
    std::thread stopper([&] {
        service.wait_for("/dl/Setup-0.2.0.exe", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    // A stop surfaces as Cancelled, not as an update error, so callers can tell it from a failed
    // download.
    EXPECT_THROW(download(JobContext(stop.get_token()), info, dest_dir, opts()), Cancelled);
    stopper.join();
    service.release();
    EXPECT_FALSE(QFileInfo::exists(setup_path()));
}

// ---- installation and clean-up ----------------------------------------------------

TEST(UpdateInstall, StartsDetachedWithTheFourSwitchesOnly) {
    TempEnv env;
    // The blank in the directory name checks that the path reaches the new process as one piece
    // and is not split into words.
    const QString dir = env.path(QStringLiteral("my updates"));
    QDir().mkpath(dir);
    const QString out = env.path(QStringLiteral("out"));
    const QString setup = dir + QStringLiteral("/Setup-0.2.0.exe");
    // Records its arguments, then becomes ls, which lists the descriptors it
    // inherited (and the one it opens itself on /proc).
    kalivra::testing::write_all(setup, QStringLiteral("#!/bin/sh\n"
                                                      "printf '%s\\n' \"$@\" > '%1.args'\n"
                                                      "exec ls -l /proc/self/fd > '%1.fds'\n")
                                           .arg(out)
                                           .toUtf8());
    QFile::setPermissions(setup, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // A descriptor this process leaves inheritable must not reach the installer.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // A descriptor made by dup2 never has the close-on-exec flag, so it would pass into a child
    // unless install prevents it. If it did, 57 would stand out in the listing.
    ASSERT_GE(::dup2(leaked, 57), 0);

    install(setup);
    // The installer runs as a separate process, so its output is polled for, ten seconds at most.
    // The script writes .args before it becomes ls, so once .fds has content the arguments are
    // complete as well.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // ls writes its whole listing at once when it ends.
    while (QFileInfo(out + QStringLiteral(".fds")).size() == 0 && std::chrono::steady_clock::now() < deadline)
        QThread::msleep(20);
    ::close(57);
    ::close(leaked);

    EXPECT_EQ(kalivra::testing::read_all(out + QStringLiteral(".args")),
              QByteArray("/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/RELAUNCH=1\n"));
    // Each line reads "... <fd> -> <target>".
    QStringList fds;
    // Lines without an arrow, such as the "total" line of ls and the empty text after the last
    // line break, are skipped. In the others the descriptor number is the last word before the
    // arrow.
    for (const QString& line : QString::fromUtf8(kalivra::testing::read_all(out + QStringLiteral(".fds"))).split(u'\n')) {
        const qsizetype arrow = line.indexOf(QStringLiteral(" -> "));
        if (arrow < 0) continue;
        if (line.mid(arrow + 4).startsWith(u"/proc/")) continue;  // ls's own
        fds.append(line.left(arrow).split(u' ', Qt::SkipEmptyParts).last());
    }
    fds.sort();
    // Just standard input, output and error may remain. The text in the failure message is the
    // full listing, which shows what a surplus descriptor points to.
    EXPECT_EQ(fds, (QStringList{"0", "1", "2"})) << kalivra::testing::read_all(out + QStringLiteral(".fds")).constData();
}

TEST(UpdateInstall, MissingInstallerIsThePlatformError) {
    TempEnv env;
    // A failure to start is reported as OSError, so a caller that catches only UpdateError would
    // miss it.
    EXPECT_THROW(install(env.path(QStringLiteral("nowhere/Setup-1.exe"))), OSError);
}

TEST(UpdateCleanup, RemovesInstallersExceptTheOneKept) {
    TempEnv env;
    const QString dir = env.path(QStringLiteral("updates"));
    QDir().mkpath(dir);
    // Only Setup-0.2.0.exe and Setup-.exe should go; Setup-0.3.0.exe also matches but is the one
    // kept. The others differ in letter case or ending and must survive, as must a directory with
    // a matching name and an installer inside a subdirectory.
    for (const char* name : {"Setup-0.2.0.exe", "Setup-0.3.0.exe", "Setup-.exe", "setup-0.4.0.exe", "Setup-0.5.0.EXE",
                             "notes.txt", "Setup-0.6.0.exe.part"})
        kalivra::testing::write_all(dir + u'/' + QString::fromLatin1(name), "x");
    QDir().mkpath(dir + QStringLiteral("/Setup-dir.exe"));
    QDir().mkpath(dir + QStringLiteral("/sub"));
    kalivra::testing::write_all(dir + QStringLiteral("/sub/Setup-0.7.0.exe"), "x");

    cleanup(dir, QStringLiteral("Setup-0.3.0.exe"));
    QStringList left = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // Sorting goes by character code, so capitals come before small letters and "Setup-dir.exe"
    // stands before "notes.txt". The expected list follows that order.
    left.sort();
    EXPECT_EQ(left, (QStringList{"Setup-0.3.0.exe", "Setup-0.5.0.EXE", "Setup-0.6.0.exe.part", "Setup-dir.exe",
                                 "notes.txt", "setup-0.4.0.exe", "sub"}));
    EXPECT_TRUE(QFileInfo::exists(dir + QStringLiteral("/sub/Setup-0.7.0.exe")));

    // The kept name is compared exactly, letter case included.
    cleanup(dir, QStringLiteral("SETUP-0.3.0.exe"));
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/Setup-0.3.0.exe")));

    // A directory that does not exist is no error, so clean-up can run before anything was ever
    // downloaded. The name to keep may be left out.
    EXPECT_NO_THROW(cleanup(env.path(QStringLiteral("absent"))));
}
