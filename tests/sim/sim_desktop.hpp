#pragma once
// A simulated desktop behind the toolkit interface: it records what the service shows (menus,
// windows, browser tabs, notifications, alerts) and plays the user's clicks and answers.
// In memory for unit tests; an `orvalink-sim` with "sim-desktop.json" beside it
// ({"system": "windows" or "darwin", "folder": the chooser's answer}) also appends every event
// as a JSON line to "sim-desktop-events.jsonl" and takes clicks from lines appended to
// "sim-desktop-clicks" (a menu text, or "notify <lparam>").

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/desktop_ui.hpp"

namespace orva::sim {

// Both toolkits in one object: run() and openInBrowser() serve either, so a test drives one
// desktop whichever platform it plays.
class SimDesktop : public DesktopUi, public WindowsShell, public MenuBarApp {
public:
    // `system` is the lower-case name of the platform it plays: "windows" or "darwin".
    explicit SimDesktop(std::string_view system, std::string folderAnswer = "",
                        std::optional<std::filesystem::path> fileFolder = std::nullopt);
    ~SimDesktop() override;
    // The desktop described by "sim-desktop.json" in `folder`, recording beside it; none when
    // the file is absent. Throws on a file that does not describe one.
    static std::shared_ptr<SimDesktop> fromFolder(const std::filesystem::path& folder);

    OperatingSystem os() const override { return os_; }
    WindowsShell* windowsShell() override;
    MenuBarApp* menuBarApp() override;

    // WindowsShell
    void createNotifyIcon(const std::string& name, const std::filesystem::path& imagePath,
                          std::vector<TrayMenuItem> menu, NotifyHandler onNotify) override;
    void setVisible(bool visible) override;
    void stopIcon() override;
    void showTextWindow(const TextWindowOptions& window) override;
    std::string chooseFolder() override;
    void shellOpen(const std::string& path) override;
    // MenuBarApp
    void create(const std::string& name, const std::filesystem::path& iconPath, std::vector<std::string> titles,
                ClickHandler onClick) override;
    void quit() override;
    void notify(const std::string& title, const std::string& subtitle, const std::string& message) override;
    void alert(const std::string& title, const std::string& message, const std::string& button) override;
    // Both
    void run() override;
    void openInBrowser(const std::string& url) override;

    // --- the test's side ---
    // Every event so far, oldest first ({"event": kind, ...}); or those of one kind.
    std::vector<Json> events() const;
    std::vector<Json> events(const std::string& kind) const;
    bool waitForEvents(const std::string& kind, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // A click that run() plays on its own thread.
    void click(const std::string& line);
    // A click played at once on the calling thread.
    void clickNow(const std::string& line);

    void setFolderAnswer(std::string folder);
    // While held, an open folder chooser waits for release.
    void holdChooser();
    void releaseChooser();
    int choosersShown() const;
    // While held, text windows stay open until closeWindows().
    void holdWindows();
    void closeWindows();
    int windowsOpen() const;
    bool waitForWindowsOpen(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Text windows fail as on a machine without a display.
    void failWindows();

    bool iconVisible() const;
    bool running() const;

private:
    void record(Json event);
    void play(const std::string& line);
    void readClicksFile();

    const OperatingSystem os_;
    const std::optional<std::filesystem::path> fileFolder_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Json> events_;
    std::ofstream eventsFile_;
    std::deque<std::string> clicks_;
    std::uintmax_t clicksRead_ = 0;

    std::vector<TrayMenuItem> menu_;
    NotifyHandler onNotify_;
    std::vector<std::string> titles_;
    ClickHandler onClick_;

    std::string folderAnswer_;
    bool chooserHeld_ = false;
    int choosersShown_ = 0;
    bool windowsHeld_ = false;
    bool windowsFail_ = false;
    unsigned windowsClosing_ = 0;
    int windowsOpen_ = 0;
    bool visible_ = false;
    bool running_ = false;
    bool stopped_ = false;
};

}  // namespace orva::sim
