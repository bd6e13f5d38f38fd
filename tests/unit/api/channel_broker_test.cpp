// Channel periods, the steady schedule, and the broker's tasks against a recording sender.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "api/action.hpp"
#include "api/api_settings.hpp"
#include "api/channel_broker.hpp"
#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "api/token_manager.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

// The table pins the rules of readChannelInterval: a missing "Interval" gives 1000 ms without an
// error, while a value that can't be read as a whole number gives the same 1000 ms with one, so
// only the error tells the two apart. Numbers under 100 are raised to 100, fractions are cut
// (250.9 gives 250), and a string counts if it holds an integer, spaces around it allowed.
TEST(ChannelIntervalTest, PeriodTable) {
    struct Case {
        const char* element;
        long long ms;
        bool error;
    };
    // The row with 1e300 expects the upper bound of ten 365-day years, 315,360,000,000 ms. The LL
    // keeps that product in 64 bits, since it would overflow a 32-bit int.
    const Case cases[] = {
        {R"({"Request": "x"})", 1000, false},   {R"({"Interval": 50})", 100, false},
        {R"({"Interval": 0})", 100, false},     {R"({"Interval": -5})", 100, false},
        {R"({"Interval": 2500})", 2500, false}, {R"({"Interval": 250.9})", 250, false},
        {R"({"Interval": "300"})", 300, false}, {R"({"Interval": " 300 "})", 300, false},
        {R"({"Interval": true})", 100, false},  {R"({"Interval": 1e300})", 1000LL * 3600 * 24 * 365 * 10, false},
        {R"({"Interval": "abc"})", 1000, true}, {R"({"Interval": "3.5"})", 1000, true},
        {R"({"Interval": null})", 1000, true},  {R"({"Interval": [1]})", 1000, true},
        {R"("getVersion")", 1000, true},
    };
    for (const auto& c : cases) {
        auto interval = readChannelInterval(Json::parse(c.element));
        EXPECT_EQ(interval.period.count(), c.ms) << c.element;
        EXPECT_EQ(interval.error.has_value(), c.error) << c.element;
    }
}

// Tick times for a period of 100 after ticks that end at the given moments.
TEST(ChannelScheduleTest, NoDriftAndOneCatchUpAfterAnOverrun) {
    using Clock = ChannelSchedule::Clock;
    // Both lists must have the same length, because the loop pairs them by index.
    struct Case {
        const char* what;
        std::vector<int> tickEnds;  // when each tick ended, ms after start
        std::vector<int> due;       // when the following tick is due
    };
    // In the 3.5-period row the first tick ends at 350, so the grid points 100, 200 and 300 have
    // passed. They fold into one tick due at once, at 350; when that ends at 360, the next is due
    // at 400, back on the grid counted from the start.
    const std::vector<Case> cases = {
        {"on time", {5, 110, 230}, {100, 200, 300}},
        {"late start of a tick keeps the grid", {5, 195, 210}, {100, 200, 300}},
        {"a tick of 3.5 periods: one catch-up, then the grid", {350, 360, 410}, {350, 400, 500}},
        {"a clock jump of hours costs one tick", {7200000, 7200010}, {7200000, 7200100}},
        {"every tick too long: back to back, never a burst", {150, 300, 450}, {150, 300, 450}},
    };
    for (const auto& c : cases) {
        Clock::time_point start{};
        // The schedule carries its state from tick to tick, so each case needs a fresh one.
        // Moments are passed in, so hours can be tested without sleeping.
        ChannelSchedule schedule(start, 100ms);
        for (std::size_t i = 0; i < c.tickEnds.size(); ++i) {
            auto due = schedule.next(start + std::chrono::milliseconds(c.tickEnds[i]));
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(due - start).count(), c.due[i])
                << c.what << " tick " << i;
        }
    }
}

class RecordingSender : public sendToChannelInterface {
public:
    // The broker's tasks call this while the test's thread reads the results, hence the lock here
    // and in both readers.
    void send(const ChannelMessage& data, const std::string& channel) override {
        std::lock_guard lock(mutex_);
        sent.emplace_back(channel, data.data);
    }
    bool isEmpty(const std::string& channel) override { return emptyChannels.count(channel) != 0; }

