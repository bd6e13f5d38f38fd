// The program's run function owns its process (it ends it with _Exit), so each case runs it in
// a copy of this test program linked into a folder of its own, which is then its data folder,
// and is judged by how that copy ends.
#include "app/entry.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/constants.hpp"
#include "core/finish_program_manager.hpp"
#include "core/helpers.hpp"
#include "core/logger.hpp"
#include "sim/sim_desktop.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"

extern char** environ;

namespace orva {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCaseVariable = "ORVA_ENTRY_CASE";

// The services of a case: nothing runs but what the case asks for.
class CaseServices : public ManagedServices {
public:
    explicit CaseServices(bool exitAgainWhileStopping, bool hangWhileStopping = false)
        : exitAgainWhileStopping_(exitAgainWhileStopping), hangWhileStopping_(hangWhileStopping) {}
    // Exits as soon as start-up completes, unless the desktop's Quit ends the main loop.
    void setManagerInitialized() override {
        if (exitAgainWhileStopping_) finishProgramManager().request_exit();
    }
    // A second SIGTERM, a restart or an update that comes while the services stop.
    void shutdown() override {
        if (exitAgainWhileStopping_) finishProgramManager().request_exit();
        if (hangWhileStopping_) {
            stopping_ = "the web UI server";
            std::this_thread::sleep_for(1h);
        }
    }
    std::string stoppingNow() const override { return stopping_.load() ? stopping_.load() : ""; }

private:
    bool exitAgainWhileStopping_;
    bool hangWhileStopping_;
    std::atomic<const char*> stopping_{nullptr};
};

// The copy's side: runs the service for the case its environment names.
TEST(EntryCase, Run) {
    const char* name = std::getenv(kCaseVariable);
    if (name == nullptr) GTEST_SKIP() << "run by the Entry cases in a copy of this program";
    const std::string chosen = name;
    EntryOptions options;
    options.serviceFile = basePath() / "no-such.service";
    if (chosen == "quit-while-choosing") {
        options.makeDesktop = []() -> std::shared_ptr<DesktopUi> {
            // A Windows folder chooser that never answers, then Quit.
            auto desktop = std::make_shared<sim::SimDesktop>("windows");
            desktop->holdChooser();
            desktop->click("Select files folder");
            desktop->click("Quit");
            return desktop;
        };
    }
    const bool exitTwice = chosen == "second-exit";
    const bool hang = chosen == "hanging-stop";
    if (hang) {
        options.shutdownBound = 300ms;
        // In the copy's own folder, where the test reads it.
        LoggerClass::setInstanceDirectory(basePath() / "logs");
    }
    const int failed =
        runOrvalink([exitTwice, hang] { return std::make_unique<CaseServices>(exitTwice || hang, hang); }, options);
    std::_Exit(100 + failed);
}

// The test's side: the exit status of a copy that ran `name`, none when it had not ended within
// a bound that a working shutdown (about two seconds) never comes near.
// `log`, when given, receives the copy's "debug.log".
std::optional<int> runCase(const std::string& name, std::string* log = nullptr) {
    test::TempDir folder("orva-entry");
    const auto copy = folder / "entry-case-test";
    std::error_code ec;
    std::filesystem::create_hard_link(executablePath(), copy, ec);
    if (ec) std::filesystem::copy_file(executablePath(), copy);
    test::writeText(folder / "config.json",
                    Json{{"app", {{"tcpPort", test::freeLoopbackPort()}, {"wsEnabled", false}}}}.dump());

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(kCaseVariable) + "=" + name);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = copy.string();
    std::string filter = "--gtest_filter=EntryCase.Run";
    char* argv[] = {program.data(), filter.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return std::nullopt;

    int status = 0;
    for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            if (log) *log = test::readAll(folder / "logs" / "debug.log");
            return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

// Both end the process normally: an exit request during the shutdown reaches a tray icon that
// still exists (under AddressSanitizer a freed one fails the copy), and Quit with a folder chooser
// open ends the main loop without waiting for the chooser.
TEST(Entry, ShutdownOutlastsLateExitRequestsAndAChooserThatNeverAnswers) {
    for (const char* name : {"second-exit", "quit-while-choosing"}) {
        SCOPED_TRACE(name);
        const auto status = runCase(name);
        ASSERT_TRUE(status) << "the copy did not end";
        EXPECT_EQ(*status, 0);
    }
}

// A service that does not stop within the bound is named in the log, and the process ends all
// the same. Before, the line did not say which one.
TEST(Entry, AServiceThatDoesNotStopInTimeIsNamed) {
    std::string log;
    const auto status = runCase("hanging-stop", &log);
    ASSERT_TRUE(status) << "the copy did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(log.find(" - ERROR - Services did not stop in time (the web UI server did not); ending anyway"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace orva
