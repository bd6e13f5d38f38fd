// The MQTT topics end to end over a real broker: what a run publishes, replacing and deleting
// topics, and the topics a start restores from "mqttConfig.json".

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <regex>
#include <thread>

#include "api/channel_broker_schedule.hpp"
#include "remote/mqtt.hpp"
#include "sim/log_capture.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mqtt_subscriber.hpp"
#include "unit/remote/mqtt_test_fixture.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

// 2024-03-05 12:00:00.999999, local time.
std::chrono::system_clock::time_point lateInTheSecond() {
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024.
    local.tm_year = 124;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 12;
    // A negative value lets mktime work out whether daylight saving time applies, so the local
    // hour stays 12 in any time zone.
    local.tm_isdst = -1;
    // One microsecond short of the next second: rounding to milliseconds would give 12:00:01.000,
    // and only cutting gives 12:00:00.999.
    return std::chrono::system_clock::from_time_t(std::mktime(&local)) + 999999us;
}

// Adds a real broker and a subscriber to everything on it. The subscriber takes the broker's port
// and is therefore declared after it. Both go before the manager, which belongs to the base class.
class MqttTopicsTest : public test::MqttFixture {
protected:
    MqttTopicsTest() : subscriber(broker.port(), "#") {}

    // Waits until the publisher is connected before the manager exists, so the first runs already
    // have a broker. The clock is fixed unless the test brings its own, which makes whole payloads
    // comparable as text.
    Mqtt& connected(MqttOptions options = {}) {
        MqttBrokerSettings settings;
        settings.host = "127.0.0.1";
        settings.port = broker.port();
        auto publisher = std::make_unique<MqttPublisher>(settings);
        EXPECT_TRUE(publisher->waitForFirstAnswer(5s));
        if (!options.now) options.now = lateInTheSecond;
        return makeMqtt(std::move(publisher), std::move(options));
    }

    static Json topic(std::initializer_list<Json> requests) { return Json{{"Requests", Json(requests)}}; }

    // Picks the messages of exactly this topic, in the order received. A payload that is not JSON
    // throws and so fails the test.
    std::vector<Json> payloads(const std::string& name) {
        std::vector<Json> out;
        for (const auto& m : subscriber.messages()) {
            if (m.topic == name) out.push_back(Json::parse(m.payload));
        }
        return out;
    }

    test::MosquittoBroker broker;
    test::MqttSubscriber subscriber;
};

