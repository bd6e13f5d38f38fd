#pragma once
// The tray icon holds the main thread: on this platform it shows nothing and its run() is a
// keep-alive loop that ends when stop() is called (the first exit callback).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/notifier.hpp"

namespace orva {

class FinishProgramManager;

inline constexpr const char* kDefaultTrayAddress = "http://localhost";

class TrayIconBase {
public:
    TrayIconBase(NotifierInterface* notifier, FinishProgramManager* finishManager,
                 std::string address = kDefaultTrayAddress);
    virtual ~TrayIconBase() = default;

    // Blocks until stop() was called.
    virtual void run() = 0;
    // Never throws; may come before run() and from any thread.
    virtual void stop() = 0;

    // Opens the web UI in the desktop's browser.
    void open_browser();
    // Opens the automatic-download folder in the desktop's file manager (desktops only).
    void open_folder();

    NotifierInterface* notifier() const { return notifier_; }
    FinishProgramManager* finishManager() const { return finishManager_; }
    const std::string& address() const { return address_; }
    const std::filesystem::path& iconPath() const { return iconPath_; }

private:
    NotifierInterface* notifier_;
    FinishProgramManager* finishManager_;
    std::string address_;
    std::filesystem::path iconPath_;
};

class NoneTrayIcon : public TrayIconBase {
public:
    using TrayIconBase::TrayIconBase;
    explicit NoneTrayIcon(std::chrono::milliseconds tick = std::chrono::seconds(1),
                          NotifierInterface* notifier = nullptr,
                          FinishProgramManager* finishManager = nullptr,
                          std::string address = kDefaultTrayAddress);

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

// The tray icon of the running platform.
std::unique_ptr<TrayIconBase> makeTrayIcon(NotifierInterface* notifier,
                                           FinishProgramManager* finishManager,
                                           const std::string& address);

}  // namespace orva
