// The shared window-test fixture over the card file, and its wait for a runner.

#include "support/card_ui_fixture.h"

#include "kalivra/ui/ai_runner.h"

#include <QTest>

namespace kalivra::testing {

bool CardUiTest::wait_idle(const ui::AiRunner& runner) {
    return QTest::qWaitFor([&] { return !runner.active(); }, 10000);
}

}  // namespace kalivra::testing
