/*
 * Hands the context to a loop that wakes at least once a second to test its stop flag.
 */
#include "app/tray_platform/keep_alive_tray_platform.hpp"

namespace orva {

std::unique_ptr<TrayIconBase> KeepAliveTrayPlatform::makeIcon(TrayContext context) const {
    return std::make_unique<NoneTrayIcon>(std::chrono::seconds(1), std::move(context));
}

}  // namespace orva