    std::size_t count(const std::string& channel) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (auto& [ch, text] : sent) n += ch == channel;
        return n;
    }
    // Returns a copy in sending order, which the caller can go through without holding the lock.
    std::vector<std::string> texts(const std::string& channel) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (auto& [ch, text] : sent) {
            if (ch == channel) out.push_back(text);
        }
        return out;
    }

    // Read by isEmpty without the lock, so a test must fill it before it configures a channel.
    std::set<std::string> emptyChannels;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> sent;
};

// A sender that cannot tell whether anybody listens.
class BlindSender : public sendToChannelInterface {
public:
    // isEmpty is not overridden, so the base class's answer is what the broker sees.
    void send(const ChannelMessage&, const std::string&) override { ++sends; }
    std::atomic<int> sends{0};
};

class CountingAction : public Action {
public:
    CountingAction() {
        setName("getVersion");
        setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);  // channel runs pass the levels
    }
    void execute(Request& request, const ActionExtras&) override {
        ++calls;
        request.add_to_Response(Json{{"Response", "1.2.3"}});
    }
    std::atomic<int> calls{0};
};

class ChannelBrokerTest : public ::testing::Test {
protected:
    ChannelBrokerTest() {
        // Turns "echo" off and leaves the other settings at the defaults their callers pass.
        setApiSettingReader([](const std::string& key, const Request::Json& def) {
            return key == "echo" ? Request::Json(false) : def;
        });
        action = std::make_shared<CountingAction>();
        DispatcherOptions options;
        options.tokens = &tokens;
        dispatcher = std::make_unique<InterpretInterface>(std::vector<std::shared_ptr<Action>>{action}, options);
    }

    static Json channel(std::initializer_list<Json> requests) { return Json{{"Requests", Json(requests)}}; }

    // Declared before the dispatcher, which is given a pointer to it: members are destroyed in
    // reverse order, so the tokens outlive their user.
    TokenManager tokens;
    std::shared_ptr<CountingAction> action;
    std::unique_ptr<InterpretInterface> dispatcher;
};

TEST_F(ChannelBrokerTest, TicksDispatchAndSendEachResponse) {
    RecordingSender sender;
    // Declared after the sender it points to, so the broker is destroyed first.
    ChannelBroker broker(*dispatcher, &sender);
    broker.parseChannelConfig(
        channel({Json{{"Request", "getVersion"}, {"Interval", 100}}, Json{{"Request", "nope"}, {"Interval", 100}}}),
        "lab");
    EXPECT_EQ(broker.taskCount("lab"), 2u);
    std::this_thread::sleep_for(450ms);
    broker.stopBroker();
    auto texts = sender.texts("lab");
    int version = 0, unknown = 0;
    for (auto& text : texts) {
        // The whole text is compared, so the order of the keys and the spacing count too.
        version += text == R"({"Request": "getVersion", "Status": "ok", "Response": "1.2.3"})";
        unknown += text == R"({"Request": "nope", "Status": "error", "StatusMessage": "Unknown command"})";
    }
    // The first tick runs at once, then one every 100 ms.
    EXPECT_GE(version, 3);
    // Ticks at 0, 100, 200, 300 and 400 ms make five in 450 ms; the bounds of 3 and 6 allow for
    // uneven timing.
    EXPECT_LE(version, 6);
    EXPECT_GE(unknown, 3);
    // Fails if anything other than the two expected texts was sent.
    EXPECT_EQ(version + unknown, static_cast<int>(texts.size()));
}

