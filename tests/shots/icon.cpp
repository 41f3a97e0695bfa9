// The program icon at each of its sizes, on the work area and on the side panel.
#include "shots.h"

#include "kalivra/ui/tray.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

using namespace kalivra::ui;

KALIVRA_SHOT("app-icon") {
    QWidget page;
    // The object name lets a style sheet pick this widget, and WA_StyledBackground makes a bare
    // QWidget paint the background it is given.
    page.setObjectName(QStringLiteral("Workspace"));
    page.setAttribute(Qt::WA_StyledBackground);
    auto* lay = new QVBoxLayout(&page);
    const QIcon icon = app_icon();
    for (const char* name : {"Workspace", "Sidebar"}) {
        // Created without a parent; addWidget() below hands it to the page, which deletes it.
        auto* strip = new QWidget;
        strip->setObjectName(QString::fromLatin1(name));
        strip->setAttribute(Qt::WA_StyledBackground);
        auto* row = new QHBoxLayout(strip);
        for (const int size : ICON_SIZES) {
            auto* l = new QLabel;
            l->setPixmap(icon.pixmap(size, size));
            // Bottom alignment puts icons of different heights on one line.
            l->setAlignment(Qt::AlignBottom);
            row->addWidget(l);
        }
        lay->addWidget(strip);
    }
    env.save(page);
}
