// The profile page, one image per tab, with banners as the doctor sees them
// after an action.
#include "shots.h"

#include "kalivra/json.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/pages/profile_page.h"
#include "kalivra/ui/widgets.h"

#include <QTabWidget>

using namespace kalivra;

// One page object serves all four images: each step switches the tab, fills that tab's banner and
// saves under its own suffix. The first image relies on a tab widget starting on index 0.
KALIVRA_SHOT("profile-page") {
    // The records and the setting are stored before the context and the page exist, so the page is
    // built over data already in place.
    env.card();
    env.core()->db->set_setting(QStringLiteral("last_backup"), json::from(QStringLiteral("12.05.2026 18:40")));
    auto ctx = ui::AppContext::open();
    ui::ProfilePage page(*ctx);
    page.resize(1100, 720);
    page.profile_banner->show_text(QStringLiteral("Профиль сохранён."), QStringLiteral("ok"));
    env.save(page, QStringLiteral("doctor"));
    page.tabs->setCurrentIndex(1);
    // The stamp 20260512-1840 in the file name matches the last_backup setting above, 12.05.2026
    // 18:40; change them together.
    page.backup_banner->show_text(
        QStringLiteral("Копия сохранена: /home/doctor/Documents/Вельмора-копия-20260512-1840.kvbak. Не удалось "
                       "прочитать файлов: 2 — они в копию не вошли (подробности в журнале)."),
        QStringLiteral("warn"));
    env.save(page, QStringLiteral("backup"));
    page.tabs->setCurrentIndex(2);
    page.settings_banner->show_text(QStringLiteral("Адрес сервера должен начинаться с https://."),
                                    QStringLiteral("danger"));
    env.save(page, QStringLiteral("settings"));
    page.tabs->setCurrentIndex(3);
    page.update_banner->show_text(QStringLiteral("Доступна версия 0.2.0. Исправления и ускорение поиска."),
                                  QStringLiteral("info"));
    env.save(page, QStringLiteral("about"));
}
