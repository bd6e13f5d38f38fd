#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "core/constants.hpp"
#include "core/unique_fd.hpp"
#include "restart/restarter.hpp"
#include "support/files.hpp"
#include "unit/restart/fake_proc.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;
using test::FakeProcess;
using test::readAll;
using test::TempDir;

constexpr pid_t kService = 100;
constexpr pid_t kSudo = 200;
constexpr pid_t kRestart = 300;

// Holds the lock the way a running service does: its own open file, locked.
class LockHolder {
public:
    explicit LockHolder(const std::filesystem::path& file)
        : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_EQ(::flock(fd_.get(), LOCK_EX | LOCK_NB), 0);
    }

private:
    UniqueFd fd_;
};

struct FakeStarted : StartedProgram {
    std::optional<int> status;
    std::optional<int> exitStatus() override { return status; }
};

// The new service comes up by taking the lock, unless it is told to end at once.
class FakeRunner : public CommandRunner {
public:
    explicit FakeRunner(std::filesystem::path lockFile) : lockFile_(std::move(lockFile)) {}

    std::optional<int> newServiceEnds;  // ends at once with this status
    std::string mainPid = "0";          // what systemctl shows as the unit's main process

    std::vector<DetachedStart> starts;
    std::vector<std::vector<std::string>> runs;
    bool lockFileThereAtStart = false;

    void startDetached(const std::vector<std::string>&, bool) override {
        ADD_FAILURE() << "the service is started with its folder and environment";
    }
    std::unique_ptr<StartedProgram> start(const DetachedStart& program) override {
        std::lock_guard lock(mutex_);
        starts.push_back(program);
        auto started = std::make_unique<FakeStarted>();
        started->status = comeUp();
        return started;
    }
    using CommandRunner::run;
    CommandResult run(const std::vector<std::string>& argv, const CommandOptions&) override {
        std::lock_guard lock(mutex_);
        runs.push_back(argv);
        CommandResult result;
        result.exitCode = 0;
        if (argv.size() > 1 && argv[1] == "show") result.output = mainPid + "\n";
        if (argv.size() > 1 && argv[1] == "restart") comeUp();
        return result;
    }

private:
    std::optional<int> comeUp() {
        lockFileThereAtStart = std::filesystem::exists(lockFile_);
        if (!newServiceEnds) newService_.emplace(lockFile_);
        return newServiceEnds;
    }
    std::filesystem::path lockFile_;
    std::mutex mutex_;
    std::optional<LockHolder> newService_;
};

class FakeIdentity : public Identity {
public:
    explicit FakeIdentity(const FakeRunner& runner) : runner_(runner) {}
    uid_t euid = 0;
    std::vector<Credentials> became;
    std::size_t startsBefore = 0;  // services started before the rights were taken on
    uid_t effectiveUid() const override { return euid; }
    std::optional<Credentials> sudoUser() const override { return Credentials{1000, 1000, {1000}}; }
    std::optional<std::string> homeOf(uid_t) const override { return "/home/meter"; }
    void become(const Credentials& credentials) override {
        became.push_back(credentials);
        euid = credentials.uid;
        startsBefore = runner_.starts.size() + runner_.runs.size();
    }

private:
    const FakeRunner& runner_;
};

struct WaitCase {
    const char* name;
    bool lockFileThere = true;
    // When the old service lets go of its lock and ends; none: it never does.
    std::optional<std::chrono::milliseconds> endsAfter = 100ms;
    bool anotherCopyTakesOver = false;  // it ends while another copy keeps the lock
    int restarters = 1;                 // started at once
    bool throughSudo = false;           // by a service of user 1000, through sudo, as root
    bool serviceUnit = false;
    bool startedByService = true;
    std::optional<int> newServiceEnds = std::nullopt;
    int exitCode = 0;
    std::size_t comesBack = 1;  // service starts, detached or through systemctl
    const char* logLine = "The service runs again";
};

void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

class RestartWaits : public ::testing::TestWithParam<WaitCase> {
protected:
    RestartWaits() : runner_(folder() / kInstanceLockName), identity_(runner_) {
        std::filesystem::create_directories(folder());
        for (const char* program : {"orvalink-sim", "restart"}) test::writeText(folder() / program, "");
        std::filesystem::create_directories(dir_ / "work");
    }
    std::filesystem::path folder() const { return dir_ / "gateway"; }
    std::filesystem::path proc() const { return dir_ / "proc"; }

    void addProcesses(const WaitCase& c) {
        FakeProcess service;
        service.pid = kService;
        service.executable = folder() / "orvalink-sim";
        service.arguments = {"./orvalink-sim"};
        service.workingFolder = dir_ / "work";
        service.environment = {"PATH=/usr/bin", "ORVA_MARK=kept"};
        if (c.throughSudo) {
            service.uid = 1000;
            service.gid = 1000;
            service.groups = {27, 1000};
            service.environment.push_back("HOME=/home/meter");
        }
        if (c.serviceUnit) service.cgroup = "0::/system.slice/orvalink.service\n";
        test::addFakeProcess(proc(), service);

        FakeProcess sudo;
        sudo.pid = kSudo;
        sudo.parent = c.startedByService ? kService : 1;
        sudo.executable = "/usr/bin/sudo";
        test::addFakeProcess(proc(), sudo);

        FakeProcess restart;
        restart.pid = kRestart;
        restart.parent = c.throughSudo ? kSudo : (c.startedByService ? kService : kSudo);
        restart.executable = folder() / "restart";
        test::addFakeProcess(proc(), restart);
    }

