#include "core/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <atomic>
#include <thread>

#include "core/unique_fd.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

using test::TempDir;

UniqueFd openForLock(const std::filesystem::path& file) {
    return UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

TEST(FileLock, LookingNeverCreatesOrKeepsTheLock) {
    TempDir dir;
    const auto file = dir / "orvalink.lock";
    EXPECT_FALSE(fileLockHeld(file));
    EXPECT_FALSE(std::filesystem::exists(file));
    {
        UniqueFd service = openForLock(file);
        ASSERT_TRUE(lockOpenFile(service.get()));
        EXPECT_TRUE(fileLockHeld(file));
        EXPECT_FALSE(lockOpenFile(openForLock(file).get())) << "a second copy";
    }
    EXPECT_FALSE(fileLockHeld(file));
    UniqueFd next = openForLock(file);
    EXPECT_TRUE(lockOpenFile(next.get()));
}

// A copy of an earlier build holds flock's lock alone: a copy of this one does not start beside it.
TEST(FileLock, ACopyOfAnEarlierBuildKeepsThisOneOut) {
    TempDir dir;
    const auto file = dir / "orvalink.lock";
    UniqueFd earlier = openForLock(file);
    ASSERT_EQ(::flock(earlier.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(lockOpenFile(openForLock(file).get()));
}

// The restart program looks every 50 ms while the service it started takes the lock. Before, a
// look took the lock for an instant, and a service starting in that instant ended "already
// running".
TEST(FileLock, AServiceStartingWhileOthersLookGetsTheLock) {
    TempDir dir;
    const auto file = dir / "orvalink.lock";
    openForLock(file);
    std::atomic<bool> done{false};
    std::atomic<long> looks{0};
    std::jthread looker([&] {
        while (!done) {
            fileLockHeld(file);
            ++looks;
        }
    });
    while (looks == 0) std::this_thread::yield();
    int refused = 0;
    for (int start = 0; start < 20000; ++start) {
        UniqueFd service = openForLock(file);
        if (!lockOpenFile(service.get())) ++refused;
    }
    done = true;
    EXPECT_EQ(refused, 0) << "of 20000 starts, beside " << looks << " looks";
}

}  // namespace
}  // namespace orva
