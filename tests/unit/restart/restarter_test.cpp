/*
 * Runs the whole Restarter in made-up surroundings: process folders on disk, fake signals, a fake
 * identity and a fake runner, but real files for the lock, the turn and the log. Each row of
 * kWaitCases sets one scene for RestartWaits. A timer thread or a signal ends the old service,
 * which lets go of its lock before its process entry changes; the runner then brings up a new
 * service by taking that same lock. Afterwards the exits, signals, starts, users and log are
 * compared with the row. A separate test covers the grammar of unit names.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "core/constants.hpp"
#include "core/file_lock.hpp"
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

// Through sudo the chain of parents is 300, 200, 100, so the service is the grandparent of the
// restart program; otherwise it is the parent. When no service started it, the chain goes from 300
// over 200 to 1.
constexpr pid_t kService = 100;
constexpr pid_t kSudo = 200;
constexpr pid_t kRestart = 300;

// Holds the lock the way a running service does: its own open file, locked.
class LockHolder {
public:
    explicit LockHolder(const std::filesystem::path& file)
        : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        // Fails the test if the lock is held already, as when a new service comes up while the old
        // one still has it. An EXPECT is needed because ASSERT cannot be used in a constructor.
        EXPECT_TRUE(lockOpenFile(fd_.get()));
    }

private:
    UniqueFd fd_;
};

struct FakeStarted : StartedProgram {
    // Empty while the program still runs, otherwise the status it ended with.
    std::optional<int> status;
    std::optional<int> exitStatus() override { return status; }
};

class FakeIdentity : public Identity {
public:
    explicit FakeIdentity(std::filesystem::path logFile) : logFile_(std::move(logFile)) {}
    // The runner reads this at each start and run, so become, assume and resume decide which user
    // is recorded there.
    uid_t euid = 0;
    std::vector<Credentials> became;
    std::vector<Credentials> assumed;
    int resumed = 0;
    bool logMadeWhileAssumed = false;
    uid_t effectiveUid() const override { return euid; }
    // The groups differ on purpose from the service's {27, 1000}: credentials taken from here
    // instead of from the service's process would fail the check in the test.
    std::optional<Credentials> sudoUser() const override { return Credentials{1000, 1000, {1000}}; }
    std::optional<std::string> homeOf(uid_t) const override { return "/home/meter"; }
    void become(const Credentials& credentials) override {
        became.push_back(credentials);
        euid = credentials.uid;
    }
    void assume(const Credentials& credentials) override {
        assumed.push_back(credentials);
        // Remembered so that resume() can tell a log made in between from one that was there
        // before.
        logThereAtAssume_ = std::filesystem::exists(logFile_);
        euid = credentials.uid;
    }
    void resume() override {
        ++resumed;
        logMadeWhileAssumed = !logThereAtAssume_ && std::filesystem::exists(logFile_);
        euid = 0;
    }

private:
    std::filesystem::path logFile_;
    bool logThereAtAssume_ = false;
};

// The new service comes up by taking the lock, unless it is told to end at once. Every start
// and run is recorded with the user it ran as.
class FakeRunner : public CommandRunner {
public:
    // Keeps references to the identity and the flag, so both must outlive the runner.
    FakeRunner(std::filesystem::path lockFile, const FakeIdentity& identity, const std::atomic<bool>& oldEnded)
        : lockFile_(std::move(lockFile)), identity_(identity), oldEnded_(oldEnded) {}

    std::optional<int> newServiceEnds;  // ends at once with this status
    std::string mainPid = "0";          // what systemctl shows as the unit's main process

    std::vector<DetachedStart> starts;
    std::vector<uid_t> startUids;
    std::vector<std::vector<std::string>> runs;
    std::vector<uid_t> runUids;
    // Whether the lock file existed just before the new service opened it.
    bool lockFileThereAtStart = false;
    bool startedBeforeTheOldEnded = false;

    void startDetached(const std::vector<std::string>&, bool) override {
        // This overload carries neither a folder nor an environment, so using it would lose both.
        ADD_FAILURE() << "the service is started with its folder and environment";
    }
    std::unique_ptr<StartedProgram> start(const DetachedStart& program) override {
        // Several restarters may run at once in their own threads and share this runner.
        std::lock_guard lock(mutex_);
        starts.push_back(program);
        startUids.push_back(identity_.euid);
        auto started = std::make_unique<FakeStarted>();
        // An empty status tells the restarter that the new service is still running.
        started->status = comeUp();
        return started;
    }
    using CommandRunner::run;
    CommandResult run(const std::vector<std::string>& argv, const CommandOptions&) override {
        std::lock_guard lock(mutex_);
        runs.push_back(argv);
        runUids.push_back(identity_.euid);
        CommandResult result;
        result.exitCode = 0;
        // Only two commands are answered: "show" prints the main pid on a line, as systemctl does,
        // and "restart" brings up the new service. Any other command succeeds without output.
        if (argv.size() > 1 && argv[1] == "show") result.output = mainPid + "\n";
        if (argv.size() > 1 && argv[1] == "restart") comeUp();
        return result;
    }

private:
    std::optional<int> comeUp() {
        // Has to be looked up before the LockHolder is made, because its open creates the file.
        lockFileThereAtStart = std::filesystem::exists(lockFile_);
        if (!oldEnded_) startedBeforeTheOldEnded = true;
        // The member keeps the lock from here on, so the restarter finds a running service. If the
        // service is to end at once, the lock is never taken.
        if (!newServiceEnds) newService_.emplace(lockFile_);
        return newServiceEnds;
    }
    std::filesystem::path lockFile_;
    const FakeIdentity& identity_;
    const std::atomic<bool>& oldEnded_;
    std::mutex mutex_;
    std::optional<LockHolder> newService_;
};

// The old service as signals reach it: SIGKILL ends it, SIGTERM only one that heeds it.
class FakeSignals : public ProcessSignals {
public:
    std::function<void(int)> onSignal;
    bool send(const ProcessImage& image, int signal) override {
        EXPECT_EQ(image.pid, kService);
        {
            std::lock_guard lock(mutex_);
            sent_.push_back(signal);
        }
        // Called with the mutex released, so the callback may itself ask for sent().
        if (onSignal) onSignal(signal);
        return true;
    }
    std::vector<int> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<int> sent_;
};

// How the old service's process leaves the process table.
enum class Ending { gone, unreaped, pidTaken };

// The defaults describe the plain restart that succeeds, so a row names only what differs. Rows
// use designated initializers, which must follow the order of these fields; a field that is moved
// here has to move in the rows too.
struct WaitCase {
    const char* name;
    // Without it nobody holds a lock, so only the process entry tells whether the old service
    // still runs.
    bool lockFileThere = true;
    // When the old service ends and lets go of its lock; none: it never does.
    std::optional<std::chrono::milliseconds> endsAfter = 100ms;
    bool endsWhenAskedAgain = false;  // on SIGTERM past the bound of its end
    std::vector<int> signals = {};    // what it is sent
    Ending ending = Ending::gone;
    bool anotherCopyTakesOver = false;  // it ends while another copy keeps the lock
    int restarters = 1;                 // started at once
    bool throughSudo = false;           // by a service of user 1000, through sudo, as root
    bool serviceUnit = false;
    std::string unitName = "orvalink.service";  // the last part of the service's control group
    bool unitAccepted = true;                   // the name is one of systemd's unit names
    // A file of the data folder whose lock another process holds all along.
    const char* heldByOutsider = nullptr;
    bool turnIsALink = false;
    bool logsFolderIsALink = false;
    bool startedByService = true;
    std::optional<int> newServiceEnds = std::nullopt;
    int exitCode = 0;
    std::size_t comesBack = 1;  // service starts, detached or through systemctl
    const char* logLine = "The service runs again";
};

// Without this, GoogleTest would print a row as raw bytes.
void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

class RestartWaits : public ::testing::TestWithParam<WaitCase> {
protected:
    RestartWaits()
        : identity_(folder() / "logs" / "restart.log"), runner_(folder() / kInstanceLockName, identity_, oldEnded_) {
        std::filesystem::create_directories(folder());
        // Empty files are enough: the programs must exist, but the fake runner executes nothing.
        for (const char* program : {"orvalink-sim", "restart"}) test::writeText(folder() / program, "");
        std::filesystem::create_directories(dir_ / "work");
    }
    std::filesystem::path folder() const { return dir_ / "gateway"; }
    std::filesystem::path proc() const { return dir_ / "proc"; }

    void addProcesses(const WaitCase& c) {
        service_.pid = kService;
        service_.executable = folder() / "orvalink-sim";
        service_.arguments = {"./orvalink-sim"};
        service_.workingFolder = dir_ / "work";
        // The mark is looked for in the environment of the new service, to show that the old one's
        // was passed on.
        service_.environment = {"PATH=/usr/bin", "ORVA_MARK=kept"};
        if (c.throughSudo) {
            service_.uid = 1000;
            service_.gid = 1000;
            service_.groups = {27, 1000};
            service_.environment.push_back("HOME=/home/meter");
        }
        // Otherwise the group stays the session scope of FakeProcess, which is no service unit,
        // and the service is started directly.
        if (c.serviceUnit) service_.cgroup = "0::/system.slice/" + c.unitName + "\n";
        test::addFakeProcess(proc(), service_);

        FakeProcess sudo;
        sudo.pid = kSudo;
        sudo.parent = c.startedByService ? kService : 1;
        sudo.executable = "/usr/bin/sudo";
        test::addFakeProcess(proc(), sudo);

        FakeProcess restart;
        restart.pid = kRestart;
        // With neither sudo nor a service, the parent is still the sudo process, but that one's
        // parent is 1, so going up the chain never meets the service.
        restart.parent = c.throughSudo ? kSudo : (c.startedByService ? kService : kSudo);
        restart.executable = folder() / "restart";
        test::addFakeProcess(proc(), restart);
    }

    void endOldService(Ending ending) {
        // Set before the process entry changes, so a start that follows the change at once is not
        // taken for too early. A start after the lock is free but before this line is: the lock
        // alone does not prove the end.
        oldEnded_ = true;
        // The folder goes first in each case, because addFakeProcess cannot replace the links in
        // an existing one.
        std::filesystem::remove_all(proc() / std::to_string(kService));
        FakeProcess left = service_;
        if (ending == Ending::unreaped) left.state = 'Z';
        if (ending == Ending::pidTaken) left.startTime += 1;
        if (ending != Ending::gone) test::addFakeProcess(proc(), left);
    }

    // The order of these members matters: the constructor uses dir_ to build the paths for
    // identity_ and runner_, and runner_ holds references to identity_ and oldEnded_.
    TempDir dir_;
    std::atomic<bool> oldEnded_{false};
    FakeProcess service_;
    FakeSignals signals_;
    FakeIdentity identity_;
    FakeRunner runner_;
};

TEST_P(RestartWaits, BringBackOneServiceOrSayWhyNot) {
    const WaitCase& c = GetParam();
    addProcesses(c);
    // Sudo and a system unit both mean a restart begun as root; otherwise it runs as user 1000.
    identity_.euid = c.throughSudo || c.serviceUnit ? 0 : 1000;
    runner_.newServiceEnds = c.newServiceEnds;
    // Makes systemctl name the old service as the unit's main process. The default "0" is what it
    // shows for a unit without one.
    if (c.serviceUnit) runner_.mainPid = std::to_string(kService);
    const auto lockFile = folder() / kInstanceLockName;
    const auto turnFile = folder() / "restart.lock";

    // The links below lead into this folder. It must still be empty at the end, which shows that
    // nothing was written through them.
    TempDir elsewhere;
    if (c.logsFolderIsALink) std::filesystem::create_directory_symlink(elsewhere.path(), folder() / "logs");
    if (c.turnIsALink) std::filesystem::create_symlink(elsewhere / "turn", turnFile);
    std::optional<LockHolder> outsider;
    if (c.heldByOutsider) {
        // The logs folder does not exist yet at this point.
        std::filesystem::create_directories((folder() / c.heldByOutsider).parent_path());
        outsider.emplace(folder() / c.heldByOutsider);
    }

    std::optional<LockHolder> oldService;
    if (c.lockFileThere) oldService.emplace(lockFile);
    std::atomic<bool> ended{false};
    const auto end = [&] {
        // Both the timer thread and a signal can get here; the exchange lets only the first one
        // end the service.
        if (ended.exchange(true)) return;
        // As the kernel ends a process: its files (and their locks) go first. The other copy's
        // hold on the lock stands in for the old one's without a gap.
        if (!c.anotherCopyTakesOver) oldService.reset();
        endOldService(c.ending);
    };
    signals_.onSignal = [&](int signal) {
        if (signal == SIGKILL || (signal == SIGTERM && c.endsWhenAskedAgain)) end();
    };
    // Declared after what its thread uses, so even when an ASSERT leaves the test early it is
    // joined before those objects are destroyed.
    std::jthread ending;
    if (c.endsAfter) {
        ending = std::jthread([&, after = *c.endsAfter] {
            std::this_thread::sleep_for(after);
            end();
        });
    }

    ProcProcessTable processes(proc());
    // The log lines expected in kWaitCases carry these times: 0.3 s and 1.5 s as they stand, and
    // 2.1 s as 300 + 300 + 1500 ms. Changing one here means changing those texts.
    RestartTimings timings{300ms, 300ms, 5ms, 1500ms};
    // Sized before the threads start, since each one writes to its own element by reference and
    // the vector must not move.
    std::vector<int> exits(static_cast<std::size_t>(c.restarters));
    std::mutex echoMutex;
    std::string echoes;
    {
        // Leaving this block joins the threads, so exits and echoes are complete when they are
        // read below.
        std::vector<std::jthread> restarters;
        for (auto& exit : exits) {
            restarters.emplace_back([&] {
                std::ostringstream echo;
                Restarter restarter({processes, signals_, runner_, identity_, echo}, timings);
                exit = restarter.run(kRestart);
                std::lock_guard lock(echoMutex);
                echoes += echo.str();
            });
        }
    }
    // Assigning an empty jthread joins the old one. The timer's sleep is not cut short, but no
    // thread of this test touches the shared state after this.
    ending = {};

    for (const int exit : exits) EXPECT_EQ(exit, c.exitCode);
    // Compared as a whole, so an extra signal or another order fails too.
    EXPECT_EQ(signals_.sent(), c.signals);
    // Direct starts and restarts through systemctl are counted together. With two restarters the
    // sum must still be 1.
    EXPECT_EQ(runner_.starts.size() + std::count_if(runner_.runs.begin(), runner_.runs.end(),
                                                    [](const auto& argv) { return argv[1] == "restart"; }),
              c.comesBack);
    // Behind a link the log must not be written, so then the line can only come from the echo.
    const auto log = c.logsFolderIsALink ? std::string() : readAll(folder() / "logs" / "restart.log");
    EXPECT_NE((log + echoes).find(c.logLine), std::string::npos) << log << echoes;
    // A lock file that was missing at first but is there just before the new service opens it was
    // created by the restarter's own looking.
    EXPECT_FALSE(runner_.lockFileThereAtStart && !c.lockFileThere) << "looking at the lock created it";
    EXPECT_FALSE(runner_.startedBeforeTheOldEnded) << "started beside the old service";
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << "written through a link";
    // Without a service to bring back no turn file is asked for, and a planted link is left as it
    // is.
    if (c.startedByService && !c.turnIsALink) {
        struct stat turn {};
        ASSERT_EQ(::lstat(turnFile.c_str(), &turn), 0) << "no turn file";
        EXPECT_TRUE(S_ISREG(turn.st_mode));
        EXPECT_EQ(turn.st_mode & 0777, 0600u) << "others may hold the turn";
    }

    if (c.serviceUnit && c.unitAccepted) {
        EXPECT_TRUE(runner_.starts.empty());
        ASSERT_EQ(runner_.runs.size(), 2u);
        // The "--" keeps a name such as "--force.service" from being read as an option.
        EXPECT_EQ(runner_.runs.front(),
                  (std::vector<std::string>{"systemctl", "show", "--property=MainPID", "--value", "--", c.unitName}));
        EXPECT_EQ(runner_.runs.back(), (std::vector<std::string>{"systemctl", "restart", "--", c.unitName}));
        // Only root may have a system unit restarted; systemd applies the unit's own user.
        EXPECT_EQ(runner_.runUids.back(), 0u);
    } else {
        // The message is put together only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(runner_.runs.empty()) << runner_.runs.front().back();
    }
    if (!runner_.starts.empty()) {
        const DetachedStart& start = runner_.starts.front();
        // The service was started as "./orvalink-sim", which does not exist in its working folder
        // here, so the path of the executable takes the place of that argument.
        EXPECT_EQ(start.argv, (std::vector<std::string>{(folder() / "orvalink-sim").string()}));
        EXPECT_TRUE(start.newSession);
        EXPECT_EQ(start.workingFolder, dir_ / "work");
        ASSERT_TRUE(start.environment);
        EXPECT_NE(std::find(start.environment->begin(), start.environment->end(), "ORVA_MARK=kept"),
                  start.environment->end());
    }
    const auto isTheServiceUser = [](const Credentials& user) {
        return user.uid == 1000u && user.gid == 1000u && user.groups == std::vector<gid_t>{27, 1000};
    };
    // For a unit the user is only assumed for a while, so that the log becomes the user's, and
    // root comes back for systemctl. A direct start needs no root afterwards, so there the user is
    // taken on for good.
    if (c.throughSudo && c.serviceUnit) {
        EXPECT_TRUE(identity_.became.empty());
        ASSERT_EQ(identity_.assumed.size(), 1u);
        EXPECT_TRUE(isTheServiceUser(identity_.assumed[0]));
        EXPECT_EQ(identity_.resumed, 1);
        EXPECT_TRUE(identity_.logMadeWhileAssumed) << "the restart log is not the service user's";
    } else if (c.throughSudo) {
        ASSERT_EQ(identity_.became.size(), 1u);
        EXPECT_TRUE(isTheServiceUser(identity_.became[0]));
        EXPECT_TRUE(identity_.assumed.empty());
        for (const uid_t uid : runner_.startUids) EXPECT_EQ(uid, 1000u);
    } else {
        EXPECT_TRUE(identity_.became.empty());
        EXPECT_TRUE(identity_.assumed.empty());
    }
}

// The times decide the path. An end after 100 ms lies within the bound of 300 ms, so no signal is
// sent. An end after 450 ms is past it, so SIGTERM goes out, but well within the 1500 ms after
// which SIGKILL would follow. Where the unit name is not accepted, the row still expects one
// return of the service, and the test then demands that systemctl was not used at all.
const WaitCase kWaitCases[] = {
    {.name = "TheServiceEndsSoon"},
    // Past the bound it is waited for still, asked again and ended: before, it was left running
    // and the gateway stayed without a service once it ended.
    {.name = "ItEndsOnItsOwnPastTheBound",
     .endsAfter = 450ms,
     .signals = {SIGTERM},
     .logLine = "did not end within 0.3 s; asking it again to end (SIGTERM)"},
    {.name = "ItEndsWhenAskedAgain",
     .endsAfter = std::nullopt,
     .endsWhenAskedAgain = true,
     .signals = {SIGTERM},
     .logLine = " s (SIGTERM sent)"},
    {.name = "ItIsEndedWhenItDoesNotHeedTheAsking",
     .endsAfter = std::nullopt,
     .signals = {SIGTERM, SIGKILL},
     .logLine = "did not end within 1.5 s of SIGTERM; ending it (SIGKILL)"},
    {.name = "TheLockFileIsMissing", .lockFileThere = false},
    {.name = "ItsPidIsTakenByALaterProcess", .lockFileThere = false, .ending = Ending::pidTaken},
    {.name = "ItEndedAndIsNotReapedYet", .lockFileThere = false, .ending = Ending::unreaped},
    {.name = "TwoStartedAtOnce", .restarters = 2, .logLine = "Another restart program is bringing the service back"},
    {.name = "AnOutsiderHoldsTheRestartLog", .heldByOutsider = "logs/restart.log"},
    {.name = "TheTurnIsTakenAndTheServiceDoesNotComeBack",
     .heldByOutsider = "restart.lock",
     .exitCode = 1,
     .comesBack = 0,
     .logLine = "has not come back within 2.1 s"},
    {.name = "ALinkInPlaceOfTheTurn", .turnIsALink = true, .logLine = "restart.lock is a link"},
    {.name = "ALinkInPlaceOfTheLogsFolder", .logsFolderIsALink = true, .logLine = "logs is a link"},
    {.name = "AnotherCopyCameBackMeanwhile",
     .anotherCopyTakesOver = true,
     .comesBack = 0,
     .logLine = "it runs again already"},
    {.name = "ThroughSudoByANonRootService", .throughSudo = true},
    {.name = "AServiceUnitThroughSystemd", .serviceUnit = true},
    {.name = "AServiceUnitOfAnOrdinaryUserThroughSudo", .throughSudo = true, .serviceUnit = true},
    {.name = "AGroupNamedLikeAnOption", .serviceUnit = true, .unitName = "--force.service"},
    {.name = "AGroupOutsideTheUnitNameGrammar",
     .serviceUnit = true,
     .unitName = "orva link;reboot.service",
     .unitAccepted = false},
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

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, RestartWaits, ::testing::ValuesIn(kWaitCases),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

TEST(ServiceUnitName, OnlySystemdsGrammarOfARunningService) {
    // The length limit covers the whole name: 247 letters and the 8 characters of ".service" make
    // 255, which passes, and one more letter fails. An "@" needs text on both sides, so
    // "@x.service" and "template@.service" fail. The doubled backslash is one real backslash in
    // the name, and the bytes at the end of "caf" are a letter outside ASCII.
    const struct {
        std::string name;
        bool accepted;
    } cases[] = {
        {"orvalink.service", true},
        {"getty@tty1.service", true},
        {"--force.service", true},  // a name systemd takes: given after "--"
        {"a:b_c-d.e\\x2d.service", true},
        {std::string(247, 'a') + ".service", true},
        {std::string(248, 'a') + ".service", false},
        {"", false},
        {".service", false},
        {"orvalink.socket", false},
        {"session-2.scope", false},
        {"@x.service", false},
        {"template@.service", false},
        {"orva link.service", false},
        {"a;reboot.service", false},
        {"a\nb.service", false},
        {"caf\xc3\xa9.service", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isServiceUnitName(c.name), c.accepted) << c.name;
}

}  // namespace
}  // namespace orva
