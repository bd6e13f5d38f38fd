#pragma once
// The service's one connection to its MQTT broker, the sender of the MQTT topics. A network
// thread of its own connects, keeps the connection and reconnects after a failure or a loss with
// a growing pause, also when the broker was not there at start. Publishing never blocks: a
// message goes to the library at once while the connection stands, else it waits in a bounded
// queue and goes out, in order, once the broker accepted the next connection.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/send_to_channel_interface.hpp"
#include "core/logger.hpp"
#include "remote/mosquitto_client.hpp"
#include "remote/mqtt_broker_settings.hpp"
#include "remote/mqtt_queue.hpp"

namespace orva {

// The pause before each new connection attempt: the first, then twice the last, up to the most.
class ReconnectBackoff {
public:
    ReconnectBackoff(std::chrono::milliseconds first, std::chrono::milliseconds most);
    std::chrono::milliseconds next();
    // After an accepted connection the next pause is the first one again.
    void reset() { next_ = first_; }

private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds most_;
    std::chrono::milliseconds next_;
};

inline constexpr const char* kMqttTimeoutText = "MQTT connection timeout \u2014 broker did not respond";

struct MqttPublisherOptions {
    std::chrono::milliseconds firstRetry{1000};
    std::chrono::milliseconds longestRetry{120000};
    // From the start of an attempt (name look-up, TCP, TLS, CONNECT) to the broker's answer.
    std::chrono::milliseconds answerTimeout{5000};
    int keepAliveSeconds = 60;
    MqttOfflineQueue::Limits queue;
    // Handed to the library and not yet written; more waits in the queue, so a broker that reads
    // slowly cannot make memory grow either.
    std::size_t inFlightMessages = 1000;
    std::size_t inFlightBytes = 1u << 20;
    // Dropped messages are reported at most this often.
    std::chrono::milliseconds dropWarningInterval{60000};
    LoggerClass* log = nullptr;  // null: the process-wide logger
};

class MqttPublisher : public sendToChannelInterface {
public:
    // Starts the network thread, which makes the first attempt at once. Throws
    // std::invalid_argument when the library refuses the credentials or the TLS files.
    explicit MqttPublisher(MqttBrokerSettings settings, MqttPublisherOptions options = {});
    ~MqttPublisher() override;
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Publishes to the topic named `channel`, exactly; never blocks, never throws.
    void send(const ChannelMessage& data, const std::string& channel = "") override;
    void publish(std::string_view msg, const std::string& topic);

    // Waits until the first attempt has an outcome (the broker's answer, a failure or the answer
    // time-out) or `timeout` passed; true when the broker accepted the connection.
    bool waitForFirstAnswer(std::chrono::milliseconds timeout);
    bool isConnected() const;
    // The broker's latest CONNACK return code; none before its first answer.
    std::optional<int> connResult() const;
    // Sends DISCONNECT when connected and ends the network thread; later messages are dropped.
    void close();

    struct Counters {
        std::size_t queuedMessages = 0;
        std::size_t queuedBytes = 0;
        std::uint64_t dropped = 0;     // given way to newer ones in the queue
        std::uint64_t handedOver = 0;  // given to the library for writing
        std::uint64_t written = 0;     // left the client
    };
    Counters counters() const;

private:
    enum class HandOver { sent, notConnected, refused };

    void run(std::stop_token stop);
    void runSession(std::stop_token stop);
    void endSession(int rc, int systemError);
    void answered(int reasonCode);
    void attemptFailed(const std::string& why);
    void disconnectInOrder();
    void setConnected(bool connected);
    void markFirstOutcome();
    void pauseBeforeRetry(std::stop_token stop, std::chrono::milliseconds pause);

    // With mutex_ held.
    HandOver handOver(const MqttMessage& message);
    bool roomInFlight(std::size_t bytes);
    void drainQueue();
    void noteDrops(std::size_t count);
    void notePublishError(const std::string& topic, int rc);

    const MqttBrokerSettings settings_;
    const MqttPublisherOptions options_;
    LoggerClass& log_;
    std::unique_ptr<MosquittoClient> client_;

    // The loop thread's own view of the session, written by the client's callbacks.
    std::optional<int> connack_;
    bool sessionClosed_ = false;
    ReconnectBackoff backoff_;
    bool failureReported_ = false;

    mutable std::mutex mutex_;  // the queue and the connection state that send() reads
    bool connected_ = false;
    bool closed_ = false;
    MqttOfflineQueue queue_;
    std::uint64_t dropped_ = 0;
    std::uint64_t handedOver_ = 0;
    std::size_t dropsUnreported_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastDropReport_;
    std::optional<std::chrono::steady_clock::time_point> lastPublishErrorReport_;

    // Sizes of the messages the library holds, oldest first: QoS 0 messages leave in order.
    mutable std::mutex inFlightMutex_;
    std::deque<std::size_t> inFlight_;
    std::size_t inFlightBytes_ = 0;
    std::uint64_t written_ = 0;

    mutable std::mutex stateMutex_;
    std::condition_variable_any stateChanged_;
    std::optional<int> connResult_;
    bool firstOutcome_ = false;

    std::jthread thread_;
};

}  // namespace orva
