/*
 * Drives the tray icons through a simulated desktop: clicks go in by menu text, and the tests read
 * back the recorded menus, windows, browser tabs and opened folders. run() blocks until the icon
 * is stopped, so tests that need it run it on a second thread and join that thread. Choosing a
 * folder leads through the settings file to a restart, whose exit callbacks stop the icon. The
 * fixture supplies the settings, the exit handling and the log.
 */
#include "app/windows_tray_icon.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/mac_tray_icon.hpp"
#include "app/notifiers.hpp"
#include "app/windows_path.hpp"
#include "unit/app/desktop_fixture.hpp"

namespace orva {
namespace {

using sim::SimDesktop;
using test::countOf;

class WindowsTray : public test::DesktopFixture {
protected:
    // Shared because the icon's context and a StatusWidget can both hold the same desktop.
    std::shared_ptr<SimDesktop> desktop_ = std::make_shared<SimDesktop>("windows");
};

// Construction already builds the menu, but the icon shows only while run() is active.
TEST_F(WindowsTray, FiveEntriesOnAHiddenIconUntilRun) {
    WindowsTrayIcon icon(context(desktop_));
    const auto menus = desktop_->events("menu");
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0]["name"], "Orvalink");
    const std::filesystem::path image = menus[0]["image"].get<std::string>();
    EXPECT_EQ(image.filename(), "favicon.png");
    EXPECT_EQ(image.parent_path().filename(), "images");
    EXPECT_EQ(image.parent_path().parent_path().filename(), "static");
    EXPECT_EQ(menus[0]["items"], Json({"Open in browser", "OrvaLINK status", "Select files folder", "Files", "Quit"}));
    EXPECT_FALSE(desktop_->iconVisible());

    std::thread main([&] { icon.run(); });
    // Without this wait the visibility check below could come before run() has shown the icon.
    ASSERT_TRUE(desktop_->waitForEvents("visible", 1));
    EXPECT_TRUE(desktop_->iconVisible());

    desktop_->click("Quit");
    main.join();  // run() returned
    EXPECT_FALSE(desktop_->iconVisible());
    EXPECT_EQ(desktop_->events("quit").size(), 1u);
    EXPECT_NE(log().find(" - INFO - quit tray icon\n"), std::string::npos);
    EXPECT_FALSE(finish_.exitRequested());  // Quit goes past the exit callbacks
    EXPECT_FALSE(restartStarted());
}

// The image is checked before anything appears on the desktop: neither a file that is no image nor
// a missing one may leave a menu behind.
TEST_F(WindowsTray, AnUnreadableImageStopsTheConstruction) {
    test::TempDir assets;
    std::filesystem::create_directories(assets / "static/images");
    test::writeText(assets / "static/images/favicon.png", "not an image");
    auto broken = context(desktop_);
    broken.assets = assets.path();
    EXPECT_THROW(WindowsTrayIcon icon(std::move(broken)), std::runtime_error);
    auto missing = context(desktop_);
    missing.assets = dir_ / "nothing";
    EXPECT_THROW(WindowsTrayIcon icon(std::move(missing)), std::runtime_error);
    EXPECT_TRUE(desktop_->events("menu").empty());
}

TEST_F(WindowsTray, OnlyADoubleClickOpensTheBrowser) {
    WindowsTrayIcon icon(context(desktop_));
    const struct {
        const char* message;
        std::size_t browsers;
    } cases[] = {{"notify 512", 0}, {"notify 513", 0}, {"notify 516", 0}, {"notify 515", 1}};
    // A running total, because the recorded events pile up: it stays 0 for the first three
    // messages and becomes 1 at "notify 515". The menu entry then adds the second tab.
    std::size_t expected = 0;
    for (const auto& c : cases) {
        desktop_->clickNow(c.message);
        expected += c.browsers;
        EXPECT_EQ(desktop_->events("browser").size(), expected) << c.message;
    }
    desktop_->clickNow("Open in browser");
    const auto tabs = desktop_->events("browser");
    ASSERT_EQ(tabs.size(), 2u);
    for (const auto& tab : tabs) EXPECT_EQ(tab["url"], "http://127.0.0.1:8080");
    EXPECT_TRUE(desktop_->events("window").empty());
    EXPECT_EQ(desktop_->choosersShown(), 0);
}

TEST_F(WindowsTray, StatusOpensTheStoresWindowAndNothingWithoutANotifier) {
    StatusWidget store(desktop_);
    PrintNotifier printer;
    NotifierList notifiers({&store, &printer});
    notifiers.addMessage("OrvaLINK is ready!");
    {
        WindowsTrayIcon bare(context(desktop_));
        desktop_->clickNow("OrvaLINK status");
    }
    EXPECT_TRUE(desktop_->events("window").empty());

    WindowsTrayIcon icon(context(desktop_, &notifiers));
    desktop_->clickNow("OrvaLINK status");
    // The window opens on the store's own thread, so its event may arrive after the click has
    // returned.
    ASSERT_TRUE(desktop_->waitForEvents("window", 1));
    const auto windows = desktop_->events("window");
    EXPECT_EQ(windows[0]["title"], "OrvaLINK status");
    EXPECT_EQ(windows[0]["text"], "OrvaLINK is ready!");
}

