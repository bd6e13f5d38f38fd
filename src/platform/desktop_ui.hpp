#pragma once
// Our own interface to the desktop toolkits of Windows (notification-area icon, text window,
// folder chooser, shell) and macOS (menu-bar application). A binding only does what the
// toolkit does: the menus' texts and order, the dialogs' texts and every rule stay with the
// callers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/operating_system.hpp"

namespace orva {

struct TrayMenuItem {
    std::string text;
    std::function<void()> action;
};

// A plain text window: scrollable, wrapped at word boundaries when `wordWrap`.
struct TextWindowOptions {
    std::string title;
    int width = 0;
    int height = 0;
    std::string text;
    bool wordWrap = false;
    bool readOnly = false;
    int padding = 0;  // pixels around the text on every side
};

class WindowsShell {
public:
    // The icon's notification messages as the toolkit hands them on, after its own handling.
    using NotifyHandler = std::function<void(std::uintptr_t wparam, std::intptr_t lparam)>;

    virtual ~WindowsShell() = default;
    // Creates the icon, hidden until run(); menu items are called on run()'s thread. Throws
    // when the image cannot be read.
    virtual void createNotifyIcon(const std::string& name, const std::filesystem::path& imagePath,
                                  std::vector<TrayMenuItem> menu, NotifyHandler onNotify) = 0;
    // Shows the icon and handles its messages on the calling thread until stopIcon().
    virtual void run() = 0;
    virtual void setVisible(bool visible) = 0;
    // Ends run(); callable from any thread, also before run().
    virtual void stopIcon() = 0;
    // Opens the window on the calling thread and returns when the user has closed it.
    virtual void showTextWindow(const TextWindowOptions& window) = 0;
    // The folder chooser over a hidden topmost root, with no title and no start folder; blocks
    // until the user answers. "" when cancelled.
    virtual std::string chooseFolder() = 0;
    // A new tab of the default browser.
    virtual void openInBrowser(const std::string& url) = 0;
    // The shell's default action for the path (a folder opens in the file manager); no wait.
    virtual void shellOpen(const std::string& path) = 0;
};

class MenuBarApp {
public:
    // Called with the clicked title on run()'s thread.
    using ClickHandler = std::function<void(const std::string& title)>;

    virtual ~MenuBarApp() = default;
    // The menu-bar application; an empty title is a separator.
    virtual void create(const std::string& name, const std::filesystem::path& iconPath, std::vector<std::string> titles,
                        ClickHandler onClick) = 0;
    // The application loop on the calling thread until quit().
    virtual void run() = 0;
    // Ends run(); callable from any thread, also before run().
    virtual void quit() = 0;
    virtual void notify(const std::string& title, const std::string& subtitle, const std::string& message) = 0;
    // A modal alert with one button; returns when it is dismissed.
    virtual void alert(const std::string& title, const std::string& message, const std::string& button) = 0;
    virtual void openInBrowser(const std::string& url) = 0;
};

// The toolkit binding of a desktop build: the platform it serves and its one toolkit.
class DesktopUi {
public:
    virtual ~DesktopUi() = default;
    // Windows or macOS.
    virtual OperatingSystem os() const = 0;
    // The Windows toolkit, or null.
    virtual WindowsShell* windowsShell() = 0;
    // The macOS toolkit, or null.
    virtual MenuBarApp* menuBarApp() = 0;
};

// The binding this build carries; null when it has none.
std::shared_ptr<DesktopUi> platformDesktopUi();

}  // namespace orva
