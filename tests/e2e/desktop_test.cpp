/*
 * Runs the service against a simulated desktop and checks what its icon menu leads to. Everything
 * passes through files in the service's folder: the set-up is read from one, clicks are appended
 * to a second, and what the desktop did is read back from a third as JSON lines. Fake shell
 * programs found first on PATH leave their own marks there, so a test can tell what was started
 * and with which arguments. A test starts the service, waits for an event, clicks, and then looks
 * at the events, the log and the exit code.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"
#include "support/files.hpp"

namespace orva::e2e {
namespace {

using test::readAll;

// The service on a simulated desktop, with fake desktop programs and a restart program that
// notes it was started; the service's folder comes first on PATH.
class DesktopService {
public:
    // The folder exists only once the Service has been built, so PATH is set afterwards and before
    // any start(), which is when the environment is handed over. `chosenFolder` is what the fake
    // folder dialog answers; it is pasted between single quotes into a shell script and so must
    // not hold one.
    explicit DesktopService(const Json& desktop, const std::string& chosenFolder = "") {
        ServiceOptions options;
        options.config = Json{{"app", {{"tcpPort", freePort()}, {"wsPort", freePort()}, {"activeUI", false}}}};
        options.files = {
            {"sim-desktop.json", desktop.dump()},
            {"restart", "#!/bin/sh\ncd \"$(dirname \"$0\")\"\necho started > restart-started\n"},
            // The service asks for the restart program through sudo when it lacks root rights.
            {"sudo", "#!/bin/sh\nexec \"$@\"\n"},
            {"osascript",
             "#!/bin/sh\ncd \"$(dirname \"$0\")\"\nprintf '%s\\n' \"$@\" >> osascript-calls\n"
             "printf '%s\\n' '" +
                 chosenFolder + "'\n"},
            {"open", "#!/bin/sh\ncd \"$(dirname \"$0\")\"\nprintf '%s\\n' \"$@\" >> open-calls\n"},
        };
        // The scripts are written as plain text files; without the execute bit they could not be
        // started by name from PATH.
        options.executables = {"restart", "sudo", "osascript", "open"};
        service_.emplace(options);
        const char* path = std::getenv("PATH");
        service_->setEnvironment("PATH", service_->folder().string() + ":" + (path ? path : "/usr/bin:/bin"));
    }

    Service& service() { return *service_; }
    std::filesystem::path file(const std::string& name) const { return service_->folder() / name; }

    // Appends one line per click. The temporary stream closes at the end of the statement, so the
    // line is on disk when the call returns.
    void click(const std::string& line) const {
        std::ofstream(file("sim-desktop-clicks"), std::ios::app) << line << '\n';
    }
    // Reads the whole event file again at each call and keeps the file's order, so the first
    // element is the oldest event of that kind and back() the latest.
    std::vector<Json> events(const std::string& kind) const {
        std::vector<Json> chosen;
        std::istringstream lines(readAll(file("sim-desktop-events.jsonl")));
        for (std::string line; std::getline(lines, line);) {
            const Json event = Json::parse(line);
            if (event["event"] == kind) chosen.push_back(event);
        }
        return chosen;
    }
    // True as soon as one event of the kind has ever been written, including before the call; it
    // cannot be used to wait for a second one.
    bool waitForEvent(const std::string& kind, std::chrono::milliseconds timeout = 15s) const {
        for (auto end = std::chrono::steady_clock::now() + timeout; events(kind).empty();) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

private:
    std::optional<Service> service_;
};

TEST(DesktopIcons, WindowsMenuServesTheUserAndQuitEndsWithoutARestart) {
    DesktopService desktop(Json{{"system", "windows"}, {"folder", ""}});
    auto& service = desktop.service();
    service.start();
    ASSERT_TRUE(desktop.waitForEvent("visible")) << service.output() << service.errors();
    const auto menus = desktop.events("menu");
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0]["name"], "Orvalink");
    EXPECT_EQ(menus[0]["items"], Json({"Open in browser", "OrvaLINK status", "Select files folder", "Files", "Quit"}));

    desktop.click("notify 515");
    desktop.click("OrvaLINK status");
    ASSERT_TRUE(desktop.waitForEvent("window"));
    const auto window = desktop.events("window")[0];
    EXPECT_EQ(window["title"], "OrvaLINK status");
    const std::string text = window["text"];
    // rfind with position 0 is a prefix test: the window text must begin with the starting line,
    // and the ready line must follow later at the start of a line.
    EXPECT_EQ(text.rfind("OrvaLINK is starting...\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nOrvaLINK is ready!"), std::string::npos) << text;
    ASSERT_EQ(desktop.events("browser").size(), 1u);
    EXPECT_EQ(desktop.events("browser")[0]["url"], "http://localhost");

    desktop.click("Quit");
    EXPECT_EQ(service.waitExit(), 0);
    EXPECT_NE(service.log().find(" - INFO - quit tray icon\n"), std::string::npos);
    const auto visible = desktop.events("visible");
    // The icon was shown at first, so the list is not empty; its last entry must say that quitting
    // took the icon away.
    EXPECT_EQ(visible.back()["value"], false);
    // A restart program would leave its mark a moment after the service ends, so its absence means
    // something only after a short wait.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(desktop.file("restart-started")));
}

TEST(DesktopIcons, MacFolderChoiceIsSavedAndTheServiceRestarts) {
    test::TempDir chosen("orva-e2e-chosen");
    // The dialog's answer ends in a slash, and the same text, slash included, is expected in the
    // saved configuration.
    DesktopService desktop(Json{{"system", "darwin"}}, chosen.path().string() + "/");
    auto& service = desktop.service();
    service.start();
    ASSERT_TRUE(desktop.waitForEvent("menu")) << service.output() << service.errors();
    EXPECT_EQ(desktop.events("menu")[0]["items"],
              Json({"Open in browser", "OrvaLINK status", "Browse files", "Change AFD folder", ""}));

    desktop.click("Change AFD folder");
    EXPECT_EQ(service.waitExit(), 0);
    // Read only after the service has ended, so the file is not caught half written.
    const Json saved = Json::parse(readAll(desktop.file("config.json")));
    EXPECT_EQ(saved["app"]["autoDownload"]["path"], chosen.path().string() + "/");
    // The restart script can outlive the service that started it; its mark is awaited for up to
    // 250 x 20 ms = 5 s.
    for (int i = 0; i < 250 && !std::filesystem::exists(desktop.file("restart-started")); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(std::filesystem::exists(desktop.file("restart-started")));
    // The fake writes each argument on its own line and appends, so comparing the whole file also
    // proves that the dialog was asked for once.
    EXPECT_EQ(readAll(desktop.file("osascript-calls")),
              "-e\nPOSIX path of (choose folder with prompt \"Change AFD folder for OrvaLINK\")\n");
    EXPECT_NE(service.log().find(" - INFO - Restart requested\n"), std::string::npos);
}

}  // namespace
}  // namespace orva::e2e
