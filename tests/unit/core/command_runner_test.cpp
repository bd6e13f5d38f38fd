/*
 * Runs real shell commands through PosixCommandRunner and checks what a caller gets back. run()
 * waits for the end and returns the exit code, both outputs and whether the time limit struck;
 * start() returns at once with a handle that is polled for the exit status. The signal test
 * changes the state of the test process itself and restores it before it checks anything.
 */
#include "core/command_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace orva {
namespace {

using namespace std::chrono_literals;

// The shell's `read` takes the first line and `cat` sends the rest to the error output, so each
// output proves which part of the input arrived.
TEST(PosixCommandRunner, GivesInputAndKeepsTheTwoOutputsApart) {
    PosixCommandRunner runner;
    CommandOptions options;
    options.input = "secret\nsecond line\n";
    const auto result = runner.run({"/bin/sh", "-c", "read a; echo \"got $a\"; cat >&2; exit 4"}, options);
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_EQ(result.output, "got secret\n");
    EXPECT_EQ(result.errorOutput, "second line\n");
    EXPECT_FALSE(result.timedOut);

    // A program that never reads a large input ends cleanly instead of blocking the writer.
    options.input.assign(1 << 20, 'x');
    // One mebibyte is more than a pipe holds by default, so the writer is still busy when the
    // program ends.
    const auto ignored = runner.run({"/bin/true"}, options);
    EXPECT_EQ(ignored.exitCode, 0);
}

TEST(PosixCommandRunner, KillsTheWholeGroupAtTheTimeLimit) {
    PosixCommandRunner runner;
    CommandOptions options;
    options.timeLimit = 300ms;
    const auto started = std::chrono::steady_clock::now();
    // The child's own child keeps the output pipe open; only a group kill ends both.
    const auto result = runner.run({"/bin/sh", "-c", "echo before; sleep 30 & sleep 30"}, options);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.exitCode, -1);
    // Output from before the kill is kept.
    EXPECT_EQ(result.output, "before\n");
    EXPECT_LT(took, 5s);
}

TEST(PosixCommandRunner, ProgramsStartWithoutTheServiceSignalMask) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    // An ignored signal stays ignored across exec just as a blocked one stays blocked, so both are
    // set up.
    auto previous = ::signal(SIGTERM, SIG_IGN);
    PosixCommandRunner runner;
    // SigBlk and SigIgn of the started shell, as the kernel reports them.
    const auto result = runner.run({"/bin/sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"});
    ::signal(SIGTERM, previous);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    auto maskOf = [&](const std::string& field) {
        const auto at = result.output.find(field + ":\t");
        // A missing field gives all bits set, which fails the checks below.
        return at == std::string::npos ? ~0ull
                                       : std::stoull(result.output.substr(at + field.size() + 2, 16), nullptr, 16);
    };
    // Signal n is bit n - 1: SIGTERM, 15, is 0x4000.
    const unsigned long long stopSignals = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
    EXPECT_EQ(maskOf("SigBlk") & stopSignals, 0u) << result.output;
    EXPECT_EQ(maskOf("SigIgn") & stopSignals, 0u) << result.output;
}

TEST(PosixCommandRunner, AStartedProgramReportsItsEnd) {
    PosixCommandRunner runner;
    auto program = runner.start({"/bin/sh", "-c", "sleep 0.2; exit 7"}, true);
    EXPECT_FALSE(program->exitStatus());
    std::optional<int> status;
    // Waits up to about three seconds, so a slow machine does not fail the test.
    for (int i = 0; i < 300 && !status; ++i) {
        std::this_thread::sleep_for(10ms);
        status = program->exitStatus();
    }
    EXPECT_EQ(status, 7);
    EXPECT_THROW(runner.start({"/nonexistent/program"}, false), std::system_error);
}

}  // namespace
}  // namespace orva
