#pragma once
// The Windows tray: the notification-area icon through the Windows toolkit, whose shell opens
// the download folder.

#include "app/tray_platform/tray_platform.hpp"

namespace orva {

class WindowsTrayPlatform final : public TrayPlatform {
public:
    using TrayPlatform::TrayPlatform;

    const char* browserOpener() const override { return "explorer"; }
    void openFolder(const std::string& path, DesktopUi* desktop, CommandRunner& runner) const override;
    std::unique_ptr<TrayIconBase> makeIcon(TrayContext context) const override;
};

}  // namespace orva
