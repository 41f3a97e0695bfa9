// The main window on every page of its navigation, and with the backup banner.
#include "shots.h"

#include "kalivra/ui/context.h"
#include "kalivra/ui/main_window.h"

using namespace kalivra;

KALIVRA_SHOT("main-window") {
    env.card();
    auto ctx = ui::AppContext::open();
    ui::MainWindow window(*ctx);
    window._backup_reminder();
    for (int i = 0; i < int(ui::NAV().size()); ++i) {
        window.go_index(i);
        env.save(window, ui::NAV()[i].key);
    }
    ctx->shutdown();
}
