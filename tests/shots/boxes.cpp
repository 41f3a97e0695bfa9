// Every message box the program shows: the three one-button boxes, both forms
// of the question, the start-up questions and boxes about keys, and the box
// of the global exception hook.
#include "shots.h"

#include "kalivra/storage/db.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/msg.h"

#include <stdexcept>

using namespace kalivra;
using namespace kalivra::ui;

KALIVRA_SHOT("box-info") {
    env.save_modal([] { info(nullptr, QStringLiteral("Резервная копия создана.")); });
}

KALIVRA_SHOT("box-warn") {
    env.save_modal([] { warn(nullptr, QStringLiteral("Укажите фамилию пациента.")); });
}

KALIVRA_SHOT("box-error") {
    env.save_modal([] {
        error(nullptr, QStringLiteral("Не удалось сохранить документ: нет доступа к папке назначения."));
    });
}

KALIVRA_SHOT("box-ask") {
    env.save_modal([] { ask(nullptr, QStringLiteral("Сохранить изменения в карточке пациента?")); });
}

KALIVRA_SHOT("box-ask-danger") {
    env.save_modal([] {
        ask(nullptr, QStringLiteral("Удалить карточку пациента «Белова Ирина Олеговна» со всеми визитами и "
                                    "документами? Это действие нельзя отменить."),
            APP_TITLE, QStringLiteral("Удалить"), QStringLiteral("Отмена"), true);
    });
}

// The start-up recovery, fed the failures that opening the context reports.
KALIVRA_SHOT("box-key-missing-question") {
    env.save_modal([] {
        open_with_recovery([]() -> std::unique_ptr<AppContext> { throw storage::KeyMissingError(QStringLiteral("field")); });
    });
}

KALIVRA_SHOT("box-key-missing") {
    env.save_modal([] {
        open_with_recovery([]() -> std::unique_ptr<AppContext> { throw storage::KeyMissingError(QStringLiteral("db")); });
    });
}

KALIVRA_SHOT("box-db-locked") {
    env.save_modal([] {
        open_with_recovery([]() -> std::unique_ptr<AppContext> {
            throw storage::DatabaseLockedError(QStringLiteral("file is not a database"));
        });
    });
}

KALIVRA_SHOT("box-unhandled") {
    env.save_modal([] { handle_unhandled(std::make_exception_ptr(std::runtime_error("unexpected state"))); });
}