// The path is read at the click, not when the icon is built, so changed settings take effect
// without a new icon. With no path set, "." is opened.
TEST_F(WindowsTray, TheFilesEntryOpensTheFoldedDownloadFolder) {
    WindowsTrayIcon icon(context(desktop_));
    config_.updateConfig([](Json& data) { data["app"]["autoDownload"]["path"] = "C:/a//b/./c/../d"; });
    desktop_->clickNow("Files");
    config_.updateConfig([](Json& data) { data["app"]["autoDownload"].erase("path"); });
    desktop_->clickNow("Files");
    const auto opened = desktop_->events("shell-open");
    ASSERT_EQ(opened.size(), 2u);
    // The doubled slash collapses, "." drops out and ".." removes c, which leaves C:\a\b\d.
    EXPECT_EQ(opened[0]["path"], "C:\\a\\b\\d");
    EXPECT_EQ(opened[1]["path"], ".");
}

// Slashes become backslashes, and ".." removes the part before it. With nothing left to remove, it
// is kept in a relative path, so "a/../../b" gives "..\b", but dropped at a root, so "C:/.." gives
// "C:\". An empty result becomes ".".
TEST(WindowsPath, FoldsAsWindowsDoes) {
    const struct {
        const char* path;
        const char* folded;
    } cases[] = {
        {"C:/a//b/./c/../d", "C:\\a\\b\\d"},
        {"a/..", "."},
        {"", "."},
        {"./x/", "x"},
        {"../../x", "..\\..\\x"},
        {"a/../../b", "..\\b"},
        {"C:/..", "C:\\"},
        {"/../x", "\\x"},
        {"C:x/../..", "C:.."},
        {"//server/share/a/../b", "\\\\server\\share\\b"},
        {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},
        {"D:", "D:"},
    };
    for (const auto& c : cases) EXPECT_EQ(foldWindowsPath(c.path), c.folded) << c.path;
}

// What each chooser answer leaves behind.
TEST_F(WindowsTray, TheChooserStoresAPathBeforeTheRestartAndACancelChangesNothing) {
    const std::string before = downloadPath();
    {
        WindowsTrayIcon icon(context(desktop_));
        // An empty answer is how the simulated chooser reports a cancel.
        desktop_->setFolderAnswer("");
        desktop_->clickNow("Select files folder");
    }  // waits for the chooser
    EXPECT_EQ(desktop_->choosersShown(), 1);
    EXPECT_EQ(downloadPath(), before);
    // The settings file did not exist before, so its absence shows that the cancel saved nothing.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "config.json"));
    // Nothing can signal that a restart will not come, so the test waits briefly and expects none.
    EXPECT_FALSE(settingsAtRestart(std::chrono::milliseconds(200)));

    WindowsTrayIcon icon(context(desktop_));
    // Without this callback the exit would not end run(), and the join below would never return.
    finish_.addFinishCallback([&icon] { icon.stop(); });
    std::thread main([&] { icon.run(); });
    desktop_->setFolderAnswer("D:\\Meter files");
    desktop_->click("Select files folder");
    main.join();  // the restart's exit stopped the icon
    // Looks at the settings as they stood at the restart, which proves the order: a path saved
    // later would be missing here.
    const auto seen = settingsAtRestart();
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["app"]["autoDownload"]["path"], "D:\\Meter files");
    EXPECT_EQ(downloadPath(), "D:\\Meter files");
    EXPECT_TRUE(finish_.exitRequested());
    EXPECT_FALSE(desktop_->iconVisible());
}

TEST_F(WindowsTray, AFailedSaveRequestsNoRestart) {
    // The log keeps lines from earlier tests, so the check below uses the difference and not the
    // total.
    const auto failuresBefore = countOf(log(), " - ERROR - Selecting the files folder failed: ");
    // Its folder is never created, so saving the chosen path has to fail.
    Config unsaved(settingsIn(dir_ / "missing"), makeDefaultConfig(dir_.path()), nullptr, logger());
    auto withUnsaved = context(desktop_);
    withUnsaved.settings = &unsaved;
    {
        // The scope's end waits for the chooser, so the failure is already logged when the checks
        // run.
        WindowsTrayIcon icon(std::move(withUnsaved));
        desktop_->setFolderAnswer("D:\\elsewhere");
        desktop_->clickNow("Select files folder");
    }
    EXPECT_FALSE(settingsAtRestart(std::chrono::milliseconds(300)));
    EXPECT_FALSE(finish_.exitRequested());
    EXPECT_EQ(countOf(log(), " - ERROR - Selecting the files folder failed: ") - failuresBefore, 1u) << log();

    // The menu still works.
    WindowsTrayIcon icon(context(desktop_));
    desktop_->clickNow("Open in browser");
    EXPECT_EQ(desktop_->events("browser").size(), 1u);
}

