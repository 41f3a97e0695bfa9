// The catalog of document kinds: the installed file, the checks of validate,
// lookups, and reading once.
#include "kalivra/catalog/catalog.h"
#include "kalivra/errors.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSet>
#include <QTemporaryDir>

using namespace kalivra;
using kalivra::testing::write_all;
using json::Json;

namespace {

// Points the catalog at a path in a temporary directory. SetUp creates no file there, so a test
// writes its own before the first lookup, or leaves it out to get the read failure.
class CatalogFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path() + QStringLiteral("/documents.json");
        catalog::detail::use_file(path_);
    }
    // use_file changes state shared by the whole process. Without going back to the built-in path,
    // later tests would look for a file that vanishes with dir_.
    void TearDown() override { catalog::detail::use_file(catalog::BUILTIN_PATH()); }

    QTemporaryDir dir_;
    QString path_;
};

QStringList problems(const char* text) { return catalog::validate(json::parse(QByteArray(text))); }

}  // namespace

TEST(Catalog, InstalledCatalogIsWellFormedAndComplete) {
    // There is no fixture here, so the test selects the built-in file itself instead of relying on
    // what ran before.
    catalog::detail::use_file(catalog::BUILTIN_PATH());
    EXPECT_TRUE(catalog::BUILTIN_PATH().endsWith(QStringLiteral("/share/kalivra/catalog/documents.json")));
    EXPECT_EQ(catalog::validate(catalog::load()), QStringList());
    EXPECT_FALSE(catalog::notice().isEmpty());

    const auto kinds = catalog::kinds();
    ASSERT_GE(kinds.size(), 6u);
    for (const Json* k : kinds) {
        const QString code = json::str(k->at("code"));
        EXPECT_FALSE(json::str(k->at("title")).isEmpty()) << code.toStdString();
        EXPECT_TRUE(k->at("sections").is_array() && !k->at("sections").empty()) << code.toStdString();
        EXPECT_FALSE(json::str(k->at("description")).isEmpty()) << code.toStdString();
        ASSERT_TRUE(k->at("fields").is_array()) << code.toStdString();
        // Starts empty for each document: a field name must be unique within its document but may
        // occur again in another.
        QSet<QString> names;
        for (const Json& f : k->at("fields")) {
            const QString name = json::str(f.at("name"));
            EXPECT_FALSE(names.contains(name)) << code.toStdString() << " " << name.toStdString();
            names.insert(name);
            EXPECT_FALSE(json::str(f.at("label")).isEmpty());
            const QString type = json::str(f.at("type"));
            if (type == QStringLiteral("choice")) {
                EXPECT_FALSE(f.at("options").empty()) << name.toStdString();
            }
        }
        // Compares addresses, so the lookup must return this very record. A second document with
        // the same code would fail here, because kind() stops at the first match.
        EXPECT_EQ(catalog::kind(code), k);
    }
    EXPECT_EQ(catalog::kind(QStringLiteral("no-such-kind")), nullptr);
}

TEST(Catalog, ValidateReportsProblemsInOrder) {
    // Problems come in the order of the records, and within a record as code, title, sections,
    // then duplicate. A record without code is called "?", so two of them also count as
    // duplicates: {"sections": 1} lacks code and title, {"title": "B"} lacks code and sections,
    // and then "дубликат ?" follows. Three records with code a give two duplicate lines, one for
    // each repetition.
    const std::pair<const char*, QStringList> cases[] = {
        {R"({})", {"нет kinds"}},
        {R"({"kinds": []})", {"нет kinds"}},
        {R"({"kinds": {"code": "a", "title": "A", "sections": []}})", {"нет kinds"}},
        {R"({"kinds": "a"})", {"нет kinds"}},
        {R"([{"code": "a"}])", {"нет kinds"}},
        {R"({"kinds": [{"code": "a", "title": "A", "sections": []}]})", {}},
        // presence counts, not the value; "notice" is not looked at
        {R"({"kinds": [{"code": "", "title": null, "sections": null}]})", {}},
        {R"({"kinds": [{"code": "a", "title": "A"}]})", {"a: нет sections"}},
        {R"({"kinds": [{"title": "A", "sections": []}]})", {"?: нет code"}},
        {R"({"kinds": [{"sections": 1}, {"title": "B"}]})",
         {"?: нет code", "?: нет title", "?: нет code", "?: нет sections", "дубликат ?"}},
        {R"({"kinds": [{"code": "a", "title": "A", "sections": []},
                       {"code": "a", "sections": []},
                       {"code": "b", "title": "B", "sections": []},
                       {"code": "a", "title": "A", "sections": []}]})",
         {"a: нет title", "дубликат a", "дубликат a"}},
        {R"({"kinds": [{"code": 7}, {"code": 7, "title": "x", "sections": 0}]})",
         {"7: нет title", "7: нет sections", "дубликат 7"}},
        {R"({"kinds": ["text", {"code": "a", "title": "A", "sections": []}]})",
         {"?: нет code", "?: нет title", "?: нет sections"}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(problems(text), expected) << text;
}

