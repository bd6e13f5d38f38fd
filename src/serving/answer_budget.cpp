/*
 * Derives both the per-client share and the busy mark of the answer budget from its one capacity
 * figure.
 */
#include "serving/answer_budget.hpp"

#include "core/allocator.hpp"

namespace orva {

std::shared_ptr<ByteBudget> makeAnswerBudget(std::size_t bytes, std::function<void()> drained) {
    auto budget = ByteBudget::create(bytes);
    budget->shareByHolder(bytes / kAnswerBudgetSharesPerClient);
    budget->whenDrained(bytes / 16, drained ? std::move(drained) : returnFreeMemory);
    return budget;
}

}  // namespace orva
