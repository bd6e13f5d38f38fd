#include "app/tray_icon.hpp"

#include "app/mac_tray_icon.hpp"
#include "app/windows_path.hpp"
#include "app/windows_tray_icon.hpp"
#include "core/build_params.hpp"
#include "core/command_runner.hpp"
#include "core/config.hpp"
#include "core/finish_program_manager.hpp"
#include "core/helpers.hpp"
#include "core/logger.hpp"

namespace orva {

TrayIconBase::TrayIconBase(TrayContext context)
    : context_(std::move(context)), os_(context_.desktop ? context_.desktop->os() : buildParams().os) {
    iconPath_ = (context_.assets.empty() ? getAssetsPath() : context_.assets) / "static" / "images" /
                (os_.is(OsKind::Darwin) ? "favicon_mac.png" : "favicon.png");
}

TrayIconBase::TrayIconBase(NotifierInterface* notifier, FinishProgramManager* finishManager, std::string address)
    : TrayIconBase(TrayContext{notifier, finishManager, std::move(address), nullptr, nullptr, nullptr, {}}) {}

Config& TrayIconBase::settings() const { return context_.settings != nullptr ? *context_.settings : config(); }

CommandRunner& TrayIconBase::runner() const {
    return context_.runner != nullptr ? *context_.runner : defaultCommandRunner();
}

void TrayIconBase::open_browser() {
    if (auto* ui = desktop()) {
        if (auto* shell = ui->windowsShell()) return shell->openInBrowser(address());
        if (auto* app = ui->menuBarApp()) return app->openInBrowser(address());
    }
    const char* opener = os_.is(OsKind::Darwin) ? "open" : os_.is(OsKind::Windows) ? "explorer" : "xdg-open";
    runner().startDetached({opener, address()}, false);
}

std::string TrayIconBase::downloadFolder() const {
    const Json section = settings().get("autoDownload", Json::object());
    if (section.is_object()) {
        const auto path = section.find("path");
        if (path != section.end() && path->is_string()) return path->get<std::string>();
    }
    return ".";
}

void TrayIconBase::open_folder() {
    const std::string path = downloadFolder();
    if (os_.is(OsKind::Windows)) {
        if (auto* shell = desktop() ? desktop()->windowsShell() : nullptr) shell->shellOpen(foldWindowsPath(path));
    } else if (os_.is(OsKind::Darwin)) {
        runner().run({"open", path});
    }
}

void TrayIconBase::store_download_folder(const std::string& path) {
    if (context_.finishManager == nullptr) throw std::runtime_error("no restart is possible without the exit manager");
    settings().updateConfig([&path](Json& data) {
        Json& app = data["app"];
        if (!app.is_object()) app = Json::object();
        Json& section = app["autoDownload"];
        if (!section.is_object()) section = Json::object();
        section["path"] = path;
    });
    context_.finishManager->request_restart();
}

void TrayIconBase::guarded(std::string_view entry, const std::function<void()>& action) noexcept {
    try {
        action();
    } catch (const std::exception& e) {
        logger().error("Tray menu entry \"" + std::string(entry) + "\" failed:", e);
    } catch (...) {
        logger().error("Tray menu entry \"" + std::string(entry) + "\" failed");
    }
}

NoneTrayIcon::NoneTrayIcon(std::chrono::milliseconds tick, NotifierInterface* notifier,
                           FinishProgramManager* finishManager, std::string address)
    : TrayIconBase(notifier, finishManager, std::move(address)), tick_(tick) {}

NoneTrayIcon::NoneTrayIcon(std::chrono::milliseconds tick, TrayContext context)
    : TrayIconBase(std::move(context)), tick_(tick) {}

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

std::unique_ptr<TrayIconBase> makeTrayIcon(TrayContext context) {
    const OperatingSystem os = context.desktop ? context.desktop->os() : buildParams().os;
    if (os.is(OsKind::Windows) || os.is(OsKind::Darwin)) {
        DesktopUi* ui = context.desktop.get();
        if (ui != nullptr && os.is(OsKind::Windows) && ui->windowsShell() != nullptr)
            return std::make_unique<WindowsTrayIcon>(std::move(context));
        if (ui != nullptr && os.is(OsKind::Darwin) && ui->menuBarApp() != nullptr)
            return std::make_unique<MacTrayIcon>(std::move(context));
        logger().warning("This build has no desktop toolkit for " + os.name +
                         ": no tray icon, the service runs until it is told to exit");
    }
    return std::make_unique<NoneTrayIcon>(std::chrono::seconds(1), std::move(context));
}

}  // namespace orva
