/*
 * Runs the real dispatcher and MQTT manager over recording actions and a settings store in a
 * temporary folder. The constructor registers the actions and builds the dispatcher; a test then
 * calls makeMqtt, which opens the store on first use. The store reads its files at that moment, so
 * a test that needs a prepared "mqttConfig.json" has to write it first. Actions count their calls,
 * which lets a test compare what ran with what was published or stored.
 */
#pragma once
// What the MQTT topic tests share: a settings store in a temporary folder, a dispatcher with a
// few recording actions, and the MQTT manager over them.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/action.hpp"
#include "api/api_settings.hpp"
#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "api/token_manager.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "remote/mqtt.hpp"
#include "remote/mqtt_actions.hpp"
#include "support/files.hpp"

namespace orva::test {

class RecordingAction : public Action {
public:
    using Work = std::function<void(Request&)>;
    RecordingAction(std::string name, EtokenRequireLevel level, Work work, bool websocketOnly = false)
        : work_(std::move(work)) {
        setName(std::move(name));
        setTokenRequire(level);
        setWsOnly(websocketOnly);
    }
    void execute(Request& request, const ActionExtras&) override {
        ++calls;
        // The work may be empty, as for "subscribeChannel"; such a call is still counted.
        if (work_) work_(request);
    }
    // Atomic because the manager runs actions on its own threads while the test reads the count.
    std::atomic<int> calls{0};

private:
    Work work_;
};

class MqttFixture : public ::testing::Test {
protected:
    MqttFixture() {
        // The reader looks at echo_ on each call, so a test can change it after construction.
        // Other keys get the caller's default.
        setApiSettingReader([this](const std::string& key, const Request::Json& def) {
            return key == "echo" ? Request::Json(echo_) : def;
        });
        using L = EtokenRequireLevel;
        version = add("getVersion", L::NeverRequire, [](Request& r) {
            r.add_to_Response(Json{{"Response", {{"version", "1.2.3"}}}});
        });
        status = add("getStatus", L::requireOnAccessPoint, [](Request& r) {
            r.add_to_Response(Json{{"Response", Json::array({"meter"})}});
        });
        secrets = add("login", L::NeverRequire, [](Request& r) {
            r.add_to_Response(Json{{"Response", {{"token", "abcdef"}, {"nested", {{"password", "pw"}}}}}});
        });
        websocketOnly = add("subscribeChannel", L::requireOnAccessPoint, {}, true);
        // As long as a meter's exchange.
        slow = add("slowRead", L::NeverRequire,
                   [](Request&) { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
        DispatcherOptions options;
        options.alwaysToken = false;
        options.tokens = &tokens;
        dispatcher = std::make_unique<InterpretInterface>(actions_, options);
    }
    // The reader holds a pointer to this fixture, so it is taken out before the members go.
    ~MqttFixture() override { setApiSettingReader({}); }

    // The store over this test's folder (loading "mqttConfig.json" as it stands now).
    Config& store() {
        if (!store_) {
            store_ = std::make_unique<Config>(
                Config::Files{dir / "config.json", dir / "mqttConfig.json", dir / "websocketConfig.json"},
                Json{{"app", Json::object()}, {"ui", Json::object()}}, [] {}, logger());
        }
        return *store_;
    }
    void reloadStore() {
        // The manager was built with a reference to the store and must go first. The next store()
        // call then reads the files again.
        mqtt.reset();
        store_.reset();
    }
    Json storedFile() const { return Json::parse(readAll(dir / "mqttConfig.json")); }

    Mqtt& makeMqtt(std::unique_ptr<MqttPublisher> publisher = nullptr, MqttOptions options = {}) {
        // The new manager is complete before an earlier one is destroyed, so a second call has
        // both over the same store for a moment.
        mqtt = std::make_unique<Mqtt>(*dispatcher, store(), std::move(publisher), std::move(options));
        return *mqtt;
    }

    // A request from a client at `ip` over HTTP (or WebSocket), dispatched.
    Json send(Json command, const std::string& ip = "127.0.0.1", bool websocket = false) {
        Request request(std::move(command), ip, websocket);
        if (websocket) request.setTrustedOrigin(false);
        dispatcher->interpret_Request(request);
        // The dispatcher writes its answer into the request it was given, so the response is read
        // only after dispatching.
        return request.get_response();
    }

    // Members go in reverse order: the manager before the dispatcher and the store it refers to,
    // the dispatcher before tokens, and the folder after the store.
    TempDir dir{"orva-mqtt"};
    std::unique_ptr<Config> store_;
    TokenManager tokens;
    std::shared_ptr<RecordingAction> version, status, secrets, websocketOnly, slow;
    std::unique_ptr<InterpretInterface> dispatcher;
    std::unique_ptr<Mqtt> mqtt;
    bool echo_ = true;

private:
    std::shared_ptr<RecordingAction> add(std::string name, EtokenRequireLevel level, RecordingAction::Work work,
                                         bool wsOnly = false) {
        auto action = std::make_shared<RecordingAction>(std::move(name), level, std::move(work), wsOnly);
        actions_.push_back(action);
        return action;
    }

    std::vector<std::shared_ptr<Action>> actions_;
};

}  // namespace orva::test
