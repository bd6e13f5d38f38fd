#pragma once
// The macOS menu-bar icon: opens the web UI, shows the start-up messages in a native dialog,
// opens the download folder and chooses a new one, after which the service restarts.

#include <string>
#include <vector>

#include "app/tray_icon.hpp"

namespace orva {

// The text the status entry shows: the first member of a notifier list that gives a status
// text, else the last 5 messages of the first member with any, else "OrvaLINK is running".
std::string menuBarStatusText(const NotifierInterface& notifier);

class MacTrayIcon : public TrayIconBase {
public:
    // Creates the menu-bar application through the context's macOS toolkit; throws when the
    // binding has none.
    explicit MacTrayIcon(TrayContext context);

    // The menu titles in order; the empty last one is a separator.
    static const std::vector<std::string>& menuTitles();

    void run() override;
    // Quits the application, which ends run().
    void stop() override;
    void onClick(const std::string& title);

    void show_status();
    // The text in a native modal dialog (osascript); the alert when that fails.
    void show_status_modal(const std::string& statusText);
    void select_downloads_folder();

private:
    MenuBarApp& app_;
};

}  // namespace orva
