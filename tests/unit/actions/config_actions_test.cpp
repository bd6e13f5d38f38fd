// "getConfig" and "setConfig" over the service's action table and a settings store on disk.
#include <gtest/gtest.h>

#include <thread>

#include "actions/set_config_action.hpp"
#include "core/secrets.hpp"
#include "unit/actions/settings_test_support.hpp"
#include "unit/api/websocket_test_fixture.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;
using test::readAll;

// A "setConfig" is checked at once, and an accepted one waits as a job in `tasks` until a test
// calls fireAll(). Only then do the live settings, the file and the restart counter change, so
// tests look at them both before and after that call.
class ConfigRequests : public test::SettingsRequests {
protected:
    Json setConfig(Json params) { return request("setConfig", std::move(params)); }
    Json defaults() const { return makeDefaultConfig(data_); }
    // The settings with `change` applied to a copy of the defaults.
    Json defaultsWith(const std::function<void(Json&)>& change) const {
        Json value = defaults();
        change(value);
        return value;
    }
};

TEST_F(ConfigRequests, GetConfigNeedsNoTokenAndMasksSecretsAtAnyDepth) {
    settings_->updateConfig([](Json& data) {
        // The braces of "list" nest a pair in an object in an array, giving [{"token": "t"}]. The
        // secret thus lies inside a list, below two objects.
        data["ui"]["account"] = {{"password", "pw"}, {"name", "n"}, {"list", {{{"token", "t"}}}}};
    });
    // Both requests in this test come from an address that is not the loopback one and carry no
    // token: reading is answered, writing is refused.
    const Json reply = call({{"Request", "getConfig"}}, "10.1.2.3");
    ASSERT_EQ(reply["Status"], "ok") << reply.dump();
    EXPECT_EQ(reply["Response"], maskSecrets(live()));
    // The comparison above would also hold if maskSecrets() changed nothing, so single members are
    // checked against fixed values.
    EXPECT_EQ(reply["Response"]["ui"]["account"]["password"], "***");
    EXPECT_EQ(reply["Response"]["ui"]["account"]["list"][0]["token"], "***");
    EXPECT_EQ(reply["Response"]["ui"]["account"]["name"], "n");
    EXPECT_EQ(reply["Response"]["app"], defaults()["app"]);

    const Json refused = call({{"Request", "setConfig"}, {"Params", Json::object()}}, "10.1.2.3");
    EXPECT_EQ(refused["StatusMessage"], "Invalid or missing token");
}

TEST_F(ConfigRequests, AcceptedChangesWaitHalfASecondAndRestartOnlyForTheAppSection) {
    const Json ui = defaultsWith([](Json& v) { v["ui"]["darkMode"] = true; });
    const Json app = defaultsWith([](Json& v) { v["app"]["echo"] = false; });
    // "default" set to false is stored like an ordinary member, so this value is both what is sent
    // and what is expected back.
    Json withFalse = app;
    withFalse["default"] = false;
    withFalse["Reload"] = true;  // inside "Params": stored, no event
    int reloads = 0;
    events.register_(EventName::SET_CONFIG, [&](const Json&) { ++reloads; });
    struct Case {
        const char* name;
        Json start;
        Json params;
        Json expected;
        int restarts;
    };
    // A restart is counted when the "app" section ends up different from the start. The third case
    // starts with "echo" false and ends at the defaults, so it counts 1, and the port 9000 sent
    // along is dropped. The fourth shows that a true "default" needs neither "app" nor "ui", and
    // that a non-empty text counts as true.
    const Case cases[] = {
        {"ui only changed", defaults(), ui, ui, 0},
        {"app changed, default false and Reload kept", defaults(), withFalse, withFalse, 1},
        {"default true wins over the sections", app, defaultsWith([](Json& v) {
             v["default"] = true;
             v["app"]["tcpPort"] = 9000;
         }),
         defaults(), 1},
        {"default \"no\" counts as true", app, Json{{"default", "no"}}, defaults(), 1},
    };
    for (const auto& c : cases) {
        settings_->set_new_config(c.start);
        // Cleared after the start settings are in place, so that only the change under test is
        // counted.
        restarts = 0;
        const Json before = live();
        const Json reply = setConfig(c.params);
        ASSERT_EQ(reply.dump(), R"({"Request":"setConfig","Status":"ok"})") << c.name;
        // Exactly one job must wait here, which also needs the case before to have emptied the
        // queue with fireAll().
        ASSERT_EQ(tasks->pending(), 1u) << c.name;
        EXPECT_EQ(tasks->delays.back(), 500ms);
        // Until the job fires the old settings stay, also for readers.
        EXPECT_EQ(call({{"Request", "getConfig"}})["Response"], before) << c.name;
        // Runs the job by hand, so the test does not wait; the half second is checked only as the
        // delay asked for.
        tasks->fireAll();
        EXPECT_EQ(live(), c.expected) << c.name;
        EXPECT_EQ(Json::parse(fileText()), c.expected) << c.name;
        EXPECT_EQ(restarts, c.restarts) << c.name;
    }
    EXPECT_EQ(reloads, 0);
    const auto log = logText();
    // The log is read once after the loop and must hold both outcomes, since the cases include
    // changes with and without a restart. The flags are written with a capital letter.
    EXPECT_NE(log.find("Restart needed False"), std::string::npos);
    EXPECT_NE(log.find("Restart needed True"), std::string::npos);
    EXPECT_NE(log.find("setConfig reload False"), std::string::npos);
}

