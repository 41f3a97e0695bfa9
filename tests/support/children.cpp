/*
 * Runs a single test of the same executable in a process of its own and judges it by exit code and
 * printed summary. The caller puts the variables for a failing flock into the environment before
 * the start, since a preload takes effect only when a process is loaded.
 */
#include "support/children.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace kalivra::testing {

std::unique_ptr<QProcess> start_test_child(const QString& test, const QProcessEnvironment& env) {
    auto child = std::make_unique<QProcess>();
    child->setProcessEnvironment(env);
    child->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + test});
    EXPECT_TRUE(child->waitForStarted(10000)) << test.toStdString();
    return child;
}

void expect_child_passed(QProcess& child) {
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString() << child.readAllStandardError().toStdString();
    // The exit code is not enough: a filter that matches no test also ends with 0, but then the
    // summary does not say that 1 test passed.
    EXPECT_TRUE(out.contains(QStringLiteral("[  PASSED  ] 1 test"))) << out.toStdString();
}

QList<QPair<QString, QString>> failing_flock(int err, std::optional<int> ofd_err) {
    // Options already set are kept and joined with a colon: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0".
    QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    if (!asan.isEmpty()) asan += u':';
    QList<QPair<QString, QString>> vars = {
        {QStringLiteral("LD_PRELOAD"), QStringLiteral(KALIVRA_FLOCK_SHIM)},
        {QStringLiteral("KALIVRA_TEST_FLOCK_ERRNO"), QString::number(err)},
        {QStringLiteral("ASAN_OPTIONS"), asan + QStringLiteral("verify_asan_link_order=0")}};
    if (ofd_err) vars.append({QStringLiteral("KALIVRA_TEST_OFD_ERRNO"), QString::number(*ofd_err)});
    return vars;
}

}  // namespace kalivra::testing
