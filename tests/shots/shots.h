#pragma once
// Screenshots of the real windows. Each file in tests/shots/ registers its own
// named shots; the program runs every one (or those whose name matches the
// pattern given) and writes <name>.png into the output folder.
//
//   KALIVRA_SHOT("widgets-sample") {
//       QWidget page;  ...
//       env.save(page);
//   }
//   KALIVRA_SHOT("box-info") {
//       env.save_modal([] { ui::info(nullptr, QStringLiteral("Сохранено.")); });
//   }

#include "support/card_fixture.h"

#include "kalivra/core.h"

#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace kalivra::shots {

class Env {
public:
    explicit Env(QString out_dir);

    // The application core on the throwaway data folder, opened on first use
    // and filled with fictional records (card()).
    const std::shared_ptr<core::Core>& core();
    const testing::CardFile& card();

    // Shows `w` (at its size hint unless it has been resized) and writes it as
    // the PNG of the running shot; `suffix` names a further image of the same shot.
    void save(QWidget& w, const QString& suffix = QString());
    // Calls `open`, which runs a modal window; the first modal window that
    // appears is written and then closed (rejected). Fails when none appears.
    void save_modal(const std::function<void()>& open, const QString& suffix = QString());

    // Lets pending layout, paint and posted events run.
    static void settle();

    // Set by the runner.
    QString name;
    QStringList written;

    void close_core();

private:
    QString path_for(const QString& suffix) const;

    QString out_dir_;
    std::shared_ptr<core::Core> core_;
    testing::CardFile card_;
};

using ShotFn = void (*)(Env&);

struct Register {
    Register(const char* name, ShotFn fn);
};

}  // namespace kalivra::shots

#define KALIVRA_SHOT_CAT2(a, b) a##b
#define KALIVRA_SHOT_CAT(a, b) KALIVRA_SHOT_CAT2(a, b)
#define KALIVRA_SHOT(name)                                                                             \
    static void KALIVRA_SHOT_CAT(kalivra_shot_, __LINE__)(::kalivra::shots::Env & env);               \
    static const ::kalivra::shots::Register KALIVRA_SHOT_CAT(kalivra_shot_reg_, __LINE__)(             \
        name, &KALIVRA_SHOT_CAT(kalivra_shot_, __LINE__));                                             \
    static void KALIVRA_SHOT_CAT(kalivra_shot_, __LINE__)([[maybe_unused]] ::kalivra::shots::Env & env)
