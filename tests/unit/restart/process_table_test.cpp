#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <sstream>

#include "core/unique_fd.hpp"
#include "restart/instance_lock.hpp"
#include "restart/process_table.hpp"
#include "restart/restart_log.hpp"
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
    EXPECT_NE(std::find(me->environment->begin(), me->environment->end(), "PATH=" + std::string(std::getenv("PATH"))),
              me->environment->end());
    EXPECT_TRUE(processes.running(*me));
    ProcessImage later = *me;
    later.startTime += 1;  // a later process that took the pid
    EXPECT_FALSE(processes.running(later));
}

TEST(ProcProcessTable, AnExecutableReplacedWhileItRunsStartsAgainFromItsPath) {
    TempDir dir;
    test::FakeProcess service;
    service.pid = 42;
    service.parent = 7;
    service.executable = "/opt/orvalink/orvalink (deleted)";
    service.arguments = {"/opt/orvalink/orvalink", "two words"};
    service.cgroup = "12:pids:/x\n1:name=systemd:/system.slice/orvalink.service\n";
    test::addFakeProcess(dir.path(), service);
    const auto image = ProcProcessTable(dir.path()).read(42);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->executable, "/opt/orvalink/orvalink");
    EXPECT_EQ(image->parent, 7);
    EXPECT_EQ(image->startTime, service.startTime);
    EXPECT_EQ(image->arguments, service.arguments);
    EXPECT_EQ(image->controlGroup, "orvalink.service");
    EXPECT_FALSE(ProcProcessTable(dir.path()).read(43));
}

TEST(InstanceLock, LookingNeverCreatesOrKeepsTheLock) {
    TempDir dir;
    const auto file = dir / "orvalink.lock";
    EXPECT_FALSE(instanceLockHeld(file));
    EXPECT_FALSE(std::filesystem::exists(file));
    {
        UniqueFd service(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::flock(service.get(), LOCK_EX | LOCK_NB), 0);
        EXPECT_TRUE(instanceLockHeld(file));
    }
    EXPECT_FALSE(instanceLockHeld(file));
    // The look let go again: a service starting now gets the lock.
    UniqueFd next(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_EQ(::flock(next.get(), LOCK_EX | LOCK_NB), 0);
}

TEST(RestartLog, OneTurnAtATimeAndAFullLogStartsAgain) {
    TempDir dir;
    test::writeText(dir / "restart.log", std::string(RestartLog::kSizeLimit + 1, 'x'));
    std::ostringstream echo;
    RestartLog first(dir.path(), echo);
    RestartLog second(dir.path(), echo);
    ASSERT_TRUE(first.takeTurn());
    EXPECT_FALSE(second.takeTurn());
    first.info("The service runs again");
    const auto text = test::readAll(dir / "restart.log");
    EXPECT_LT(text.size(), 200u);
    EXPECT_NE(text.find(" - INFO - The service runs again\n"), std::string::npos);
    EXPECT_EQ(echo.str(), "restart: The service runs again\n");
}

}  // namespace
}  // namespace orva
