#pragma once
// The tray of Linux, the gateway's system, and of every system without a desktop icon of its
// own: no icon, a keep-alive loop, and no folder to show.

#include "app/tray_platform/tray_platform.hpp"

namespace orva {

class KeepAliveTrayPlatform final : public TrayPlatform {
public:
    using TrayPlatform::TrayPlatform;

    const char* browserOpener() const override { return "xdg-open"; }
    void openFolder(const std::string&, DesktopUi*, CommandRunner&) const override {}
    std::unique_ptr<TrayIconBase> makeIcon(TrayContext context) const override;
};

}  // namespace orva
