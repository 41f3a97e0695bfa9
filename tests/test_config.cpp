// Data folder, service address rules and the settings record's JSON form.
#include "kalivra/config.h"
#include "kalivra/errors.h"
#include "kalivra/product.h"
#include "support/common.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <sys/stat.h>

using namespace kalivra;
using namespace kalivra::config;
using kalivra::testing::mode_of;
using kalivra::testing::TempEnv;

namespace {

// The description's address ends with "/" here, so the tests can tell the
// fallback (returned unchanged) from a validated address (slash removed).
const QString FALLBACK = QStringLiteral("https://api.velmora.example/v1/");
// This is FALLBACK after validation has stripped its slash. A record gets it when the environment
// variable is unset, while a refused address yields FALLBACK itself, so comparing against one or
// the other shows which path produced the value.
const QString FALLBACK_NORMALISED = QStringLiteral("https://api.velmora.example/v1");

// Gives the tests a product description of their own. GoogleTest calls SetUp once the run has
// started and before the first test, so DEFAULT_API_URL() and the settings defaults read FALLBACK
// from this file.
class ProductFixture : public ::testing::Environment {
public:
    // File work waits for SetUp because the object itself is constructed during static
    // initialisation, before main.
    void SetUp() override {
        dir_ = std::make_unique<QTemporaryDir>();
        const QString path = dir_->path() + QStringLiteral("/product.json");
        kalivra::testing::write_all(path, QByteArray(R"({"urls": {"api_base": ")") + FALLBACK.toUtf8() +
                                              R"("}, "company": {}})");
        // Called after the write, so the file is complete by the time anything reads it.
        product::detail::use_file(path);
    }

private:
    // Held as a member because QTemporaryDir deletes its folder on destruction; a local variable
    // would take product.json away as soon as SetUp returned.
    std::unique_ptr<QTemporaryDir> dir_;
};
// Registration happens while namespace-scope variables are initialised, which is before
// RUN_ALL_TESTS. GoogleTest takes ownership of the environment, so the pointer must not be deleted
// here.
[[maybe_unused]] auto* const product_fixture = ::testing::AddGlobalTestEnvironment(new ProductFixture);

// Turns the outcome of a call into text that can be compared in a table. Only ValueError is
// caught; an exception of another type leaves the function and fails the test under GoogleTest.
QString error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ValueError& e) {
        return e.message();
    }
    // Differs from both messages the address tests expect, so a call that wrongly succeeds cannot
    // match.
    return QStringLiteral("<no error>");
}

}  // namespace

// ---------------------------------------------------------------- data folder

