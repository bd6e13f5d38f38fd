// The MQTT publisher against real mosquitto brokers: what CONNECT carries, refusals, silence,
// a broker that comes late or restarts, and the offline queue.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <regex>
#include <string>

#include "api/interpret_interface.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/mqtt_files.hpp"
#include "remote/mqtt.hpp"
#include "remote/mqtt_publisher.hpp"
#include "sim/log_capture.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mqtt_subscriber.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;
using test::MosquittoBroker;

// Quick retries, so the reconnect cases take fractions of a second.
MqttPublisherOptions quick() {
    MqttPublisherOptions options;
    // Pauses start at 100 ms and stay within 400 ms, so several attempts fit into the 5 s waits
    // used below.
    options.firstRetry = 100ms;
    options.longestRetry = 400ms;
    options.answerTimeout = 2000ms;
    return options;
}

// The defaults suit a broker started without users, which takes this name with an empty password.
MqttBrokerSettings at(int port, const std::string& username = "u", const std::string& password = "") {
    MqttBrokerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.username = username;
    settings.password = password;
    return settings;
}

// A broker set up this way refuses a wrong password with CONNACK code 5, which the refusal cases
// rely on.
test::BrokerOptions withUser(const std::string& name, const std::string& password) {
    test::BrokerOptions options;
    options.users[name] = password;
    return options;
}

// The broker's PUBLISH records, by topic, in the order they arrived.
std::vector<std::string> receivedTopics(const MosquittoBroker& broker) {
    std::vector<std::string> topics;
    // The regex iterators point into this string, so the log is held in a local for the whole loop
    // rather than iterated as a temporary.
    const std::string log = broker.log();
    // The pattern matches only records with d0, q0 and r0: not a duplicate, QoS 0, not retained. A
    // message published in another way would be absent from the result, so comparing topic lists
    // checks these flags too.
    const std::regex publish(R"(Received PUBLISH from [^ ]+ \(d0, q0, r0, m\d+, '([^']*)')");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), publish); it != std::sregex_iterator(); ++it) {
        topics.push_back((*it)[1]);
    }
    return topics;
}

TEST(MqttClientTest, ConnectCarriesTheProtocolCleanSessionKeepAliveAndUser) {
    MosquittoBroker broker(withUser("gateway", "s3cret"));
    test::TempDir dir;
    const auto files = mqttCredentialFilesIn(dir.path());
    // The password travels through its own file; the Json below carries just the user name.
    test::writeText(files.password, "s3cret");
    const Json mqtt = {{"host", "127.0.0.1"}, {"port", broker.port()}, {"username", "gateway"}, {"ssl", false}};
    sim::LogCapture log;
    MqttPublisher publisher(readMqttBrokerSettings(mqtt, files), quick());
    // True stands for an accepted connection. A refusal or a timeout gives false, and connResult
    // then tells the two apart.
    ASSERT_TRUE(publisher.waitForFirstAnswer(5s)) << broker.log();
    EXPECT_EQ(publisher.connResult(), 0);
    // p2: MQTT 3.1.1; c1: clean session; k60: keep-alive; an empty identifier gets "auto-".
    EXPECT_TRUE(broker.waitForLog("as auto-")) << broker.log();
    EXPECT_NE(broker.log().find(" (p2, c1, k60, u'gateway')."), std::string::npos) << broker.log();
    EXPECT_TRUE(log.contains("creating mqtt publisher"));
    EXPECT_TRUE(
        log.contains("mqtt publisher created on 127.0.0.1:" + std::to_string(broker.port()) + " with result 0"));
    EXPECT_TRUE(log.contains("Connected successfully \u2705"));
    // Without TLS a password crosses the network in the clear: said once, without the password.
    EXPECT_EQ(log.count("MQTT password is sent without TLS to 127.0.0.1:" + std::to_string(broker.port())), 1u);
    EXPECT_FALSE(log.contains("s3cret"));
}

