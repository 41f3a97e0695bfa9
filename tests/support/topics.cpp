/*
 * Appends each topic of the context's data_changed signal to `seen`.
 */
#include "support/topics.h"

#include "kalivra/ui/context.h"

namespace kalivra::testing {

Topics::Topics(ui::AppContext& ctx) {
    connect(&ctx, &ui::AppContext::data_changed, this, [this](const QString& topic) { seen << topic; });
}

}  // namespace kalivra::testing