TEST_F(ChannelBrokerTest, ChannelsWithoutReceiversDispatchNothing) {
    RecordingSender sender;
    sender.emptyChannels = {"quiet"};
    ChannelBroker broker(*dispatcher, &sender);
    broker.parseChannelConfig(channel({Json{{"Request", "getVersion"}, {"Interval", 100}}}), "quiet");
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(action->calls, 0);
    EXPECT_EQ(sender.count("quiet"), 0u);

    // A sender that cannot tell counts as having receivers; no sender at all dispatches nothing.
    BlindSender blind;
    ChannelBroker blindBroker(*dispatcher, &blind);
    blindBroker.parseChannelConfig(channel({Json{{"Request", "getVersion"}, {"Interval", 100}}}));
    ChannelBroker senderless(*dispatcher, nullptr);
    senderless.parseChannelConfig(channel({Json{{"Request", "getVersion"}, {"Interval", 100}}}));
    EXPECT_TRUE([&] {
        // Polls for about a second at most and ends as soon as two sends are seen.
        for (int i = 0; i < 100 && blind.sends < 2; ++i) std::this_thread::sleep_for(10ms);
        return blind.sends >= 2;
    }());
    // Stopped before the comparison because a tick raises calls before sends, so a look between
    // the two would find them unequal.
    blindBroker.stopBroker();
    senderless.stopBroker();
    // All three brokers share one action, so a dispatch for the quiet channel or without a sender
    // would push calls above the blind sender's count.
    EXPECT_EQ(action->calls, blind.sends);
}

TEST_F(ChannelBrokerTest, ReconfigureReplacesAndDeleteStopsOnlyThatChannel) {
    RecordingSender sender;
    ChannelBroker broker(*dispatcher, &sender);
    auto cfg = channel({Json{{"Request", "getVersion"}, {"Interval", 100}}});
    broker.parseChannelConfig(cfg, "a");
    broker.parseChannelConfig(cfg, "a");
    broker.parseChannelConfig(cfg, "b");
    EXPECT_EQ(broker.taskCount("a"), 1u);
    std::this_thread::sleep_for(350ms);
    auto a = sender.count("a");
    EXPECT_GE(a, 3u);
    // One task ticks at 0, 100, 200 and 300 ms, four times in 350 ms; a leftover second task would
    // bring about eight.
    EXPECT_LE(a, 5u) << "one task per request after configuring twice";

    broker.deleteChannel("a");
    // Deleting an unknown channel must neither throw nor disturb the others.
    broker.deleteChannel("never-configured");
    EXPECT_EQ(broker.taskCount("a"), 0u);
    auto afterDelete = sender.count("a");
    auto b = sender.count("b");
    std::this_thread::sleep_for(250ms);
    EXPECT_LE(sender.count("a"), afterDelete + 1) << "at most a tick in flight";
    EXPECT_GT(sender.count("b"), b) << "the other channel goes on";

    // An object without "Requests" is a valid configuration that clears the channel's tasks,
    // whereas a configuration that is no object throws.
    broker.parseChannelConfig(Json{{"Other", 1}}, "b");
    EXPECT_EQ(broker.taskCount("b"), 0u) << "no \"Requests\": no task";
    EXPECT_THROW(broker.parseChannelConfig(Json::array(), "c"), std::invalid_argument);
}

TEST_F(ChannelBrokerTest, BadElementsKeepTheirScheduleAndSendNothing) {
    RecordingSender sender;
    ChannelBroker broker(*dispatcher, &sender);
    // The first element is no object, the second names no request, and the third has a known
    // request but "Params" that are a number.
    broker.parseChannelConfig(channel({Json("getVersion"), Json{{"Interval", 100}},
                                       Json{{"Request", "getVersion"}, {"Interval", 100}, {"Params", 5}}}),
                              "bad");
    std::this_thread::sleep_for(300ms);
    broker.stopBroker();
    // Only the third element answers: with the envelope's own error, every time, never running.
    auto texts = sender.texts("bad");
    // Without this check the loop below would pass on an empty list.
    ASSERT_FALSE(texts.empty());
    for (auto& text : texts) {
        EXPECT_EQ(
            text,
            R"({"Request": "getVersion", "Status": "error", "StatusMessage": "The \"Params\" must be an object"})");
    }
    EXPECT_EQ(action->calls, 0);
}

}  // namespace
}  // namespace orva
