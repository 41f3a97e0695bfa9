#pragma once
// The program's application object. Its notify is the backstop that keeps
// exceptions from unwinding through Qt's frames.

#include <QApplication>

namespace kalivra::ui {

class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace kalivra::ui
