/*
 * Maps an operating system to its tray implementation, and gives a desktop platform whose toolkit
 * is absent a logged warning and a NoneTrayIcon built with a one-second interval.
 */
#include "app/tray_platform/tray_platform.hpp"

#include "app/tray_platform/keep_alive_tray_platform.hpp"
#include "app/tray_platform/mac_tray_platform.hpp"
#include "app/tray_platform/windows_tray_platform.hpp"
#include "core/logger.hpp"

namespace orva {

std::unique_ptr<TrayIconBase> TrayPlatform::withoutToolkit(TrayContext context) const {
    logger().warning("This build has no desktop toolkit for " + os_.name +
                     ": no tray icon, the service runs until it is told to exit");
    return std::make_unique<NoneTrayIcon>(std::chrono::seconds(1), std::move(context));
}

std::shared_ptr<const TrayPlatform> makeTrayPlatform(const OperatingSystem& os) {
    switch (os.kind) {
        case OsKind::Windows:
            return std::make_shared<WindowsTrayPlatform>(os);
        case OsKind::Darwin:
            return std::make_shared<MacTrayPlatform>(os);
        case OsKind::Linux:
        // Both kinds leave the switch instead of returning, so a value outside the enumerators
        // also ends at the keep-alive platform.
        case OsKind::Other:
            break;
    }
    return std::make_shared<KeepAliveTrayPlatform>(os);
}

}  // namespace orva
