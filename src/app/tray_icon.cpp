#include "app/tray_icon.hpp"

#include "core/build_params.hpp"
#include "core/command_runner.hpp"
#include "core/config.hpp"
#include "core/helpers.hpp"
#include "core/logger.hpp"

namespace orva {

TrayIconBase::TrayIconBase(NotifierInterface* notifier, FinishProgramManager* finishManager,
                           std::string address)
    : notifier_(notifier), finishManager_(finishManager), address_(std::move(address)) {
    iconPath_ = getAssetsPath() / "static" / "images" /
                (buildParams().system == "darwin" ? "favicon_mac.png" : "favicon.png");
}

void TrayIconBase::open_browser() {
    const auto& system = buildParams().system;
    const char* opener = system == "darwin" ? "open" : system == "windows" ? "explorer" : "xdg-open";
    defaultCommandRunner().startDetached({opener, address_}, false);
}

void TrayIconBase::open_folder() {
    const Json settings = config().get("autoDownload", Json::object());
    const std::string path = settings.is_object() && settings.contains("path") &&
                                     settings["path"].is_string()
                                 ? settings["path"].get<std::string>()
                                 : ".";
    if (buildParams().system == "darwin") defaultCommandRunner().run({"open", path});
}

NoneTrayIcon::NoneTrayIcon(std::chrono::milliseconds tick, NotifierInterface* notifier,
                           FinishProgramManager* finishManager, std::string address)
    : TrayIconBase(notifier, finishManager, std::move(address)), tick_(tick) {}

void NoneTrayIcon::run() {
    running_ = true;
    std::unique_lock lock(mutex_);
    while (!stopRequested_.load()) wake_.wait_for(lock, tick_);
    running_ = false;
}

void NoneTrayIcon::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
        running_ = false;
    }
    wake_.notify_all();
}

std::unique_ptr<TrayIconBase> makeTrayIcon(NotifierInterface* notifier,
                                           FinishProgramManager* finishManager,
                                           const std::string& address) {
    // The desktop icons of Windows and macOS are not part of this build: every platform gets
    // the keep-alive loop.
    return std::make_unique<NoneTrayIcon>(std::chrono::seconds(1), notifier, finishManager,
                                          address);
}

}  // namespace orva