TEST(MqttClientTest, NoPasswordFileSendsTheUserWithAnEmptyPassword) {
    MosquittoBroker broker;
    test::TempDir dir;
    const Json mqtt = {{"host", "127.0.0.1"}, {"port", broker.port()}, {"username", "nobody"}};
    const MqttBrokerSettings settings = readMqttBrokerSettings(mqtt, mqttCredentialFilesIn(dir.path()));
    // A missing password file reads as an empty password rather than as an error.
    EXPECT_EQ(settings.password, "");
    sim::LogCapture log;
    MqttPublisher publisher(settings, quick());
    ASSERT_TRUE(publisher.waitForFirstAnswer(5s)) << broker.log();
    EXPECT_TRUE(broker.waitForLog("u'nobody'")) << broker.log();
    // With an empty password there is nothing to expose, so the warning about a connection without
    // TLS stays away.
    EXPECT_FALSE(log.contains("without TLS"));
}

TEST(MqttClientTest, APasswordEndingInALineFeedIsSentWhole) {
    // The line feed is part of the password the broker knows. Trimming the file's content on
    // reading would make the first publisher fail.
    MosquittoBroker broker(withUser("u", "pw\n"));
    test::TempDir dir;
    const auto files = mqttCredentialFilesIn(dir.path());
    const Json mqtt = {{"host", "127.0.0.1"}, {"port", broker.port()}, {"username", "u"}};
    test::writeText(files.password, "pw\n");
    MqttPublisher withLineFeed(readMqttBrokerSettings(mqtt, files), quick());
    EXPECT_TRUE(withLineFeed.waitForFirstAnswer(5s)) << broker.log();
    // The counter-check: the same password without its line feed is refused, which proves that the
    // broker does tell the two apart.
    test::writeText(files.password, "pw");
    MqttPublisher without(readMqttBrokerSettings(mqtt, files), quick());
    EXPECT_FALSE(without.waitForFirstAnswer(5s));
    EXPECT_EQ(without.connResult(), 5);
}

TEST(MqttClientTest, ARefusedConnectionIsLoggedAndRetried) {
    MosquittoBroker broker(withUser("u", "right"));
    sim::LogCapture log;
    MqttPublisher publisher(at(broker.port(), "u", "wrong"), quick());
    EXPECT_FALSE(publisher.waitForFirstAnswer(5s));
    // A refusal is still an answer, so its code is kept; compare the silent listener below, where
    // connResult stays empty.
    EXPECT_EQ(publisher.connResult(), 5);
    EXPECT_TRUE(log.contains(" - ERROR - Connection failed with result code Not authorized\n")) << log.text();
    // The publisher keeps trying, with pauses that grow.
    EXPECT_TRUE(test::waitUntil([&] { return broker.logCount("New connection from 127.0.0.1") >= 3; }, 5s))
        << broker.log();
    // The rejected password must not leak into the log along with the failure.
    EXPECT_FALSE(log.contains("wrong"));
}

TEST(MqttClientTest, ConnackNamesOfMqtt311) {
    const std::vector<std::pair<int, std::string>> names = {{1, "Unsupported protocol version"},
                                                            {2, "Client identifier not valid"},
                                                            {3, "Server unavailable"},
                                                            {4, "Bad user name or password"},
                                                            {5, "Not authorized"}};
    for (const auto& [code, name] : names) EXPECT_EQ(MosquittoClient::connackName(code), name);
}

TEST(MqttClientTest, ASilentListenerHoldsTheStartForFiveSecondsAtMost) {
    // Accepts TCP connections (the kernel does) but never answers CONNECT.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port; getsockname reads the choice back once the socket
    // is bound.
    sockaddr_in address = test::loopbackAddress(0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    sim::LogCapture log;
    // Default options instead of quick(), because the default answer timeout is the very thing
    // measured here.
    MqttPublisher publisher(at(port), {});
    const auto start = std::chrono::steady_clock::now();
    // The caller allows 10 s, yet the wait must end at about 5 s, so the bound comes from the
    // publisher's own timeout and not from this argument.
    EXPECT_FALSE(publisher.waitForFirstAnswer(10s));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 4500ms);
    EXPECT_LE(waited, 6500ms);
    EXPECT_TRUE(log.contains(" - ERROR - MQTT connection timeout \u2014 broker did not respond\n")) << log.text();
    // No CONNACK ever came, so there is no result code, not even a failing one.
    EXPECT_FALSE(publisher.connResult().has_value());
    publisher.close();
    ::close(listener);
}

