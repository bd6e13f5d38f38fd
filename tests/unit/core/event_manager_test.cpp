/*
 * Checks how the event bus hands a trigger to its subscribers: they have all been called, in
 * registration order, by the time trigger returns, and one that throws costs a line of error text
 * but not the calls after it. Each bus writes its errors to a local string stream, so the text can
 * be compared exactly, and the subscribers note their calls in local vectors.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/event_manager.hpp"

namespace orva {
namespace {

TEST(EventManager, CallsSubscribersInOrderAndSurvivesAFailingOne) {
    std::ostringstream errors;
    EventManager bus(errors);
    std::vector<std::string> calls;
    bus.register_(EventName::SET_CONFIG, [&](const Json&) { calls.push_back("first"); });
    // The failing subscriber stands in the middle, so "third" in the list proves that the loop
    // went on after the exception.
    bus.register_(EventName::SET_CONFIG, [&](const Json&) -> void {
        calls.push_back("second");
        throw std::runtime_error("broken subscriber");
    });
    bus.register_(EventName::SET_CONFIG, [&](const Json&) { calls.push_back("third"); });
    // Registered for another event, it must stay silent when SET_CONFIG is triggered.
    bus.register_(EventName::NEW_PASSWORD, [&](const Json&) { calls.push_back("password"); });
    bus.trigger(EventName::SET_CONFIG);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(errors.str(), "Error in callback for EventName.SET_CONFIG: broken subscriber\n");
}

TEST(EventManager, PayloadPassesThroughAndRegistrationsCount) {
    std::ostringstream errors;
    EventManager bus(errors);
    std::vector<Json> seen;
    auto record = [&](const Json& payload) { seen.push_back(payload); };
    const auto first = bus.register_(EventName::AFD_DOWNLOAD_PROGRESS, record);
    // The same callable registered twice counts as two registrations, so one trigger stores the
    // payload twice. Removing the first by its id leaves one call per trigger.
    bus.register_(EventName::AFD_DOWNLOAD_PROGRESS, record);
    const Json progress = {{"downloadProcess", {{"done", 40}}}, {"file", "A.WAV"}};
    bus.trigger(EventName::AFD_DOWNLOAD_PROGRESS, progress);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], progress);

    bus.unregister(EventName::AFD_DOWNLOAD_PROGRESS, first);
    // An id already removed is an error while the event still has a subscriber, but the same id is
    // ignored for UPDATE_START, which has no registration at all.
    EXPECT_THROW(bus.unregister(EventName::AFD_DOWNLOAD_PROGRESS, first), std::invalid_argument);
    EXPECT_NO_THROW(bus.unregister(EventName::UPDATE_START, first));
    seen.clear();
    bus.trigger(EventName::AFD_DOWNLOAD_PROGRESS, progress);
    EXPECT_EQ(seen.size(), 1u);
    // Nobody subscribed to this event; triggering it must leave the error stream empty.
    bus.trigger(EventName::UPDATE_AVAILABLE);
    EXPECT_EQ(errors.str(), "");
}

TEST(EventManager, EmptyErrorTextAndNamesOfTheEvents) {
    std::ostringstream errors;
    EventManager bus(errors);
    bus.register_(EventName::DOWNLOAD_FINISH, [](const Json&) { throw std::runtime_error(""); });
    bus.trigger(EventName::DOWNLOAD_FINISH);
    // An empty exception text still leaves the colon and the space. The line carries the
    // enumerator's name, whereas eventValue gives the readable text checked below.
    EXPECT_EQ(errors.str(), "Error in callback for EventName.DOWNLOAD_FINISH: \n");
    const std::pair<EventName, const char*> values[] = {{EventName::SET_CONFIG, "set config"},
                                                        {EventName::NEW_PASSWORD, "new password"},
                                                        {EventName::DOWNLOAD_START, "download started"},
                                                        {EventName::DOWNLOAD_FINISH, "download finished"},
                                                        {EventName::UPDATE_START, "update started"},
                                                        {EventName::UPDATE_AVAILABLE, "update available"},
                                                        {EventName::AFD_DOWNLOAD_PROGRESS, "download progress"}};
    for (const auto& [event, text] : values) EXPECT_STREQ(eventValue(event), text);
}

}  // namespace
}  // namespace orva
