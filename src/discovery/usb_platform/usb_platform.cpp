/*
 * Builds the platform object that matches the given operating system. Ownership of the backend or
 * the loader moves into the object that is built.
 */
#include "discovery/usb_platform/usb_platform.hpp"

#include "discovery/usb_platform/default_usb_platform.hpp"
#include "discovery/usb_platform/linux_usb_platform.hpp"
#include "discovery/usb_platform/mac_usb_platform.hpp"
#include "discovery/usb_platform/windows_usb_platform.hpp"

namespace orva {

std::unique_ptr<UsbPlatform> makeUsbPlatform(const OperatingSystem& os, std::shared_ptr<UsbBackend> backend,
                                             std::uint16_t vendorId, MeterUsbLibLoader loadLib) {
    switch (os.kind) {
        case OsKind::Linux:
            return std::make_unique<LinuxUsbPlatform>(std::move(backend), vendorId);
        case OsKind::Windows:
            // Takes the loader alone, as the Windows scan goes through the closed library; the
            // backend is not passed on.
            return std::make_unique<WindowsUsbPlatform>(std::move(loadLib));
        case OsKind::Darwin:
            return std::make_unique<MacUsbPlatform>(os.name, std::move(backend), vendorId);
        // Leaves the switch for the default platform below, which needs the system's name for its
        // log line.
        case OsKind::Other:
            break;
    }
    return std::make_unique<DefaultUsbPlatform>(os.name, std::move(backend), vendorId);
}

}  // namespace orva
