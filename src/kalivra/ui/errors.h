#pragma once
// What the user reads when something fails, and the handler of failures
// that nothing else caught.

#include <exception>

namespace kalivra::ui {

// The global hook: logs "unhandled: %s" on "kalivra.ui". Never throws.
void handle_unhandled(std::exception_ptr e) noexcept;

}  // namespace kalivra::ui
