/*
 * Checks how the program ends and restarts: exit callbacks, the restart command per platform, the
 * fallback when sudo does not deliver, real child processes, and termination signals. The restart
 * tests run on a simulated clock: the manager's pause function moves the recording runner's time
 * forward, and at the set moment the runner takes the lock file that shows the restart program is
 * running. The command runner and signal tests use real processes and real time, so they poll with
 * a limit.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "core/command_runner.hpp"
#include "core/exit_signals.hpp"
#include "core/file_lock.hpp"
#include "core/finish_program_manager.hpp"
#include "core/unique_fd.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

using orva::test::readAll;
using orva::test::TempDir;
using orva::test::writeText;

// Programs on a clock that moves only with the manager's pauses. A restart program, sudo's or
// not, shows it runs by taking its turn once `turnAfter` has passed since its start.
class RecordingRunner : public CommandRunner {
public:
    explicit RecordingRunner(std::filesystem::path turnFile) : turnFile_(std::move(turnFile)) {}
    std::vector<std::vector<std::string>> started;
    std::vector<bool> sessions;
    // Makes each start throw, with or without sudo, while cannotStart blocks a single program by
    // name.
    bool fail = false;
    std::string cannotStart;  // a program that cannot be started (absent, not permitted)
    // sudo ends with this status this long after its start; none: it runs on.
    std::optional<int> sudoEnds;
    // Counted on the simulated clock from the program's start, and without effect while sudoEnds
    // is empty.
    std::chrono::milliseconds sudoEndsAfter{500};
    // When empty, the restart program never takes its turn, as with a sudo that sits waiting for a
    // password.
    std::optional<std::chrono::milliseconds> turnAfter = std::chrono::milliseconds(300);

    // A refused start throws before anything is stored, so started lists successful starts only
    // and sessions matches it index by index.
    void startDetached(const std::vector<std::string>& argv, bool newSession) override {
        if (fail || argv.front() == cannotStart) throw std::runtime_error("No such file or directory");
        started.push_back(argv);
        sessions.push_back(newSession);
    }
    std::unique_ptr<StartedProgram> start(const std::vector<std::string>& argv, bool newSession) override {
        startDetached(argv, newSession);
        // The program keeps a reference to this runner to read its clock, so it must not outlive
        // the runner.
        auto program = std::make_unique<Program>(*this, now_);
        if (argv.front() == "sudo") program->ends = sudoEnds;
        // A helper behind sudo gets its turn only if that falls before sudo ends: with an end at
        // 500 ms, a turn at 300 ms is scheduled and one at 500 ms is not. A helper started
        // directly depends on turnAfter alone.
        if (turnAfter && (argv.front() != "sudo" || !sudoEnds || *turnAfter < sudoEndsAfter))
            turnAt_ = now_ + *turnAfter;
        return program;
    }
    using CommandRunner::start;
    CommandResult run(const std::vector<std::string>&, const CommandOptions&) override { return {}; }

    void pass(std::chrono::milliseconds time) {
        now_ += time;
        // A negative descriptor means the turn has not been taken yet, so the lock is taken once.
        // turn_ then stays open for the runner's lifetime, because closing it would release the
        // lock. The lock file's folder must exist by now.
        if (turnAt_ && now_ >= *turnAt_ && turn_.get() < 0) {
            turn_.reset(::open(turnFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            EXPECT_TRUE(lockOpenFile(turn_.get()));
        }
    }

private:
    struct Program : StartedProgram {
        Program(const RecordingRunner& runner, std::chrono::milliseconds startedAt)
            : runner(runner), startedAt(startedAt) {}
        const RecordingRunner& runner;
        std::chrono::milliseconds startedAt;
        std::optional<int> ends;
        std::optional<int> exitStatus() override {
            // With a start at 0 and an end after 2 s, this stays empty until the clock reads 2000
            // ms and gives the status from then on.
            return ends && runner.now_ - startedAt >= runner.sudoEndsAfter ? ends : std::nullopt;
        }
    };
    std::filesystem::path turnFile_;
    std::chrono::milliseconds now_{0};
    std::optional<std::chrono::milliseconds> turnAt_;
    UniqueFd turn_;
};

class FinishTest : public ::testing::Test {
protected:
    // Both paths are built from dir_, which is declared first and so already exists here.
    FinishTest() : log_(dir_ / "logs"), runner_(dir_ / "restart.lock") {}
    // The closing false selects the command that goes through sudo; with true, Linux starts the
    // helper directly.
    RestartPlatform linuxPlatform() const { return {OperatingSystem::of(OsKind::Linux), true, dir_.path(), "", false}; }
    FinishProgramManager make() { return make(linuxPlatform()); }
    FinishProgramManager make(RestartPlatform platform) {
        return FinishProgramManager(
            platform, runner_,
            [this](std::chrono::milliseconds d) {
                // Each pause is noted and moves the runner's clock, so waits of many seconds take
                // no real time. The lambda holds the fixture's this, so a manager must not outlive
                // the fixture.
                slept_.push_back(d);
                runner_.pass(d);
            },
            log_);
    }
    std::string log() const { return readAll(dir_ / "logs/debug.log"); }
    std::string restartLog() const { return readAll(dir_ / "logs/restart.log"); }
    std::string restartProgram() const { return (dir_ / "restart").string(); }

    TempDir dir_;
    LoggerClass log_;
    RecordingRunner runner_;
    std::vector<std::chrono::milliseconds> slept_;
};

TEST_F(FinishTest, ExitRunsEveryCallbackInOrderEvenPastAThrowingOne) {
    auto manager = make();
    std::vector<std::string> calls;
    manager.addFinishCallback([&] { calls.push_back("A"); });
    manager.addFinishCallback([&] {
        calls.push_back("B");
        throw std::runtime_error("tray broke");
    });
    manager.addFinishCallback([&] { calls.push_back("C"); });
    manager.request_exit();
    // A second request runs the whole list again: callbacks stay registered after an exit.
    manager.request_exit();
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "B", "C", "A", "B", "C"}));
    EXPECT_TRUE(manager.exitRequested());
    EXPECT_NE(log().find(" - ERROR - Exit callback failed: tray broke"), std::string::npos);
}

TEST_F(FinishTest, AnEarlyExitIsLatched) {
    auto manager = make();
    manager.request_exit();
    bool stopped = false;
    // The exit has already been requested, so the callback runs during this call instead of being
    // stored for a request that may never come. The zero timeout below shows that the request is
    // remembered too.
    manager.addFinishCallback([&] { stopped = true; });
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(manager.waitForExit(std::chrono::milliseconds(0)));
}

TEST_F(FinishTest, ExitWakesTheWaitingMainThread) {
    auto manager = make();
    // The ten seconds below are only an upper limit; the request comes after about 20 ms. The
    // thread is declared after the manager, so it is joined before the manager is destroyed.
    std::jthread requester([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        manager.request_exit();
    });
    EXPECT_TRUE(manager.waitForExit(std::chrono::seconds(10)));
}

TEST(RestartCommand, PerPlatform) {
    TempDir dir;
    LoggerClass log(dir / "logs");
    struct Case {
        RestartPlatform platform;
        std::vector<std::string> expected;
    };
    // The macOS app bundle case passes the folder that holds the bundle, "/Apps", as the helper's
    // argument. Its path is quoted twice: an apostrophe inside shell single quotes becomes '\''
    // and the AppleScript string then needs that backslash doubled. The C++ literal doubles it
    // once more, which makes the four backslashes after x'. On macOS without a bundle, the plain
    // sudo form is used.
    const Case cases[] = {
        {{OperatingSystem::of(OsKind::Linux), true, "/opt/orva", "", false}, {"sudo", "/opt/orva/restart"}},
        {{OperatingSystem::of(OsKind::Linux), true, "/opt/orva", "", true}, {"/opt/orva/restart"}},
        {{OperatingSystem::of(OsKind::Windows), true, "C:/orva", "", false}, {"C:/orva/restart.exe"}},
        {{OperatingSystem::of(OsKind::Darwin), false, "/src", "", false}, {"sudo", "/src/restart"}},
        {{OperatingSystem::of(OsKind::Darwin), true, "/Apps/Orva Link.app/Contents/MacOS", "/Apps/Orva Link.app",
          false},
         {"osascript", "-e",
          "do shell script \"'/Apps/Orva Link.app/Contents/MacOS/restart' '/Apps'\" with "
          "administrator privileges"}},
        {{OperatingSystem::of(OsKind::Darwin), true, "/A/x'y.app/Contents/MacOS", "/A/x'y.app", false},
         {"osascript", "-e",
          "do shell script \"'/A/x'\\\\''y.app/Contents/MacOS/restart' '/A'\" with "
          "administrator privileges"}},
    };
    for (const auto& c : cases) EXPECT_EQ(buildRestartCommand(c.platform, log), c.expected);
}

TEST_F(FinishTest, RestartStartsTheHelperInItsOwnSessionThenExits) {
    auto manager = make();
    std::vector<std::pair<std::size_t, std::size_t>> atExit;  // helpers started, pauses made
    // Noted at the moment of exit, so the pair {1, 1} proves that the helper was started and one
    // pause made before the callbacks ran.
    manager.addFinishCallback([&] { atExit.emplace_back(runner_.started.size(), slept_.size()); });
    manager.request_restart();
    EXPECT_EQ(atExit, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}}));
    ASSERT_EQ(runner_.started.size(), 1u);
    EXPECT_EQ(runner_.started[0], (std::vector<std::string>{"sudo", restartProgram()}));
    EXPECT_TRUE(runner_.sessions[0]);
    // One pause is enough because the runner takes its turn at 300 ms, inside this first second.
    EXPECT_EQ(slept_[0], std::chrono::seconds(1));
    const auto text = log();
    EXPECT_NE(text.find(" - INFO - Restart requested\n"), std::string::npos);
    EXPECT_NE(text.find(" - WARNING - background restart helper has started: sudo " + restartProgram() + "\n"),
              std::string::npos);
    EXPECT_LT(text.find("Restart requested"), text.find("Exit requested"));

    // Now neither sudo nor the helper itself can be started. The second request must log the
    // failure and add just one pause to the earlier one.
    runner_.fail = true;
    manager.request_restart();
    EXPECT_NE(log().find(" - ERROR - failed to launch restart helper: No such file or directory"), std::string::npos);
    EXPECT_EQ(slept_.size(), 2u);
}

// Whatever goes wrong on the sudo road, the restart program is started without sudo before the
// service exits, and the restart log says why. Before, a sudo still running after 1 s was trusted,
// so one that refused after 2 s (as one asking for a password does) left no service.
TEST_F(FinishTest, ASudoThatDoesNotRunTheHelperIsLeftOut) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::optional<int> sudoEnds;
        std::chrono::milliseconds sudoEndsAfter;
        std::optional<std::chrono::milliseconds> turnAfter;
        bool sudoStarts;
        bool withoutSudo;
        const char* why;
    };
    // What counts is the helper's turn, not sudo's exit status: ending with 0 before the turn is
    // taken is as much a failure as ending with 1. A turn at 4 s still lies within the 10 s
    // allowed, so the slow sudo is kept. The 0ms entries have no effect, since sudoEnds is empty
    // there.
    const Case cases[] = {
        {"the helper takes its turn", std::nullopt, 0ms, 300ms, true, false, nullptr},
        {"a slow sudo runs it", std::nullopt, 0ms, 4s, true, false, nullptr},
        {"sudo refuses at once", 1, 500ms, std::nullopt, true, true, "sudo ended with status 1"},
        {"sudo refuses after 2 s", 1, 2s, std::nullopt, true, true, "sudo ended with status 1"},
        {"sudo ends without running it", 0, 500ms, std::nullopt, true, true, "sudo ended with status 0"},
        {"sudo waits on", std::nullopt, 0ms, std::nullopt, true, true,
         "sudo has not started the restart program within 10 s"},
        {"no sudo", std::nullopt, 0ms, 300ms, false, true, "sudo could not be started"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own runner and folder, so a lock still held or a restart log written
        // in one case cannot answer for another.
        RecordingRunner runner(dir_ / c.name / "restart.lock");
        // Has to come before request_restart, because the runner creates its lock file in this
        // folder during a pause.
        std::filesystem::create_directories(dir_ / c.name);
        runner.sudoEnds = c.sudoEnds;
        runner.sudoEndsAfter = c.sudoEndsAfter;
        runner.turnAfter = c.turnAfter;
        runner.cannotStart = c.sudoStarts ? "" : "sudo";
        RestartPlatform platform = linuxPlatform();
        platform.programFolder = dir_ / c.name;
        std::chrono::milliseconds waited{0};
        FinishProgramManager manager(
            platform, runner,
            [&](std::chrono::milliseconds d) {
                waited += d;
                runner.pass(d);
            },
            log_);
        std::size_t startedAtExit = 0;
        // The count is taken inside the callback, so a helper started only after the exit would
        // show up as a difference below.
        manager.addFinishCallback([&] { startedAtExit = runner.started.size(); });
        manager.request_restart();
        const auto helper = (dir_ / c.name / "restart").string();
        std::vector<std::vector<std::string>> started;
        // A sudo that cannot be started leaves no entry in the runner's list, so the "no sudo"
        // case expects the bare helper alone, while a refusing sudo expects both commands in this
        // order.
        if (c.sudoStarts) started.push_back({"sudo", helper});
        if (c.withoutSudo) started.push_back({helper});
        EXPECT_EQ(runner.started, started);
        EXPECT_EQ(startedAtExit, started.size());
        // waited adds up the simulated pauses, so the limit is checked without spending that time.
        EXPECT_LE(waited, FinishProgramManager::kSudoRoadWait + 1s);
        const auto restartLog = readAll(dir_ / c.name / "logs" / "restart.log");
        if (c.why) {
            // The same sentence is expected twice: as a warning in the service's log and as an
            // error in the restart log. When sudo works, the restart log stays empty.
            const std::string line = std::string(c.why) + "; starting the restart helper without it";
            EXPECT_NE(log().find(" - WARNING - " + line), std::string::npos);
            EXPECT_NE(restartLog.find(" - ERROR - " + line + "\n"), std::string::npos) << restartLog;
        } else {
            EXPECT_EQ(restartLog, "");
        }
    }
}

TEST(PosixCommandRunner, StartsARealProgramDetachedInANewSession) {
    TempDir dir;
    const auto script = dir / "restart";
    const auto record = dir / "record";
    // The script writes its arguments and its session id to a ".tmp" file and renames it at the
    // end, so once the record exists it is complete.
    writeText(script, "#!/bin/sh\necho \"$@\" > '" + record.string() +
                          ".tmp'\n"
                          "ps -o sid= -p $$ >> '" +
                          record.string() +
                          ".tmp'\n"
                          "mv '" +
                          record.string() + ".tmp' '" + record.string() + "'\n");
    ::chmod(script.c_str(), 0755);
    PosixCommandRunner runner;
    runner.startDetached({script.string(), "one", "two words"}, true);
    // A detached start returns nothing to wait on, so the test polls for the record, for about 2 s
    // at most.
    for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto text = readAll(record);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(0, text.find('\n')), "one two words");
    // The second line is the child's session id; stol skips the spaces ps may put before it. A
    // number different from the test's own session proves that a new one was made.
    EXPECT_NE(std::stol(text.substr(text.find('\n') + 1)), static_cast<long>(::getsid(0)));

    // A program that does not exist is reported to the caller as an exception, not as a later exit
    // status.
    EXPECT_THROW(runner.startDetached({(dir / "missing").string()}, true), std::system_error);
    const auto result = runner.run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.output, "out\n");
    EXPECT_EQ(result.errorOutput, "err\n");
}

TEST(PosixCommandRunner, StartsInItsFolderWithItsEnvironmentAndNoneOfOurDescriptors) {
    TempDir dir;
    std::filesystem::create_directory(dir / "work");
    const auto script = dir / "service";
    // The relative record path lands in the working folder the start asks for. The script looks
    // for descriptor 57 in its own /proc entry and moves the finished record into place last.
    writeText(script,
              "#!/bin/sh\n{ pwd; echo \"$MARK $HOME\"; [ -e /proc/$$/fd/57 ] && echo leaked || echo closed; }"
              " > record.tmp\nmv record.tmp record\n");
    ::chmod(script.c_str(), 0755);
    // A descriptor the caller left inheritable, as a listening socket of the service may be.
    const int leaked = ::dup2(::open(script.c_str(), O_RDONLY), 57);
    // dup2 makes the copy without close-on-exec, so an ordinary start would pass it on to the
    // child. The number is fixed because the script has to name it.
    ASSERT_EQ(leaked, 57);
    PosixCommandRunner runner;
    DetachedStart program;
    program.argv = {script.string()};
    program.newSession = true;
    program.workingFolder = dir / "work";
    // This list replaces the whole environment: HOME is not in it, so the script prints "kept" and
    // a space with nothing after it. PATH is given so that the shell finds mv.
    program.environment = std::vector<std::string>{"MARK=kept", "PATH=/usr/bin:/bin"};
    auto started = runner.start(program);
    const auto record = dir / "work" / "record";
    for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(leaked);
    EXPECT_EQ(readAll(record), (dir / "work").string() + "\nkept \nclosed\n");
    // The record appears just before the script ends, so its exit status may come a moment later
    // and is polled for up to about a second.
    for (int i = 0; i < 200 && !started->exitStatus(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(started->exitStatus(), 0);
}

TEST(ExitSignalWatcher, TerminationSignalsBecomeAnExitRequest) {
    for (int sig : {SIGTERM, SIGINT}) {
        std::atomic<int> requests{0};
        {
            // The watcher must stand before the signal is sent, since the default action of
            // SIGTERM or SIGINT would end the test process. It is destroyed before the count is
            // checked, and a new one is made for the second signal.
            ExitSignalWatcher watcher([&] { ++requests; });
            ::kill(::getpid(), sig);
            for (int i = 0; i < 200 && requests == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(requests, 1) << sig;
    }
}

}  // namespace
}  // namespace orva
