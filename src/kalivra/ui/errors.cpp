#include "kalivra/ui/errors.h"

#include "kalivra/errors.h"
#include "kalivra/logs.h"

namespace kalivra::ui {

void handle_unhandled(std::exception_ptr e) noexcept {
    try {
        QString report;
        try {
            std::rethrow_exception(e);
        } catch (const Error& err) {
            report = QString::fromLatin1(err.type_name()) + QStringLiteral(": ") + err.message();
        } catch (const std::exception& err) {
            report = QString::fromUtf8(err.what());
        } catch (...) {
            report = QStringLiteral("unknown exception");
        }
        logs::get_logger(QStringLiteral("ui")).error(QStringLiteral("unhandled: %1").arg(report));
    } catch (...) {
    }
}

}  // namespace kalivra::ui
