#pragma once
// The MQTT channel manager: a channel broker whose channels are MQTT topics. Each request of a
// topic is re-run at its interval like a request of a checked channel, and its response, stamped
// with "timestamp", without "Echo" and with its secrets masked, is published to the topic's name.
// The topics live in the settings store's MQTT table ("mqttConfig.json") and come back at start.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/channel_broker.hpp"
#include "api/channel_rights.hpp"
#include "core/json.hpp"
#include "core/mqtt_files.hpp"
#include "remote/mqtt_publisher.hpp"

namespace orva {

class Config;
class InterpretInterface;
class Request;

// The longest name MQTT carries: a UTF-8 text with a two-byte length.
inline constexpr std::size_t kMaxMqttTopicNameBytes = 65535;
inline constexpr const char* kMqttTopicNameRule =
    "The topic name must be a non-empty text of at most 65535 bytes without \"+\", \"#\" or control "
    "characters, other than \"version\"";
inline constexpr const char* kMqttRequestsListRule = "The \"Requests\" must be a list";
// A docking station with several meters needs many more topics than a client needs channels.
inline constexpr std::size_t kMaxMqttTopics = 256;

// A name MQTT can publish to that is not the table's own "version" member. Control characters
// (C0, DEL and C1) are refused: they would reach every subscriber and every log line.
bool isValidMqttTopicName(const Json& name);

// A topic refused before anything changed: its name, its configuration or the bounds.
class MqttTopicRefused : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};
// Why `cfg` cannot configure a topic, or none: it must be an object whose "Requests", when
// present, is a list.
std::optional<std::string> mqttTopicConfigError(const Json& cfg);

// Local time as "2024-01-02T12:00:00.999": the milliseconds cut, not rounded.
std::string mqttTimestamp(std::chrono::system_clock::time_point time);

struct MqttOptions {
    // The clock of "timestamp"; empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
    // Topic runs wait for one of these threads: a few more than a gateway's meters keep each
    // meter busy, and more would only queue at the meters' locks ahead of the clients' requests.
    WorkerPoolSize workers{4, 16};
    // The bounds of new topics: the WebSocket channels' bounds, with more of them.
    ChannelLimits limits{kMaxMqttTopics};
};

class Mqtt : public ChannelBroker {
public:
    // `publisher` may be null (no broker configured): topics are kept and stored, but no run
    // dispatches anything.
    Mqtt(InterpretInterface& manager, Config& store, std::unique_ptr<MqttPublisher> publisher,
         MqttOptions options = {});
    ~Mqtt() override;

    // Adds the topic or replaces it whole (it keeps its place in the table): stored first, then
    // its tasks replaced. Throws MqttTopicRefused, before anything changes, for a bad name or
    // configuration or one over the bounds; a failed write changes nothing either.
    void parseChannelConfig(const Json& cfg, const std::string& channel = "main") override;
    // Drops a stored topic and stops its tasks; throws std::invalid_argument when it is not stored.
    void deleteChannel(const std::string& channelToDelete) override;
    bool hasTopic(const std::string& name) const;

    // Each run: no echo, whatever the setting says.
    void preInterpret(Request& r) override;
    // Each run: "timestamp" at the top level, then every secret member masked.
    void postInterpret(Request& r) override;

    // Starts the tasks of the stored topics in stored order, up to the count new ones may reach;
    // those beyond it are named in one warning. A topic with a bad name or configuration, or
    // one over the byte bounds, is skipped with a warning of its own. Every one stays stored: this
    // writes nothing. Linear in the file.
    void restoreTopics();
    // Stops every task, then disconnects from the broker. Idempotent.
    void shutdown();

    MqttPublisher* publisher() const { return publisher_.get(); }
    Config& store() const { return store_; }

private:
    void startTasks(const Json& cfg, const std::string& channel);

    Config& store_;
    const ChannelLimits limits_;
    std::unique_ptr<MqttPublisher> publisher_;
    std::function<std::chrono::system_clock::time_point()> now_;
    mutable std::mutex topicsMutex_;  // one topic change at a time
};

// The MQTT start of the running service: logs the stored topics, restores them and announces
// the loop.
void start_mqtt_server(Mqtt& mq);

// MQTT with a broker: the publisher from the "mqtt" settings and the credential files (none, with
// one log line, for an empty host or a bad port), a wait of at most `answerWait` for the broker's
// first answer, then the manager with the stored topics running.
std::unique_ptr<Mqtt> makeMqtt(InterpretInterface& dispatcher, Config& store, const MqttCredentialFiles& files,
                               std::chrono::milliseconds answerWait = std::chrono::seconds(5),
                               MqttPublisherOptions publisherOptions = {});

}  // namespace orva
