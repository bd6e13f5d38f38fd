/*
 * Checks how settings files are merged, loaded, saved and guarded, with real files in a temporary
 * folder. Each load() builds a new Config that lays config.json over the defaults, replaces
 * unusable values and reads the two channel files, much as a service start would. Changes go the
 * other way: the new settings are written first, and only then do they become live, are listeners
 * told and is a restart requested. The tests break the write on purpose to prove that order. All
 * stores of one test share a log, which is searched for the messages.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/file_writer.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

using orva::test::readAll;
using orva::test::TempDir;
using orva::test::writeText;

class ConfigTest : public ::testing::Test {
protected:
    ConfigTest() : log_(dir_ / "logs") {}

    // Every call reads the files anew. The restart callback counts into the fixture and the log is
    // borrowed from it, so a store must not outlive the test that made it.
    std::unique_ptr<Config> load() {
        return std::make_unique<Config>(
            Config::Files{dir_ / "config.json", dir_ / "mqttConfig.json", dir_ / "websocketConfig.json"},
            makeDefaultConfig("/data"), [this] { ++restarts_; }, log_);
    }
    // Gives the log of all loads in the test so far. A check meant for one load has to remember
    // the length before it and search from there.
    std::string debugLog() const { return readAll(dir_ / "logs/debug.log"); }

    // Has to stay above log_: members are built in the order they are declared, and the log takes
    // its folder from this one.
    TempDir dir_;
    LoggerClass log_;
    int restarts_ = 0;
};

// Objects are merged member by member at each depth, while a list, a plain value or null from the
// second side replaces what was there. A null is stored as a value and does not delete the member.
TEST(DeepMerge, ObjectsMergeEverythingElseReplaces) {
    struct Case {
        const char* a;
        const char* b;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"x":{"p":1,"q":2},"y":3})", R"({"x":{"q":5,"r":6}})", R"({"x":{"p":1,"q":5,"r":6},"y":3})"},
        {R"({"x":{"p":1}})", R"({"x":7})", R"({"x":7})"},
        {R"({"x":7})", R"({"x":{"p":1}})", R"({"x":{"p":1}})"},
        {R"({"x":{"p":1}})", R"({"x":null})", R"({"x":null})"},
        {R"({"l":[1,2,3]})", R"({"l":[9]})", R"({"l":[9]})"},
        {R"({"b":1,"a":2})", R"({})", R"({"b":1,"a":2})"},
        {R"({"b":1})", R"({"z":0,"b":2})", R"({"b":2,"z":0})"},
    };
    for (const auto& c : cases) {
        const Json a = Json::parse(c.a), b = Json::parse(c.b);
        // Copies to compare with afterwards, since the merge must leave both of its arguments as
        // they were.
        const Json aCopy = a, bCopy = b;
        // The texts are compared because member order counts: the first side keeps its order and
        // new members follow. {"b":1} with {"z":0,"b":2} gives b, then z.
        EXPECT_EQ(Config::deep_merge(a, b).dump(), Json::parse(c.expected).dump()) << c.a << c.b;
        EXPECT_EQ(a, aCopy);
        EXPECT_EQ(b, bCopy);
    }
}

TEST(SettingsFileText, IndentFourAsciiEscapesNoFinalLineBreak) {
    Json value = Json::object();
    value["name"] = "caf\xc3\xa9 \xf0\x9f\x8e\xb5";
    value["empty"] = Json::object();
    value["list"] = Json::array();
    value["items"] = {1, "two"};
    EXPECT_EQ(settingsFileText(value),
              "{\n    \"name\": \"caf\\u00e9 \\ud83c\\udfb5\",\n    \"empty\": {},\n"
              "    \"list\": [],\n    \"items\": [\n        1,\n        \"two\"\n    ]\n}");
}

// An unusable file leaves all defaults in place, but an unusable value falls back alone: with the
// mqtt port "x" and the host "h", the port becomes 1883 and the host is kept. Members unknown to
// the defaults, such as "extra", are taken over as they are.
TEST_F(ConfigTest, LoadsTheFileOverTheDefaults) {
    struct Case {
        const char* file;  // nullptr: no file
        const char* key;
        Json expected;
        bool loadError;
    };
    const Case cases[] = {
        {nullptr, "tcpPort", 8000, true},
        {"", "tcpPort", 8000, true},
        {"[1,2]", "tcpPort", 8000, true},
        {"{broken", "wsPort", 8001, true},
        {R"({"app":{"tcpPort":9000}})", "tcpPort", 9000, false},
        {R"({"app":{"tcpPort":9000}})", "wsPort", 8001, false},
        {R"({"app":{"tcpPort":"abc"}})", "tcpPort", 8000, false},
        {R"({"app":{"wsEnabled":1}})", "wsEnabled", true, false},
        {R"({"app":{"tcpPort":null}})", "tcpPort", 8000, false},
        {R"({"app":{"wsPort":70000}})", "wsPort", 8001, false},
        {R"({"app":{"mqtt":{"port":"x","host":"h"}}})", "mqtt",
         Json::parse(R"({"enabled":true,"username":"","port":1883,"host":"h","ssl":false})"), false},
        {R"({"app":{"autoDownload":{"filters":{"fileTypes":["wav"]}}}})", "autoDownload",
         makeDefaultConfig("/data")["app"]["autoDownload"], false},
        {R"({"app":{"extra":{"k":1}}})", "extra", Json::parse(R"({"k":1})"), false},
    };
    for (const auto& c : cases) {
        // Takes away the previous row's file, which the rows without a file depend on.
        std::filesystem::remove(dir_ / "config.json");
        if (c.file) writeText(dir_ / "config.json", c.file);
        const auto store = load();
        Json expected = c.expected;
        // The row starts from the full default section and changes one list, so it shows that a
        // file naming a single nested member keeps all its neighbours.
        if (std::string(c.key) == "autoDownload") expected["filters"]["fileTypes"] = Json::array({"wav"});
        EXPECT_EQ(store->get(c.key).dump(), expected.dump()) << (c.file ? c.file : "(none)");
        EXPECT_EQ(store->config_data()["ui"], makeDefaultConfig("/data")["ui"]);
        // Loading must not create a missing file, nor remove one it could not read.
        EXPECT_EQ(std::filesystem::exists(dir_ / "config.json"), c.file != nullptr);
    }
    const auto log = debugLog();
    EXPECT_NE(log.find(" - ERROR - Error loading config "), std::string::npos);
    EXPECT_NE(log.find(" - WARNING - Wrong type of setting app.tcpPort: \"abc\""), std::string::npos);
    EXPECT_NE(log.find("Wrong type of setting app.mqtt.port"), std::string::npos);
    EXPECT_NE(log.find(" - WARNING - Wrong value of setting app.wsPort: 70000 is no port from 1 to 65535, using "
                       "the default 8001"),
              std::string::npos);
}

TEST_F(ConfigTest, SavesDefaultsOrderThenTheFilesOwnMembers) {
    // The file puts "zeta" first and has "b" before "a" inside it. Saving moves "zeta" behind the
    // default sections but leaves its inner order alone.
    writeText(dir_ / "config.json", R"({"zeta":{"b":1,"a":2},"app":{"tcpPort":9000}})");
    auto store = load();
    store->save_config();
    const Json saved = Json::parse(readAll(dir_ / "config.json"));
    std::vector<std::string> top;
    for (auto it = saved.begin(); it != saved.end(); ++it) top.push_back(it.key());
    EXPECT_EQ(top, (std::vector<std::string>{"app", "ui", "zeta"}));
    EXPECT_EQ(saved["app"].begin().key(), "tcpPort");
    EXPECT_EQ(saved["app"]["tcpPort"], 9000);
    EXPECT_EQ(saved["zeta"].begin().key(), "b");
    const auto text = readAll(dir_ / "config.json");
    // The file holds exactly what is live, in the same text form.
    EXPECT_EQ(text, settingsFileText(store->config_data()));
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(debugLog().find(" - INFO - Saved config to file\n"), std::string::npos);
}

TEST_F(ConfigTest, GetServesAbsentKeysFromTheDefaultsWithAWarning) {
    auto store = load();
    // Makes live settings that lack wsPort. A load could not do this, as it fills in the defaults.
    store->set_new_config(Json::parse(R"({"app":{"tcpPort":8000},"ui":{}})"));
    EXPECT_EQ(store->get("wsPort"), 8001);
    EXPECT_NE(debugLog().find(" - WARNING - using default config for wsPort -> 8001\n"), std::string::npos);
    // "nosuch" is neither in the settings nor in the defaults, so the result is null, or the
    // caller's own fallback when one is given.
    EXPECT_EQ(store->get("nosuch"), nullptr);
    EXPECT_EQ(store->get("nosuch", 5), 5);
}

// A restart depends on whether the app section differs in value. Changes to "ui" alone do not
// count, and a new configuration without "app" counts as a change.
TEST_F(ConfigTest, ReplacingTheAppSectionRestarts) {
    const Json defaults = makeDefaultConfig("/data");
    Json otherUi = defaults;
    otherUi["ui"]["darkMode"] = true;
    Json otherPort = defaults;
    otherPort["app"]["tcpPort"] = 9000;
    Json sameAsFloat = defaults;
    // 8000.0 equals 8000 as a JSON number, so a client that sends floats does not cause a restart.
    sameAsFloat["app"]["tcpPort"] = 8000.0;
    Json reordered = defaults;
    // Erasing the member and adding it again moves it to the end while its value stays the same.
    reordered["app"].erase("echo");
    reordered["app"]["echo"] = true;
    struct Case {
        const char* name;
        Json newConfig;
        bool restart;
    };
    const Case cases[] = {
        {"other ui", otherUi, false},
        {"same app, number as float", sameAsFloat, false},
        {"same app, other member order", reordered, false},
        {"app value changed", otherPort, true},
        {"no app", Json::parse(R"({"ui":{}})"), true},
    };
    for (const auto& c : cases) {
        // With no file, each row starts from the defaults, which the expected restart is measured
        // against.
        std::filesystem::remove(dir_ / "config.json");
        restarts_ = 0;
        auto store = load();
        store->set_new_config(c.newConfig);
        EXPECT_EQ(restarts_, c.restart ? 1 : 0) << c.name;
        // The file is written in all rows, also where no restart follows, and the new
        // configuration replaces the old one without being filled up from the defaults.
        EXPECT_EQ(Json::parse(readAll(dir_ / "config.json")), c.newConfig) << c.name;
        EXPECT_EQ(store->config_data(), c.newConfig);
    }
    const auto log = debugLog();
    EXPECT_NE(log.find("Restart needed True"), std::string::npos);
    EXPECT_NE(log.find("Restart needed False"), std::string::npos);

    restarts_ = 0;
    auto store = load();
    // The live settings already are the defaults, so setting them changes nothing in the app
    // section.
    store->set_default();
    EXPECT_EQ(restarts_, 0);
}

TEST_F(ConfigTest, RestartIsRequestedOnlyOnceTheFileIsWritten) {
    auto store = load();
    std::string onDisk;
    // The callback reads the file at the moment the restart is requested. Were the request to come
    // before the write, the text would not match the changed settings below.
    Config watched(
        store->files(), makeDefaultConfig("/data"), [&] { onDisk = readAll(dir_ / "config.json"); }, log_);
    Json changed = makeDefaultConfig("/data");
    changed["app"]["wsPort"] = 9001;
    watched.set_new_config(changed);
    EXPECT_EQ(onDisk, settingsFileText(changed));

    // A save that fails leaves the live settings as they were and requests no restart.
    std::filesystem::create_directories(dir_ / "blocked");
    int restarts = 0;
    Config failing(
        {dir_ / "blocked", dir_ / "m.json", dir_ / "w.json"}, makeDefaultConfig("/data"), [&] { ++restarts; }, log_);
    // The path of config.json is a directory here, so the settings cannot be written to it.
    EXPECT_ANY_THROW(failing.set_new_config(changed));
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(failing.get("wsPort"), 8001);
}

TEST_F(ConfigTest, AChangeIsLiveOnlyOnceSavedAndWritersNeverLoseOneAnother) {
    auto store = load();
    const Json before = store->config_data();
    // Readers that keep a value at hand hear of every change that became live, and of no other.
    std::atomic<int> changes{0};
    // The counter is atomic because the listener may run in any of the writer threads started
    // below.
    store->whenChanged([&] { ++changes; });
    // A change that throws halfway changes nothing.
    EXPECT_THROW(store->updateConfig([](Json& data) {
        // The value is changed before the throw, so a function working directly on the live
        // settings would leave a trace that the comparison below finds.
        data["app"]["echo"] = false;
        throw std::runtime_error("refused");
    }),
                 std::runtime_error);
    EXPECT_EQ(store->config_data(), before);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "config.json"));

    // A save that fails leaves the live settings as they were.
    Config failing(
        {dir_ / "blocked", dir_ / "m.json", dir_ / "w.json"}, makeDefaultConfig("/data"), [] {}, log_);
    // Created after the store was built, so that loading is not disturbed and just the save fails.
    std::filesystem::create_directories(dir_ / "blocked");
    bool failedChangeHeard = false;
    failing.whenChanged([&] { failedChangeHeard = true; });
    EXPECT_ANY_THROW(failing.updateConfig([](Json& data) { data["app"]["echo"] = false; }));
    EXPECT_EQ(failing.get("echo"), true);
    EXPECT_FALSE(failedChangeHeard);
    // Neither the change that threw nor the one that could not be saved has reached a listener of
    // this store.
    EXPECT_EQ(changes, 0);

    // Read-change-write from several threads: every increment lands, in memory and on disk.
    store->updateConfig([](Json& data) { data["app"]["counter"] = 0; });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            // Reading and writing the counter happen inside one updateConfig call. If two calls
            // could work on the same old state, increments would be lost and the sum would stay
            // below 4 * 25 = 100.
            for (int i = 0; i < 25; ++i)
                store->updateConfig([](Json& data) { data["app"]["counter"] = data["app"]["counter"].get<int>() + 1; });
        });
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(store->get("counter"), 100);
    EXPECT_EQ(Json::parse(readAll(dir_ / "config.json"))["app"]["counter"], 100);
    // One change set the counter to 0 and 100 raised it, each heard once.
    EXPECT_EQ(changes, 101);
    store->set_new_config(store->config_data());
    // Replacing the settings with equal ones is still announced to listeners, unlike a restart,
    // which needs a difference.
    EXPECT_EQ(changes, 102);
}

TEST_F(ConfigTest, ChannelFiles) {
    struct Case {
        const char* file;  // nullptr: none
        bool websocket;
        const char* channels;  // getX() after loading
        bool error;
    };
    // A websocket file without a version, or with an empty one, is taken as a single channel and
    // wrapped in "main". With a version, its other members are the channels and the version itself
    // is left out. An mqtt file without a version is returned as it stands.
    const Case cases[] = {
        {nullptr, true, "{}", false},
        {nullptr, false, "{}", false},
        {R"({"interval":5,"requests":[]})", true, R"({"main":{"interval":5,"requests":[]}})", false},
        {R"({"version":"","a":1})", true, R"({"main":{"version":"","a":1}})", false},
        {R"({"version":"0.9","ch":{"x":1}})", true, R"({"ch":{"x":1}})", false},
        {R"({"interval":5})", false, R"({"interval":5})", false},
        {"not json", false, "{}", true},
        {"[1]", true, "{}", true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir_ / "mqttConfig.json");
        std::filesystem::remove(dir_ / "websocketConfig.json");
        const auto file = dir_ / (c.websocket ? "websocketConfig.json" : "mqttConfig.json");
        if (c.file) writeText(file, c.file);
        const auto store = load();
        const Json channels = c.websocket ? store->getWebsocket() : store->getMqtt();
        EXPECT_EQ(channels.dump(), Json::parse(c.channels).dump()) << (c.file ? c.file : "none");
        if (c.file) {
            EXPECT_EQ(readAll(file), c.file);  // loading never rewrites
        }
    }

    // The "[1]" of the last row is still in websocketConfig.json and loads as no channels. That is
    // why adding "second" and removing it again leaves a file with nothing but the version.
    auto store = load();
    store->setMqtt(Json::parse(R"({"topic":"t","token":"secret-token"})"));
    store->setWebsocket(Json::parse(R"({"interval":1})"), "second");
    EXPECT_EQ(readAll(dir_ / "mqttConfig.json"),
              "{\n    \"version\": \"1.0.0\",\n    \"main\": {\n        \"topic\": \"t\",\n"
              "        \"token\": \"secret-token\"\n    }\n}");
    // The channel file can hold a token, so just its owner may read and write it.
    EXPECT_EQ(std::filesystem::status(dir_ / "mqttConfig.json").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(store->removeWebsocketChannel("second"));
    // A second removal finds nothing and says so by returning false, without an error.
    EXPECT_FALSE(store->removeWebsocketChannel("second"));
    EXPECT_EQ(Json::parse(readAll(dir_ / "websocketConfig.json")).dump(), R"({"version":"1.0.0"})");
    const auto log = debugLog();
    EXPECT_NE(log.find("setting mqtt {\"topic\":\"t\",\"token\":\"***\"} for channel main current "
                       "config {\"version\":\"1.0.0\"}"),
              std::string::npos);
    // The token belongs in the file but must not reach the log, where its value is replaced by
    // ***.
    EXPECT_EQ(log.find("secret-token"), std::string::npos);
}

// A port outside 1 to 65535 is a wrong value like a wrong type: the default, with a warning.
// Before, 99999 stopped every start and -1 moved the API to another port.
TEST_F(ConfigTest, PortsOutOfRangeFallBackToTheirDefaults) {
    // The rows include both ends of the range, 1 and 65535, which are kept, and the nearest value
    // below, 0, which is not. A fraction such as 8000.5 is no port either.
    struct Case {
        const char* app;
        const char* key;
        Json expected;
    } cases[] = {
        {R"({"tcpPort": 99999})", "tcpPort", 8000},
        {R"({"tcpPort": -1})", "tcpPort", 8000},
        {R"({"tcpPort": 0})", "tcpPort", 8000},
        {R"({"tcpPort": 8000.5})", "tcpPort", 8000},
        {R"({"tcpPort": 65535})", "tcpPort", 65535},
        {R"({"tcpPort": 1})", "tcpPort", 1},
        {R"({"wsPort": 70000})", "wsPort", 8001},
        {R"({"mqtt": {"port": -5, "host": "h"}})", "mqtt",
         Json::parse(R"({"enabled":true,"username":"","port":1883,"host":"h","ssl":false})")},
    };
    for (const auto& c : cases) {
        // Overwrites the file of the row before, and each row loads a store of its own.
        writeText(dir_ / "config.json", std::string(R"({"app": )") + c.app + "}");
        EXPECT_EQ(load()->get(c.key), c.expected) << c.app;
    }
    const auto log = debugLog();
    EXPECT_NE(log.find(" - WARNING - Wrong value of setting app.tcpPort: 99999 is no port from 1 to 65535, "
                       "using the default 8000\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Wrong value of setting app.mqtt.port: -5"), std::string::npos);
}

// Files nested deeper than any setting are not read (a deep "websocketConfig.json" once ended
// every start), nor are links planted in place of a file: each is an error and the defaults hold.
TEST_F(ConfigTest, DeepFilesAndLinksAreNotRead) {
    TempDir elsewhere;
    // This is a valid settings file on purpose: if a link to it were followed, the port would be
    // 9999 and "stolen" would appear, and both are checked below.
    writeText(elsewhere / "secret.json", R"({"app": {"tcpPort": 9999}, "stolen": true})");
    // The brackets are balanced, so the text is well-formed JSON and nothing but its depth can be
    // the ground for refusing it.
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* logged;
    } cases[] = {
        {"a deep config.json", [&] { writeText(dir_ / "config.json", R"({"app": {"x": )" + deep + "}}"); },
         "Error loading config The JSON is nested too deeply"},
        {"a deep channel file",
         [&] { writeText(dir_ / "websocketConfig.json", R"({"version": "1.0.0", "main": )" + deep + "}"); },
         "The JSON is nested too deeply"},
        {"config.json as a link",
         [&] { std::filesystem::create_symlink(elsewhere / "secret.json", dir_ / "config.json"); },
         "config.json is a link; it is not followed"},
        {"a channel file as a link",
         [&] { std::filesystem::create_symlink(elsewhere / "secret.json", dir_ / "websocketConfig.json"); },
         "websocketConfig.json is a link; it is not followed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing a link takes away the link and not its target. Creating a link fails where a
        // file already exists, and writing through one left behind would change the file
        // elsewhere.
        for (const char* name : {"config.json", "websocketConfig.json"}) std::filesystem::remove(dir_ / name);
        c.arrange();
        // Two rows expect the same message, so the search starts at the length the log had before
        // this load; otherwise the first row's message could satisfy the second.
        const auto before = debugLog().size();
        const auto store = load();
        EXPECT_EQ(store->get("tcpPort"), 8000);
        EXPECT_FALSE(store->config_data().contains("stolen"));
        // No row leaves a channel, whether its fault lies in config.json or in the channel file.
        EXPECT_EQ(store->getWebsocket(), Json::object());
        EXPECT_NE(debugLog().find(c.logged, before), std::string::npos) << debugLog().substr(before);
    }
}

// Past a few levels values are written on one line, so a deep value cannot make the file grow
// with its depth; the shallow files of the service look as before.
TEST(SettingsFileText, DeepValuesStayOnOneLine) {
    Json deep = Json::array();
    // Each round puts the list so far inside a new one with a number beside it, which ends 60
    // levels deep.
    for (int i = 0; i < 60; ++i) deep = Json::array({deep, i});
    const Json value{{"main", {{"Requests", Json::array({Json{{"Request", "x"}, {"Params", {{"deep", deep}}}}})}}}};
    const std::string text = settingsFileText(value);
    EXPECT_EQ(Json::parse(text), value);
    // Indenting each level would add spaces that grow with the square of the depth. The bound ties
    // the size to the compact form instead, with 500 bytes for the outer levels.
    EXPECT_LT(text.size(), 2 * deep.dump().size() + 500);
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_LT(lines, 40u);
    const Json defaults = makeDefaultConfig("/data");
    // The default settings are shallow enough that the depth rule must not alter them: the text is
    // the plain dump with an indent of four and ASCII escapes.
    EXPECT_EQ(settingsFileText(defaults), defaults.dump(4, ' ', true));
}

TEST(AtomicWrite, AFailedWriteLeavesTheOldFileWhole) {
    TempDir dir;
    const auto file = dir / "config.json";
    writeText(file, "old content");
    // A file size limit makes the write fail half way, as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Lowers the soft limit alone, since a process without privileges could not raise a lowered
    // hard limit again. At 16 bytes the write of 1000 cannot complete.
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_ANY_THROW(writeFileAtomically(file, std::string(1000, 'n')));
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(readAll(file), "old content");
    // The folder holds just the settings file, so no partly written helper file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);

    // The file already exists with its earlier permissions, so this shows that replacing it
    // applies the requested mode too.
    writeFileAtomically(file, "new", kSecretFileMode);
    EXPECT_EQ(readAll(file), "new");
    struct stat info {};
    ::stat(file.c_str(), &info);
    // The mask keeps the permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace orva
