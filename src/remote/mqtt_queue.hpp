#pragma once
// The messages that wait for the broker while the connection is down: first in, first out, bounded
// by count and by bytes; the oldest give way to new ones.

#include <cstddef>
#include <deque>
#include <string>

namespace orva {

struct MqttMessage {
    std::string topic;
    std::string payload;
    std::size_t bytes() const { return topic.size() + payload.size(); }
};

struct MqttQueueLimits {
    std::size_t messages = 1000;
    std::size_t bytes = 4u << 20;
};

class MqttOfflineQueue {
public:
    using Limits = MqttQueueLimits;

    explicit MqttOfflineQueue(Limits limits = {}) : limits_(limits) {}

    // Appends, then drops the oldest until both bounds hold (a message larger than the byte bound
    // on its own is dropped too). The number of messages dropped.
    std::size_t push(MqttMessage message);

    bool empty() const { return messages_.empty(); }
    std::size_t size() const { return messages_.size(); }
    std::size_t bytes() const { return bytes_; }
    const MqttMessage& front() const { return messages_.front(); }
    void pop();
    const Limits& limits() const { return limits_; }

private:
    Limits limits_;
    std::deque<MqttMessage> messages_;
    std::size_t bytes_ = 0;
};

}  // namespace orva
