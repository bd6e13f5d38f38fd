// The settings watcher with settings the test changes and a poll it drives itself.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "autodownload/afd_config_controller.hpp"
#include "core/stoppable_sleep.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Holds what the controller's callbacks read. The settings are shared between the test and the
// threads that call the seam, so both sides go through mutex. controller is declared last and so
// destroyed first, while the members its callbacks use still exist.
struct Watcher {
    std::mutex mutex;
    json settings = {{"enabled", false}, {"filters", {{"fileTypes", json::array()}, {"devices", json::array()}}}};
    std::atomic<int> heldSleeps{0};
    std::unique_ptr<AfdConfigController> controller;

    Watcher() {
        AfdConfigSeams seams;
        seams.settings = [this] {
            std::lock_guard lock(mutex);
            return settings;
        };
        // The watcher's own polls wait for a long time: the test polls by hand.
        seams.pollInterval = std::chrono::hours(1);
        seams.sleep = [this](std::chrono::milliseconds d, std::stop_token stop) {
            // A 3000 ms sleep is counted as that of a held meter and cut to 2 ms, so the wait soon
            // looks at the settings again. Other lengths, such as the one-hour poll pause, go to
            // sleepUnlessStopped in full.
            if (d == std::chrono::milliseconds(3000)) {
                ++heldSleeps;
                std::this_thread::sleep_for(2ms);
                return;
            }
            sleepUnlessStopped(d, stop);
        };
        controller = std::make_unique<AfdConfigController>(seams);
    }
    // The edit runs with mutex held, so it must not lock it again. A change of the switch needs
    // pollOnce to be noticed here; a change of the device list is also found by a call that is
    // already held.
    void change(const std::function<void(json&)>& edit) {
        std::lock_guard lock(mutex);
        edit(settings);
    }
};

TEST(AfdConfigController, TheSwitchReleasesWaitingTransfers) {
    Watcher w;
    EXPECT_FALSE(w.controller->is_enabled());
    // A future from std::async waits for its thread when it is destroyed. Declared after w, it
    // goes first, so the call has ended before the controller is taken down.
    auto waiting = std::async(std::launch::async, [&] { return w.controller->wait_if_disabled("34567"); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    w.change([](json& s) { s["enabled"] = true; });
    w.controller->pollOnce();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    w.change([](json& s) { s.erase("enabled"); });
    w.controller->pollOnce();
    EXPECT_FALSE(w.controller->is_enabled());
}

TEST(AfdConfigController, AHeldMeterWaitsUntilItLeavesTheList) {
    Watcher w;
    w.change([](json& s) {
        s["enabled"] = true;
        s["filters"]["devices"] = {"34567"};
    });
    w.controller->pollOnce();
    EXPECT_TRUE(w.controller->wait_if_disabled("other"));
    auto held = std::async(std::launch::async, [&] { return w.controller->wait_if_disabled("34567"); });
    EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);
    EXPECT_GT(w.heldSleeps.load(), 0);
    // No pollOnce follows: the held call has to find the emptied list by its own repeated looks at
    // the settings.
    w.change([](json& s) { s["filters"]["devices"] = json::array(); });
    ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(held.get());
}

TEST(AfdConfigController, SerialsListedAsTextsOrIntegersHoldTheirMeter) {
    struct Case {
        const char* what;
        std::string serial;
        json entry;
        bool held;
    };
    // An integer entry is matched by value, so 34567 holds "034567", while a text entry has to
    // equal the serial exactly, so "034567" does not hold "34567". The last entry is 2^64 - 1,
    // which does not fit a signed 64-bit integer.
    const Case cases[] = {
        {"the serial as text", "34567", "34567", true},
        {"the serial as an integer", "34567", 34567, true},
        {"an integer and a serial with leading zeros", "034567", 34567, true},
        {"another integer", "34567", 34568, false},
        {"a text with leading zeros", "34567", "034567", false},
        {"a negative integer", "34567", -34567, false},
        {"a number with a fraction", "34567", 34567.5, false},
        {"an integer too large for a serial", "34567", json(18446744073709551615ull), false},
    };
    for (const auto& c : cases) {
        Watcher w;
        w.change([&](json& s) {
            s["enabled"] = true;
            s["filters"]["devices"] = json::array({c.entry});
        });
        w.controller->pollOnce();
        auto waiting = std::async(std::launch::async, [&] { return w.controller->wait_if_disabled(c.serial); });
        // A held call has to stay blocked for 50 ms. A free one gets up to 5 s but returns as soon
        // as it is ready, so a slow machine does not fail the case.
        EXPECT_EQ(waiting.wait_for(c.held ? 50ms : 5s) == std::future_status::timeout, c.held) << c.what;
        w.change([](json& s) { s["filters"]["devices"] = json::array(); });
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << c.what;
    }
}

TEST(AfdConfigController, ReloadEventsFollowChangesOfTheFilters) {
    struct Case {
        const char* what;
        std::function<void(json&)> edit;
        bool reload;
    };
    // The cases share one Watcher and build on each other: each edit starts from the filters the
    // case before it left behind, so their order matters.
    const Case cases[] = {
        {"nothing", [](json&) {}, false},
        {"a file type", [](json& s) { s["filters"]["fileTypes"] = {"kxl"}; }, true},
        {"a held meter", [](json& s) { s["filters"]["devices"] = {"1"}; }, true},
        {"the order of a list",
         [](json& s) {
             s["filters"]["devices"] = {"2", "1"};
         },
         true},
        {"the order of keys only",
         [](json& s) {
             json f = json::object();
             f["startDate"] = s["filters"].value("startDate", "");
             f["devices"] = s["filters"]["devices"];
             f["fileTypes"] = s["filters"]["fileTypes"];
             s["filters"] = f;
         },
         true},  // a startDate key is new here
        {"the same keys again",
         [](json& s) {
             json f = s["filters"];
             s["filters"] = f;
         },
         false},
        {"no filters at all", [](json& s) { s.erase("filters"); }, true},
    };
    Watcher w;
    const auto reload = w.controller->registerReloadEvent();
    for (const auto& c : cases) {
        // The event stays set until it is cleared; without this a reload of an earlier case would
        // show up in the next.
        reload->clear();
        w.change(c.edit);
        w.controller->pollOnce();
        EXPECT_EQ(reload->is_set(), c.reload) << c.what;
    }
}

TEST(AfdConfigController, AWaitEndsWhenItsCallerStops) {
    Watcher w;
    std::stop_source stop;
    auto waiting =
        std::async(std::launch::async, [&] { return w.controller->wait_if_disabled("1", stop.get_token()); });
    // The switch is off throughout, so the stop alone can end the wait, whether it comes before or
    // after the call has begun.
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
}

}  // namespace
}  // namespace orva
