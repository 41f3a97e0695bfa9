// The product description: read once, retried after a failed read, no defaults.
#include "kalivra/errors.h"
#include "kalivra/product.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <thread>
#include <vector>

using namespace kalivra;
using kalivra::testing::write_all;

namespace {

// Points the module at a file of the test's own and back at the installed one.
class ProductFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path() + QStringLiteral("/product.json");
        product::detail::use_file(path_);
    }
    void TearDown() override { product::detail::use_file(product::RESOURCE()); }

    QTemporaryDir dir_;
    QString path_;
};

}  // namespace

TEST(Product, InstalledDescriptionHoldsEveryKeyTheProgramReads) {
    product::detail::use_file(product::RESOURCE());
    EXPECT_TRUE(product::RESOURCE().endsWith(QStringLiteral("/share/kalivra/resources/product.json")));
    EXPECT_TRUE(product::url(QStringLiteral("api_base")).startsWith(QStringLiteral("https://")));
    for (const char* key : {"api_base", "download", "landing_ru", "legal_privacy", "legal_offer"}) {
        const QString value = product::url(QString::fromLatin1(key));
        EXPECT_TRUE(value.startsWith(QStringLiteral("https://")) && value.contains(QStringLiteral(".example")))
            << key << " " << value.toStdString();
    }
    for (const char* key : {"name_ru", "inn", "ogrn", "support_email"})
        EXPECT_FALSE(product::company(QString::fromLatin1(key)).isEmpty()) << key;
}

TEST_F(ProductFile, ReadOnceAndKeptForTheRun) {
    write_all(path_, R"({"urls": {"api_base": "https://one.example"}, "company": {"inn": "1"}})");
    const json::Json* first = &product::product();
    EXPECT_EQ(product::url(QStringLiteral("api_base")), QStringLiteral("https://one.example"));

    write_all(path_, R"({"urls": {"api_base": "https://two.example"}, "company": {}})");
    EXPECT_EQ(product::url(QStringLiteral("api_base")), QStringLiteral("https://one.example"));
    QFile::remove(path_);
    EXPECT_EQ(&product::product(), first);
    EXPECT_EQ(product::company(QStringLiteral("inn")), QStringLiteral("1"));
}

TEST_F(ProductFile, FailedReadKeepsNothingAndIsRetried) {
    try {
        product::product();
        FAIL() << "a missing file was read";
    } catch (const OSError& e) {
        EXPECT_TRUE(e.not_found());
    }
    write_all(path_, "{\"urls\": ");
    EXPECT_THROW(product::url(QStringLiteral("api_base")), ValueError);
    write_all(path_, R"({"urls": {"api_base": "https://late.example"}, "company": {}})");
    EXPECT_EQ(product::url(QStringLiteral("api_base")), QStringLiteral("https://late.example"));
}

TEST_F(ProductFile, EntriesAsTextAndMissingKeysNamed) {
    write_all(path_, R"({"urls": {"api_base": "https://x.example", "n": 12, "f": 1.5, "b": true},
                         "company": {"inn": 7700000000, "ogrn": 1207700000000, "name_ru": "ООО «Проба»"}})");
    EXPECT_EQ(product::company(QStringLiteral("inn")), QStringLiteral("7700000000"));
    EXPECT_EQ(product::company(QStringLiteral("ogrn")), QStringLiteral("1207700000000"));
    EXPECT_EQ(product::company(QStringLiteral("name_ru")), QStringLiteral("ООО «Проба»"));
    EXPECT_EQ(product::url(QStringLiteral("n")), QStringLiteral("12"));
    EXPECT_EQ(product::url(QStringLiteral("f")), QStringLiteral("1.5"));
    EXPECT_EQ(product::url(QStringLiteral("b")), QStringLiteral("true"));

    for (const auto& [call, key] : std::vector<std::pair<std::function<void()>, QString>>{
             {[] { product::url(QStringLiteral("download")); }, QStringLiteral("download")},
             {[] { product::company(QStringLiteral("support_email")); }, QStringLiteral("support_email")},
         }) {
        try {
            call();
            ADD_FAILURE() << "no error for " << key.toStdString();
        } catch (const KeyError& e) {
            EXPECT_TRUE(e.message().contains(key)) << e.message().toStdString();
        }
    }
}

TEST_F(ProductFile, MissingSectionIsAKeyError) {
    write_all(path_, R"({"urls": "https://x.example"})");
    try {
        product::url(QStringLiteral("api_base"));
        FAIL();
    } catch (const KeyError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("urls")));
    }
    try {
        product::company(QStringLiteral("inn"));
        FAIL();
    } catch (const KeyError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("company")));
    }
}

TEST_F(ProductFile, FirstLoadFromManyThreadsGivesOneObject) {
    write_all(path_, R"({"urls": {"api_base": "https://x.example"}, "company": {}})");
    std::vector<const json::Json*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &product::product(); });
    for (auto& t : threads) t.join();
    for (const auto* p : seen) EXPECT_EQ(p, seen.front());
}
