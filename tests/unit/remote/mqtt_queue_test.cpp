// The offline queue's bounds and order, and the pause between connection attempts.

#include "remote/mqtt_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/mqtt_publisher.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

// Taking the queue by value matters: the pops empty a copy, so the caller can still check the size
// and bytes of its own queue afterwards.
std::vector<std::string> payloads(MqttOfflineQueue queue) {
    std::vector<std::string> out;
    for (; !queue.empty(); queue.pop()) out.push_back(queue.front().payload);
    return out;
}

TEST(MqttOfflineQueueTest, OldestGiveWayToBothBounds) {
    struct Case {
        const char* what;
        MqttQueueLimits limits;
        std::vector<std::string> pushed;
        std::vector<std::string> kept;
        std::size_t dropped;
    };
    // In the byte case each message counts 4 bytes, "t" plus three. The third makes 12, over the
    // bound of 8, so "aaa" goes and exactly 8 remain, which is allowed.
    const std::vector<Case> cases = {
        {"within bounds", {3, 100}, {"a", "b", "c"}, {"a", "b", "c"}, 0},
        {"count bound", {3, 100}, {"a", "b", "c", "d", "e"}, {"c", "d", "e"}, 2},
        // Each message is its topic ("t") and its payload.
        {"byte bound", {10, 8}, {"aaa", "bbb", "ccc"}, {"bbb", "ccc"}, 1},
        {"a message over the byte bound alone", {10, 8}, {"aa", "123456789"}, {}, 2},
    };
    for (const auto& c : cases) {
        MqttOfflineQueue queue(c.limits);
        std::size_t dropped = 0;
        // push returns how many messages it discarded, the new one included: "123456789" takes 10
        // bytes with its topic, so "aa" and then the message itself go, making 2.
        for (const auto& p : c.pushed) dropped += queue.push({"t", p});
        EXPECT_EQ(payloads(queue), c.kept) << c.what;
        EXPECT_EQ(dropped, c.dropped) << c.what;
        EXPECT_LE(queue.size(), c.limits.messages) << c.what;
        EXPECT_LE(queue.bytes(), c.limits.bytes) << c.what;
    }
}

TEST(MqttOfflineQueueTest, DefaultBoundsAreAThousandMessagesOrFourMebibytes) {
    MqttOfflineQueue queue;
    for (int i = 0; i < 1500; ++i) queue.push({"t", std::to_string(i)});
    EXPECT_EQ(queue.size(), 1000u);
    // Of 1500 messages, 0 to 499 gave way.
    EXPECT_EQ(queue.front().payload, "500");
    MqttOfflineQueue big;
    for (int i = 0; i < 10; ++i) big.push({"t", std::string(1u << 20, 'x')});
    // The topic adds a byte to each 1 MiB payload, so four would exceed 4 MiB by 4 bytes and only
    // three fit.
    EXPECT_EQ(big.size(), 3u);
    EXPECT_LE(big.bytes(), 4u << 20);
}

TEST(ReconnectBackoffTest, DoublesUpToTheMostAndStartsOverAfterASuccess) {
    ReconnectBackoff backoff(1000ms, 120000ms);
    std::vector<long long> pauses;
    for (int i = 0; i < 10; ++i) pauses.push_back(backoff.next().count());
    // After 64000 doubling would give 128000, so the pause is held at 120000.
    EXPECT_EQ(pauses, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 32000, 64000, 120000, 120000, 120000}));
    backoff.reset();
    EXPECT_EQ(backoff.next(), 1000ms);
}

}  // namespace
}  // namespace orva
