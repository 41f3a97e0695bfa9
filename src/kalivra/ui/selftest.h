#pragma once
// The hidden self-test of the built program: seven offline checks of the
// database, de-identification, intake, Word output, backup, the installed
// resources and the windowed interface, reported as console lines, an
// optional JSON report and the exit code.

#include "kalivra/errors.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class QTextStream;

namespace kalivra::ui::selftest {

// A check's own failed assertion; the message may be empty.
KALIVRA_DECLARE_ERROR(AssertionError, Error);

struct Check {
    QString name;
    // Gets an empty folder of its own; returns the one-line detail.
    std::function<QString(const QString& folder)> run;
};

// The seven checks in run order.
const std::vector<Check>& CHECKS();

// Runs `checks` as the self-test with the whole command line `args`; lines go
// to `out`, errors of the runner itself to `err`. Returns 0 or 1.
int run(const QStringList& args, const std::vector<Check>& checks, QTextStream& out, QTextStream& err);

// The entry of "--self-test": CHECKS on stdout/stderr.
int main(const QStringList& args);

namespace detail {
// "[OK  ] name: first line of detail".
QString console_line(const QString& status, const QString& name, const QString& detail);
// The failure detail: "type: message\n" and the last 800 characters of the trace.
QString failure_detail(const QString& type, const QString& message, const QString& trace);
}  // namespace detail

}  // namespace kalivra::ui::selftest
