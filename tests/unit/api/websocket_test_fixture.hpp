/*
 * Puts a whole server stack under each test, with real client connections on one side and lambda
 * actions on the other. A client's frame passes through the socket to the dispatcher, which runs
 * an action whose lambda reads the fixture's own state, such as the hold flags and the call
 * counter. That state is shared between the test thread and the server, so it sits behind mutexes
 * or in an atomic. Options and extra actions are read by startServer(), so a test sets them before
 * that call.
 */
#pragma once
// A WebSocket server on 127.0.0.1 over a dispatcher of small test actions, with a settings store
// in a temporary folder and an address seam that lets the loopback client play any address.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/action.hpp"
#include "api/api_settings.hpp"
#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "api/token_manager.hpp"
#include "api/websocket_channel_store.hpp"
#include "api/websocket_server.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "support/websocket_test_client.hpp"

namespace orva::test {

using namespace std::chrono_literals;

class LambdaAction : public Action {
public:
    using Body = std::function<void(Request&, const ActionExtras&)>;
    LambdaAction(std::string name, EtokenRequireLevel level, Body body) : body_(std::move(body)) {
        setName(std::move(name));
        setTokenRequire(level);
    }
    void execute(Request& request, const ActionExtras& extras) override { body_(request, extras); }

private:
    Body body_;
};

inline constexpr const char* kTestPassword = "Secret123";

// The shape of a generated token: exactly 64 lowercase hex digits, so a JSON answer or an
// uppercase string does not pass.
inline bool isToken(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Never throws on a bad frame: a time-out gives null, and text that is not JSON, such as "plain
// text", comes back as a JSON string.
inline Json parseFrame(const std::optional<Frame>& frame) {
    if (!frame) return Json();
    try {
        return Json::parse(frame->data);
    } catch (const std::exception&) {
        return Json(frame->data);
    }
}

class WebsocketFixture : public ::testing::Test {
protected:
    WebsocketFixture() {
        // Process id and counter together keep folders apart, both between fixtures of one run and
        // between test processes running in parallel, for example orva-ws-4711-0 and
        // orva-ws-4711-1.
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("orva-ws-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(dir_);
        // The reader captures nothing, so it stays valid after this fixture is gone.
        setApiSettingReader([](const std::string& key, const Request::Json& def) {
            return key == "echo" ? Request::Json(false) : def;
        });
        options.messagePause = 20ms;
        options.firstFrameTimeout = 400ms;
        options.filePoll = 50ms;
        options.workers = 4;
        // The real peer address is ignored. The lambda captures the fixture, so the server must be
        // stopped before the fixture's members go.
        options.peerAddress = [this](const std::string&) {
            std::lock_guard lock(ipMutex_);
            return clientIp_;
        };
    }

    ~WebsocketFixture() override {
        // Releases come first: an action still waiting on a hold would not return, and stopping
        // the server could then hang. The producers are joined before their vector is destroyed,
        // because destroying a joinable std::thread ends the process.
        holdUpdates(false);
        holdLogins(false);
        stopServer();
        for (auto& producer : producers_) producer.join();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    void setClientIp(std::string ip) {
        std::lock_guard lock(ipMutex_);
        clientIp_ = std::move(ip);
    }

    std::filesystem::path websocketFile() const { return dir_ / "websocketConfig.json"; }

    std::vector<std::shared_ptr<Action>> testActions() {
        std::vector<std::shared_ptr<Action>> actions;
        auto add = [&](std::string name, EtokenRequireLevel level, LambdaAction::Body body) {
            actions.push_back(std::make_shared<LambdaAction>(std::move(name), level, std::move(body)));
        };
        add("getVersion", EtokenRequireLevel::NeverRequire, [this](Request& r, const ActionExtras&) {
            ++versionCalls;
            r.add_to_Response(Json{{"Response", "1.2.3"}});
        });
        add("login", EtokenRequireLevel::NeverRequire, [this](Request& r, const ActionExtras&) {
            {
                std::unique_lock lock(loginMutex_);
                // Counted and announced under the lock, so waitLogins() sees it. Without a hold
                // the wait returns without giving up the mutex, so the count rises and falls
                // unseen; only held logins are observable.
                ++loginsWaiting_;
                loginCv_.notify_all();
                loginCv_.wait(lock, [this] { return !holdLogin_; });
                --loginsWaiting_;
            }
            auto params = r.command().value("Params", Json::object());
            if (params.value("password", "") != kTestPassword) {
                r.addError("Wrong password");
                return;
            }
            r.add_to_Response(
                Json{{"Response", {{"token", tokens.generate_token()}, {"message", "Login successful"}}}});
        });
        add("checkUpdate", EtokenRequireLevel::requireOnAccessPoint, [this](Request& r, const ActionExtras&) {
            std::unique_lock lock(updateMutex_);
            // The wait gives up the mutex, so several update checks can be held at once and
            // holdUpdates() can still get in.
            updateCv_.wait(lock, [this] { return !holdUpdate_; });
            r.add_to_Response(Json{{"Response", {{"available", false}}}});
        });
        add("getStatus", EtokenRequireLevel::requireOnWifi, [](Request& r, const ActionExtras&) {
            r.add_to_Response(Json{{"Response", Json::array()}});
        });
        add("setConfig", EtokenRequireLevel::requireOnAccessPoint, [](Request& r, const ActionExtras&) {
            r.add_to_Response(Json{{"Response", "applied"}});
        });
        add("downloadFile", EtokenRequireLevel::NeverRequire, [this](Request& r, const ActionExtras&) {
            r.setResponseFile("data.bin");
            auto file = r.fileBytes();
            // The action returns before the first chunk exists, so the thread keeps its own copy
            // of the file handle. setReady() comes after the last append, as it marks the end of
            // the data.
            producers_.emplace_back([file] {
                for (const char* chunk : {"first-", "second-", "third"}) {
                    std::this_thread::sleep_for(30ms);
                    file->append(chunk);
                }
                file->setReady();
            });
        });
        for (auto& action : extraActions) actions.push_back(action);
        return actions;
    }

    // Builds the dispatcher and starts the server on a free port.
    void startServer(bool alwaysToken = true, std::function<void()> registerActions = {}) {
        // Lets a test call this repeatedly, once per table row or to play a restart. The folder
        // and the tokens survive, so channels stored by the previous server are found again.
        stopServer();
        config_ = std::make_unique<Config>(
            Config::Files{dir_ / "config.json", dir_ / "mqttConfig.json", websocketFile()},
            Json{{"app", Json::object()}, {"ui", Json::object()}}, [] {}, logger());
        store_ = std::make_unique<ConfigWebsocketStore>(*config_);
        DispatcherOptions dispatcherOptions;
        dispatcherOptions.alwaysToken = alwaysToken;
        // The same manager the login action and the tests use, so a token from either is known to
        // the dispatcher, and removing it there takes effect on the server.
        dispatcherOptions.tokens = &tokens;
        dispatcher = std::make_unique<InterpretInterface>(testActions(), dispatcherOptions);
        socket = std::make_unique<OrvaSocket>(*dispatcher, *store_, options);
        socket->start(0, registerActions ? registerActions : std::function<void()>{});
        port = socket->port();
    }

    void stopServer() {
        // Users go before what they use: the socket refers to the dispatcher and the store, and
        // the store is built on the config. Resetting an empty pointer does nothing, so a second
        // call is harmless.
        socket.reset();
        dispatcher.reset();
        store_.reset();
        config_.reset();
    }

    // A client that is admitted and has taken its update push.
    std::unique_ptr<WsTestClient> admittedClient() {
        auto client = std::make_unique<WsTestClient>(port);
        if (dispatcher->alwaysToken() || !socket->isFreelyAdmitted(currentIp())) {
            client->send(Json{{"Request", "login"}, {"Params", {{"password", kTestPassword}}}}.dump());
            auto token = client->next();
            EXPECT_TRUE(token && isToken(token->data));
        }
        auto push = parseFrame(client->next());
        EXPECT_EQ(push.value("Request", ""), "checkUpdate");
        return client;
    }

    std::string currentIp() {
        std::lock_guard lock(ipMutex_);
        return clientIp_;
    }

    // Waits until `condition` holds, up to `timeout`.
    static bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 3000ms) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (condition()) return true;
            std::this_thread::sleep_for(5ms);
        }
        // One last look after the deadline, since the final sleep may overrun on a busy machine.
        // The condition runs many times, so it should not change anything.
        return condition();
    }

    // Logins wait while held; waitLogins() waits until `count` of them wait.
    void holdLogins(bool hold) {
        {
            // The flag changes under the mutex so that a waiter cannot check it, miss the
            // notification and then sleep on.
            std::lock_guard lock(loginMutex_);
            holdLogin_ = hold;
        }
        loginCv_.notify_all();
    }
    bool waitLogins(int count) {
        std::unique_lock lock(loginMutex_);
        return loginCv_.wait_for(lock, 3s, [&] { return loginsWaiting_ >= count; });
    }

    void holdUpdates(bool hold) {
        {
            std::lock_guard lock(updateMutex_);
            holdUpdate_ = hold;
        }
        updateCv_.notify_all();
    }

    TokenManager tokens;
    ConfigWebsocketStore& channelStore() { return *store_; }

    WebsocketServerOptions options;
    // Actions of a test, after the fixture's own.
    std::vector<std::shared_ptr<Action>> extraActions;
    std::unique_ptr<InterpretInterface> dispatcher;
    std::unique_ptr<OrvaSocket> socket;
    unsigned short port = 0;
    std::atomic<int> versionCalls{0};

private:
    std::filesystem::path dir_;
    std::mutex ipMutex_;
    std::string clientIp_ = "127.0.0.1";
    std::unique_ptr<Config> config_;
    std::unique_ptr<ConfigWebsocketStore> store_;
    std::mutex updateMutex_;
    std::condition_variable updateCv_;
    bool holdUpdate_ = false;
    std::mutex loginMutex_;
    std::condition_variable loginCv_;
    bool holdLogin_ = false;
    int loginsWaiting_ = 0;
    std::vector<std::thread> producers_;
};

}  // namespace orva::test
