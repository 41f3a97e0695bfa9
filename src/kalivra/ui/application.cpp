/*
 * Wraps each Qt event delivery in a catch-all: a throwing handler's error goes to handle_unhandled
 * and notify returns false.
 */
#include "kalivra/ui/application.h"

#include "kalivra/ui/errors.h"

namespace kalivra::ui {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        handle_unhandled(std::current_exception());
        return false;
    }
}

}  // namespace kalivra::ui
