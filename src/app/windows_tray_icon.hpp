#pragma once
// The Windows notification-area icon: a menu of five entries, and a double click that opens
// the web UI.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "app/tray_icon.hpp"

namespace orva {

class WindowsTrayIcon : public TrayIconBase {
public:
    // The left-button double click, as the icon's notification messages carry it in lparam.
    static constexpr std::intptr_t WM_LBUTTONDBLCLK = 515;

    // Creates the hidden icon and its menu through the context's Windows toolkit. Throws when
    // the binding has none or the icon image cannot be read.
    explicit WindowsTrayIcon(TrayContext context);
    // Waits for a folder chooser still at work.
    ~WindowsTrayIcon() override;

    void run() override;
    // Hides the icon and ends run().
    void stop() override;
    // The notifier's status window; nothing without a notifier.
    void showStatus();
    // The folder chooser on a thread of its own; none while one is open.
    void selectPath();
    void onNotify(std::uintptr_t wparam, std::intptr_t lparam);

private:
    void chooseAndStore();

    WindowsShell& shell_;
    std::atomic<bool> choosing_{false};
    std::mutex chooserMutex_;
    std::thread chooser_;
};

}  // namespace orva
