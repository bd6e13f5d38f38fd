/*
 * Keeps the topic table of the settings store and the periodic tasks of the channel broker in
 * step, one change at a time under topicsMutex_. A new topic is checked, written to the store and
 * only then given to the tasks; at start restoreTopics() goes from the stored table to the tasks.
 * Each run passes through preInterpret() and postInterpret(), which shape the response before the
 * base class gets it. makeMqtt() puts it together: publisher, bounded wait for the broker,
 * manager, stored topics.
 */
#include "remote/mqtt.hpp"

#include <ctime>
#include <stdexcept>

#include "api/request.hpp"
#include "core/client_json.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"

namespace orva {
namespace {

constexpr const char* kVersionKey = "version";

std::string shown(const Json& value) { return dumpClientJson(maskSecrets(value)); }
std::string quoted(const std::string& name) { return dumpClientJson(Json(name)); }

// C0 and DEL, and C1 as UTF-8 writes it (0xC2 0x80 to 0xC2 0x9F); `text` is valid UTF-8.
bool holdsControlCharacter(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // Valid UTF-8 has 0x80 or more after 0xC2, so only the upper bound is tested: U+0085 (C2
        // 85) is refused, U+00A9 (C2 A9) passes.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    }
    return false;
}

// The names of the stored topics that do not run, in the one warning that lists them.
constexpr std::size_t kMaxSkippedTopicNamesBytes = 16 * 1024;

}  // namespace

bool isValidMqttTopicName(const Json& name) {
    if (!name.is_string()) return false;
    const auto& text = name.get_ref<const std::string&>();
    // The size counts bytes, not characters. isValidUtf8() has to come before
    // holdsControlCharacter(), which relies on valid text.
    return !text.empty() && text.size() <= kMaxMqttTopicNameBytes && text != kVersionKey && isValidUtf8(text) &&
           !holdsControlCharacter(text) && text.find_first_of("+#") == std::string::npos;
}

std::optional<std::string> mqttTopicConfigError(const Json& cfg) {
    if (!cfg.is_object()) return "the topic configuration is not a JSON object";
    auto requests = cfg.find("Requests");
    if (requests != cfg.end() && !requests->is_array()) return kMqttRequestsListRule;
    return std::nullopt;
}

std::string mqttTimestamp(std::chrono::system_clock::time_point time) {
    // floor() goes back in time even before 1970, so the rest is 0 to 999 ms: 1 ms before the
    // epoch gives second -1 and 999 ms, where a cast would give second 0 and -1 ms.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time - seconds).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
    return std::string(text, n) + fraction;
}

// The base class is built before the members, so it gets the raw pointer before `publisher` is
// moved from; the object it points to stays in place.
Mqtt::Mqtt(InterpretInterface& manager, Config& store, std::unique_ptr<MqttPublisher> publisher, MqttOptions options)
    : ChannelBroker(manager, publisher.get(), options.workers),
      store_(store),
      limits_(options.limits),
      publisher_(std::move(publisher)),
      now_(options.now ? std::move(options.now) : [] { return std::chrono::system_clock::now(); }) {}

// Members are destroyed before the base class, so the tasks must stop here, while publisher_, now_
// and the overrides still exist.
Mqtt::~Mqtt() { shutdown(); }

void Mqtt::shutdown() {
    // Tasks first: a run in flight still holds the publisher.
    stopBroker();
    if (publisher_) publisher_->close();
}

void Mqtt::preInterpret(Request& r) {
    r.setEchoStep([](Request&, bool) {});
    ChannelBroker::preInterpret(r);
}

void Mqtt::postInterpret(Request& r) {
    r.add_to_Response(Json{{"timestamp", mqttTimestamp(now_())}});
    // Masking comes before the base class step, which therefore only gets the masked response.
    r.response() = maskSecrets(r.response());
    ChannelBroker::postInterpret(r);
}

void Mqtt::startTasks(const Json& cfg, const std::string& channel) {
    if (auto requests = cfg.find("Requests"); requests != cfg.end()) {
        for (const auto& request : *requests) {
            logger().info("starting mqtt periodic sender on " + channel + " with " + shown(request));
        }
    }
    // The qualified call bypasses this class's override, which would lock topicsMutex_ a second
    // time and store the topic again.
    ChannelBroker::parseChannelConfig(cfg, channel);
}

void Mqtt::parseChannelConfig(const Json& cfg, const std::string& channel) {
    if (!isValidMqttTopicName(channel)) throw MqttTopicRefused(kMqttTopicNameRule);
    if (auto error = mqttTopicConfigError(cfg)) throw MqttTopicRefused(*error);
    // Held from the limit check to the task start, so two adds at once cannot both take the last
    // free place.
    std::lock_guard lock(topicsMutex_);
    if (auto problem = channelLimitProblem(store_.getMqtt(), channel, cfg, limits_, "topic"); !problem.empty())
        throw MqttTopicRefused(problem);
    // Stored before the tasks change: a failed write leaves the topic as it was.
    store_.setMqtt(cfg, channel);
    startTasks(cfg, channel);
}

void Mqtt::deleteChannel(const std::string& channelToDelete) {
    std::lock_guard lock(topicsMutex_);
    // The name check keeps the table's "version" member from being deleted as a topic. When the
    // store has no such topic, the tasks are not touched.
    if (!isValidMqttTopicName(channelToDelete) || !store_.removeMqttChannel(channelToDelete)) {
        throw std::invalid_argument("no topic " + quoted(channelToDelete) + " to delete");
    }
    ChannelBroker::deleteChannel(channelToDelete);
}

bool Mqtt::hasTopic(const std::string& name) const {
    return isValidMqttTopicName(name) && store_.getMqtt().contains(name);
}

void Mqtt::restoreTopics() {
    std::lock_guard lock(topicsMutex_);
    const Json saved = store_.getMqtt();
    StoredChannelTally tally(limits_, "topic");
    std::string beyond;
    std::size_t beyondCount = 0, named = 0;
    for (auto it = saved.begin(); it != saved.end(); ++it) {
        const std::string& name = it.key();
        // With a limit of 256 and 300 good topics, the first 256 start and the other 44 are only
        // counted here, without being judged.
        if (tally.full()) {
            // A hand-edited file may hold any number: the warning names what fits in a line.
            if (beyond.size() < kMaxSkippedTopicNamesBytes) {
                beyond += (beyond.empty() ? "" : ", ") + quoted(name);
                ++named;
            }
            ++beyondCount;
            continue;
        }
        std::optional<std::string> error;
        StoredChannelTally::Judged judged;
        if (!isValidMqttTopicName(name)) {
            error = kMqttTopicNameRule;
        } else if (auto configError = mqttTopicConfigError(it.value())) {
            error = configError;
        } else if (judged = tally.judge(name, it.value()); !judged.problem.empty()) {
            error = judged.problem;
        }
        if (error) {
            logger().warning("Stored mqtt topic " + quoted(name) + " skipped: " + *error);
            continue;
        }
        try {
            startTasks(it.value(), name);
            // Taken only after the start succeeded, so a skipped topic uses up none of the limits.
            tally.take(judged);
        } catch (const std::exception& e) {
            logger().warning("Stored mqtt topic " + quoted(name) + " skipped: " + e.what());
            // One topic that cannot start must not keep the later ones from starting, so its name
            // is cleared and the loop goes on.
            clear_channel_threads(name);
        }
    }
    if (beyondCount > 0) {
        logger().warning("Stored mqtt topics beyond the " + std::to_string(limits_.maxChannels) +
                         " that may run do not run and stay stored: " + beyond +
                         (beyondCount > named ? " and " + std::to_string(beyondCount - named) + " more" : ""));
    }
}

// Returns once the stored topics are handled; no loop runs here, whatever the last log line says.
void start_mqtt_server(Mqtt& mq) {
    logger().info("mqttconfig " + shown(mq.store().getMqtt()));
    mq.restoreTopics();
    logger().info("mqtt server loop starting");
}

std::unique_ptr<Mqtt> makeMqtt(InterpretInterface& dispatcher, Config& store, const MqttCredentialFiles& files,
                               std::chrono::milliseconds answerWait, MqttPublisherOptions publisherOptions) {
    std::unique_ptr<MqttPublisher> publisher;
    try {
        MqttBrokerSettings settings = readMqttBrokerSettings(store.get("mqtt", Json::object()), files);
        if (settings.host.empty()) {
            logger().info("MQTT broker host is empty: the topics are kept, nothing is published");
        } else {
            publisher = std::make_unique<MqttPublisher>(std::move(settings), publisherOptions);
        }
    } catch (const std::invalid_argument& e) {
        // A bad port leaves the publisher null, yet the manager is still built below, so topics
        // can be changed and stored.
        logger().error("MQTT publisher not started:", e.what());
    }
    if (publisher && !publisher->waitForFirstAnswer(answerWait)) {
        logger().warning("MQTT broker not connected at start; the publisher keeps trying");
    }
    auto mq = std::make_unique<Mqtt>(dispatcher, store, std::move(publisher));
    start_mqtt_server(*mq);
    return mq;
}

}  // namespace orva
