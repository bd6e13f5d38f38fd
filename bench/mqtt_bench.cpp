// MQTT publishing against a local mosquitto broker:
//  1. throughput of MqttPublisher::send, 100000 messages of 400 bytes counted by a subscriber,
//     against a bare libmosquitto publisher in the same run (target: at least 0.8 of its rate);
//  2. one topic at "Interval" 100: dispatch-to-subscriber latency p50 and p99 (target p99 < 10 ms);
//  3. a publisher whose broker is away: the offline queue stays within its cap.
//
// bench_mqtt [messages=100000] [latencySeconds=30]

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/action.hpp"
#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "remote/mqtt.hpp"
#include "remote/mqtt_publisher.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mqtt_subscriber.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayloadBytes = 400;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Steady clock, as the subscriber's arrival times are, so a stamp made here can be subtracted from
// an arrival. The value has no meaning outside this run.
long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Resident memory from the VmRSS line. The label is six characters long, and strtol skips the
// blanks after it and stops at the unit, so "VmRSS:   5120 kB" gives 5120. Without such a line the
// result is 0.
long residentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// Messages per second from the first send to the subscriber's last arrival.
template <class Send>
double rate(orva::test::MosquittoBroker& broker, const std::string& topic, std::size_t messages, Send send) {
    // Subscribes ahead of the first send, because a broker does not pass unretained messages on to
    // a client that subscribes later.
    orva::test::MqttSubscriber subscriber(broker.port(), topic);
    const std::string payload(kPayloadBytes, 'p');
    const auto start = Clock::now();
    for (std::size_t i = 0; i < messages; ++i) send(topic, payload);
    // A timeout is reported but does not end the measurement; the rate is then worked out from
    // what did arrive.
    if (!subscriber.waitFor(messages, 60s)) {
        std::printf("  %s: only %zu of %zu messages arrived\n", topic.c_str(), subscriber.count(), messages);
    }
    const auto got = subscriber.messages();
    if (got.empty()) return 0;
    // The clock stops at the last arrival, not at the end of the wait, so a timeout does not
    // stretch the time: 90000 arrivals within 2 s give 45000 per second even if the wait lasted 60
    // s.
    return static_cast<double>(got.size()) / seconds(got.back().at - start);
}

