/*
 * Holds what the icons share, namely the chosen platform, the image path and the menu actions, and
 * the keep-alive loop used without an icon. The platform is settled at construction, while
 * settings and runner fall back to the process-wide ones at each use. The loop's run() and stop()
 * meet through a flag and a condition variable. makeTrayIcon settles the platform first and lets
 * it pick the icon class.
 */
#include "app/tray_icon.hpp"

#include "app/tray_platform/tray_platform.hpp"
#include "core/build_params.hpp"
#include "core/command_runner.hpp"
#include "core/config.hpp"
#include "core/finish_program_manager.hpp"
#include "core/helpers.hpp"
#include "core/logger.hpp"

namespace orva {
namespace {

std::shared_ptr<const TrayPlatform> platformOf(const TrayContext& context) {
    if (context.platform) return context.platform;
    return makeTrayPlatform(context.desktop ? context.desktop->os() : buildParams().os);
}

}  // namespace

TrayIconBase::TrayIconBase(TrayContext context) : context_(std::move(context)) {
    // Must come before the icon path, which asks the platform for its file name; os() also relies
    // on it being set.
    context_.platform = platformOf(context_);
    iconPath_ = (context_.assets.empty() ? getAssetsPath() : context_.assets) / "static" / "images" /
                context_.platform->iconFile();
}

// The braces fill TrayContext by position, so a field added or moved there must be matched here.
TrayIconBase::TrayIconBase(NotifierInterface* notifier, FinishProgramManager* finishManager, std::string address)
    : TrayIconBase(TrayContext{notifier, finishManager, std::move(address), nullptr, nullptr, nullptr, {}, nullptr}) {}

const OperatingSystem& TrayIconBase::os() const { return context_.platform->os(); }

Config& TrayIconBase::settings() const { return context_.settings != nullptr ? *context_.settings : config(); }

CommandRunner& TrayIconBase::runner() const {
    return context_.runner != nullptr ? *context_.runner : defaultCommandRunner();
}

void TrayIconBase::open_browser() {
    // The toolkit comes first; with neither a Windows shell nor a menu-bar app, the platform's
    // opener program is started instead.
    if (auto* ui = desktop()) {
        if (auto* shell = ui->windowsShell()) return shell->openInBrowser(address());
        if (auto* app = ui->menuBarApp()) return app->openInBrowser(address());
    }
    runner().startDetached({context_.platform->browserOpener(), address()}, false);
}

std::string TrayIconBase::downloadFolder() const {
    const Json section = settings().get("autoDownload", Json::object());
    if (section.is_object()) {
        const auto path = section.find("path");
        if (path != section.end() && path->is_string()) return path->get<std::string>();
    }
    return ".";
}

void TrayIconBase::open_folder() { context_.platform->openFolder(downloadFolder(), desktop(), runner()); }

void TrayIconBase::store_download_folder(const std::string& path) {
    // Checked before the save, so no folder is stored when the restart cannot be requested.
    if (context_.finishManager == nullptr) throw std::runtime_error("no restart is possible without the exit manager");
    // A level that is missing or not an object is replaced by an empty one, since indexing a
    // string or number by key would throw; other keys of existing objects stay.
    settings().updateConfig([&path](Json& data) {
        Json& app = data["app"];
        if (!app.is_object()) app = Json::object();
        Json& section = app["autoDownload"];
        if (!section.is_object()) section = Json::object();
        section["path"] = path;
    });
    context_.finishManager->request_restart();
}

// An exception leaving this noexcept function would end the process, hence the second catch for
// types outside std::exception.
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
    // Held at each test of the flag and released only while waiting, so stop() cannot slip in
    // between and have its wake-up lost. The flag is not reset, so a second run() after a stop
    // returns at once.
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
    context.platform = platformOf(context);
    // A share of its own keeps the platform alive during makeIcon, whatever becomes of the context
    // moved into it.
    const auto platform = context.platform;
    return platform->makeIcon(std::move(context));
}

}  // namespace orva
