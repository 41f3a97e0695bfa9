#pragma once
// Tests run again in a child process of the test program, for what needs a
// process of its own: another environment, a preloaded stand-in, a kill.

#include <QList>
#include <QPair>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <memory>
#include <optional>

namespace kalivra::testing {

// Starts the one test `test` ("Suite.Name") of this program in a child with `env`.
std::unique_ptr<QProcess> start_test_child(const QString& test, const QProcessEnvironment& env);

// Waits for the child to end and expects its one test to have passed.
void expect_child_passed(QProcess& child);

// What a child with the flock stand-in preloaded needs: every flock fails
// with `err`; with `ofd_err`, every fcntl lock of an open file description
// fails with it as well. The sanitizer's runtime then no longer comes first.
QList<QPair<QString, QString>> failing_flock(int err, std::optional<int> ofd_err = std::nullopt);

}  // namespace kalivra::testing