// The yardstick for publisherRate: the same topic loop and payload through plain libmosquitto at
// QoS 0, with the library's own thread doing the network work.
double bareRate(orva::test::MosquittoBroker& broker, std::size_t messages) {
    // A null client id lets the library generate one, which it allows only together with a clean
    // session (the true).
    mosquitto* bare = mosquitto_new(nullptr, true, nullptr);
    mosquitto_connect(bare, "127.0.0.1", broker.port(), 60);
    mosquitto_loop_start(bare);
    const double r = rate(broker, "bench/bare", messages, [&](const std::string& topic, const std::string& payload) {
        mosquitto_publish(bare, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
    });
    // Disconnecting comes first because the unforced loop stop waits for the network thread to
    // finish, and that thread ends only after a disconnect. The handle is destroyed once no thread
    // uses it.
    mosquitto_disconnect(bare);
    mosquitto_loop_stop(bare, false);
    mosquitto_destroy(bare);
    return r;
}

orva::MqttBrokerSettings brokerAt(int port) {
    orva::MqttBrokerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = port;
    return settings;
}

// Waits up to 5 s for the broker's first answer, so that connecting is not part of the rate. The
// publisher outlives the call to rate, which returns only after the subscriber's wait, so queued
// messages can still go out after the last send.
double publisherRate(orva::test::MosquittoBroker& broker, std::size_t messages) {
    orva::MqttPublisher publisher(brokerAt(broker.port()));
    publisher.waitForFirstAnswer(5s);
    // Half the default message limit. With a limit of 1000, sending would pause while more than
    // 500 messages are queued.
    const std::size_t room = orva::MqttQueueLimits{}.messages / 2;
    return rate(broker, "bench/publisher", messages, [&](const std::string& topic, const std::string& payload) {
        // A sender faster than the socket fills the bounded queue, which then drops the
        // oldest: this one waits for room instead, as a steady producer would.
        while (publisher.counters().queuedMessages > room) std::this_thread::sleep_for(20us);
        publisher.send(orva::ChannelMessage::text(payload), topic);
    });
}

// Answers the moment of its dispatch.
class StampAction : public orva::Action {
public:
    // The name must equal the "Request" in latency's channel configuration. No token is required,
    // as that configuration carries none.
    StampAction() {
        setName("stamp");
        setTokenRequire(orva::EtokenRequireLevel::NeverRequire);
    }
    // The stamp is taken while the action runs, so the measured latency covers everything from
    // here to the subscriber but not a late start of the run itself. latency reads it back under
    // the same "Response" key.
    void execute(orva::Request& request, const orva::ActionExtras&) override {
        request.add_to_Response(orva::Json{{"Response", nowNs()}});
    }
};

// Lets the channel run for the given time, then compares the stamp in each message with its
// arrival. The dispatcher and the store are declared before mqtt and so are destroyed after it.
void latency(orva::test::MosquittoBroker& broker, int latencySeconds) {
    orva::test::TempDir dir("orva-bench-mqtt");
    orva::Config store(
        {dir / "config.json", dir / "mqttConfig.json", dir / "websocketConfig.json"},
        orva::Json{{"app", orva::Json::object()}, {"ui", orva::Json::object()}}, [] {}, orva::logger());
    orva::InterpretInterface dispatcher({std::make_shared<StampAction>()}, {});
    auto publisher = std::make_unique<orva::MqttPublisher>(brokerAt(broker.port()));
    // Has to happen before the move below, which leaves this pointer empty.
    publisher->waitForFirstAnswer(5s);
    orva::Mqtt mqtt(dispatcher, store, std::move(publisher));
    // In place before the channel is configured, so that the first runs are counted too.
    orva::test::MqttSubscriber subscriber(broker.port(), "bench/latency");
    mqtt.parseChannelConfig(orva::Json{{"Requests", orva::Json::array({{{"Request", "stamp"}, {"Interval", 100}}})}},
                            "bench/latency");
    std::this_thread::sleep_for(std::chrono::seconds(latencySeconds));
    mqtt.shutdown();
    std::vector<double> ms;
    for (const auto& m : subscriber.messages()) {
        // A payload that is not JSON with a number here throws, which main reports as a failed
        // run.
        const long long sent = orva::Json::parse(m.payload)["Response"].get<long long>();
        const long long arrived = std::chrono::duration_cast<std::chrono::nanoseconds>(m.at.time_since_epoch()).count();
        ms.push_back(static_cast<double>(arrived - sent) / 1e6);
    }
    // Also guards the percentile below, where size() - 1 would wrap around on an empty list.
    if (ms.empty()) {
        std::printf("latency: no message arrived\n");
        return;
    }
    std::sort(ms.begin(), ms.end());
    // Picks a sample by rank without interpolating: of 250 sorted values, p50 is index 125 and p99
    // is index 247. The min keeps a q of 1 inside the list.
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    std::printf(
        "latency: one topic at Interval 100 for %d s, %zu runs: dispatch to subscriber p50 %.2f "
        "ms, "
        "p99 %.2f ms (target p99 < 10 ms)\n",
        latencySeconds, ms.size(), at(0.5), at(0.99));
}

// Sends without pausing for room, unlike publisherRate, so that the queue is pushed to its limits.
// Memory is first read before the publisher exists and again while it still holds its queue, so
// the growth includes both.
void offlineQueue(std::size_t messages) {
    const long before = residentKb();
    orva::MqttPublisher publisher(brokerAt(orva::test::freeLoopbackPort()));
    const std::string payload(kPayloadBytes, 'q');
    for (std::size_t i = 0; i < messages; ++i) publisher.send(orva::ChannelMessage::text(payload), "bench/offline");
    const auto counters = publisher.counters();
    const orva::MqttQueueLimits limits;
    std::printf(
        "offline queue: %zu messages of %zu bytes sent with the broker away: %zu queued (cap %zu), "
        "%zu bytes (cap %zu), %llu dropped, resident memory %+ld kB\n",
        messages, kPayloadBytes, counters.queuedMessages, limits.messages, counters.queuedBytes, limits.bytes,
        static_cast<unsigned long long>(counters.dropped), residentKb() - before);
}

}  // namespace

// Both rates are taken one after the other against the same broker, so they do not compete for the
// processor. A missed target only shows in the printed text; the exit code is 1 only when an
// exception ends the run.
int main(int argc, char** argv) {
    const std::size_t messages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const int latencySeconds = argc > 2 ? std::atoi(argv[2]) : 30;
    // Declared outside the try block, so the log directory outlasts everything created inside it.
    orva::test::TempDir logs("orva-bench-mqtt-logs");
    orva::LoggerClass::setInstanceDirectory(logs / "logs");
    try {
        orva::test::BrokerOptions options;
        // Zero lifts mosquitto's cap on messages queued per client, so that the cap does not cost
        // a subscriber messages when it falls behind in a burst.
        options.extraConfig = "max_queued_messages 0\n";
        orva::test::MosquittoBroker broker(options);
        const double bare = bareRate(broker, messages);
        const double ours = publisherRate(broker, messages);
        std::printf(
            "throughput: %zu messages of %zu bytes: bare libmosquitto %.0f/s, MqttPublisher::send "
            "%.0f/s, "
            "ratio %.2f (target >= 0.8)\n",
            messages, kPayloadBytes, bare, ours, bare > 0 ? ours / bare : 0.0);
        std::this_thread::sleep_for(1s);  // the broker done with the bursts
        latency(broker, latencySeconds);
        offlineQueue(messages);
    } catch (const std::exception& e) {
        std::printf("bench_mqtt: %s\n", e.what());
        return 1;
    }
    return 0;
}
