#pragma once
// How the service ends itself on request, and restarts itself through the outside restart
// program beside the executable.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/command_runner.hpp"
#include "core/logger.hpp"
#include "core/operating_system.hpp"

namespace orva {

struct RestartPlatform {
    OperatingSystem os;
    bool runningAsExecutable = true;
    std::filesystem::path programFolder;  // the folder of the running executable
    std::filesystem::path bundle;         // macOS: the application bundle
    bool administrator = false;           // already running with administrator rights
};

// The restart command for a platform: program first, then its arguments.
std::vector<std::string> buildRestartCommand(const RestartPlatform& platform, LoggerClass& log);

class FinishProgramManager {
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    // The running process's platform, real programs and real sleeps.
    FinishProgramManager();
    FinishProgramManager(RestartPlatform platform, CommandRunner& runner, Sleep sleep, LoggerClass& log);

    // Appends an exit callback. Once an exit was requested, a callback added later is called
    // at once, so an exit asked for during start-up still ends the main loop.
    void addFinishCallback(std::function<void()> callback);
    // Marks the exit and calls every exit callback in registration order; a throwing callback
    // is logged and the next ones still run. Callable from any thread.
    void request_exit();
    // Starts the restart program detached, waits 1 s, then requests the exit. Through sudo, the
    // exit waits (at most `kSudoRoadWait` in all) until the restart program shows it runs by
    // holding its turn; when sudo cannot be started, ends first or shows nothing in that time, the
    // restart program is started without it, and the restart log says why.
    void request_restart();
    static constexpr std::chrono::seconds kSudoRoadWait{10};

    std::vector<std::string> build_command() const;
    void run_restart_helper(const std::vector<std::string>& cmd);

    bool exitRequested() const { return exitRequested_.load(); }
    // Blocks until an exit is requested or `timeout` passes; true when it was requested.
    bool waitForExit(std::chrono::milliseconds timeout);

private:
    std::unique_ptr<StartedProgram> startRestartHelper(const std::vector<std::string>& cmd);
    // Why the restart program behind sudo does not run, once known; none once it holds its turn.
    std::optional<std::string> sudoRoadFailure(StartedProgram& sudo);
    // A failed sudo road, in the service's log and the restart log.
    void noteSudoFailure(const std::string& why);

    RestartPlatform platform_;
    CommandRunner& runner_;
    LoggerClass& log_;
    Sleep sleep_;
    std::mutex mutex_;
    std::condition_variable exitSignal_;
    std::vector<std::function<void()>> exitCallbacks_;
    std::atomic<bool> exitRequested_{false};
};

// The process-wide exit and restart manager.
FinishProgramManager& finishProgramManager();

}  // namespace orva
