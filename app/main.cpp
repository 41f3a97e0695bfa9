// The executable: for now it opens nothing windowed; it reports its version.
#include "kalivra/version.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(kalivra::APP_NAME);
    QCoreApplication::setOrganizationName(QStringLiteral("Kalivra"));
    QTextStream(stdout) << kalivra::APP_NAME << ' ' << kalivra::VERSION << '\n';
    return 0;
}