TEST(MqttTimestampTest, LocalTimeWithTheMillisecondsCut) {
    EXPECT_EQ(mqttTimestamp(lateInTheSecond()), "2024-03-05T12:00:00.999");
    // Taking off the whole fraction leaves zero milliseconds, which must still be written with
    // three digits.
    EXPECT_EQ(mqttTimestamp(lateInTheSecond() - 999999us), "2024-03-05T12:00:00.000");
    EXPECT_TRUE(std::regex_match(mqttTimestamp(std::chrono::system_clock::now()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})")));
}

TEST(MqttIntervalTest, ThePeriodsOfTopicRequests) {
    // An interval of 50 is raised to the minimum of 100 ms, and a missing or unreadable one
    // becomes 1000. The fraction of 1500.9 is cut, and a number given as text is accepted.
    const std::vector<std::pair<Json, long long>> cases = {
        {Json{{"Interval", 50}}, 100},      {Json::object(), 1000},          {Json{{"Interval", 1500.9}}, 1500},
        {Json{{"Interval", "2000"}}, 2000}, {Json{{"Interval", "x"}}, 1000},
    };
    for (const auto& [element, ms] : cases) EXPECT_EQ(readChannelInterval(element).period.count(), ms) << element;
}

TEST_F(MqttTopicsTest, ARunPublishesTheEnvelopeStampedWithoutEchoToTheTopic) {
    // Echo is switched on for the API, so its absence from the payloads below shows that topics
    // leave it out whatever the setting says.
    echo_ = true;
    Mqtt& mq = connected();
    mq.parseChannelConfig(topic({Json{{"Request", "getVersion"}, {"Interval", 100}, {"Params", {{"x", 1}}}},
                                 Json{{"Request", "nope"}, {"Interval", 100}}}),
                          "gw/v");
    // Two requests every 100 ms make six messages in about three rounds. The counts at the end ask
    // for only two of each, which leaves room for uneven timing.
    ASSERT_TRUE(subscriber.waitFor(6, 5s));
    int versions = 0, errors = 0;
    for (const auto& payload : payloads("gw/v")) {
        EXPECT_FALSE(payload.contains("Echo")) << payload;
        EXPECT_EQ(payload["timestamp"], "2024-03-05T12:00:00.999");
        if (payload["Request"] == "getVersion") {
            ++versions;
            // Comparing the dumped text pins the order of the keys as well as their values, with
            // the timestamp last.
            EXPECT_EQ(
                payload.dump(),
                R"({"Request":"getVersion","Status":"ok","Response":{"version":"1.2.3"},"timestamp":"2024-03-05T12:00:00.999"})");
        } else {
            // An unknown command does not stop the topic: its error envelope is published on each
            // run like any other answer.
            ++errors;
            EXPECT_EQ(
                payload.dump(),
                R"({"Request":"nope","Status":"error","StatusMessage":"Unknown command","timestamp":"2024-03-05T12:00:00.999"})");
        }
    }
    EXPECT_GE(versions, 2);
    EXPECT_GE(errors, 2);
}

TEST_F(MqttTopicsTest, SecretsInAResponseAreMasked) {
    Mqtt& mq = connected();
    sim::LogCapture log;
    mq.parseChannelConfig(topic({Json{{"Request", "login"}, {"Params", {{"password", "hunter2"}}}},
                                 Json{{"Request", "nope"}, {"Params", {{"keyFile", "S0VZLUJZVEVT"}}}}}),
                          "s");
    ASSERT_TRUE(subscriber.waitFor(2, 5s));
    int logins = 0;
    for (const auto& payload : payloads("s")) {
        if (payload["Request"] != "login") continue;
        ++logins;
        // Masking reaches into nested objects: "token" at the top and "password" one level down
        // are both replaced, and the keys stay.
        EXPECT_EQ(payload["Response"], (Json{{"token", "***"}, {"nested", {{"password", "***"}}}}));
    }
    EXPECT_GE(logins, 1);
    // The first two values come from request parameters and the third from the response, so both
    // ways into the log are covered, including the parameters of a request that fails.
    for (const char* secret : {"hunter2", "S0VZLUJZVEVT", "abcdef"}) EXPECT_FALSE(log.contains(secret)) << secret;
    EXPECT_TRUE(
        log.contains("starting mqtt periodic sender on s with {\"Request\": \"login\", \"Params\": "
                     "{\"password\": \"***\"}}"));
}

TEST_F(MqttTopicsTest, ReplacingOrDeletingATopicStopsItsOldRuns) {
    Mqtt& mq = connected();
    mq.parseChannelConfig(topic({Json{{"Request", "getVersion"}, {"Interval", 100}}}), "t");
    mq.parseChannelConfig(topic({Json{{"Request", "getVersion"}, {"Interval", 100}}}), "other");
    ASSERT_TRUE(subscriber.waitFor(2, 5s));
    mq.parseChannelConfig(topic({Json{{"Request", "getStatus"}, {"Interval", 100}}}), "t");
    // One task, not two: the new request takes the place of the old one instead of joining it.
    EXPECT_EQ(mq.taskCount("t"), 1u);
    std::this_thread::sleep_for(150ms);  // a run in flight may still end
    // Cleared only after the pause, so a last message from an old run is not counted against the
    // new topic. The 350 ms that follow hold about three periods of 100 ms, and two messages are
    // enough.
    subscriber.clear();
    std::this_thread::sleep_for(350ms);
    for (const auto& payload : payloads("t")) EXPECT_EQ(payload["Request"], "getStatus");
    EXPECT_GE(payloads("t").size(), 2u);
    EXPECT_EQ(storedFile()["t"], topic({Json{{"Request", "getStatus"}, {"Interval", 100}}}));
    // Replaced whole, in its place.
    EXPECT_EQ(storedFile().begin().key(), "version");
    // The topic keeps its position ahead of "other", which was added later; removing it and adding
    // it again would have put it last.
    EXPECT_EQ(std::next(storedFile().begin()).key(), "t");

    mq.deleteChannel("t");
    std::this_thread::sleep_for(150ms);
    subscriber.clear();
    std::this_thread::sleep_for(350ms);
    EXPECT_TRUE(payloads("t").empty());
    // The neighbouring topic must go on publishing, which also shows that the silence on "t" is
    // not a lost connection.
    EXPECT_GE(payloads("other").size(), 2u);
    EXPECT_FALSE(storedFile().contains("t"));
    // Deleting a topic that is no longer there is an error for the caller, not a silent success.
    EXPECT_THROW(mq.deleteChannel("t"), std::invalid_argument);
}

TEST_F(MqttTopicsTest, AStartRestoresTheStoredTopicsAndSkipsBadOnes) {
    const std::string file = R"({
    "version": "1.0.0",
    "a/b": {"Requests": [{"Request": "getVersion", "Interval": 100}], "note": "kept"},
    "not an object": 5,
    "bad requests": {"Requests": "getVersion"},
    "bad+name": {"Requests": [{"Request": "getVersion", "Interval": 100}]},
    "second": {"Requests": [{"Request": "getStatus", "Interval": 100}]}
})";
    // Written before connected(), which opens the store and so reads this file.
    test::writeText(dir / "mqttConfig.json", file);
    sim::LogCapture log;
    Mqtt& mq = connected();
    // The stored topics are started here; the entries are good or bad independently, so "second"
    // runs although three bad ones stand before it.
    start_mqtt_server(mq);
    EXPECT_EQ(mq.taskCount("a/b"), 1u);
    EXPECT_EQ(mq.taskCount("second"), 1u);
    // One entry is a number, one has text where the list of requests belongs, and one has "+" in
    // its name, which MQTT reserves for subscription filters. Each gets exactly one warning and no
    // task.
    for (const char* skipped : {"not an object", "bad requests", "bad+name"}) {
        EXPECT_EQ(mq.taskCount(skipped), 0u);
        EXPECT_EQ(log.count(" - WARNING - Stored mqtt topic \"" + std::string(skipped) + "\" skipped: "), 1u)
            << skipped;
    }
    EXPECT_TRUE(log.contains(" - INFO - mqttconfig {\"a/b\": "));
    EXPECT_TRUE(log.contains(" - INFO - mqtt server loop starting"));
    ASSERT_TRUE(subscriber.waitFor(4, 5s));
    EXPECT_FALSE(payloads("a/b").empty());
    EXPECT_FALSE(payloads("second").empty());
    // Restoring writes nothing: the bad entries stay for whoever edited the file.
    EXPECT_EQ(test::readAll(dir / "mqttConfig.json"), file);
}

