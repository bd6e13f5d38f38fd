/*
 * Ends the process on request and, for a restart, first starts an outside program that is to bring
 * the service back. A restart builds a command for the platform, launches it, makes sure the
 * program really runs when it goes through sudo, and then takes the same path as a plain exit.
 * That path sets a flag, wakes waiting threads and runs the registered callbacks. The flag and the
 * callback list change only under one mutex, while the callbacks themselves run outside it.
 */
#include "core/finish_program_manager.hpp"

#include <unistd.h>

#include <ostream>
#include <thread>

#include "core/build_params.hpp"
#include "core/constants.hpp"
#include "core/file_lock.hpp"
#include "core/helpers.hpp"
#include "core/logger.hpp"
#include "core/restart_log.hpp"
#include "core/text.hpp"

namespace orva {
namespace {

// For the log only: parts are not quoted, so a path with spaces cannot be told from two arguments.
std::string joined(const std::vector<std::string>& cmd) {
    std::string text;
    for (const auto& part : cmd) text += (text.empty() ? "" : " ") + part;
    return text;
}

RestartPlatform runningPlatform() {
    RestartPlatform platform;
    platform.os = buildParams().os;
    platform.runningAsExecutable = is_running_as_executable();
    platform.programFolder = executablePath().parent_path();
    platform.bundle = getExecutedPath();
    platform.administrator = ::geteuid() == 0;
    return platform;
}

// Quotes a path for the POSIX shell line that AppleScript runs.
std::string shellQuoted(const std::string& text) {
    // Inside single quotes the shell treats only the quote itself as special, so each one closes
    // the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace

std::vector<std::string> buildRestartCommand(const RestartPlatform& platform, LoggerClass& log) {
    if (platform.os.is(OsKind::Darwin) && platform.runningAsExecutable) {
        // Two layers of quoting, in this order: each path is quoted for the shell, then the whole
        // line is escaped for the AppleScript string around it. For the bundle /Applications/A.app
        // the shell gets '/Applications/A.app/Contents/MacOS/restart' '/Applications'.
        const std::string line = shellQuoted(platform.bundle.string() + "/Contents/MacOS/restart") + " " +
                                 shellQuoted(platform.bundle.parent_path().string());
        log.info("Restarting program with AppleScript");
        return {"osascript", "-e",
                "do shell script \"" + appleScriptEscaped(line) + "\" with administrator privileges"};
    }
    std::vector<std::string> cmd;
    // sudo only lifts rights the service lacks; a service already running as root needs none.
    if (!platform.os.is(OsKind::Windows) && !platform.administrator) cmd.push_back("sudo");
    if (platform.runningAsExecutable) {
        log.info("Restarting program");
        cmd.push_back(
            (platform.programFolder / (platform.os.is(OsKind::Windows) ? "restart.exe" : "restart")).string());
    } else {
        log.info("Restarting script");
        cmd.push_back((platform.programFolder / "restart").string());
    }
    return cmd;
}

FinishProgramManager::FinishProgramManager()
    : FinishProgramManager(runningPlatform(), defaultCommandRunner(), sleepFor, logger()) {}

FinishProgramManager::FinishProgramManager(RestartPlatform platform, CommandRunner& runner, Sleep sleep,
                                           LoggerClass& log)
    : platform_(std::move(platform)), runner_(runner), log_(log), sleep_(std::move(sleep)) {}

void FinishProgramManager::addFinishCallback(std::function<void()> callback) {
    bool callNow = false;
    {
        // Adding the callback and reading the flag under one lock leaves no gap: a callback added
        // before the exit is in the list request_exit copies, one added after it sees the flag and
        // is called here.
        std::lock_guard lock(mutex_);
        exitCallbacks_.push_back(callback);
        callNow = exitRequested_.load();
    }
    if (callNow) {
        try {
            // Called after the lock is released, so the callback may itself use this manager
            // without a deadlock.
            callback();
        } catch (const std::exception& e) {
            log_.error("Exit callback failed:", e);
        }
    }
}

void FinishProgramManager::request_exit() {
    log_.info("Exit requested");
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex although it is atomic; otherwise a thread in waitForExit could test
        // the flag, miss the notification and sleep until its timeout.
        exitRequested_ = true;
        // The copy lets the callbacks run without the lock. The list is not emptied, so a second
        // request calls them all again.
        callbacks = exitCallbacks_;
    }
    exitSignal_.notify_all();
    for (const auto& callback : callbacks) {
        try {
            callback();
        } catch (const std::exception& e) {
            log_.error("Exit callback failed:", e);
        } catch (...) {
            log_.error("Exit callback failed");
        }
    }
}

bool FinishProgramManager::waitForExit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so an exit requested earlier returns true at once,
    // and a spurious wake-up does not end the wait.
    return exitSignal_.wait_for(lock, timeout, [this] { return exitRequested_.load(); });
}

std::vector<std::string> FinishProgramManager::build_command() const { return buildRestartCommand(platform_, log_); }

void FinishProgramManager::run_restart_helper(const std::vector<std::string>& cmd) { startRestartHelper(cmd); }

// A failed launch is logged and becomes a null result instead of an exception, so request_restart
// can still try the command without sudo and go on to the exit.
std::unique_ptr<StartedProgram> FinishProgramManager::startRestartHelper(const std::vector<std::string>& cmd) {
    log_.warning("background restart helper has started: " + joined(cmd));
    try {
        return runner_.start(cmd, !platform_.os.is(OsKind::Windows));
    } catch (const std::exception& e) {
        log_.error(std::string("failed to launch restart helper: ") + e.what());
        return nullptr;
    }
}

// Counting the second already spent, it looks every 50 ms from 1000 ms up to 10000 ms, so it adds
// at most about 9 s of sleep.
std::optional<std::string> FinishProgramManager::sudoRoadFailure(StartedProgram& sudo) {
    constexpr std::chrono::milliseconds step{50};
    const auto turn = platform_.programFolder / kRestartTurnName;
    // The second already waited before this look.
    for (std::chrono::milliseconds waited{1000};; waited += step) {
        // The lock is looked at before sudo's status: once the restart program holds its turn the
        // road has worked, even if sudo has ended or the time is up.
        if (fileLockHeld(turn)) return std::nullopt;
        // Asking for a password it cannot read, sudo may still take seconds to refuse.
        if (const auto status = sudo.exitStatus()) return "sudo ended with status " + std::to_string(*status);
        if (waited >= kSudoRoadWait) {
            return "sudo has not started the restart program within " + std::to_string(kSudoRoadWait.count()) + " s";
        }
        sleep_(step);
    }
}

void FinishProgramManager::noteSudoFailure(const std::string& why) {
    const std::string text = why + "; starting the restart helper without it";
    log_.warning(text);
    // A stream without a buffer discards what is written to it, so the text goes to the log folder
    // without being printed as well.
    std::ostream nowhere(nullptr);
    RestartLog(platform_.programFolder / "logs", nowhere).error(text);
}

void FinishProgramManager::request_restart() {
    log_.info("Restart requested");
    const auto cmd = build_command();
    const bool throughSudo = cmd.size() > 1 && cmd.front() == "sudo";
    // Drops only the leading "sudo": {"sudo", "/opt/a/restart"} becomes {"/opt/a/restart"}. A
    // command without sudo is copied whole.
    const std::vector<std::string> withoutSudo(cmd.begin() + (throughSudo ? 1 : 0), cmd.end());
    auto helper = startRestartHelper(cmd);
    // Without a way back the service would end for good. A service without root rights needs
    // none to be brought back, so the program runs without sudo when sudo cannot be started
    // (absent, not permitted) or fails once started (it wants a password it cannot read: no
    // terminal in the helper's own session).
    if (throughSudo && !helper) {
        noteSudoFailure("sudo could not be started");
        startRestartHelper(withoutSudo);
    }
    // The restart program reads the service meanwhile.
    sleep_(std::chrono::seconds(1));
    if (throughSudo && helper) {
        if (const auto failure = sudoRoadFailure(*helper)) {
            noteSudoFailure(*failure);
            // The new helper gets its own second before the exit; if it could not be started there
            // is nothing to wait for.
            if (startRestartHelper(withoutSudo)) sleep_(std::chrono::seconds(1));
        }
    }
    // Must stay last: the callbacks run on this thread and may end the main loop, after which the
    // fallback above might no longer get its chance.
    request_exit();
}

FinishProgramManager& finishProgramManager() {
    // Built on the first call, exactly once even when several threads call at the same time.
    static FinishProgramManager manager;
    return manager;
}

}  // namespace orva
