#pragma once
// The fixture of window tests over the card file: an opened context talking
// to its own fake service, the sample cards in its database, and the waits and
// set-up those tests share.

#include "support/card_fixture.h"
#include "support/print.h"
#include "support/ui_fixture.h"

#include "kalivra/storage/db.h"

#include <gtest/gtest.h>

#include <memory>

namespace kalivra::ui {
class AiRunner;
}

namespace kalivra::testing {

class CardUiTest : public ::testing::Test {
protected:
    UiEnv u;
    CardFile card = CardFile::make(u.db());

    storage::Database& db() { return u.db(); }
    // The page shown at the size it has in the main window.
    template <class W>
    static std::unique_ptr<W> shown_page(std::unique_ptr<W> page) {
        page->resize(1200, 800);
        page->show();
        return page;
    }
    // Whether the runner's request ends within 10 s.
    static bool wait_idle(const ui::AiRunner& runner);
};

}  // namespace kalivra::testing