TEST_F(ConfigRequests, IncompleteOrMissingParamsChangeNothing) {
    int reloads = 0;
    events.register_(EventName::SET_CONFIG, [&](const Json&) { ++reloads; });
    const Json before = live();
    struct Case {
        const char* name;
        Json command;
        const char* message;  // nullptr: "ok"
        int reloads;
    };
    // "app" and "ui" are needed together, but leaving out both is allowed and makes the request a
    // plain reload. "Reload" takes effect only when the request has no error: the cases that miss
    // a section or have bad "Params" send true and still expect 0. An empty text counts as false.
    const Case cases[] = {
        {"only app",
         {{"Request", "setConfig"}, {"Params", {{"app", Json::object()}}}},
         "The \"ui\" parameter is missing",
         0},
        {"only ui",
         {{"Request", "setConfig"}, {"Params", {{"ui", Json::object()}}}, {"Reload", true}},
         "The \"app\" parameter is missing",
         0},
        {"neither: a reload alone",
         {{"Request", "setConfig"}, {"Params", Json::object()}, {"Reload", true}},
         nullptr,
         1},
        {"Reload false", {{"Request", "setConfig"}, {"Params", Json::object()}, {"Reload", ""}}, nullptr, 0},
        {"no Params",
         {{"Request", "setConfig"}, {"Reload", true}},
         "An unhandled error occurred during execution. Please try again!",
         0},
        {"Params not an object",
         {{"Request", "setConfig"}, {"Params", "x"}, {"Reload", true}},
         "The \"Params\" must be an object",
         0},
    };
    for (const auto& c : cases) {
        reloads = 0;
        const Json reply = call(c.command);
        EXPECT_EQ(reply["Status"], c.message ? "error" : "ok") << c.name << reply.dump();
        if (c.message) {
            EXPECT_EQ(reply["StatusMessage"], c.message) << c.name;
        }
        EXPECT_EQ(reloads, c.reloads) << c.name;
        // This holds for the accepted cases too: with no sections given there is nothing to apply
        // later.
        EXPECT_EQ(tasks->pending(), 0u) << c.name;
    }
    EXPECT_EQ(live(), before);
    // The settings were never saved in this test, so a file here could only come from one of these
    // requests.
    EXPECT_FALSE(std::filesystem::exists(data_ / "config.json"));
}

