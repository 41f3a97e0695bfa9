// The executable. The windowed program is not built yet: this opens the
// application core on the data folder, reports where it lives and exits.
#include "kalivra/core.h"
#include "kalivra/storage/db.h"
#include "kalivra/version.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(kalivra::APP_NAME);
    QCoreApplication::setOrganizationName(QStringLiteral("Kalivra"));
    QTextStream out(stdout);
    QTextStream err(stderr);
    out << kalivra::APP_NAME << ' ' << kalivra::VERSION << Qt::endl;
    try {
        auto core = kalivra::core::Core::open();
        out << QStringLiteral("Данные: ") << core->paths.root << Qt::endl;
        core->aclose();
        core->close();
        return 0;
    } catch (const kalivra::storage::DatabaseLockedError& e) {
        err << e.message() << Qt::endl;
        return 2;
    } catch (const kalivra::Error& e) {
        err << e.message() << Qt::endl;
        return 1;
    }
}
