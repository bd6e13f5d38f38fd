#pragma once
// What the tray does apart on each platform: the icon's image, the program that opens an address
// when the binding has no toolkit, the opening of a folder, and the icon it shows. One
// implementation per platform, chosen once from the system the binding serves (else the build's).

#include <memory>
#include <string>

#include "app/tray_icon.hpp"

namespace orva {

class TrayPlatform {
public:
    explicit TrayPlatform(OperatingSystem os) : os_(std::move(os)) {}
    virtual ~TrayPlatform() = default;

    const OperatingSystem& os() const { return os_; }
    // The icon image's file in "static/images".
    virtual const char* iconFile() const { return "favicon.png"; }
    // The program that opens an address in a new browser tab.
    virtual const char* browserOpener() const = 0;
    // Shows the folder in the desktop's file manager; nothing where the platform has none.
    virtual void openFolder(const std::string& path, DesktopUi* desktop, CommandRunner& runner) const = 0;
    // The platform's icon through the context's toolkit, else the keep-alive loop.
    virtual std::unique_ptr<TrayIconBase> makeIcon(TrayContext context) const = 0;

protected:
    // The keep-alive loop of a desktop platform whose toolkit this build lacks, said once.
    std::unique_ptr<TrayIconBase> withoutToolkit(TrayContext context) const;

private:
    OperatingSystem os_;
};

// Windows and macOS have their own; every other system the keep-alive one.
std::shared_ptr<const TrayPlatform> makeTrayPlatform(const OperatingSystem& os);

}  // namespace orva