// A gateway with several meters keeps many topics: after a start a stored file publishes to its
// first topics, as many as may be added, and to none beyond them. Before, every stored topic ran
// (a file of 10,000 ran thousands); before that, the topics beyond 32 were dropped without a word.
TEST_F(MqttTopicsTest, AStoredFilePublishesToItsFirstTopicsAsManyAsMayBeAdded) {
    // Taken from the default options, so the test follows the limit when it is changed.
    const std::size_t count = MqttOptions{}.limits.maxChannels;
    // Four topics too many. "First" means the order in the file, not sorted by name, so "gw/10"
    // comes after "gw/9".
    const std::size_t stored = count + 4;
    Json file = {{"version", "1.0.0"}};
    for (std::size_t i = 0; i < stored; ++i)
        file["gw/" + std::to_string(i)] = topic({Json{{"Request", "getVersion"}, {"Interval", 1000}}});
    test::writeText(dir / "mqttConfig.json", settingsFileText(file));
    Mqtt& mq = connected();
    start_mqtt_server(mq);
    // Topics of the first `count` that have not published `runs` times yet.
    auto behind = [&](std::size_t runs) {
        // Looking up a name that has not published yet adds it with a count of 0, so silent topics
        // are listed as behind too.
        std::map<std::string, std::size_t> seen;
        for (const auto& m : subscriber.messages()) ++seen[m.topic];
        std::vector<std::string> out;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = "gw/" + std::to_string(i);
            if (seen[name] < runs) out.push_back(name);
        }
        return out;
    };
    // Two rounds: a topic beyond the count that ran would have published by then.
    for (int i = 0; i < 150 && !behind(2).empty(); ++i) std::this_thread::sleep_for(100ms);
    // The loop above gives up after 150 waits of 100 ms, about 15 s. Comparing with an empty list
    // makes a failure print the names that are still behind.
    EXPECT_EQ(behind(2), std::vector<std::string>{});
    for (std::size_t i = count; i < stored; ++i) {
        EXPECT_TRUE(payloads("gw/" + std::to_string(i)).empty()) << i;
        // No task exists for the surplus topics, so they are left out at the start and not merely
        // slow to publish.
        EXPECT_EQ(mq.taskCount("gw/" + std::to_string(i)), 0u) << i;
    }
}

