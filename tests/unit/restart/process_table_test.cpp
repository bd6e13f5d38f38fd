/*
 * Tries the parts a restart is built from, one by one: reading a process, signalling it, the
 * restart log, the turn file and taking on another user. The tests with live processes fork a
 * child, read it once into a ProcessImage and then ask about or signal that image, whose pid and
 * start time together name the process. Others use made-up process folders or plain temporary
 * ones. The identity test runs as root only and is skipped otherwise.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <sstream>

#include "core/restart_log.hpp"
#include "restart/identity.hpp"
#include "restart/process_signals.hpp"
#include "restart/process_table.hpp"
#include "restart/restart_turn.hpp"
#include "support/files.hpp"
#include "unit/restart/fake_proc.hpp"

namespace orva {
namespace {

using test::TempDir;

TEST(ProcProcessTable, ReadsThisProcessAsTheKernelShowsIt) {
    ProcProcessTable processes;
    const auto me = processes.read(::getpid());
    ASSERT_TRUE(me);
    EXPECT_EQ(me->executable, std::filesystem::canonical("/proc/self/exe"));
    EXPECT_EQ(me->workingFolder, std::filesystem::current_path());
    EXPECT_EQ(me->parent, ::getppid());
    EXPECT_EQ(me->uid, ::getuid());
    EXPECT_EQ(me->gid, ::getgid());
    ASSERT_TRUE(me->environment);
    // The kernel shows the environment a process was started with, so this holds as long as
    // nothing has changed PATH since the test program began.
    EXPECT_NE(std::find(me->environment->begin(), me->environment->end(), "PATH=" + std::string(std::getenv("PATH"))),
              me->environment->end());
    EXPECT_TRUE(processes.running(*me));
    ProcessImage later = *me;
    later.startTime += 1;  // a later process that took the pid
    EXPECT_FALSE(processes.running(later));
}

// A service whose main thread ends first keeps its files (its lock) open until its last thread
// has ended; until then the restart program must not take it for ended.
TEST(ProcProcessTable, AProcessWhoseMainThreadEndedFirstRunsUntilItsLastThreadEnds) {
    // The pipe decides when the child's second thread ends. Its read blocks while a write end is
    // open, so the child closes its own copy first; the parent's close further down then gives end
    // of file.
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(release[1]);
        pthread_t thread;
        const auto waitForRelease = [](void* fd) -> void* {
            char byte;
            // Only an interrupted read is tried again. End of file returns 0 and leaves the loop,
            // and the whole child then ends.
            while (::read(*static_cast<int*>(fd), &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        };
        // _exit ends the child without running the exit handlers or flushing the buffers it copied
        // from the test program.
        if (::pthread_create(&thread, nullptr, waitForRelease, &release[0]) != 0) ::_exit(2);
        // The main thread alone ends, without unwinding through the test's frames.
        ::syscall(SYS_exit, 0);
    }
    ::close(release[0]);
    ProcProcessTable processes;
    // Searches for the last parenthesis because the command name may hold some itself. The state
    // stands two characters after it: in "7 (a) b) Z 1" that is 'Z'. A text too short for a state
    // gives '?'.
    const auto leaderState = [&] {
        const auto stat = test::readAll("/proc/" + std::to_string(child) + "/stat");
        const auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
    };
    // At most 500 waits of 10 ms, so a child that never gets there fails the test after about five
    // seconds instead of hanging it.
    for (int i = 0; i < 500 && leaderState() != 'Z'; ++i) ::usleep(10000);
    ASSERT_EQ(leaderState(), 'Z');
    const auto image = processes.read(child);
    ASSERT_TRUE(image);
    // The state is 'Z' here and yet the process runs, so the state of the main thread alone must
    // not decide.
    EXPECT_TRUE(processes.running(*image));

    // Ended but not yet reaped: ended.
    ::close(release[1]);
    for (int i = 0; i < 500 && processes.running(*image); ++i) ::usleep(10000);
    EXPECT_FALSE(processes.running(*image));
    int status = 0;
    // Reaped only now: until this call the child keeps its pid, so no other process can take it
    // while the loop above is asking.
    EXPECT_EQ(::waitpid(child, &status, 0), child);
}

// The restart program ends the service it waits for, and never a later process that took its pid.
TEST(PidfdProcessSignals, OnlyTheProcessThatWasRead) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;) ::pause();
    }
    ProcProcessTable processes;
    PidfdProcessSignals signals(processes);
    const auto image = processes.read(child);
    ASSERT_TRUE(image);
    ProcessImage later = *image;
    // The same pid with another start time stands for a later process. The signal must be refused,
    // and the real child must still run afterwards.
    later.startTime += 1;
    EXPECT_FALSE(signals.send(later, SIGKILL));
    EXPECT_TRUE(processes.running(*image));
    EXPECT_TRUE(signals.send(*image, SIGKILL));
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The child has been reaped by now, so its pid may already belong to another process.
    EXPECT_FALSE(signals.send(*image, SIGKILL)) << "it has ended";
}

TEST(ProcProcessTable, AnExecutableReplacedWhileItRunsStartsAgainFromItsPath) {
    TempDir dir;
    test::FakeProcess service;
    service.pid = 42;
    service.parent = 7;
    // The kernel adds " (deleted)" to the link's target once the running file has been removed or
    // replaced. The path without it is where the new executable lies.
    service.executable = "/opt/orvalink/orvalink (deleted)";
    service.arguments = {"/opt/orvalink/orvalink", "two words"};
    // The older layout with a line for each hierarchy: the unit comes from the name=systemd line,
    // as the last part of its path, and not from the first line.
    service.cgroup = "12:pids:/x\n1:name=systemd:/system.slice/orvalink.service\n";
    test::addFakeProcess(dir.path(), service);
    const auto image = ProcProcessTable(dir.path()).read(42);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->executable, "/opt/orvalink/orvalink");
    EXPECT_EQ(image->parent, 7);
    EXPECT_EQ(image->startTime, service.startTime);
    EXPECT_EQ(image->arguments, service.arguments);
    EXPECT_EQ(image->controlGroup, "orvalink.service");
    // No folder for pid 43 was made, so there is nothing to read and the result is empty.
    EXPECT_FALSE(ProcProcessTable(dir.path()).read(43));
}

TEST(RestartLog, AFullLogStartsAgainAndEveryLineIsEchoed) {
    TempDir dir;
    // One byte above the limit, so emptyWhenFull has to clear it.
    test::writeText(dir / "restart.log", std::string(RestartLog::kSizeLimit + 1, 'x'));
    std::ostringstream echo;
    RestartLog log(dir.path(), echo);
    log.emptyWhenFull();
    log.info("The service runs again");
    const auto text = test::readAll(dir / "restart.log");
    // Far below the old size, with room for the time in front of the one new line.
    EXPECT_LT(text.size(), 200u);
    EXPECT_NE(text.find(" - INFO - The service runs again\n"), std::string::npos);
    // The echo has a form of its own: a prefix, with neither time nor level.
    EXPECT_EQ(echo.str(), "restart: The service runs again\n");
}

// Only the service's user can open the turn, so nobody else can hold it; one holder at a time.
TEST(RestartTurn, OneAtATimeOnAFileOfTheUserOnly) {
    TempDir dir;
    const auto file = dir / kRestartTurnName;
    // Two objects in one process stand in for two programs. This works only if the lock belongs to
    // the open file; one that belonged to the process would let the second in as well.
    RestartTurn first(file);
    RestartTurn second(file);
    ASSERT_TRUE(first.take());
    EXPECT_FALSE(second.take());
    EXPECT_FALSE(first.problem());
    struct stat info {};
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Made readable to others by another hand: private again before it is held.
    TempDir wide;
    test::writeText(wide / kRestartTurnName, "");
    ::chmod((wide / kRestartTurnName).c_str(), 0644);
    RestartTurn mended(wide / kRestartTurnName);
    EXPECT_TRUE(mended.take());
    ASSERT_EQ(::lstat((wide / kRestartTurnName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(RestartTurn, AFileThatCannotHoldItIsSaidAndNotUsed) {
    TempDir elsewhere;
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> plant;
        const char* problem;
    } cases[] = {
        {"a link", [&](const auto& file) { std::filesystem::create_symlink(elsewhere / "target", file); },
         "restart.lock is a link; it is not followed; this restart goes on without a turn"},
        {"a folder", [](const auto& file) { std::filesystem::create_directory(file); }, "cannot open"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = dir / kRestartTurnName;
        c.plant(file);
        RestartTurn turn(file);
        // take() says yes although no lock is held: a turn that cannot be used must not stop a
        // restart. What went wrong is told through problem().
        EXPECT_TRUE(turn.take()) << c.name;
        ASSERT_TRUE(turn.problem()) << c.name;
        EXPECT_NE(turn.problem()->find(c.problem), std::string::npos) << *turn.problem();
    }
    // The planted link leads to a file that does not exist. Creating the turn file through the
    // link would have made it.
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "target"));
}

// Files opened while the service's user is taken on are that user's; root comes back after.
TEST(PosixIdentity, FilesMadeWhileAUserIsAssumedAreItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The folder belongs to root, so it is opened to everyone for the assumed user to create files
    // in it.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    PosixIdentity identity;
    identity.assume(Credentials{65534, 65534, {65534}});
    EXPECT_EQ(::geteuid(), 65534u);
    // Constructing the two objects is enough to create their files; take() is not called. Both are
    // gone again before root is resumed.
    std::ostringstream echo;
    { RestartLog log(dir / "logs", echo); }
    { RestartTurn turn(dir / kRestartTurnName); }
    identity.resume();
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(::getegid(), 0u);
    for (const char* name : {"logs", "logs/restart.log", kRestartTurnName}) {
        struct stat info {};
        ASSERT_EQ(::lstat((dir / name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_uid, 65534u) << name;
    }
    // Nothing was echoed, so the log had no trouble to report.
    EXPECT_EQ(echo.str(), "");
}

}  // namespace
}  // namespace orva
