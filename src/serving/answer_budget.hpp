#pragma once
// The budget of answer bytes not yet sent, shared by the servers of one service.

#include <cstddef>
#include <functional>
#include <memory>

#include "serving/byte_budget.hpp"
#include "serving/request_limits.hpp"

namespace orva {

// The budget of unsent answer bytes that the servers of one service share: `bytes` of them over
// every file answer, an eighth of them per client address, so that clients that do not read keep
// no other client waiting. When all of them have been written after a busy while (a sixteenth of
// the budget in use at once), `drained` runs: by default the heap that the answers used goes back
// to the system.
std::shared_ptr<ByteBudget> makeAnswerBudget(std::size_t bytes = kAnswerBytesInFlight,
                                             std::function<void()> drained = {});

}  // namespace orva
