// The card file's warm-up after the core opens: what a request finds made
// ahead gives the same results as what it makes itself, a request may come
// while the worker runs, and closing or dropping the core stops and joins it.
#include "kalivra/core.h"
#include "kalivra/logs.h"
#include "kalivra/repo.h"
#include "kalivra/rx.h"
#include "kalivra/tasks.h"
#include "support/practice.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

using namespace kalivra;
namespace kt = kalivra::testing;
using kalivra::testing::read_all;
using kalivra::testing::TempEnv;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

core::OpenOptions cold() {
    core::OpenOptions o;
    o.warm_up = false;
    return o;
}

constexpr int CARDS = 200;

// The card file, an allow-list and a stop-list that shape the patterns: the
// allow-list takes out a declined first name that the texts hold on its own.
void fill(const std::vector<QVariantMap>& cards) {
    auto core = core::Core::open(std::nullopt, cold());
    kt::fill_practice(*core->db, cards);
    static const QRegularExpression said = rx::make(U("Со слов (\\w+):"));
    const QString form = said.match(kt::practice_text(cards, 12000, 1)).captured(1);
    ASSERT_FALSE(form.isEmpty());
    core->settings.allowlist = {U("москва"), form};
    core->settings.stoplist = {U("кардиолога")};
    core->save_settings();
    core->close();
}

// Every request's outcome, as one text: the de-identified text and the
// replacements, for a request without a patient and one about a patient.
QString outcomes(core::Core& core, const std::vector<QVariantMap>& cards) {
    QString out;
    const tasks::Env env = tasks::env_of(core);
    const auto patient = repo::get_patient(*core.db, 5);
    for (const auto& who : {std::optional<tasks::Record>{}, patient}) {
        auto [a, scope] = tasks::_anon(env, who);
        for (quint32 seed : {1u, 2u}) {
            const anon::AnonResult r = a.anonymize(kt::practice_text(cards, 12000, seed));
            out += scope + u'\n' + r.text + u'\n' + r.leaks.join(u',') + u'\n';
            for (const anon::Replacement& rep : r.replacements)
                out += rep.token + u'\t' + rep.real + u'\t' + rep.kind + u'\n';
        }
    }
    return out;
}

const char* const COLD_OUT = "KALIVRA_TEST_COLD_OUT";

class WarmUp : public ::testing::Test {
protected:
    void TearDown() override { logs::close_logging(); }
};

}  // namespace

// Run by the test below in a process of its own, so that nothing made ahead
// or by an earlier request is shared: the outcomes of a core without warm-up.
TEST_F(WarmUp, ColdOutcomesHelper) {
    if (!qEnvironmentVariableIsSet(COLD_OUT)) GTEST_SKIP() << "helper of ChangesNoResult";
    auto core = core::Core::open(std::nullopt, cold());
    const QString text = outcomes(*core, kt::practice_cards(CARDS));
    core->close();
    QFile f(qEnvironmentVariable(COLD_OUT));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.toUtf8());
}

TEST_F(WarmUp, ChangesNoResult) {
    TempEnv env;
    const auto cards = kt::practice_cards(CARDS);
    fill(cards);

    QProcess helper;
    QProcessEnvironment penv = QProcessEnvironment::systemEnvironment();
    penv.insert(QString::fromLatin1(COLD_OUT), env.path(QStringLiteral("cold.txt")));
    helper.setProcessEnvironment(penv);
    helper.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=WarmUp.ColdOutcomesHelper")});
    ASSERT_TRUE(helper.waitForFinished(300000));
    ASSERT_EQ(helper.exitCode(), 0) << helper.readAllStandardOutput().toStdString();
    const QString cold_text = QString::fromUtf8(read_all(env.path(QStringLiteral("cold.txt"))));
    ASSERT_FALSE(cold_text.isEmpty());

    auto core = core::Core::open();
    core->wait_warm_up();
    const QByteArray log = read_all(core->paths.logs_dir() + QStringLiteral("/app.log"));
    EXPECT_TRUE(log.contains("card file warm-up done: 200 cards, 200 persons, 1200 identifiers")) << log.toStdString();
    // Counts and time only: no name of the card file.
    EXPECT_FALSE(log.contains(cards[0].value(QStringLiteral("last_name")).toString().toUtf8()));
    EXPECT_EQ(outcomes(*core, cards), cold_text);
    core->close();
}

TEST_F(WarmUp, RequestWhileTheWorkerRuns) {
    TempEnv env;
    const auto cards = kt::practice_cards(1500);
    fill(cards);
    auto core = core::Core::open();
    const QString during = outcomes(*core, cards);
    core->wait_warm_up();
    EXPECT_EQ(outcomes(*core, cards), during);
    core->close();
}

TEST_F(WarmUp, CloseOrDropStopsTheWorker) {
    TempEnv env;
    fill(kt::practice_cards(3000));
    for (bool close : {true, false}) {
        auto core = core::Core::open();
        const QString log_file = core->paths.logs_dir() + QStringLiteral("/app.log");
        // The worker is stopped between two registrations and joined before
        // the database closes (or the core goes).
        if (close) {
            core->close();
            EXPECT_TRUE(core->db->closed());
        } else {
            core.reset();
        }
        const QByteArray log = read_all(log_file);
        EXPECT_TRUE(log.contains("card file warm-up stopped") || log.contains("card file warm-up done"))
            << log.toStdString();
        EXPECT_FALSE(log.contains("card file warm-up failed")) << log.toStdString();
    }
}
