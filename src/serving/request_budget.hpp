#pragma once
// The budget of request bytes in flight, shared by the servers of one service.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "serving/byte_budget.hpp"
#include "serving/request_limits.hpp"

namespace orva {

// A budget of request bytes in flight (see kRequestBytesInFlight): `bytes` of them over every
// body or message being read and handled, an eighth of them per client address. When all of them
// have gone after a busy while (a sixteenth of the budget in use at once), `drained` runs: by
// default the heap that the requests used goes back to the system.
std::shared_ptr<ByteBudget> makeRequestBudget(std::size_t bytes, std::function<void()> drained = {});

// Whom a request's bytes count for: its client address; nobody (no share of its own) for the
// loopback, whose own programs are trusted and through which the relay's requests come named by
// their browsers.
std::string requestHolder(const std::string& clientAddress);

}  // namespace orva
