/*
 * Builds the byte budget for requests and names the holder that a request's bytes count for.
 */
#include "serving/request_budget.hpp"

#include "core/allocator.hpp"
#include "serving/client_address.hpp"

namespace orva {

std::shared_ptr<ByteBudget> makeRequestBudget(std::size_t bytes, std::function<void()> drained) {
    auto budget = ByteBudget::create(bytes);
    // For 24 MiB, a holder's share is 3 MiB and the drain mark 1.5 MiB.
    budget->shareByHolder(bytes / kRequestBudgetSharesPerClient);
    budget->whenDrained(bytes / 16, drained ? std::move(drained) : returnFreeMemory);
    return budget;
}

std::string requestHolder(const std::string& clientAddress) {
    return isLoopbackAddress(clientAddress) ? std::string() : clientAddress;
}

}  // namespace orva
