/*
 * Keeps the running byte total in step with the queued messages, adding at the back and trimming
 * from the front.
 */
#include "remote/mqtt_queue.hpp"

namespace orva {

std::size_t MqttOfflineQueue::push(MqttMessage message) {
    bytes_ += message.bytes();
    messages_.push_back(std::move(message));
    std::size_t dropped = 0;
    // With room for 1000 messages, the 1001st push drops one; an oversized message empties the
    // queue, itself included.
    while (!messages_.empty() && (messages_.size() > limits_.messages || bytes_ > limits_.bytes)) {
        pop();
        ++dropped;
    }
    return dropped;
}

void MqttOfflineQueue::pop() {
    bytes_ -= messages_.front().bytes();
    messages_.pop_front();
}

}  // namespace orva
