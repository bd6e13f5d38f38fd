/*
 * Covers small pieces that run around the start of the service: passing notices on to several
 * notifiers, the tray loop for systems without a tray, the lock that admits one instance, and the
 * edit of the systemd unit file. The tests share no state. Each builds its own objects, and those
 * that need files work in a temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "app/legacy_handler.hpp"
#include "app/notifiers.hpp"
#include "app/single_instance_lock.hpp"
#include "app/tray_icon.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

using orva::test::readAll;
using orva::test::TempDir;
using orva::test::writeText;

// Several recorders write into one vector, which makes the order between them visible. They keep a
// reference to it, so the vector must outlive them.
class Recorder : public NotifierInterface {
public:
    Recorder(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
    // Records first and throws afterwards, so the failing member's own entry still appears in the
    // log.
    void addMessage(std::string_view m) override {
        log_.push_back(name_ + ":" + std::string(m));
        if (fail) throw std::runtime_error("member failed");
    }
    void showNotifier() override { log_.push_back(name_ + ":show"); }
    bool fail = false;

private:
    std::vector<std::string>& log_;
    std::string name_;
};

// Members are called in the order given, and a duplicate is kept: a is listed twice and so is
// called twice for each notice.
TEST(Notifiers, ListForwardsInOrderAndStopsAtAFailingMember) {
    std::vector<std::string> log;
    Recorder a(log, "a"), b(log, "b"), c(log, "c");
    NotifierList list({&a, &b, &c, &a});
    list.addMessage("x");
    list.showNotifier();
    EXPECT_EQ(log, (std::vector<std::string>{"a:x", "b:x", "c:x", "a:x", "a:show", "b:show", "c:show", "a:show"}));
    log.clear();
    // The exception from b reaches the caller and ends the round, so neither c nor the second a
    // receives "y".
    b.fail = true;
    EXPECT_THROW(list.addMessage("y"), std::runtime_error);
    EXPECT_EQ(log, (std::vector<std::string>{"a:y", "b:y"}));
    NotifierList empty({});
    EXPECT_NO_THROW(empty.addMessage("z"));

    // The printer adds one line end per message. The store keeps "two\nlines" as a single entry
    // instead of splitting it.
    std::ostringstream out;
    PrintNotifier printer(out);
    StatusWidget store;
    NotifierList standard({&store, &printer});
    standard.addMessage("two\nlines");
    EXPECT_EQ(out.str(), "two\nlines\n");
    EXPECT_EQ(store.messages(), (std::vector<std::string>{"two\nlines"}));
}

TEST(TrayIcon, StopEndsTheKeepAliveLoopAlsoWhenItCameFirst) {
    // A stop that comes before run() is remembered, otherwise run() would block this test for
    // good. A second stop changes nothing.
    NoneTrayIcon early(std::chrono::milliseconds(20));
    early.stop();
    early.stop();
    early.run();  // returns at once
    EXPECT_FALSE(early.running());

    NoneTrayIcon icon(std::chrono::seconds(1));
    // run() blocks, so it gets its own thread. The wait that follows makes sure that stop() meets
    // a loop already running, unlike the case above.
    std::thread loop([&] { icon.run(); });
    while (!icon.running()) std::this_thread::yield();
    const auto before = std::chrono::steady_clock::now();
    icon.stop();
    loop.join();
    // The loop may sleep out its current interval before it notices the stop: at most 1 s here,
    // plus 100 ms of slack.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1100));
    EXPECT_FALSE(icon.running());
    EXPECT_EQ(icon.address(), "http://localhost");
    // Compares just the file name and its folder, so the test does not depend on where the assets
    // are installed.
    EXPECT_EQ(icon.iconPath().filename(), "favicon.png");
    EXPECT_EQ(icon.iconPath().parent_path().filename(), "images");
}

// The lock lives as long as the returned object, and a second attempt is refused even within the
// same process. Resetting the first holder frees it.
TEST(SingleInstanceLock, ASecondHolderIsRefusedUntilTheFirstEnds) {
    TempDir dir;
    auto first = SingleInstanceLock::tryAcquire(dir / "orvalink.lock");
    ASSERT_TRUE(first);
    EXPECT_FALSE(SingleInstanceLock::tryAcquire(dir / "orvalink.lock"));
    first.reset();
    EXPECT_TRUE(SingleInstanceLock::tryAcquire(dir / "orvalink.lock"));
    struct stat info {};
    ::stat((dir / "orvalink.lock").c_str(), &info);
    // The lock file outlasts its holders and is readable and writable by its owner alone. info
    // starts zeroed, so a missing file would give mode 0 and fail here.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The line goes after the last line of the first [Service] section, before the next header of
// another kind. Any KillMode setting, even in another section, leaves the text as it is, but a
// commented one does not count. Headers are matched with their case, and a missing final line end
// is added before the new line.
TEST(ServiceUnitFix, KillModeGoesAtTheEndOfTheFirstServiceSection) {
    struct Case {
        const char* name;
        const char* unit;
        const char* expected;
    };
    const Case cases[] = {
        {"middle section", "[Unit]\nA=1\n[Service]\nExecStart=/x\n[Install]\nW=m\n",
         "[Unit]\nA=1\n[Service]\nExecStart=/x\nKillMode=process\n[Install]\nW=m\n"},
        {"last section", "[Unit]\n[Service]\nExecStart=/x\n", "[Unit]\n[Service]\nExecStart=/x\nKillMode=process\n"},
        {"last line without line end", "[Service]\nExecStart=/x", "[Service]\nExecStart=/x\nKillMode=process\n"},
        {"already set", "[Service]\nKillMode=control-group\n[Install]\n",
         "[Service]\nKillMode=control-group\n[Install]\n"},
        {"set in another section", "[Unit]\nKillMode=mixed\n[Service]\n", "[Unit]\nKillMode=mixed\n[Service]\n"},
        {"only a comment names it", "[Service]\n#KillMode=process\n[Install]\n",
         "[Service]\n#KillMode=process\nKillMode=process\n[Install]\n"},
        {"no service section", "[Unit]\nA=1\n", "[Unit]\nA=1\n"},
        {"lower-case header", "[service]\nA=1\n", "[service]\nA=1\n"},
        {"two service sections", "[Service]\nA=1\n[X]\n[Service]\nB=2\n",
         "[Service]\nA=1\nKillMode=process\n[X]\n[Service]\nB=2\n"},
        {"two headers in a row", "[Service]\n[Service]\nA=1\n[Install]\n",
         "[Service]\n[Service]\nA=1\nKillMode=process\n[Install]\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(withKillModeProcess(c.unit), c.expected) << c.name;
}

TEST(ServiceUnitFix, EditsTheFileOnlyOnTheGateway) {
    TempDir dir;
    const auto unit = dir / "orvalink.service";
    writeText(unit, "[Service]\nExecStart=/x\n[Install]\n");
    ::chmod(unit.c_str(), 0644);
    std::ostringstream out;
    // An empty first argument means that this is not the gateway, and the file must stay as it
    // was.
    runServiceUnitFix("", unit, out);
    EXPECT_EQ(readAll(unit), "[Service]\nExecStart=/x\n[Install]\n");
    runServiceUnitFix("A123", unit, out);
    EXPECT_EQ(readAll(unit), "[Service]\nExecStart=/x\nKillMode=process\n[Install]\n");
    struct stat info {};
    ::stat(unit.c_str(), &info);
    // The rewrite has to keep the mode that was set above.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(out.str(), "");
    // A missing file is reported on the stream, not thrown, so a start can go on without it.
    runServiceUnitFix("A123", dir / "missing.service", out);
    EXPECT_EQ(out.str(), "Error: " + (dir / "missing.service").string() + " no service file found.\n");
}

}  // namespace
}  // namespace orva