TEST_F(ConfigRequests, OneBadMemberRefusesTheWholeRequest) {
    // 6291456 is 6 * 1024 * 1024 bytes, more than the 5 mb that the last case asks for.
    store->size = 6291456;
    const std::string outside = (dir_ / "elsewhere").string();
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        // A std::string, unlike in the tests above, because the folder messages are put together
        // from paths at run time.
        std::string message;
    };
    // Each case changes the otherwise valid defaults in one place, so the message can come only
    // from that change. It must name the full path of the setting and, for a wrong type, the value
    // as JSON, quotes included.
    const Case cases[] = {
        {"text port", [](Json& v) { v["app"]["tcpPort"] = "abc"; }, "Wrong type of setting app.tcpPort: \"abc\""},
        {"port out of range", [](Json& v) { v["app"]["wsPort"] = 70000; },
         "Wrong value of setting app.wsPort: 70000 is no port from 1 to 65535"},
        {"app not an object", [](Json& v) { v["app"] = "x"; }, "Wrong type of setting app: \"x\""},
        {"ui not an object", [](Json& v) { v["ui"] = 5; }, "Wrong type of setting ui: 5"},
        {"deep member", [](Json& v) { v["ui"]["thresholdView"]["k"] = "0"; },
         "Wrong type of setting ui.thresholdView.k: \"0\""},
        {"size unit", [](Json& v) { v["app"]["autoDownload"]["storageClearing"]["storage"]["unit"] = "tb"; },
         "The setting app.autoDownload.storageClearing.storage.unit must be gb, mb or kb, not tb"},
        {"age unit", [](Json& v) { v["app"]["autoDownload"]["storageClearing"]["date"]["unit"] = "weeks"; },
         "The setting app.autoDownload.storageClearing.date.unit must be days, not weeks"},
        {"zero limit", [](Json& v) { v["app"]["autoDownload"]["storageClearing"]["date"]["value"] = 0; },
         "The setting app.autoDownload.storageClearing.date.value must be a positive number"},
        {"folder outside", [&](Json& v) { v["app"]["autoDownload"]["path"] = outside; },
         "The download folder " + outside +
             " must lie below the data folder or on a drive mounted below /media or /mnt"},
        {"folder of the pages", [&](Json& v) { v["app"]["autoDownload"]["path"] = "static/afd"; },
         "The download folder static/afd must not be or lie inside " + (data_ / "static").string() +
             ": what lies there is served without a login, bundled or run"},
        {"filter devices", [](Json& v) { v["app"]["autoDownload"]["filters"]["devices"] = {true}; },
         "The setting app.autoDownload.filters: \"devices\" must be a list of texts or integers"},
        {"limit below the store",
         [](Json& v) {
             // Replaces the whole "storage" object, switched on, so that the limit is held against
             // the size of the store.
             v["app"]["autoDownload"]["storageClearing"]["storage"] = {{"value", 5}, {"unit", "mb"}, {"enabled", true}};
         },
         "The selected size limit 5 mb is smaller than the size of the downloaded files 6291456 bytes. Please "
         "remove files first to change the limit."},
    };
    // Puts a file on disk first, so the comparison after the loop shows that no refused request
    // rewrote it.
    settings_->save_config();
    const std::string file = fileText();
    for (const auto& c : cases) {
        const Json reply = call({{"Request", "setConfig"}, {"Params", defaultsWith(c.change)}, {"Reload", true}});
        EXPECT_EQ(reply["Status"], "error") << c.name;
        EXPECT_EQ(reply["StatusMessage"], c.message) << c.name;
        EXPECT_EQ(tasks->pending(), 0u) << c.name;
    }
    EXPECT_EQ(fileText(), file);
    EXPECT_EQ(restarts, 0);
}

TEST_F(ConfigRequests, AutoDownloadValuesAreStoredInTheirOneForm) {
    // The values are accepted in loose forms and stored in one: units in lower case, the relative
    // folder made absolute below the data folder with ".." resolved, and the members missing from
    // "filters" filled in.
    const Json params = defaultsWith([](Json& v) {
        auto& afd = v["app"]["autoDownload"];
        afd["storageClearing"]["storage"] = {{"value", 2}, {"unit", "MB"}, {"enabled", true}};
        afd["storageClearing"]["date"]["unit"] = "Days";
        afd["path"] = "downloads/../store";
        afd["filters"] = {{"fileTypes", {"wav"}}};
    });
    ASSERT_EQ(setConfig(params)["Status"], "ok");
    // The stored forms can be read only after the job has run.
    tasks->fireAll();
    const Json afd = liveAfd();
    EXPECT_EQ(afd["storageClearing"]["storage"]["unit"], "mb");
    EXPECT_EQ(afd["storageClearing"]["date"]["unit"], "days");
    EXPECT_EQ(afd["path"], (data_ / "store").string());
    EXPECT_EQ(afd["filters"], Json::parse(R"({"fileTypes":["wav"],"devices":[],"startDate":""})"));

    // What the settings already hold is not judged again: a folder chosen on the desktop stays.
    settings_->updateConfig([&](Json& data) { data["app"]["autoDownload"]["path"] = (dir_ / "desktop").string(); });
    Json again = live();
    again["ui"]["darkMode"] = true;
    // Only "darkMode" differs from the live settings, so the unchanged folder must not cause a
    // refusal. The job is not fired, as the answer is what counts here.
    EXPECT_EQ(setConfig(again)["Status"], "ok");
}

TEST_F(ConfigRequests, ASecretSentAsTheMaskKeepsItsStoredValue) {
    settings_->updateConfig([](Json& data) {
        // Two list items with different secrets show that each mask is matched to its own
        // position: the second must get "k2" back, not "k1".
        data["ui"]["account"] = {{"password", "pw"}, {"keys", {{{"keyFile", "k1"}}, {{"keyFile", "k2"}}}}};
    });
    // Follows the way of a page that reads the masked settings, changes one member and sends
    // everything back.
    Json readBack = call({{"Request", "getConfig"}})["Response"];
    readBack["ui"]["darkMode"] = true;
    readBack["ui"]["other"] = {{"token", "***"}};  // a mask with nothing stored behind it
    ASSERT_EQ(setConfig(readBack)["Status"], "ok");
    tasks->fireAll();
    const Json account = live()["ui"]["account"];
    EXPECT_EQ(account["password"], "pw");
    EXPECT_EQ(account["keys"][1]["keyFile"], "k2");
    // A mask without a stored value is dropped, not saved as the text "***", and leaves its object
    // empty.
    EXPECT_EQ(live()["ui"]["other"], Json::object());
    EXPECT_EQ(live()["ui"]["darkMode"], true);
    EXPECT_EQ(test::countOf(fileText(), "***"), 0u);
}

