#pragma once
// The tray icon holds the main thread. Desktop builds with a toolkit binding show an icon with
// a menu (Windows, macOS); every other build gets a keep-alive loop that ends when stop() is
// called (the first exit callback).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/notifier.hpp"
#include "platform/desktop_ui.hpp"

namespace orva {

class CommandRunner;
class Config;
class FinishProgramManager;
class TrayPlatform;

inline constexpr const char* kDefaultTrayAddress = "http://localhost";

// What an icon works with. Null settings and runner: the process-wide store and real programs.
struct TrayContext {
    NotifierInterface* notifier = nullptr;
    FinishProgramManager* finishManager = nullptr;
    std::string address = kDefaultTrayAddress;
    // The toolkit binding, which also names the platform; none: this build's own platform.
    std::shared_ptr<DesktopUi> desktop;
    Config* settings = nullptr;
    CommandRunner* runner = nullptr;
    // The asset folder holding "static/images"; empty: the program's own.
    std::filesystem::path assets;
    // What the icon does apart on its platform; none: the one of the binding's system, else of
    // this build's. makeTrayIcon hands on the one it chose.
    std::shared_ptr<const TrayPlatform> platform;
};

class TrayIconBase {
public:
    explicit TrayIconBase(TrayContext context);
    TrayIconBase(NotifierInterface* notifier, FinishProgramManager* finishManager,
                 std::string address = kDefaultTrayAddress);
    virtual ~TrayIconBase() = default;

    // Blocks until stop() was called.
    virtual void run() = 0;
    // Never throws; may come before run() and from any thread.
    virtual void stop() = 0;

    // Opens the web UI in a new tab of the desktop's browser.
    void open_browser();
    // Opens the automatic-download folder in the desktop's file manager (desktops only).
    void open_folder();

    NotifierInterface* notifier() const { return context_.notifier; }
    FinishProgramManager* finishManager() const { return context_.finishManager; }
    const std::string& address() const { return context_.address; }
    const std::filesystem::path& iconPath() const { return iconPath_; }
    // The platform the icon serves: the binding's, else the running one's.
    const OperatingSystem& os() const;

protected:
    DesktopUi* desktop() const { return context_.desktop.get(); }
    Config& settings() const;
    CommandRunner& runner() const;
    // The automatic-download folder, "." when the settings name none.
    std::string downloadFolder() const;
    // Makes `path` the automatic-download folder (saved at once), then asks for the restart.
    // Throws when the save or the restart request fails; a failed save requests nothing.
    void store_download_folder(const std::string& path);
    // Runs one menu entry: an error is logged and the menu goes on working.
    static void guarded(std::string_view entry, const std::function<void()>& action) noexcept;

private:
    TrayContext context_;
    std::filesystem::path iconPath_;
};

class NoneTrayIcon : public TrayIconBase {
public:
    using TrayIconBase::TrayIconBase;
    explicit NoneTrayIcon(std::chrono::milliseconds tick = std::chrono::seconds(1),
                          NotifierInterface* notifier = nullptr, FinishProgramManager* finishManager = nullptr,
                          std::string address = kDefaultTrayAddress);
    NoneTrayIcon(std::chrono::milliseconds tick, TrayContext context);

    void run() override;
    void stop() override;
    bool running() const { return running_.load(); }

private:
    std::chrono::milliseconds tick_{std::chrono::seconds(1)};
    std::atomic<bool> running_{false};
    // Remembers a stop that came before run() began, so that run() then returns at once.
    std::atomic<bool> stopRequested_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};

// The icon for the context's platform: the Windows or macOS icon when the binding has its
// toolkit, else the keep-alive loop (with one warning on a desktop platform without one).
std::unique_ptr<TrayIconBase> makeTrayIcon(TrayContext context);

}  // namespace orva