    TempDir dir_;
    FakeRunner runner_;
    FakeIdentity identity_;
};

TEST_P(RestartWaits, BringBackOneServiceOrSayWhyNot) {
    const WaitCase& c = GetParam();
    addProcesses(c);
    identity_.euid = c.throughSudo || c.serviceUnit ? 0 : 1000;
    runner_.newServiceEnds = c.newServiceEnds;
    if (c.serviceUnit) runner_.mainPid = std::to_string(kService);
    const auto lockFile = folder() / kInstanceLockName;

    std::optional<LockHolder> oldService;
    if (c.lockFileThere) oldService.emplace(lockFile);
    std::jthread ending;
    if (c.lockFileThere && c.endsAfter) {
        ending = std::jthread([&, after = *c.endsAfter] {
            std::this_thread::sleep_for(after);
            // The other copy's hold on the lock stands in for the old one's without a gap.
            if (!c.anotherCopyTakesOver) oldService.reset();
            std::filesystem::remove_all(proc() / std::to_string(kService));
        });
    }

    ProcProcessTable processes(proc());
    RestartTimings timings{300ms, 300ms, 5ms};
    std::vector<int> exits(static_cast<std::size_t>(c.restarters));
    {
        std::vector<std::jthread> restarters;
        for (auto& exit : exits) {
            restarters.emplace_back([&] {
                std::ostringstream echo;
                Restarter restarter({processes, runner_, identity_, echo}, timings);
                exit = restarter.run(kRestart);
            });
        }
    }
    ending = {};

    for (const int exit : exits) EXPECT_EQ(exit, c.exitCode);
    EXPECT_EQ(runner_.starts.size() + std::count_if(runner_.runs.begin(), runner_.runs.end(),
                                                    [](const auto& argv) { return argv[1] == "restart"; }),
              c.comesBack);
    const auto log = readAll(folder() / "logs" / "restart.log");
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    EXPECT_FALSE(runner_.lockFileThereAtStart && !c.lockFileThere) << "looking at the lock created it";

    if (c.serviceUnit) {
        EXPECT_TRUE(runner_.starts.empty());
        EXPECT_EQ(runner_.runs.back(), (std::vector<std::string>{"systemctl", "restart", "orvalink.service"}));
    }
    if (!runner_.starts.empty()) {
        const DetachedStart& start = runner_.starts.front();
        EXPECT_EQ(start.argv, (std::vector<std::string>{(folder() / "orvalink-sim").string()}));
        EXPECT_TRUE(start.newSession);
        EXPECT_EQ(start.workingFolder, dir_ / "work");
        ASSERT_TRUE(start.environment);
        EXPECT_NE(std::find(start.environment->begin(), start.environment->end(), "ORVA_MARK=kept"),
                  start.environment->end());
    }
    if (c.throughSudo) {
        ASSERT_EQ(identity_.became.size(), 1u);
        EXPECT_EQ(identity_.became[0].uid, 1000u);
        EXPECT_EQ(identity_.became[0].gid, 1000u);
        EXPECT_EQ(identity_.became[0].groups, (std::vector<gid_t>{27, 1000}));
        EXPECT_EQ(identity_.startsBefore, 0u);
    } else {
        EXPECT_TRUE(identity_.became.empty());
    }
}

const WaitCase kWaitCases[] = {
    {.name = "TheServiceEndsSoon"},
    {.name = "TheServiceDoesNotEndInTime",
     .endsAfter = std::nullopt,
     .exitCode = 1,
     .comesBack = 0,
     .logLine = "did not end within 0.3 s; it is not started again"},
    {.name = "TheLockIsAlreadyFree", .lockFileThere = false},
    {.name = "TwoStartedAtOnce", .restarters = 2, .logLine = "Another restart program is bringing the service back"},
    {.name = "AnotherCopyCameBackMeanwhile",
     .anotherCopyTakesOver = true,
     .comesBack = 0,
     .logLine = "it runs again already"},
    {.name = "ThroughSudoByANonRootService", .throughSudo = true},
    {.name = "AServiceUnitThroughSystemd", .serviceUnit = true},
    {.name = "NoServiceStartedIt",
     .lockFileThere = false,
     .startedByService = false,
     .exitCode = 1,
     .comesBack = 0,
     .logLine = "started the restart program"},
    {.name = "TheNewServiceEndsAtOnce",
     .newServiceEnds = 1,
     .exitCode = 1,
     .logLine = "The service ended at once with status 1"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RestartWaits, ::testing::ValuesIn(kWaitCases),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orva