TEST_F(ConfigRequests, AFailedSaveInTheTimerLeavesTheLiveSettings) {
    std::filesystem::create_directories(data_ / "blocked");
    // A folder now stands at the path handed to build(), so saving the settings there fails.
    build(data_ / "blocked");
    const Json before = live();
    // The answer is "ok" because the save is tried only when the job runs; its failure then shows
    // in the log alone.
    ASSERT_EQ(setConfig(defaultsWith([](Json& v) { v["app"]["echo"] = false; }))["Status"], "ok");
    tasks->fireAll();
    EXPECT_EQ(live(), before);
    // The change touches "app" and would restart the service if it had been applied.
    EXPECT_EQ(restarts, 0);
    EXPECT_NE(logText().find("Error applying the new settings:"), std::string::npos);
}

// Replaces the hand-fired queue with a DelayedTaskRunner. The test keeps a shared pointer to the
// same runner, so it can wait for its jobs and stop it.
class ConfigRequestsOnTheRealTimer : public ConfigRequests {
protected:
    void customise(ActionContext& context) override { context.delayedTasks = runner; }
    std::shared_ptr<DelayedTaskRunner> runner = std::make_shared<DelayedTaskRunner>();
};

TEST_F(ConfigRequestsOnTheRealTimer, TwoChangesWithinHalfASecondApplyInOrder) {
    const Json first = defaultsWith([](Json& v) { v["ui"]["darkMode"] = true; });
    // Made from the defaults, not from `first`, so it lacks "darkMode". Finding exactly this value
    // at the end proves that it was applied last and replaced the first change as a whole.
    const Json second = defaultsWith([](Json& v) { v["ui"]["currentTab"] = "liveViewTab"; });
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(setConfig(first)["Status"], "ok");
    ASSERT_EQ(setConfig(second)["Status"], "ok");
    // Read well within the half second, when neither change may show yet.
    EXPECT_EQ(call({{"Request", "getConfig"}})["Response"], defaults());
    while (runner->pending() > 0 && std::chrono::steady_clock::now() - sent < 5s) std::this_thread::sleep_for(10ms);
    runner->stop();  // waits for the last change, taken from the queue but perhaps still running
    // `sent` was taken before the first request, so both delays lie inside the measured time.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 500ms);
    EXPECT_EQ(live(), second);
    EXPECT_EQ(restarts, 0);
}

// "Reload" reaches the pages through a real WebSocket server.
class ReloadOverWebsocket : public test::WebsocketFixture {};

TEST_F(ReloadOverWebsocket, SubscribedClientsAreToldToReload) {
    test::TempDir dir;
    Config settings(
        {dir / "config.json", dir / "m.json", dir / "w.json"}, makeDefaultConfig(dir.path()), [] {}, logger());
    startServer(false);
    // The test makes the link from the event to the socket itself and calls the action directly,
    // without the dispatcher. The action gets the bus as a pointer, so the bus must outlive it.
    EventManager bus;
    bus.register_(EventName::SET_CONFIG, [this](const Json&) { socket->reload_ui(); });
    auto tasks = std::make_shared<test::ManualDelayedTasks>();
    setConfigAction action(
        {settings, &bus, tasks, std::make_shared<EmptyDownloadStore>(), DownloadFolderRule(dir.path())});

    auto subscribed = admittedClient();
    // The long interval keeps further ticks away after the first, so the next frame read can be
    // the reload message.
    subscribed->send(Json{{"Channel", "ui"}, {"Requests", {{{"Request", "getVersion"}, {"Interval", 100000}}}}}.dump());
    ASSERT_TRUE(subscribed->next());  // the configuration's answer
    ASSERT_TRUE(subscribed->next());  // the first tick
    // The event reaches subscribers only, so the subscription has to be in place before the action
    // runs.
    ASSERT_TRUE(eventually([&] { return socket->wsSender().subscriberCount("ui") == 1; }));

    Request request(Request::Json{{"Request", "setConfig"}, {"Params", Json::object()}, {"Reload", true}});
    action.execute(request, {});
    EXPECT_TRUE(request.errors().empty());
    // The action takes "Reload" out of the command once it has dealt with it.
    EXPECT_FALSE(request.command().contains("Reload"));
    EXPECT_EQ(test::parseFrame(subscribed->next()), Json::parse(R"({"Request": "reloadUI", "Status": "ok"})"));
    EXPECT_EQ(tasks->pending(), 0u);
}

}  // namespace
}  // namespace orva
