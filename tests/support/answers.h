#pragma once
// Answers of the fake AI service for page tests: a streamed answer made of
// pieces, and a whole (not streamed) answer text.

#include "support/fake_service.h"

#include <vector>

namespace kalivra::testing {

// Events start, progress, one delta per piece, done; the last piece comes
// `last_delay_ms` late, so that a test can act while the answer is on its way.
FakeReply streamed_answer(const std::vector<const char*>& pieces, int last_delay_ms = 0);
// The JSON answer of a request that is not streamed, `delay_ms` late.
FakeReply whole_answer(const std::string& text, int delay_ms = 0);

}  // namespace kalivra::testing
