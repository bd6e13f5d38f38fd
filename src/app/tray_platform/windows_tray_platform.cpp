/*
 * Opens folders and builds the icon through the desktop's Windows shell, looked up at each call
 * because the desktop or its shell may be null.
 */
#include "app/tray_platform/windows_tray_platform.hpp"

#include "app/windows_path.hpp"
#include "app/windows_tray_icon.hpp"

namespace orva {

void WindowsTrayPlatform::openFolder(const std::string& path, DesktopUi* desktop, CommandRunner&) const {
    // Folding turns "C:/data/../afd" into "C:\afd" before the shell gets it.
    if (auto* shell = desktop ? desktop->windowsShell() : nullptr) shell->shellOpen(foldWindowsPath(path));
}

std::unique_ptr<TrayIconBase> WindowsTrayPlatform::makeIcon(TrayContext context) const {
    if (context.desktop && context.desktop->windowsShell() != nullptr)
        return std::make_unique<WindowsTrayIcon>(std::move(context));
    return withoutToolkit(std::move(context));
}

}  // namespace orva
