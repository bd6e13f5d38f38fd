/*
 * Connects the menu-bar application to the tray operations. A click arrives as the entry's title,
 * is looked up in a table and runs the bound operation through guarded(). Both dialogs are
 * osascript processes whose exit code decides what follows: the status dialog falls back to the
 * toolkit's alert, the folder chooser gives up without storing anything. The status text reaches
 * its dialog through a temporary file that must outlive the process.
 */
#include "app/mac_tray_icon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "app/mac_dialogs.hpp"
#include "app/notifiers.hpp"
#include "core/command_runner.hpp"
#include "core/logger.hpp"
#include "discovery/connected_devices_text.hpp"

namespace orva {
namespace {

constexpr std::size_t kLoggedPathLength = 4096;
constexpr std::size_t kShownMessages = 5;

// A new file of the system's temporary folder, readable by this user only, removed with the
// object whatever happened in between.
class StatusTextFile {
public:
    // Either the whole text is in the file when this returns, or it throws and leaves cleaning up
    // to no one else.
    explicit StatusTextFile(const std::string& text) {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvalink-status-XXXXXX.txt").string();
        // The 4 is the length of ".txt", which mkstemps leaves in place while it replaces the X's
        // inside `pattern`; afterwards the string holds the real name.
        const int fd = ::mkstemps(pattern.data(), 4);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "status text file");
        path_ = pattern;
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            // A signal before anything was written is no failure, so the same piece is tried
            // again. A short write is continued from `written`.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved first, because close and the removal can change errno.
                const int error = errno;
                ::close(fd);
                // The destructor does not run for an object whose constructor throws, so the file
                // is removed here.
                remove();
                throw std::system_error(error, std::generic_category(), "status text file");
            }
            written += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    ~StatusTextFile() { remove(); }
    // A copy would remove the file while the other object still names it.
    StatusTextFile(const StatusTextFile&) = delete;
    StatusTextFile& operator=(const StatusTextFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    void remove() {
        // With an error code the removal reports failure without throwing, as the destructor
        // needs.
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    std::filesystem::path path_;
};

// A missing desktop and a desktop without a menu-bar application end in the same exception. The
// result is a reference to an object the icon does not own.
MenuBarApp& menuBarToolkit(const TrayContext& context) {
    MenuBarApp* app = context.desktop ? context.desktop->menuBarApp() : nullptr;
    if (app == nullptr) throw std::invalid_argument("no macOS desktop toolkit");
    return *app;
}

}  // namespace

std::string menuBarStatusText(const NotifierInterface& notifier) {
    const auto* list = dynamic_cast<const NotifierList*>(&notifier);
    if (list == nullptr) return "OrvaLINK is running";
    for (const auto* member : list->notifiers()) {
        // List order decides, not the kind of member: an earlier message source with messages wins
        // over a later status source. A status text is returned even when empty, while a source
        // without messages is passed over.
        if (const auto* source = dynamic_cast<const StatusTextSource*>(member)) return source->get_status_text();
        if (const auto* keeper = dynamic_cast<const MessageSource*>(member)) {
            const auto messages = keeper->messages();
            if (messages.empty()) continue;
            // With 8 messages the range starts at index 3 and holds the last 5; with 5 or fewer it
            // starts at the beginning, so the iterator never goes before it.
            const auto from = messages.size() > kShownMessages ? messages.end() - kShownMessages : messages.begin();
            return joinedLines({from, messages.end()});
        }
    }
    return "OrvaLINK is running";
}

// The context is handed to the base without a move, since the toolkit is still taken from it
// afterwards.
MacTrayIcon::MacTrayIcon(TrayContext context) : TrayIconBase(context), app_(menuBarToolkit(context)) {
    // The callback keeps `this`, so the icon must live as long as clicks can arrive.
    app_.create("OrvaLINK", iconPath(), menuTitles(), [this](const std::string& title) { onClick(title); });
}

const std::vector<std::string>& MacTrayIcon::menuTitles() {
    static const std::vector<std::string> titles = {"Open in browser", "OrvaLINK status", "Browse files",
                                                    "Change AFD folder", ""};
    return titles;
}

void MacTrayIcon::run() { app_.run(); }

void MacTrayIcon::stop() {
    // A failure to quit is logged and not passed on, so the caller's own stopping can continue.
    try {
        app_.quit();
    } catch (const std::exception& e) {
        logger().error("Quitting the menu-bar icon failed:", e);
    }
}

void MacTrayIcon::onClick(const std::string& title) {
    struct Binding {
        const char* title;
        void (MacTrayIcon::*operation)();
    };
    // These titles must equal those of menuTitles() exactly; an entry renamed in one place only
    // would do nothing when clicked.
    static constexpr Binding bindings[] = {
        {"Open in browser", &MacTrayIcon::open_browser},
        {"OrvaLINK status", &MacTrayIcon::show_status},
        {"Browse files", &MacTrayIcon::open_folder},
        {"Change AFD folder", &MacTrayIcon::select_downloads_folder},
    };
    // The separator's empty title and unknown titles match no binding and are ignored.
    for (const auto& binding : bindings)
        if (title == binding.title) return guarded(title, [&] { (this->*binding.operation)(); });
}

void MacTrayIcon::show_status() {
    if (notifier() == nullptr) {
        logger().info(LogType::general, "Show status clicked (notifier not available)");
        return;
    }
    show_status_modal(menuBarStatusText(*notifier()));
    logger().info(LogType::general, "Show status clicked - displayed macOS modal window");
}

void MacTrayIcon::show_status_modal(const std::string& statusText) {
    // Declared before the run so that it lasts until osascript has ended; it is removed on return
    // and also when the run throws.
    const StatusTextFile file(statusText);
    const auto result = runner().run({"osascript", "-e", statusDialogScript(file.path())});
    // The alert takes the text directly and therefore gets the shortened form.
    if (result.exitCode != 0) app_.alert("OrvaLINK Status", statusAlertMessage(statusText), "OK");
}

void MacTrayIcon::select_downloads_folder() {
    try {
        const auto result = runner().run({"osascript", "-e", folderChooserScript()});
        // osascript ends with a nonzero code when the user cancels the chooser.
        if (result.exitCode != 0) {
            logger().info(LogType::general, "Change AFD folder cancelled by user");
            return;
        }
        // osascript ends its output with a line end, which must not become part of the folder's
        // path.
        const std::string path = trimmedWhitespace(result.output);
        if (path.empty()) return;
        // A failed store is logged with its reason and ends here, so the notice below appears only
        // for a folder that was stored.
        try {
            store_download_folder(path);
        } catch (const std::exception& e) {
            logger().error("Failed to update config with selected downloads folder ", e);
            return;
        }
        app_.notify("OrvaLINK", "Downloads folder set", path);
        logger().info(LogType::general,
                      "Downloads folder set to " + logSafe(path, kLoggedPathLength) + " via tray menu");
    } catch (...) {
        logger().error("Unexpected error while selecting downloads folder");
    }
}

}  // namespace orva