// Topics of slow requests take no more threads than the bound however many they are, and the
// threads end again once the topics go. Before, 200 topics took the service to 306 threads.
TEST_F(MqttTopicsTest, TopicRunsTakeBoundedThreadsThatEndWhenTheTopicsGo) {
    MqttOptions options;
    // Copied before idleLimit is changed below; the bound and the resident count are the values
    // the checks use.
    const WorkerPoolSize size = options.workers;
    EXPECT_LE(size.bound, 16u) << "more would only wait at the meters' locks";
    // Surplus threads must end within the 2 s the last loop waits, so they may idle only briefly.
    options.workers.idleLimit = 100ms;
    Mqtt& mq = connected(options);
    Json requests = Json::array();
    // Each request takes 100 ms and is due every 100 ms. With 16 in each of 4 topics, 64 would
    // have to run at once to keep up, far above the bound.
    for (int i = 0; i < 16; ++i) requests.push_back(Json{{"Request", "slowRead"}, {"Interval", 100}});
    const int topics = 4;
    for (int t = 0; t < topics; ++t) mq.parseChannelConfig(Json{{"Requests", requests}}, "slow" + std::to_string(t));
    std::size_t peak = 0;
    for (int i = 0; i < 50; ++i) {
        // Sampled every 10 ms for about half a second, several rounds of the slow requests, since
        // the thread count changes all the time.
        peak = std::max(peak, mq.tickThreads());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(peak, size.bound) << "64 slow requests at once fill the pool, and no more";
    for (int t = 0; t < topics; ++t) mq.deleteChannel("slow" + std::to_string(t));
    for (int i = 0; i < 200 && mq.tickThreads() > size.resident; ++i) std::this_thread::sleep_for(10ms);
    // The pool shrinks to its resident threads and not to zero, so later topics find some waiting.
    EXPECT_EQ(mq.tickThreads(), size.resident);
}

TEST_F(MqttTopicsTest, WithoutAPublisherTopicsAreKeptButNothingRuns) {
    Mqtt& mq = makeMqtt();
    mq.parseChannelConfig(topic({Json{{"Request", "getVersion"}, {"Interval", 100}}}), "idle");
    std::this_thread::sleep_for(350ms);
    // At an interval of 100 ms, about three runs would have been due by now. The topic is still
    // stored and counted as one task.
    EXPECT_EQ(version->calls, 0);
    EXPECT_TRUE(storedFile().contains("idle"));
    EXPECT_EQ(mq.taskCount("idle"), 1u);
}

TEST_F(MqttTopicsTest, ABrokerThatGoesAwayGetsTheRunsOnceItIsBack) {
    Mqtt& mq = connected();
    mq.parseChannelConfig(topic({Json{{"Request", "getVersion"}, {"Interval", 100}}}), "t");
    ASSERT_TRUE(subscriber.waitFor(1, 5s));
    broker.stop();
    std::this_thread::sleep_for(300ms);
    const int runsWhileDown = version->calls;
    EXPECT_GT(runsWhileDown, 0);
    broker.start();
    test::MqttSubscriber again(broker.port(), "t");
    // A new subscriber sees only what is published after the restart, so three messages show that
    // the publisher reconnected and the topic kept running without being configured again.
    ASSERT_TRUE(again.waitFor(3, 8s)) << broker.log();
}

}  // namespace
}  // namespace orva
