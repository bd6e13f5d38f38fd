#pragma once
// The macOS tray: the menu-bar icon through the macOS toolkit, with an image of its own; "open"
// opens addresses and folders.

#include "app/tray_platform/tray_platform.hpp"

namespace orva {

class MacTrayPlatform final : public TrayPlatform {
public:
    using TrayPlatform::TrayPlatform;

    const char* iconFile() const override { return "favicon_mac.png"; }
    const char* browserOpener() const override { return "open"; }
    void openFolder(const std::string& path, DesktopUi* desktop, CommandRunner& runner) const override;
    std::unique_ptr<TrayIconBase> makeIcon(TrayContext context) const override;
};

}  // namespace orva
