/*
 * Opens folders with the "open" program and chooses the menu-bar icon only when the binding offers
 * a menu-bar app.
 */
#include "app/tray_platform/mac_tray_platform.hpp"

#include "app/mac_tray_icon.hpp"
#include "core/command_runner.hpp"

namespace orva {

void MacTrayPlatform::openFolder(const std::string& path, DesktopUi*, CommandRunner& runner) const {
    runner.run({"open", path});
}

std::unique_ptr<TrayIconBase> MacTrayPlatform::makeIcon(TrayContext context) const {
    // No binding and a binding without the app both take the fallback.
    if (context.desktop && context.desktop->menuBarApp() != nullptr)
        return std::make_unique<MacTrayIcon>(std::move(context));
    return withoutToolkit(std::move(context));
}

}  // namespace orva