TEST(DataFolder, EnvironmentChoosesTheFolder) {
    // The test walks down the order of precedence: KALIVRA_DATA_DIR, then LOCALAPPDATA, then the
    // home folder. Each step disables the source above it, so the statements depend on their
    // order.
    TempEnv env;
    EXPECT_EQ(default_data_dir(), env.data_dir());  // used as is, nothing appended
    // Exports go under Documents in the home folder, even while KALIVRA_DATA_DIR places the data
    // elsewhere.
    EXPECT_EQ(AppPaths::default_().exports_dir(), env.home() + QStringLiteral("/Documents/Вельмора"));

    // An empty variable counts as not set, otherwise the data folder would become an empty path.
    // The next source, LOCALAPPDATA, is a shared parent, so "/Kalivra" is appended to it.
    env.set("KALIVRA_DATA_DIR", QByteArray());
    env.set("LOCALAPPDATA", QByteArray("/srv/local"));
    EXPECT_EQ(default_data_dir(), QStringLiteral("/srv/local/Kalivra"));

    // Empty and then unset are tried in turn, since both must lead to the same folder under home.
    env.set("LOCALAPPDATA", QByteArray());
    EXPECT_EQ(default_data_dir(), env.home() + QStringLiteral("/AppData/Local/Kalivra"));
    env.set("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(default_data_dir(), env.home() + QStringLiteral("/AppData/Local/Kalivra"));

    // USERPROFILE takes precedence over the home folder for exports, and once empty it gives way
    // to home again.
    env.set("USERPROFILE", QByteArray("/srv/profile"));
    EXPECT_EQ(AppPaths::default_().exports_dir(), QStringLiteral("/srv/profile/Documents/Вельмора"));
    env.set("USERPROFILE", QByteArray());
    EXPECT_EQ(AppPaths::default_().exports_dir(), env.home() + QStringLiteral("/Documents/Вельмора"));
}

TEST(DataFolder, LocationsFollowTheRoot) {
    // Built straight from a root, without reading the environment. The locations are plain joins
    // onto that root, so the folder need not exist for these checks.
    const AppPaths p{QStringLiteral("/d/Kalivra")};
    EXPECT_EQ(p.db_file(), QStringLiteral("/d/Kalivra/data.db"));
    EXPECT_EQ(p.keys_dir(), QStringLiteral("/d/Kalivra/keys"));
    EXPECT_EQ(p.logs_dir(), QStringLiteral("/d/Kalivra/logs"));
    EXPECT_EQ(p.files_dir(), QStringLiteral("/d/Kalivra/files"));
    EXPECT_EQ(p.tmp_dir(), QStringLiteral("/d/Kalivra/tmp"));
    EXPECT_EQ(p.updates_dir(), QStringLiteral("/d/Kalivra/updates"));
    EXPECT_EQ(p.auth_file(), QStringLiteral("/d/Kalivra/auth.bin"));
}

TEST(DataFolder, EnsureMakesSixOwnerOnlyFoldersAndNothingElse) {
    TempEnv env;
    // Neither "deep" nor "deep/er" is made beforehand, so ensure() has to create missing parents
    // as well as the data folder.
    env.set("KALIVRA_DATA_DIR", env.path(QStringLiteral("deep/er/data")).toUtf8());
    // The mask is process-wide, so the old value is kept and put back at the end. With a mask of 0
    // nothing is filtered: a folder requested with 0777 would really get 0777 and fail the check,
    // whereas a usual mask could hide part of the mistake.
    const mode_t old_mask = ::umask(0);  // the folders must be 0700 whatever the umask
    const AppPaths p = AppPaths::default_();
    EXPECT_FALSE(QFileInfo::exists(p.root));  // default_ creates nothing

    const AppPaths& same = p.ensure();
    // Comparing addresses proves that ensure() returns the object itself and not a copy, which is
    // what makes call chaining possible.
    EXPECT_EQ(&same, &p);
    for (const QString& dir : {p.root, p.keys_dir(), p.logs_dir(), p.files_dir(), p.tmp_dir(), p.updates_dir()}) {
        EXPECT_TRUE(QFileInfo(dir).isDir()) << dir.toStdString();
        // 0700 is octal: read, write and search for the owner, nothing for group or others.
        EXPECT_EQ(mode_of(dir), 0700) << dir.toStdString();
    }
    // The intermediate parent must be private too, not just the last folder of the path.
    EXPECT_EQ(mode_of(env.path(QStringLiteral("deep"))), 0700);
    // ensure() makes folders only. The database and auth files stay absent, and so does the
    // exports folder, which lies outside the data root.
    EXPECT_FALSE(QFileInfo::exists(p.db_file()));
    EXPECT_FALSE(QFileInfo::exists(p.auth_file()));
    EXPECT_FALSE(QFileInfo::exists(p.exports_dir()));
    // Five entries inside plus the root itself give the six folders; one stray file or folder
    // would make the count 6.
    EXPECT_EQ(QDir(p.root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 5);

    EXPECT_NO_THROW(p.ensure());  // again: nothing changes, nothing fails
    ::umask(old_mask);
}

// Checks partial failure: ensure() works through the folders in sequence, stops at the first one
// it cannot make and does not undo the earlier ones. Here keys and logs succeed, files fails, and
// tmp is not reached.
TEST(DataFolder, EnsureReportsAFileInTheWayAndKeepsEarlierFolders) {
    TempEnv env;
    const AppPaths p{env.path(QStringLiteral("data"))};
    kalivra::testing::write_all(p.files_dir(), "not a folder");
    try {
        p.ensure();
        FAIL() << "ensure passed with a file in the way";
    } catch (const OSError& e) {
        // The exception carries the path of the blocked folder, not that of the root.
        EXPECT_EQ(e.path(), p.files_dir());
    }
    EXPECT_TRUE(QFileInfo(p.keys_dir()).isDir());
    EXPECT_TRUE(QFileInfo(p.logs_dir()).isDir());
    // This check relies on tmp being created after files; changing the order inside ensure() would
    // break it.
    EXPECT_FALSE(QFileInfo::exists(p.tmp_dir()));
}

// ---------------------------------------------------------------- addresses

TEST(ApiUrl, AcceptedAddressesComeBackTrimmedAsTyped) {
    const std::pair<const char*, const char*> cases[] = {
        {"  https://localhost/api//  ", "https://localhost/api"},
        {"http://127.0.0.1:8000/", "http://127.0.0.1:8000"},
        {"http://[::1]:8000", "http://[::1]:8000"},
        {"http://[::1]", "http://[::1]"},
        {"HTTP://LOCALHOST:8000", "HTTP://LOCALHOST:8000"},
        {"http://localhost", "http://localhost"},
        {"https://api.example.org:notaport/x?q=1#f", "https://api.example.org:notaport/x?q=1#f"},
        {"HTTPS://Api.Example.ORG/Path", "HTTPS://Api.Example.ORG/Path"},
        {"https://@host.example", "https://@host.example"},  // empty user information passes
        {"https://:@host.example", "https://:@host.example"},
        {"https://[2001:db8::7]:443/", "https://[2001:db8::7]:443"},
        {"https://[::ffff:192.0.2.1]", "https://[::ffff:192.0.2.1]"},
        {"https://[v1.fe80::a+en1]", "https://[v1.fe80::a+en1]"},  // IPvFuture
        {"https://сервер.пример/путь", "https://сервер.пример/путь"},
        {"\t\u00a0https://x.example\u3000", "https://x.example"},
    };
    // Both sides are decoded from UTF-8 because the table holds narrow strings with Cyrillic
    // letters and Unicode spaces.
    for (const auto& [in, out] : cases)
        EXPECT_EQ(validate_api_url(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST(ApiUrl, RefusedAddressesGetTheMessageOfTheFirstBrokenRule) {
    const QString bad = QStringLiteral("Некорректный адрес сервера.");
    const QString https = QStringLiteral("Адрес сервера должен начинаться с https://.");
    const std::pair<std::optional<QString>, QString> cases[] = {
        {std::nullopt, bad},
        {QString(), bad},
        {QStringLiteral("   "), bad},
        {QStringLiteral("https://"), bad},
        {QStringLiteral("https:///path"), bad},
        {QStringLiteral("localhost:8000"), bad},  // "localhost" is the scheme, no host
        {QStringLiteral("https:host.example"), bad},
        {QStringLiteral("https://:8000"), bad},
        {QStringLiteral("https://user@host.example"), bad},
        {QStringLiteral("https://user:pw@host.example"), bad},
        {QStringLiteral("https://:pw@host.example"), bad},
        {QStringLiteral("ftp://user@localhost"), bad},  // user before scheme
        {QStringLiteral("http://user@example.com"), bad},
        {QStringLiteral("https://[::1"), bad},
        {QStringLiteral("https://::1]"), bad},
        {QStringLiteral("https://[::1]x"), bad},
        {QStringLiteral("https://[example.com]"), bad},
        {QStringLiteral("https://[127.0.0.1]"), bad},
        {QStringLiteral("https://[v1.]"), bad},
        {QStringLiteral("https://[vz.x]"), bad},
        {QStringLiteral("http://evil.example[::1]"), bad},
        {QStringLiteral("https://[]"), bad},
        {QStringLiteral("https://host\uff03.example"), bad},   // fullwidth # folds to "#"
        {QStringLiteral("https://host\uff1a8000"), bad},        // fullwidth :
        {QStringLiteral("https://us\u2100er.example"), bad},    // ℀ folds to "a/c"
        {QStringLiteral("https://\uff20evil.example"), bad},   // fullwidth @
        {QStringLiteral("http://example.com"), https},
        {QStringLiteral("http://localhost.example.com"), https},
        {QStringLiteral("http://[::2]"), https},
        {QStringLiteral("http://0.0.0.0"), https},
        {QStringLiteral("http://[0:0:0:0:0:0:0:1]"), https},
        {QStringLiteral("ftp://localhost"), https},
        {QStringLiteral("//localhost"), https},
        {QStringLiteral("ws://localhost"), https},
        {QStringLiteral("1https://x.example"), bad},  // not a scheme, so no "//" and no host
    };
    for (const auto& [in, message] : cases)
        EXPECT_EQ(error_of([&] { validate_api_url(in); }), message) << in.value_or(QStringLiteral("<none>")).toStdString();
}

// _safe_api_url does not throw on a bad address but substitutes the description's one. That
// substitute skips validation, which is why its slash survives, whereas an accepted address comes
// back normalised.
TEST(ApiUrl, SafeFallbackReturnsTheDescriptionAddressUnchanged) {
    EXPECT_EQ(DEFAULT_API_URL(), FALLBACK);
    EXPECT_EQ(_safe_api_url(std::nullopt), FALLBACK);
    EXPECT_EQ(_safe_api_url(QStringLiteral("http://example.com")), FALLBACK);
    EXPECT_EQ(_safe_api_url(QStringLiteral("")), FALLBACK);
    EXPECT_EQ(_safe_api_url(QStringLiteral("https://other.example/")), QStringLiteral("https://other.example"));
}

// ---------------------------------------------------------------- settings

TEST(SettingsJson, FreshRecordIsWrittenExactly) {
    TempEnv env;
    // Compares the complete text, so key order, the space after each comma and colon, and the ".0"
    // of a whole real number are part of the format. Adding or reordering a field means updating
    // this string.
    EXPECT_EQ(Settings().to_json(),
              QStringLiteral("{\"api_base_url\": \"https://api.velmora.example/v1\", \"mode\": \"standard\", "
                             "\"lang\": \"ru\", \"stoplist\": [], \"allowlist\": [], \"max_retries\": 4, "
                             "\"retry_base_delay\": 1.0, \"backup_remind_days\": 30, \"minimize_to_tray\": true, "
                             "\"autostart\": false}"));
}

TEST(SettingsJson, FilledRecordKeepsLettersAndEscapesWhatJsonNeeds) {
    TempEnv env;
    Settings s;
    s.api_base_url = QStringLiteral("https://x.example");
    s.mode = QStringLiteral("deep");
    s.lang = QStringLiteral("en");
    s.stoplist = {QStringLiteral("Иванов Ёжик"), QStringLiteral("a\"b\\c\n\t\x01")};
    s.allowlist = {QStringLiteral("МКБ")};
    // Negative and zero numbers are written without clamping, and the round trip below shows that
    // reading does not clamp them either.
    s.max_retries = -2;
    s.retry_base_delay = 0.25;
    s.backup_remind_days = 0;
    s.minimize_to_tray = false;
    s.autostart = true;
    const QString expected = QStringLiteral(
        "{\"api_base_url\": \"https://x.example\", \"mode\": \"deep\", \"lang\": \"en\", "
        "\"stoplist\": [\"Иванов Ёжик\", \"a\\\"b\\\\c\\n\\t\\u0001\"], \"allowlist\": [\"МКБ\"], "
        "\"max_retries\": -2, \"retry_base_delay\": 0.25, \"backup_remind_days\": 0, "
        "\"minimize_to_tray\": false, \"autostart\": true}");
    EXPECT_EQ(s.to_json(), expected);
    // The field is real, so 3 must be written as 3.0. The comma in the searched text makes sure no
    // further digits follow.
    s.retry_base_delay = 3;
    EXPECT_TRUE(s.to_json().contains(QStringLiteral("\"retry_base_delay\": 3.0,")));

    s.retry_base_delay = 0.25;
    // Parsing the text and writing it again must reproduce it character by character, which covers
    // unescaping as well as the field values.
    EXPECT_EQ(Settings::from_json(expected).to_json(), expected);  // round trip
}

// Damage is contained at two levels. Text that is not a JSON object yields a record of defaults,
// whereas an unusable value inside a valid object costs that one field and its neighbours are
// still read. List elements that are not strings are kept as their JSON text, so [1, "ё"] becomes
// one entry with that spelling.
TEST(SettingsJson, TolerantReading) {
    TempEnv env;
    struct Case {
        std::optional<QString> raw;
        // Makes just the changes the input should cause, so the comparison also catches a change
        // in a field the input should have left alone.
        std::function<void(Settings&)> expect;  // applied to a record of defaults
    };
    // For inputs that must leave the whole record at its defaults.
    auto none = [](Settings&) {};
    // For flags, the strings "1", "true", "yes" and "on" mean true after trimming and ignoring
    // case, and other strings mean false, even "2". Other types go by emptiness or zero, so [0] is
    // true, and null is false rather than the default. For integers, the number 2.9 is cut toward
    // zero to 2, but the string "2.9" is rejected. "99999999999" exceeds the 32-bit maximum of
    // 2147483647 and leaves the default. An address that is refused becomes FALLBACK with its
    // slash, unlike the default.
    const Case cases[] = {
        // nothing usable: the defaults
        {std::nullopt, none},
        {QString(), none},
        {QStringLiteral("not json"), none},
        {QStringLiteral("{\"mode\": \"deep\""), none},
        {QStringLiteral("[1, 2]"), none},
        {QStringLiteral("\"text\""), none},
        {QStringLiteral("null"), none},
        {QStringLiteral("42"), none},
        {QStringLiteral("true"), none},
        {QStringLiteral("NaN"), none},
        {QStringLiteral("{}"), none},
        // texts with two values
        {QStringLiteral("{\"mode\": \"deep\"}"), [](Settings& s) { s.mode = "deep"; }},
        {QStringLiteral("{\"mode\": \"Deep\"}"), none},
        {QStringLiteral("{\"mode\": null}"), none},
        {QStringLiteral("{\"mode\": [\"deep\"]}"), none},
        {QStringLiteral("{\"lang\": \"en\"}"), [](Settings& s) { s.lang = "en"; }},
        {QStringLiteral("{\"lang\": \"de\"}"), none},
        {QStringLiteral("{\"lang\": \"EN\"}"), none},
        {QStringLiteral("{\"lang\": 5}"), none},
        // flags
        {QStringLiteral("{\"autostart\": \" ON \"}"), [](Settings& s) { s.autostart = true; }},
        {QStringLiteral("{\"autostart\": \"Yes\"}"), [](Settings& s) { s.autostart = true; }},
        {QStringLiteral("{\"autostart\": \"TRUE\", \"minimize_to_tray\": \"1\"}"), [](Settings& s) { s.autostart = true; }},
        {QStringLiteral("{\"minimize_to_tray\": \"No\"}"), [](Settings& s) { s.minimize_to_tray = false; }},
        {QStringLiteral("{\"minimize_to_tray\": \"2\"}"), [](Settings& s) { s.minimize_to_tray = false; }},
        {QStringLiteral("{\"minimize_to_tray\": \"\"}"), [](Settings& s) { s.minimize_to_tray = false; }},
        {QStringLiteral("{\"autostart\": 1}"), [](Settings& s) { s.autostart = true; }},
        {QStringLiteral("{\"autostart\": -0.5}"), [](Settings& s) { s.autostart = true; }},
        {QStringLiteral("{\"autostart\": {\"a\": 0}}"), [](Settings& s) { s.autostart = true; }},
        {QStringLiteral("{\"autostart\": [0]}"), [](Settings& s) { s.autostart = true; }},
        {QStringLiteral("{\"minimize_to_tray\": []}"), [](Settings& s) { s.minimize_to_tray = false; }},
        {QStringLiteral("{\"minimize_to_tray\": {}}"), [](Settings& s) { s.minimize_to_tray = false; }},
        {QStringLiteral("{\"minimize_to_tray\": 0.0}"), [](Settings& s) { s.minimize_to_tray = false; }},
        {QStringLiteral("{\"minimize_to_tray\": null}"), [](Settings& s) { s.minimize_to_tray = false; }},
        // integers
        {QStringLiteral("{\"max_retries\": \"7\"}"), [](Settings& s) { s.max_retries = 7; }},
        {QStringLiteral("{\"max_retries\": \" -7 \"}"), [](Settings& s) { s.max_retries = -7; }},
        {QStringLiteral("{\"max_retries\": \"+5\"}"), [](Settings& s) { s.max_retries = 5; }},
        {QStringLiteral("{\"max_retries\": 2.9}"), [](Settings& s) { s.max_retries = 2; }},
        {QStringLiteral("{\"max_retries\": -2.9}"), [](Settings& s) { s.max_retries = -2; }},
        {QStringLiteral("{\"max_retries\": \"2.9\"}"), none},
        {QStringLiteral("{\"max_retries\": \"\"}"), none},
        {QStringLiteral("{\"max_retries\": \"0x10\"}"), none},
        {QStringLiteral("{\"max_retries\": -3}"), [](Settings& s) { s.max_retries = -3; }},
        {QStringLiteral("{\"max_retries\": null}"), none},
        {QStringLiteral("{\"max_retries\": [5]}"), none},
        {QStringLiteral("{\"max_retries\": {}}"), none},
        {QStringLiteral("{\"max_retries\": true}"), [](Settings& s) { s.max_retries = 1; }},
        {QStringLiteral("{\"backup_remind_days\": false}"), [](Settings& s) { s.backup_remind_days = 0; }},
        {QStringLiteral("{\"backup_remind_days\": 1e30}"), none},  // does not fit
        {QStringLiteral("{\"backup_remind_days\": \"99999999999\"}"), none},
        // reals
        {QStringLiteral("{\"retry_base_delay\": 2}"), [](Settings& s) { s.retry_base_delay = 2.0; }},
        {QStringLiteral("{\"retry_base_delay\": \"abc\"}"), none},
        {QStringLiteral("{\"retry_base_delay\": \" 2.5 \"}"), [](Settings& s) { s.retry_base_delay = 2.5; }},
        {QStringLiteral("{\"retry_base_delay\": \"-1e-1\"}"), [](Settings& s) { s.retry_base_delay = -0.1; }},
        {QStringLiteral("{\"retry_base_delay\": \".5\"}"), [](Settings& s) { s.retry_base_delay = 0.5; }},
        {QStringLiteral("{\"retry_base_delay\": \"5.\"}"), [](Settings& s) { s.retry_base_delay = 5.0; }},
        {QStringLiteral("{\"retry_base_delay\": true}"), [](Settings& s) { s.retry_base_delay = 1.0; }},
        {QStringLiteral("{\"retry_base_delay\": false}"), [](Settings& s) { s.retry_base_delay = 0.0; }},
        {QStringLiteral("{\"retry_base_delay\": null}"), none},
        {QStringLiteral("{\"retry_base_delay\": \"nan\"}"), none},
        {QStringLiteral("{\"retry_base_delay\": \"inf\"}"), none},
        {QStringLiteral("{\"retry_base_delay\": \"1e999\"}"), none},
        // non-finite numbers as Python writes and reads them: the field's default, the rest read
        {QStringLiteral("{\"retry_base_delay\": NaN, \"mode\": \"deep\"}"), [](Settings& s) { s.mode = "deep"; }},
        {QStringLiteral("{\"retry_base_delay\": Infinity, \"lang\": \"en\"}"), [](Settings& s) { s.lang = "en"; }},
        {QStringLiteral("{\"retry_base_delay\": -Infinity, \"max_retries\": 2}"), [](Settings& s) { s.max_retries = 2; }},
        {QStringLiteral("{\"retry_base_delay\": 1e999, \"max_retries\": 2}"), [](Settings& s) { s.max_retries = 2; }},
        {QStringLiteral("{\"max_retries\": NaN, \"backup_remind_days\": -Infinity}"), none},
        {QStringLiteral("{\"autostart\": NaN}"), [](Settings& s) { s.autostart = true; }},
        {QStringLiteral("{\"stoplist\": [NaN, \"a\", -1e999]}"),
         [](Settings& s) { s.stoplist = {"NaN", "a", "-Infinity"}; }},
        {QStringLiteral("{NaN: 1, \"mode\": \"deep\"}"), none},  // not JSON even for Python
        {QStringLiteral("{\"mode\": NaNx}"), none},
        // the markers only act outside strings
        {QStringLiteral("{\"stoplist\": [\"NaN\", \"-Infinity 1e999\", \"a\\\"NaN\"]}"),
         [](Settings& s) { s.stoplist = {"NaN", "-Infinity 1e999", "a\"NaN"}; }},
        // lists
        {QStringLiteral("{\"stoplist\": \"Иванов\"}"), none},
        {QStringLiteral("{\"stoplist\": null}"), none},
        {QStringLiteral("{\"stoplist\": [\"Иванов\", 5]}"), [](Settings& s) { s.stoplist = {"Иванов", "5"}; }},
        {QStringLiteral("{\"allowlist\": [2.5, true, null, [1, \"ё\"], {\"a\": 1}]}"),
         [](Settings& s) { s.allowlist = {"2.5", "true", "null", "[1, \"ё\"]", "{\"a\": 1}"}; }},
        // address
        {QStringLiteral("{\"api_base_url\": \"http://example.com\"}"), [](Settings& s) { s.api_base_url = FALLBACK; }},
        {QStringLiteral("{\"api_base_url\": 5}"), [](Settings& s) { s.api_base_url = FALLBACK; }},
        {QStringLiteral("{\"api_base_url\": \"https://x.example/\"}"),
         [](Settings& s) { s.api_base_url = "https://x.example"; }},
        {QStringLiteral("{\"api_base_url\": \"http://[::1]:8000//\"}"),
         [](Settings& s) { s.api_base_url = "http://[::1]:8000"; }},
        // unknown keys dropped, a repeated key counts with its last value
        {QStringLiteral("{\"theme\": \"dark\", \"mode\": \"deep\"}"), [](Settings& s) { s.mode = "deep"; }},
        {QStringLiteral("{\"mode\": \"deep\", \"mode\": \"standard\", \"lang\": \"ru\", \"lang\": \"en\"}"),
         [](Settings& s) { s.lang = "en"; }},
    };
    for (const Case& c : cases) {
        // A new record for each case, so changes made for one do not carry over to the next.
        Settings expected;
        c.expect(expected);
        // Records are compared through their JSON text. A field that to_json() leaves out would
        // therefore go unchecked here.
        EXPECT_EQ(Settings::from_json(c.raw).to_json(), expected.to_json())
            << c.raw.value_or(QStringLiteral("<none>")).toStdString();
    }
}

TEST(SettingsJson, ServiceAddressFromTheEnvironment) {
    TempEnv env;
    // The outer spaces and the final slash show that the variable passes through the same
    // normalisation as a typed address.
    env.set("KALIVRA_API_URL", QByteArray("  https://env.example/api/ "));
    // The environment supplies the default of a new record. Missing text and an object without the
    // key start from that default, so the three checks agree.
    EXPECT_EQ(Settings().api_base_url, QStringLiteral("https://env.example/api"));
    EXPECT_EQ(Settings::from_json(std::nullopt).api_base_url, QStringLiteral("https://env.example/api"));
    EXPECT_EQ(Settings::from_json(QStringLiteral("{}")).api_base_url, QStringLiteral("https://env.example/api"));
    // A stored invalid address falls back to the description, not to the environment.
    EXPECT_EQ(Settings::from_json(QStringLiteral("{\"api_base_url\": \"http://example.com\"}")).api_base_url, FALLBACK);
    // A stored valid address wins over the environment.
    EXPECT_EQ(Settings::from_json(QStringLiteral("{\"api_base_url\": \"https://own.example\"}")).api_base_url,
              QStringLiteral("https://own.example"));

    // A variable that is set but empty is a refused address, not an absent one, and gives FALLBACK
    // with its slash. An invalid address behaves the same way.
    env.set("KALIVRA_API_URL", QByteArray());
    EXPECT_EQ(Settings().api_base_url, FALLBACK);
    env.set("KALIVRA_API_URL", QByteArray("http://example.com"));
    EXPECT_EQ(Settings().api_base_url, FALLBACK);
    // With the variable gone, the description's address is itself validated, so the slash is
    // removed. This is the one step here that expects the normalised form.
    env.set("KALIVRA_API_URL", std::nullopt);
    EXPECT_EQ(Settings().api_base_url, FALLBACK_NORMALISED);
}

TEST(SettingsJson, UnknownKeysAreGoneAfterTheNextSave) {
    TempEnv env;
    // Reading copies known keys into the record and writing goes from the record alone, so "zzz"
    // has nowhere to survive. The 9 differs from the default of 4, which proves the known key was
    // really read.
    const QString stored = Settings::from_json(QStringLiteral("{\"zzz\": 1, \"max_retries\": 9}")).to_json();
    EXPECT_FALSE(stored.contains(QStringLiteral("zzz")));
    EXPECT_TRUE(stored.contains(QStringLiteral("\"max_retries\": 9,")));
}
