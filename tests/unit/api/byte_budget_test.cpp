#include "api/byte_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orva {
namespace {

TEST(ByteBudget, LeasesTakeAndGiveBackTheirBytes) {
    auto budget = ByteBudget::create(100);
    auto a = budget->tryAcquire(60);
    ASSERT_TRUE(a);
    EXPECT_EQ(budget->inUse(), 60u);
    EXPECT_FALSE(budget->tryAcquire(41));
    auto b = budget->tryAcquire(40);
    ASSERT_TRUE(b);
    EXPECT_EQ(budget->inUse(), 100u);
    a.reset();
    EXPECT_EQ(budget->inUse(), 40u);
    ByteBudget::Lease moved = std::move(*b);
    b.reset();
    EXPECT_EQ(budget->inUse(), 40u);  // the move keeps the bytes taken
    moved = ByteBudget::Lease();
    EXPECT_EQ(budget->inUse(), 0u);
    // A request larger than the whole budget takes all of it, alone.
    auto huge = budget->tryAcquire(1000);
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->bytes(), 100u);
}

// Waiting requests are granted in the order they came once they fit; a small one that fits goes
// ahead of a large one that does not, and a cancelled one is never granted.
TEST(ByteBudget, WaitersAreGrantedInOrderWhenTheyFit) {
    auto budget = ByteBudget::create(100);
    auto held = budget->tryAcquire(90);
    std::vector<int> order;
    std::vector<ByteBudget::Lease> granted;
    auto record = [&](int who) {
        return [&, who](ByteBudget::Lease lease) {
            order.push_back(who);
            granted.push_back(std::move(lease));
        };
    };
    auto large = budget->acquire(80, record(1));
    auto other = budget->acquire(15, record(2));
    ASSERT_TRUE(large);
    ASSERT_TRUE(other);
    EXPECT_TRUE(budget->tryAcquire(10)) << "what fits now goes at once";
    EXPECT_TRUE(order.empty());
    held.reset();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(budget->inUse(), 95u);
    EXPECT_FALSE(budget->cancel(large)) << "already granted";

    auto blocked = budget->acquire(50, record(3));
    auto small = budget->acquire(5, record(4));
    EXPECT_FALSE(small) << "fits: granted at once";
    EXPECT_TRUE(budget->cancel(blocked));
    granted.clear();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(budget->inUse(), 0u);
    EXPECT_EQ(budget->waiting(), 0u);
}

TEST(ByteBudget, NeverMoreInUseThanTheCapacityUnderContention) {
    auto budget = ByteBudget::create(1000);
    std::atomic<std::size_t> peak{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                std::atomic<bool> got{false};
                ByteBudget::Lease lease;
                std::mutex m;
                auto wait = budget->acquire(300, [&](ByteBudget::Lease l) {
                    std::lock_guard lock(m);
                    lease = std::move(l);
                    got = true;
                });
                while (!got) std::this_thread::yield();
                std::size_t now = budget->inUse();
                std::size_t seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                std::lock_guard lock(m);
                lease = ByteBudget::Lease();
            }
            ++done;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(done, 8);
    EXPECT_LE(peak.load(), 1000u);
    EXPECT_EQ(budget->inUse(), 0u);
}

// A named holder takes at most its share, so the others keep the rest; one that waits for its
// own share holds up nobody else, and it is granted once the holder gives bytes back.
TEST(ByteBudget, ANamedHolderTakesOnlyItsShare) {
    auto budget = ByteBudget::create(100);
    budget->shareByHolder(30);
    EXPECT_TRUE(budget->tryAcquire(50, "d")) << "one that holds nothing may take more, as a large request";
    auto a1 = budget->tryAcquire(20, "a");
    ASSERT_TRUE(a1);
    EXPECT_FALSE(budget->tryAcquire(20, "a")) << "over a's share";
    EXPECT_TRUE(budget->tryAcquire(10, "a")) << "within it";
    std::vector<std::string> granted;
    std::vector<ByteBudget::Lease> leases;
    auto record = [&](std::string who) {
        return [&, who](ByteBudget::Lease lease) {
            granted.push_back(who);
            leases.push_back(std::move(lease));
        };
    };
    auto waitingA = budget->acquire(20, record("a"), "a");
    ASSERT_TRUE(waitingA);
    EXPECT_EQ(budget->awaitingFrom("a"), 1u) << "its own";
    EXPECT_EQ(budget->awaitingFrom("b"), 0u) << "it waits for its share, not for b";
    // b takes its share past a's waiting request, and the unnamed what the budget has left.
    EXPECT_FALSE(budget->acquire(30, record("b"), "b"));
    EXPECT_FALSE(budget->acquire(40, record("unnamed")));
    EXPECT_EQ(budget->inUse(), 90u);
    EXPECT_EQ(budget->inUseBy("b"), 30u);
    auto waitingC = budget->acquire(20, record("c"), "c");
    ASSERT_TRUE(waitingC);
    EXPECT_EQ(budget->awaitingFrom("b"), 1u) << "c waits for the whole budget";
    a1.reset();
    EXPECT_EQ(granted, (std::vector<std::string>{"b", "unnamed", "a"}));
    EXPECT_EQ(budget->inUseBy("a"), 20u);
    EXPECT_EQ(budget->waiting(), 1u);
    std::vector<ByteBudget::Lease> given = std::move(leases);
    leases.clear();
    given.clear();  // c's grant lands in `leases`
    EXPECT_EQ(granted.back(), "c");
    EXPECT_EQ(budget->inUse(), 20u);
    leases.clear();
    EXPECT_EQ(budget->inUse(), 0u);
}

TEST(ByteBudget, DrainedRunsOnlyAfterABusyWhile) {
    auto budget = ByteBudget::create(100);
    int drained = 0;
    budget->whenDrained(50, [&] { ++drained; });
    { auto small = budget->tryAcquire(10); }
    EXPECT_EQ(drained, 0);
    {
        auto a = budget->tryAcquire(30);
        auto b = budget->tryAcquire(30);
        a.reset();
        EXPECT_EQ(drained, 0);  // 30 still in use
    }
    EXPECT_EQ(drained, 1);
    { auto again = budget->tryAcquire(10); }
    EXPECT_EQ(drained, 1);
}

}  // namespace
}  // namespace orva
