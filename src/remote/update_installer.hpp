#pragma once
// Installs the downloaded package: checks the updater program against the update manifest,
// starts it with raised rights and ends the service 1 s later. One installation at a time; an
// elevation program that has already failed when the exit falls due cancels the exit.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.hpp"
#include "remote/update_setup.hpp"

namespace orva {

class CommandRunner;
class FinishProgramManager;
class StartedProgram;

// A refusal meant for the client as it stands.
class UpdateRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UpdateInstallerOptions {
    FinishProgramManager* finish = nullptr;  // null: the process-wide one
    CommandRunner* runner = nullptr;         // null: the process-wide runner
    bool administrator = false;              // the service runs as root
    std::string searchPath;                  // where "sudo" and "pkexec" are looked for
    std::filesystem::path runningBundle;     // macOS: the running application bundle
    std::filesystem::path destination;       // the folder of the running executable
    std::chrono::milliseconds exitDelay{1000};
    std::chrono::seconds manifestTimeLimit{5};
    // Runs between hashing the updater and starting it (tests change the file there).
    std::function<void()> afterHashing;
    LoggerClass* log = nullptr;  // null: the process-wide logger
};

// The running process's: its finish manager and runner, whether it is root, its PATH, its
// bundle and its executable's folder with links resolved.
UpdateInstallerOptions serviceInstallerOptions();

class UpdateInstaller {
public:
    // Creates the update folder when missing; a failure is logged and leaves "Error update
    // path" to every later installation. Throws std::runtime_error("Unsupported OS") for a
    // system other than Linux, Windows and macOS.
    UpdateInstaller(UpdateSetup setup, UpdateInstallerOptions options);
    // Cancels an exit still waiting and waits for its timer.
    ~UpdateInstaller();
    UpdateInstaller(const UpdateInstaller&) = delete;
    UpdateInstaller& operator=(const UpdateInstaller&) = delete;

    const std::filesystem::path& updaterPath() const { return updaterPath_; }

    // Verifies the updater, starts it and schedules the exit. Throws for every failure before
    // the start (UpdateRefusal for the ones the client is told as they stand).
    void install();

    static std::string get_updater_name(const OperatingSystem& os);

private:
    struct CheckedUpdater {
        struct stat identity {};
    };

    CheckedUpdater verifyUpdate() const;
    void checkVersions(const Json& manifest) const;
    CheckedUpdater checkUpdater(const std::string& expectedHash) const;
    void apply_update(const CheckedUpdater& updater, const std::filesystem::path& destination);
    std::unique_ptr<StartedProgram> run_as_admin_subprocess(const std::vector<std::string>& cmd);
    void scheduleExit(std::unique_ptr<StartedProgram> program);

    UpdateSetup setup_;
    UpdateInstallerOptions options_;
    LoggerClass& log_;
    std::filesystem::path updaterPath_;
    std::atomic<bool> underWay_{false};
    std::jthread exitTimer_;
};

}  // namespace orva