TEST(MqttClientTest, ABrokerThatComesLateGetsTheQueuedMessagesInOrder) {
    // With false the broker is not started yet, but its port is already known, so the publisher
    // can be aimed at it.
    MosquittoBroker broker({}, false);
    sim::LogCapture log;
    MqttPublisher publisher(at(broker.port()), quick());
    EXPECT_FALSE(publisher.waitForFirstAnswer(5s));
    // Publishing without a connection is allowed: the messages wait in the offline queue until a
    // connection is accepted.
    for (int i = 1; i <= 3; ++i) publisher.publish("m" + std::to_string(i), "late/" + std::to_string(i));
    EXPECT_EQ(publisher.counters().queuedMessages, 3u);
    std::this_thread::sleep_for(500ms);  // a few failed attempts
    broker.start();
    ASSERT_TRUE(test::waitUntil([&] { return receivedTopics(broker).size() >= 3; }, 5s)) << broker.log();
    // Waiting for at least three and then comparing the whole list also catches repeated or
    // reordered messages.
    EXPECT_EQ(receivedTopics(broker), (std::vector<std::string>{"late/1", "late/2", "late/3"}));
    EXPECT_TRUE(publisher.isConnected());
    // One warning for the series of failures, the retries quieter.
    EXPECT_EQ(log.count(" - WARNING - MQTT connection to 127.0.0.1:" + std::to_string(broker.port()) + " failed"), 1u)
        << log.text();
}

TEST(MqttClientTest, ARestartedBrokerGetsWhatWasPublishedWhileItWasDown) {
    MosquittoBroker broker;
    sim::LogCapture log;
    MqttPublisher publisher(at(broker.port()), quick());
    ASSERT_TRUE(publisher.waitForFirstAnswer(5s));
    publisher.publish("before", "r/0");
    // QoS 0 brings no acknowledgement, so the test waits until the broker has logged the message.
    // Stopping the broker sooner could lose it, and "r/0" would be missing from the final list.
    ASSERT_TRUE(test::waitUntil([&] { return receivedTopics(broker).size() == 1; }, 5s)) << broker.log();

    broker.stop();
    // The loss has to be noticed before more is published. A message written to a connection that
    // is dying would be gone at QoS 0 instead of queued.
    ASSERT_TRUE(test::waitUntil([&] { return !publisher.isConnected(); }, 5s));
    EXPECT_TRUE(log.contains(" - WARNING - MQTT connection to 127.0.0.1:" + std::to_string(broker.port()) + " lost"));
    for (int i = 1; i <= 3; ++i) publisher.publish("m", "r/" + std::to_string(i));
    broker.start();
    ASSERT_TRUE(test::waitUntil([&] { return receivedTopics(broker).size() >= 4; }, 5s)) << broker.log();
    // The broker's log spans both runs, so "r/0" from before the stop leads the list.
    EXPECT_EQ(receivedTopics(broker), (std::vector<std::string>{"r/0", "r/1", "r/2", "r/3"}));
    // One line for the first connection and one for the reconnect.
    EXPECT_EQ(log.count("Connected successfully"), 2u);
}

TEST(MqttClientTest, TheOfflineQueueKeepsTheNewestWithinItsBoundAndWarnsOnce) {
    MosquittoBroker broker({}, false);
    MqttPublisherOptions options = quick();
    // Five messages or 1 MiB. The payloads are a single byte, so the count is what bites: of eight
    // messages the first three are dropped and "q/4" to "q/8" remain.
    options.queue = {5, 1u << 20};
    sim::LogCapture log;
    MqttPublisher publisher(at(broker.port()), options);
    for (int i = 1; i <= 8; ++i) publisher.publish("m", "q/" + std::to_string(i));
    const auto counters = publisher.counters();
    EXPECT_EQ(counters.queuedMessages, 5u);
    EXPECT_EQ(counters.dropped, 3u);
    // Three messages were dropped, but the warning comes once and not per message.
    EXPECT_EQ(log.count("MQTT queue full"), 1u);
    broker.start();
    ASSERT_TRUE(test::waitUntil([&] { return receivedTopics(broker).size() >= 5; }, 5s)) << broker.log();
    EXPECT_EQ(receivedTopics(broker), (std::vector<std::string>{"q/4", "q/5", "q/6", "q/7", "q/8"}));
    EXPECT_EQ(publisher.counters().queuedMessages, 0u);
}