TEST_F(CatalogFile, LookupsOnTheKeptRecords) {
    write_all(path_, R"({"kinds": [{"code": "a", "title": "First", "sections": []},
                                   {"code": "a", "title": "Second", "sections": []},
                                   {"code": "B", "title": "Bee", "sections": ["x"]}],
                        "notice": "Проверьте документ."})");
    const Json* a = catalog::kind(QStringLiteral("a"));
    ASSERT_NE(a, nullptr);
    // Two records share the code a, and the first one wins.
    EXPECT_EQ(a->at("title"), "First");
    EXPECT_EQ(catalog::kind(QStringLiteral("b")), nullptr);  // case counts
    EXPECT_EQ(catalog::notice(), QStringLiteral("Проверьте документ."));

    auto list = catalog::kinds();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], a);  // the kept record itself
    list.erase(list.begin());
    EXPECT_EQ(catalog::kinds().size(), 3u);  // a new list every call
}

TEST_F(CatalogFile, RecordWithoutCodeBeforeTheMatchEndsTheWalk) {
    write_all(path_, R"({"kinds": [{"code": "a"}, {"title": "no code"}, {"code": "c"}]})");
    EXPECT_NE(catalog::kind(QStringLiteral("a")), nullptr);
    try {
        // The walk reads the code of each record until one matches: a is found in the first, but
        // on the way to c the second record has no code and raises KeyError.
        catalog::kind(QStringLiteral("c"));
        FAIL() << "walked past a record without code";
    } catch (const KeyError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("code")));
    }
    try {
        catalog::notice();
        FAIL() << "notice without a notice";
    } catch (const KeyError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("notice")));
    }
}

TEST_F(CatalogFile, MissingKindsIsAKeyError) {
    write_all(path_, R"({"notice": "n"})");
    try {
        catalog::kinds();
        FAIL();
    } catch (const KeyError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("kinds")));
    }
    // A missing list is an error for kind() too, unlike an unknown code, which gives a null
    // pointer.
    EXPECT_THROW(catalog::kind(QStringLiteral("a")), KeyError);
}

TEST_F(CatalogFile, ReadOnceAndRetriedAfterAFailure) {
    // The file does not exist yet. A failed read must not be kept: after this error and the broken
    // text below, the third attempt reads normally.
    EXPECT_THROW(catalog::load(), OSError);
    write_all(path_, "{not json");
    EXPECT_THROW(catalog::kinds(), ValueError);

    write_all(path_, R"({"kinds": [{"code": "a", "title": "A", "sections": []}], "notice": "one"})");
    const Json* first = &catalog::load();
    EXPECT_EQ(catalog::notice(), QStringLiteral("one"));
    // The file is rewritten and later removed, yet lookups go on from the kept records. The
    // address returned by load() stays the same, so record pointers handed out earlier still point
    // into it.
    write_all(path_, R"({"kinds": [], "notice": "two"})");
    EXPECT_NE(catalog::kind(QStringLiteral("a")), nullptr);
    QFile::remove(path_);
    EXPECT_NE(catalog::kind(QStringLiteral("a")), nullptr);
    EXPECT_EQ(&catalog::load(), first);
    EXPECT_EQ(catalog::notice(), QStringLiteral("one"));
}
