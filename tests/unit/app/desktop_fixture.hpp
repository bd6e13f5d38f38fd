/*
 * Gives each test a throwaway environment in which a tray icon can run real child processes
 * without touching the user's settings. The constructor points PATH and TMPDIR of the whole
 * process into a temporary folder, and the destructor puts both back. A test passes context() to
 * an icon, clicks entries on the simulated desktop, and then reads the outcome from the desktop's
 * events, the log or the files left behind. A restart is seen only through the file its script
 * writes, which settingsAtRestart() waits for.
 */
#pragma once
// A desktop icon under test: the simulated desktop, settings in a temporary folder, a real
// restart program beside them that keeps the settings file as it stood when it started, and
// fake programs first on PATH.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "app/tray_icon.hpp"
#include "core/command_runner.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/finish_program_manager.hpp"
#include "core/logger.hpp"
#include "sim/sim_desktop.hpp"
#include "support/files.hpp"

namespace orva::test {

class DesktopFixture : public ::testing::Test {
protected:
    // The initialisers use dir_ and runner_, so those two must stay declared ahead of config_ and
    // finish_. The function that receives a duration does nothing, so no time passes in it.
    DesktopFixture()
        : config_(settingsIn(dir_.path()), makeDefaultConfig(dir_.path()), nullptr, logger()),
          finish_(
              RestartPlatform{OperatingSystem::of(OsKind::Linux), true, dir_.path(), "", true}, runner_,
              [](std::chrono::milliseconds) {}, logger()) {
        std::filesystem::create_directory(dir_ / "bin");
        std::filesystem::create_directory(dir_ / "tmp");
        const char* path = std::getenv("PATH");
        oldPath_ = path != nullptr ? path : "/usr/bin:/bin";
        ::setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
        const char* tmp = std::getenv("TMPDIR");
        if (tmp != nullptr) oldTmp_ = tmp;
        ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
        // The copy is written under another name and then renamed, so whoever waits for
        // config-at-restart.json never reads half a file. Without a settings file it holds the
        // word none.
        writeExecutable(dir_ / "restart",
                        "#!/bin/sh\ncd \"$(dirname \"$0\")\"\n"
                        "cp config.json config-at-restart.tmp 2>/dev/null || echo none > "
                        "config-at-restart.tmp\n"
                        "mv config-at-restart.tmp config-at-restart.json\n");
    }
    ~DesktopFixture() override {
        ::setenv("PATH", oldPath_.c_str(), 1);
        // A variable that was unset has to be unset again, since an empty TMPDIR is not the same
        // as none.
        if (oldTmp_)
            ::setenv("TMPDIR", oldTmp_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    static Config::Files settingsIn(const std::filesystem::path& folder) {
        return {folder / "config.json", folder / "mqttConfig.json", folder / "websocketConfig.json"};
    }

    static void writeExecutable(const std::filesystem::path& path, const std::string& text) {
        writeText(path, text);
        ::chmod(path.c_str(), 0755);
    }
    // A program of that name first on PATH.
    void fakeProgram(const std::string& name, const std::string& script) {
        writeExecutable(dir_ / "bin" / name, "#!/bin/sh\n" + script);
    }

    // The context holds plain pointers to members of this fixture, so an icon made from it must
    // not outlive the test. Without an argument the notifier is null.
    TrayContext context(const std::shared_ptr<sim::SimDesktop>& desktop, NotifierInterface* notifier = nullptr) {
        TrayContext context;
        context.notifier = notifier;
        context.finishManager = &finish_;
        context.address = "http://127.0.0.1:8080";
        context.desktop = desktop;
        context.settings = &config_;
        context.runner = &runner_;
        return context;
    }

    // The settings file as the restart program found it; none when it did not run in time.
    std::optional<Json> settingsAtRestart(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto file = dir_ / "config-at-restart.json";
        // The file is looked for every 10 ms until the deadline, and its mere presence ends the
        // wait because it appears complete.
        for (auto end = std::chrono::steady_clock::now() + timeout; !std::filesystem::exists(file);) {
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string text = readAll(file);
        // A restart that found no settings file gives a null Json, which differs from the empty
        // optional of a restart that did not happen.
        return text == "none\n" ? Json() : Json::parse(text);
    }
    bool restartStarted() const { return std::filesystem::exists(dir_ / "config-at-restart.json"); }

    std::string downloadPath() const { return config_.get("autoDownload")["path"].get<std::string>(); }
    static std::string log() { return readAll(logger().logsDir() / "debug.log"); }

    // Declared first and so destroyed last: the folder outlives the members that were given paths
    // in it.
    TempDir dir_;
    PosixCommandRunner runner_;
    Config config_;
    FinishProgramManager finish_;
    std::string oldPath_;
    std::optional<std::string> oldTmp_;
};

}  // namespace orva::test