TEST(MqttClientTest, SendPublishesToExactlyTheTopicAtQos0WithoutRetain) {
    MosquittoBroker broker;
    // The filter "#" matches these topics whatever their levels. The subscriber comes before the
    // first send because a broker does not keep unretained messages for clients that subscribe
    // later.
    test::MqttSubscriber subscriber(broker.port(), "#");
    MqttPublisher publisher(at(broker.port()), quick());
    ASSERT_TRUE(publisher.waitForFirstAnswer(5s));
    publisher.send(ChannelMessage::text("{\"a\": 1}"), "site/hall 2/levels");
    // The length is given because the payload starts with a NUL byte; built from the bare literal,
    // the string would be empty.
    publisher.send(ChannelMessage::bytes(std::string("\x00\x01", 2)), "bin");
    ASSERT_TRUE(subscriber.waitFor(2, 5s));
    const auto got = subscriber.messages();
    // Spaces and slashes in the topic arrive unchanged, with no prefix added.
    EXPECT_EQ(got[0].topic, "site/hall 2/levels");
    EXPECT_EQ(got[0].payload, "{\"a\": 1}");
    EXPECT_EQ(got[0].qos, 0);
    EXPECT_FALSE(got[0].retain);
    EXPECT_EQ(got[1].payload, std::string("\x00\x01", 2));
}

TEST(MqttClientTest, ClosingDisconnectsAndDropsLaterMessages) {
    MosquittoBroker broker;
    MqttPublisher publisher(at(broker.port()), quick());
    ASSERT_TRUE(publisher.waitForFirstAnswer(5s));
    publisher.close();
    // Mosquitto logs this for a client that took its leave with DISCONNECT, so close() must send
    // one and not merely drop the socket.
    EXPECT_TRUE(broker.waitForLog("disconnected.")) << broker.log();
    publisher.publish("late", "t");
    // After close() a message is discarded rather than queued, since no later connection would
    // deliver it.
    EXPECT_EQ(publisher.counters().queuedMessages, 0u);
    EXPECT_FALSE(publisher.isConnected());
}

TEST(MqttClientTest, AnEmptyHostMakesNoPublisherAndABadPortNoneEither) {
    MosquittoBroker broker;
    test::TempDir dir;
    Config::Files files{dir / "config.json", dir / "mqttConfig.json", dir / "websocketConfig.json"};
    struct Case {
        // These members are laid over the default settings one by one, so whatever a case leaves
        // out keeps its default.
        Json mqtt;
        const char* line;
    };
    const Case cases[] = {
        {Json{{"host", ""}}, "MQTT broker host is empty"},
        {Json{{"host", "127.0.0.1"}, {"port", 70000}},
         "MQTT publisher not started: the MQTT port 70000 is not a port number"},
    };
    for (const auto& c : cases) {
        // Put in after loading: the loader itself replaces a port out of range by the default.
        Config store(files, default_config(), {}, logger());
        store.updateConfig([&](Json& data) {
            for (const auto& [key, value] : c.mqtt.items()) data["app"]["mqtt"][key] = value;
        });
        InterpretInterface dispatcher({}, {});
        sim::LogCapture log;
        auto mq = makeMqtt(dispatcher, store, mqttCredentialFilesIn(dir.path()), 1s);
        // makeMqtt still returns an object when the settings are unusable; callers have to expect
        // a null publisher in it.
        EXPECT_EQ(mq->publisher(), nullptr) << c.line;
        EXPECT_EQ(log.count(c.line), 1u) << log.text();
    }
}

}  // namespace
}  // namespace orva
