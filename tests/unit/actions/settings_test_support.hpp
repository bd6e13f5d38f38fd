/*
 * Drives the settings requests from JSON command to parsed JSON reply through a real dispatcher
 * and a real settings store, with fakes for what lies around them. The fakes' values and the
 * free-space members are read when a request runs, so a test may change them at any time. The
 * mount roots and the settings file are fixed by build(), which has to be called again after a
 * change. The actions hold a plain pointer to the settings store, so the dispatcher must never
 * outlive it.
 */
#pragma once
// The settings requests over the service's action table: a settings store in a temporary data
// folder, a download store of a size the test sets, a free-space probe, and delayed changes the
// test fires itself.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "actions/action_table.hpp"
#include "api/api_settings.hpp"
#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "api/token_manager.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/delayed_tasks.hpp"
#include "core/event_manager.hpp"
#include "core/logger.hpp"
#include "support/files.hpp"

namespace orva::test {

class FakeDownloadStore : public DownloadStoreUsage {
public:
    std::uint64_t currentSize() override {
        // Counted before the throw, so a query that fails is counted too.
        ++calls;
        if (failing) throw std::runtime_error("the download database cannot be read");
        return size;
    }
    std::atomic<std::uint64_t> size{0};
    std::atomic<int> calls{0};
    std::atomic<bool> failing{false};
};

// Holds the jobs until the test fires them, in the order they would fall due.
class ManualDelayedTasks : public DelayedTasks {
public:
    void runAfter(std::chrono::milliseconds delay, Job job) override {
        std::lock_guard lock(mutex_);
        delays.push_back(delay);
        jobs_.push_back(std::move(job));
    }
    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return jobs_.size();
    }
    void fireAll() {
        std::vector<Job> jobs;
        {
            // The jobs are taken out under the lock and run without it. A job that calls
            // runAfter() would otherwise lock the same mutex twice, and what it adds stays pending
            // for the next call.
            std::lock_guard lock(mutex_);
            jobs.swap(jobs_);
        }
        for (auto& job : jobs) job();
    }
    // Keeps the delays of jobs that have already been fired as well, so its length may exceed
    // pending(). It is read without the lock.
    std::vector<std::chrono::milliseconds> delays;

private:
    std::mutex mutex_;
    std::vector<Job> jobs_;
};

class SettingsRequests : public ::testing::Test {
protected:
    SettingsRequests() : data_(dir_ / "data") {
        std::filesystem::create_directories(data_);
        // Turns echo off and gives the caller's own default for other keys, so no API settings
        // file is needed.
        setApiSettingReader([](const std::string& key, const Request::Json& def) {
            return key == "echo" ? Request::Json(false) : def;
        });
    }

    // Not done in the constructor, because build() calls the virtual customise(), and an override
    // in a derived fixture is not reached while the base is being constructed.
    void SetUp() override { build(); }

    // (Re)builds the store from the folder and the dispatcher over it.
    void build(std::filesystem::path configFile = {}) {
        // The dispatcher goes first, since its actions point into the settings store released
        // next.
        dispatcher_.reset();
        settings_.reset();
        if (configFile.empty()) configFile = data_ / "config.json";
        settings_ = std::make_unique<Config>(
            Config::Files{configFile, data_ / "mqttConfig.json", data_ / "websocketConfig.json"},
            makeDefaultConfig(data_), [this] { ++restarts; }, logger());
        ActionContext context;
        context.alwaysToken = false;
        context.tokens = &tokens;
        context.eventManager = &events;
        context.settings = settings_.get();
        context.dataDir = data_;
        context.mountRoots = mountRoots;
        context.downloadStore = store;
        context.freeSpace = [this](const std::filesystem::path& folder) {
            // Recorded before a possible throw, so failed probes can be checked too.
            probed.push_back(folder);
            if (!freeSpaceError.empty()) throw std::runtime_error(freeSpaceError);
            return freeSpace;
        };
        context.delayedTasks = tasks;
        customise(context);
        dispatcher_ =
            std::make_unique<InterpretInterface>(buildActionTable(context), DispatcherOptions{false, &tokens});
    }
    // Lets a derived fixture change the context just before the action table is built from it.
    virtual void customise(ActionContext&) {}

    Request::Json call(const Request::Json& command, const std::string& ip = "127.0.0.1") {
        Request request(command, ip);
        dispatcher_->interpret_Request(request);
        return Request::Json::parse(request.get_response_to_send());
    }
    Request::Json request(const std::string& name, Request::Json params) {
        return call({{"Request", name}, {"Params", std::move(params)}});
    }

    Json live() const { return settings_->config_data(); }
    Json liveAfd() const { return live()["app"]["autoDownload"]; }
    std::string fileText() const { return readAll(data_ / "config.json"); }
    static std::string logText() { return readAll(logger().logsDir() / "debug.log"); }

    // The order of these members matters: data_ is made from dir_, and destruction runs backwards,
    // so dispatcher_ is gone before settings_, and both before the folder.
    TempDir dir_;
    std::filesystem::path data_;
    std::vector<std::filesystem::path> mountRoots{"/media", "/mnt"};
    TokenManager tokens;
    EventManager events;
    std::shared_ptr<FakeDownloadStore> store = std::make_shared<FakeDownloadStore>();
    std::shared_ptr<ManualDelayedTasks> tasks = std::make_shared<ManualDelayedTasks>();
    // 2^50 bytes, far above the default limit of 10 gb, so no warning appears unless a test lowers
    // it.
    std::uint64_t freeSpace = std::uint64_t(1) << 50;
    std::string freeSpaceError;
    std::vector<std::filesystem::path> probed;
    int restarts = 0;
    std::unique_ptr<Config> settings_;
    std::unique_ptr<InterpretInterface> dispatcher_;
};

}  // namespace orva::test
