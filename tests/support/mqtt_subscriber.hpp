/*
 * Collects messages from a broker on a background thread, so that a test can publish and then wait
 * for what arrives. The constructor connects, starts libmosquitto's network thread and returns
 * only once the subscription is confirmed. Callbacks on that thread store messages under a mutex
 * and signal a condition variable, on which the waiting methods sleep.
 */
#pragma once
// A small libmosquitto subscriber for tests and benchmarks: connects to a broker on 127.0.0.1,
// subscribes to one topic filter and keeps every message it receives with its arrival time.

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace orva::test {

class MqttSubscriber {
public:
    struct Received {
        std::string topic;
        std::string payload;
        int qos = 0;
        bool retain = false;
        std::chrono::steady_clock::time_point at;
    };

    MqttSubscriber(int port, const std::string& topicFilter, const std::string& username = {},
                   const std::string& password = {}) {
        // A static local, so the library is initialised once per process however many subscribers
        // there are.
        static const int initialised = mosquitto_lib_init();
        (void)initialised;
        // With no client id the library generates one, which needs the clean session asked for
        // here. The last argument comes back to the callbacks as `self`.
        handle_ = mosquitto_new(nullptr, true, this);
        if (handle_ == nullptr) throw std::runtime_error("mosquitto_new failed");
        if (!username.empty()) mosquitto_username_pw_set(handle_, username.c_str(), password.c_str());
        mosquitto_subscribe_callback_set(handle_, [](mosquitto*, void* self, int, int, const int*) {
            auto& me = *static_cast<MqttSubscriber*>(self);
            std::lock_guard lock(me.mutex_);
            me.subscribed_ = true;
            me.changed_.notify_all();
        });
        mosquitto_message_callback_set(handle_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto& me = *static_cast<MqttSubscriber*>(self);
            // The library frees the message after the callback, so topic and payload are copied.
            // The payload has a length and no terminating zero. The arrival time is taken before
            // waiting for the lock.
            Received r{m->topic,
                       std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
                       m->qos, m->retain, std::chrono::steady_clock::now()};
            std::lock_guard lock(me.mutex_);
            me.received_.push_back(std::move(r));
            me.changed_.notify_all();
        });
        // Set before connecting, because the connect callback reads it on the network thread.
        topicFilter_ = topicFilter;
        // Subscribing here repeats the subscription after a reconnect. It asks for QoS 0, so
        // messages arrive with QoS 0 whatever they were published with.
        mosquitto_connect_callback_set(handle_, [](mosquitto* mosq, void* self, int rc) {
            if (rc == 0)
                mosquitto_subscribe(mosq, nullptr, static_cast<MqttSubscriber*>(self)->topicFilter_.c_str(), 0);
        });
        if (mosquitto_connect(handle_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(handle_) != MOSQ_ERR_SUCCESS) {
            // The destructor does not run when the constructor throws, so the handle is freed
            // here.
            mosquitto_destroy(handle_);
            throw std::runtime_error("the test subscriber cannot connect to port " + std::to_string(port));
        }
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return subscribed_; })) {
            // stop() joins the network thread, whose callbacks take this mutex; holding it here
            // could deadlock.
            lock.unlock();
            stop();
            throw std::runtime_error("the test subscriber got no SUBACK");
        }
    }
    ~MqttSubscriber() { stop(); }
    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;

    // `count` is the total since construction or the last clear(), not the number of new messages.
    bool waitFor(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
    }
    std::vector<Received> messages() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return received_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        received_.clear();
    }

private:
    void stop() {
        if (handle_ == nullptr) return;
        // The disconnect lets the network loop end by itself, which the unforced stop below waits
        // for.
        mosquitto_disconnect(handle_);
        mosquitto_loop_stop(handle_, false);
        mosquitto_destroy(handle_);
        handle_ = nullptr;
    }

    mosquitto* handle_ = nullptr;
    std::string topicFilter_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool subscribed_ = false;
    std::vector<Received> received_;
};

}  // namespace orva::test