TEST_F(WindowsTray, ASecondSelectWhileTheChooserIsOpenOpensNone) {
    const auto restartsBefore = countOf(log(), " - INFO - Restart requested\n");
    WindowsTrayIcon icon(context(desktop_));
    finish_.addFinishCallback([&icon] { icon.stop(); });
    // Keeps the first chooser open, so that the later clicks meet it still on screen.
    desktop_->holdChooser();
    desktop_->setFolderAnswer("D:\\once");
    desktop_->clickNow("Select files folder");
    // The chooser opens on another thread. This waits up to 500 times 5 ms, 2.5 s in all, so that
    // the next clicks cannot come before it.
    for (int i = 0; i < 500 && desktop_->choosersShown() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    desktop_->clickNow("Select files folder");
    desktop_->clickNow("Select files folder");
    desktop_->releaseChooser();
    ASSERT_TRUE(settingsAtRestart());
    // The exit callback refers to the local icon, so the test gives its stop up to 2.5 s to reach
    // the desktop before the icon goes out of scope.
    for (int i = 0; i < 500 && !desktop_->events("quit").size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(desktop_->choosersShown(), 1);
    // Three clicks but one chooser and one restart: the two extra clicks are dropped, not queued
    // until the first chooser closes.
    EXPECT_EQ(countOf(log(), " - INFO - Restart requested\n") - restartsBefore, 1u);
}

// Here the exit comes from outside the menu. The registered callback stops the icon, which makes
// run() return and lets the join finish.
TEST_F(WindowsTray, TheFirstExitCallbackStopsTheIcon) {
    WindowsTrayIcon icon(context(desktop_));
    finish_.addFinishCallback([&icon] { icon.stop(); });
    std::thread main([&] { icon.run(); });
    ASSERT_TRUE(desktop_->waitForEvents("visible", 1));
    finish_.request_exit();
    main.join();
    EXPECT_FALSE(desktop_->iconVisible());
}

// A binding that names a platform but carries no toolkit for it.
class EmptyBinding : public DesktopUi {
public:
    explicit EmptyBinding(std::string_view system) : os_(OperatingSystem::parse(system)) {}
    OperatingSystem os() const override { return os_; }
    WindowsShell* windowsShell() override { return nullptr; }
    MenuBarApp* menuBarApp() override { return nullptr; }

private:
    OperatingSystem os_;
};

// A missing desktop or a system without its own icon quietly gives the plain one. The warning is
// kept for a binding that names Windows or macOS but returns no toolkit; the icon then falls back
// as well instead of failing.
TEST_F(WindowsTray, TheIconFollowsThePlatformAndItsBinding) {
    const struct {
        std::shared_ptr<DesktopUi> desktop;
        const char* expected;
        std::size_t warnings;
    } cases[] = {
        {nullptr, "none", 0},
        {std::make_shared<EmptyBinding>("linux"), "none", 0},
        {std::make_shared<EmptyBinding>("freebsd"), "none", 0},
        {std::make_shared<SimDesktop>("linux"), "none", 0},
        {std::make_shared<SimDesktop>("windows"), "windows", 0},
        {std::make_shared<SimDesktop>("darwin"), "mac", 0},
        {std::make_shared<EmptyBinding>("windows"), "none", 1},
        {std::make_shared<EmptyBinding>("darwin"), "none", 1},
    };
    for (const auto& c : cases) {
        const auto warningsBefore = countOf(log(), " - WARNING - This build has no desktop toolkit");
        TrayContext trayContext = context(nullptr);
        trayContext.desktop = c.desktop;
        const auto icon = makeTrayIcon(std::move(trayContext));
        // Finds the concrete class behind the interface; "?" would mark a kind that none of the
        // cases expects.
        const std::string kind = dynamic_cast<WindowsTrayIcon*>(icon.get()) ? "windows"
                                 : dynamic_cast<MacTrayIcon*>(icon.get())   ? "mac"
                                 : dynamic_cast<NoneTrayIcon*>(icon.get())  ? "none"
                                                                            : "?";
        // The first case has no desktop at all, so its name cannot be read from one.
        const std::string system = c.desktop ? c.desktop->os().name : "none";
        EXPECT_EQ(kind, c.expected) << system;
        EXPECT_EQ(countOf(log(), " - WARNING - This build has no desktop toolkit") - warningsBefore, c.warnings)
            << system;
    }
}

}  // namespace
}  // namespace orva
