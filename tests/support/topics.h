#pragma once
// Records the context's change broadcast for tests of pages and dialogs.

#include <QObject>
#include <QString>
#include <QStringList>

namespace kalivra::ui {
class AppContext;
}

namespace kalivra::testing {

// Every topic broadcast while it lives, in order.
class Topics : public QObject {
public:
    explicit Topics(ui::AppContext& ctx);
    QStringList seen;
    int count(const QString& topic) const { return int(seen.count(topic)); }
};

}  // namespace kalivra::testing
