/*
 * Follows StatusWidget from storing messages to showing them in windows, each of which runs on a
 * thread of its own. SimDesktop stands in for the toolkit: it records the windows and can hold
 * them open or make them fail. Thread ends are checked by counting the threads of the process, so
 * those tests take a baseline first and wait for the count to return to it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/notifiers.hpp"
#include "core/logger.hpp"
#include "sim/sim_desktop.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

using sim::SimDesktop;

// Linux lists one entry per thread of the process here. The count covers the whole process, so any
// other thread that starts or ends during a test shifts it.
std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Threads end in their own time, late on a busy machine: the limit only ends a wait for one that
// never does.
bool waitForThreadCount(std::size_t expected) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (threadCount() == expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, since a thread may have ended during the final sleep.
    return threadCount() == expected;
}

// An empty store gives a fixed two-line text. Otherwise the messages are joined by line ends, so a
// message with its own line end cannot be told apart in the text, while messages() still returns
// it as one entry.
TEST(StatusStore, StatusTextJoinsTheMessagesOrSaysThereAreNone) {
    StatusWidget store;
    EXPECT_EQ(store.get_status_text(), "OrvaLINK is running\nNo status messages available.");
    store.addMessage("a");
    store.addMessage("b");
    EXPECT_EQ(store.get_status_text(), "a\nb");
    store.addMessage("two\nlines");
    EXPECT_EQ(store.get_status_text(), "a\nb\ntwo\nlines");
    EXPECT_EQ(store.messages(), (std::vector<std::string>{"a", "b", "two\nlines"}));
}

TEST(StatusStore, EachCallOpensOneWindowWithTheMessagesOfItsMoment) {
    auto desktop = std::make_shared<SimDesktop>("windows");
    // Keeps the first window open while the second one opens, so that both can be counted at once.
    desktop->holdWindows();
    StatusWidget store(desktop);
    store.showNotifier();  // before any message: an empty text, not the two-line status text
    ASSERT_TRUE(desktop->waitForWindowsOpen(1));
    store.addMessage("ready");
    store.addMessage("port 8000");
    store.showNotifier();
    ASSERT_TRUE(desktop->waitForWindowsOpen(2));

    const auto windows = desktop->events("window");
    ASSERT_EQ(windows.size(), 2u);
    for (const auto& window : windows) {
        EXPECT_EQ(window["title"], "OrvaLINK status");
        EXPECT_EQ(window["width"], 400);
        EXPECT_EQ(window["height"], 300);
        EXPECT_EQ(window["wordWrap"], true);
        EXPECT_EQ(window["readOnly"], true);
        EXPECT_EQ(window["padding"], 10);
    }
    // The first window stays empty although two messages followed it: a window shows the text
    // copied when it was asked for and does not follow the store.
    EXPECT_EQ(windows[0]["text"], "");
    EXPECT_EQ(windows[1]["text"], "ready\nport 8000");
    desktop->closeWindows();
    EXPECT_TRUE(desktop->waitForWindowsOpen(0));
}

// Neither macOS nor a widget without a desktop may start a window thread. The count is compared
// straight away, with no waiting, because no thread should have existed at all.
TEST(StatusStore, OnMacOsAndWithoutAToolkitNoThreadStarts) {
    const std::size_t before = threadCount();
    auto mac = std::make_shared<SimDesktop>("darwin");
    StatusWidget onMac(mac);
    onMac.addMessage("x");
    onMac.showNotifier();
    StatusWidget plain;
    plain.showNotifier();
    EXPECT_EQ(threadCount(), before);
    EXPECT_TRUE(mac->events("window").empty());
}

TEST(StatusStore, AWindowThreadEndsWhenItsWindowCloses) {
    auto desktop = std::make_shared<SimDesktop>("windows");
    StatusWidget store(desktop);
    store.addMessage("ready");
    // Taken once the store exists, so that the difference comes from window threads alone.
    const std::size_t before = threadCount();
    for (int i = 0; i < 1000; ++i) store.showNotifier();
    // All thousand windows must have been opened before the count means anything; a thread kept
    // per window would then stand out clearly.
    ASSERT_TRUE(desktop->waitForEvents("window", 1000, std::chrono::seconds(60)));
    EXPECT_TRUE(waitForThreadCount(before)) << threadCount() << " threads, " << before << " before";
}

TEST(StatusStore, AWindowThreadOutlivesTheWidgetWithItsOwnCopy) {
    auto desktop = std::make_shared<SimDesktop>("windows");
    desktop->holdWindows();
    {
        StatusWidget store(desktop);
        store.addMessage("kept");
        store.showNotifier();
        ASSERT_TRUE(desktop->waitForWindowsOpen(1));
    }
    // Watches the desktop without owning it, to show when its last owner lets go.
    std::weak_ptr<SimDesktop> watched = desktop;
    // Counts the thread of the held window too, which is why the wait below expects one fewer.
    const std::size_t withWindow = threadCount();
    // Has to come before the reset, which gives up the test's own pointer to the desktop.
    desktop->closeWindows();
    desktop.reset();  // the window thread still holds the binding
    EXPECT_TRUE(waitForThreadCount(withWindow - 1));
    EXPECT_TRUE(watched.expired());
}

// The failure happens on the window's thread, where an uncaught exception would end the whole
// process. It has to become a single log line and leave the stored messages alone.
TEST(StatusStore, AFailingWindowEndsOnlyItsThread) {
    auto desktop = std::make_shared<SimDesktop>("windows");
    desktop->failWindows();
    StatusWidget store(desktop);
    store.addMessage("ready");
    const std::size_t before = threadCount();
    EXPECT_NO_THROW(store.showNotifier());
    EXPECT_TRUE(waitForThreadCount(before));
    EXPECT_EQ(store.messages(), std::vector<std::string>{"ready"});
    // Read after the thread has ended, so its error line is already written.
    const auto log = test::readAll(logger().logsDir() / "debug.log");
    EXPECT_EQ(test::countOf(log, " - ERROR - Status window failed: no display to open a window on\n"), 1u) << log;
}

}  // namespace
}  // namespace orva
