/*
 * Shows the notification-area icon and turns its menu entries and messages into actions of the
 * tray base. The constructor hands the shell callbacks that refer to this object, run() blocks in
 * the shell's loop, and stop() ends it. The folder dialog works on its own thread, with choosing_
 * as the gate for a new one and chooserMutex_ guarding the thread object.
 */
#include "app/windows_tray_icon.hpp"

#include <stdexcept>

#include "core/logger.hpp"

namespace orva {

namespace {

WindowsShell& windowsToolkit(const TrayContext& context) {
    WindowsShell* shell = context.desktop ? context.desktop->windowsShell() : nullptr;
    if (shell == nullptr) throw std::invalid_argument("no Windows desktop toolkit");
    return *shell;
}

}  // namespace

WindowsTrayIcon::WindowsTrayIcon(TrayContext context) : TrayIconBase(context), shell_(windowsToolkit(context)) {
    const auto entry = [](const char* text, std::function<void()> action) {
        // The entry's text doubles as the label that guarded() receives, so it is captured beside
        // the action.
        return TrayMenuItem{text, [text, action = std::move(action)] { guarded(text, action); }};
    };
    std::vector<TrayMenuItem> menu;
    menu.push_back(entry("Open in browser", [this] { open_browser(); }));
    menu.push_back(entry("OrvaLINK status", [this] { showStatus(); }));
    menu.push_back(entry("Select files folder", [this] { selectPath(); }));
    menu.push_back(entry("Files", [this] { open_folder(); }));
    // Ends the main loop directly; the entry then shuts the services down.
    menu.push_back(entry("Quit", [this] { stop(); }));
    // Menu and callback hold a bare this, so the shell must not call them after the icon is
    // destroyed.
    shell_.createNotifyIcon("Orvalink", iconPath(), std::move(menu),
                            [this](std::uintptr_t wparam, std::intptr_t lparam) { onNotify(wparam, lparam); });
}

WindowsTrayIcon::~WindowsTrayIcon() {
    std::lock_guard lock(chooserMutex_);
    // Destroying a std::thread that is still joinable would terminate the program.
    if (chooser_.joinable()) chooser_.join();
}

void WindowsTrayIcon::run() { shell_.run(); }

void WindowsTrayIcon::stop() {
    logger().info(LogType::general, "quit tray icon");
    // Hiding and stopping are tried separately, so a failure to hide still lets the loop end.
    try {
        shell_.setVisible(false);
    } catch (const std::exception& e) {
        logger().error("Hiding the tray icon failed:", e);
    }
    try {
        shell_.stopIcon();
    } catch (const std::exception& e) {
        logger().error("Stopping the tray icon failed:", e);
    }
}

void WindowsTrayIcon::showStatus() {
    if (notifier() != nullptr) notifier()->showNotifier();
}

void WindowsTrayIcon::onNotify(std::uintptr_t, std::intptr_t lparam) {
    if (lparam == WM_LBUTTONDBLCLK) guarded("double click", [this] { open_browser(); });
}

void WindowsTrayIcon::selectPath() {
    // One dialog at a time, so one choice never becomes two saves and two restarts.
    if (choosing_.exchange(true)) return;
    std::lock_guard lock(chooserMutex_);
    // A finished thread stays joinable until joined, and assigning a new one over it would
    // terminate the program.
    if (chooser_.joinable()) chooser_.join();  // the last one has finished its work
    try {
        chooser_ = std::thread([this] {
            chooseAndStore();
            // Cleared only after the choice is stored, so the gate covers the saving as well as
            // the dialog.
            choosing_ = false;
        });
    } catch (...) {
        // If no thread could be started, nothing else would clear the flag and each later request
        // would be ignored.
        choosing_ = false;
        throw;
    }
}

void WindowsTrayIcon::chooseAndStore() {
    try {
        const std::string path = shell_.chooseFolder();
        // An empty path stores nothing and leaves the present folder in force.
        if (!path.empty()) store_download_folder(path);
    } catch (const std::exception& e) {
        logger().error("Selecting the files folder failed:", e);
    }
}

}  // namespace orva
