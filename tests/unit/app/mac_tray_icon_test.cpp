/*
 * Drives the macOS menu bar icon on a simulated desktop, with shell scripts standing in for
 * osascript and open. A click makes the icon start a fake program, which records its arguments
 * under calls and replies with the output and exit status the test stored through answer(). The
 * tests then compare those records with the desktop's events, the log and the settings file.
 * Because the fakes are found through PATH, a test can remove one to see what happens when a
 * program cannot start. The status text and the dialog scripts are also checked directly, without
 * an icon.
 */
#include "app/mac_tray_icon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/mac_dialogs.hpp"
#include "app/notifiers.hpp"
#include "unit/app/desktop_fixture.hpp"

namespace orva {
namespace {

using sim::SimDesktop;
using test::countOf;
using test::readAll;
using test::writeText;

// Records each run's arguments in calls/<n>/, keeps a copy and the mode of the status text
// file its script names, prints "answer" and ends with the status in "status" (0 without).
const char* kFakeOsascript = R"sh(dir="$(dirname "$0")/../calls"
mkdir -p "$dir"
n=$(ls "$dir" | wc -l)
mkdir "$dir/$n"
printf '%s' "$#" > "$dir/$n/argc"
printf '%s' "$1" > "$dir/$n/arg1"
printf '%s' "$2" > "$dir/$n/arg2"
file=$(printf '%s\n' "$2" | sed -n 's/^ *set statusText to read POSIX file "\(.*\)"$/\1/p')
if [ -n "$file" ]; then
  cp "$file" "$dir/$n/text"
  stat -c %a "$file" > "$dir/$n/mode"
fi
[ -f "$dir/../answer" ] && cat "$dir/../answer"
exit $(cat "$dir/../status" 2>/dev/null || echo 0)
)sh";

class MacTray : public test::DesktopFixture {
protected:
    // The base constructor has already made the bin folder and put it first on PATH, so the icon
    // finds this script under the name osascript.
    MacTray() { fakeProgram("osascript", kFakeOsascript); }

    // The script reads both files at each run, so a new answer takes effect at the next click.
    void answer(const std::string& output, int status = 0) {
        writeText(dir_ / "answer", output);
        writeText(dir_ / "status", std::to_string(status));
    }
    // The script makes the calls folder on its first run, so a missing folder means no call. Runs
    // are numbered from 0, so with one call recorded its parts are under 0.
    std::size_t calls() const {
        if (!std::filesystem::exists(dir_ / "calls")) return 0;
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& call : std::filesystem::directory_iterator(dir_ / "calls")) ++n;
        return n;
    }
    std::string call(std::size_t n, const std::string& part) const {
        return readAll(dir_ / "calls" / std::to_string(n) / part);
    }
    // TMPDIR points to this folder, so a status file that was not removed would show up here.
    bool temporaryFolderEmpty() const { return std::filesystem::is_empty(dir_ / "tmp"); }

    std::shared_ptr<SimDesktop> desktop_ = std::make_shared<SimDesktop>("darwin");
};

TEST_F(MacTray, TitlesThenOneSeparatorUnderTheMenuBarIcon) {
    MacTrayIcon icon(context(desktop_));
    const auto menus = desktop_->events("menu");
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0]["name"], "OrvaLINK");
    const std::filesystem::path image = menus[0]["image"].get<std::string>();
    EXPECT_EQ(image.filename(), "favicon_mac.png");
    EXPECT_EQ(image.parent_path().filename(), "images");
    EXPECT_TRUE(std::filesystem::exists(image));
    // The empty name at the end is the separator.
    EXPECT_EQ(menus[0]["items"], Json({"Open in browser", "OrvaLINK status", "Browse files", "Change AFD folder", ""}));

    desktop_->clickNow("Open in browser");
    desktop_->clickNow("");  // the separator does nothing
    ASSERT_EQ(desktop_->events("browser").size(), 1u);
    EXPECT_EQ(desktop_->events("browser")[0]["url"], "http://127.0.0.1:8080");
}

// Offers messages but no status text, and ignores new ones, so its list stays as the test gave it.
class MessagesOnly : public NotifierInterface, public MessageSource {
public:
    explicit MessagesOnly(std::vector<std::string> messages) : messages_(std::move(messages)) {}
    void addMessage(std::string_view) override {}
    std::vector<std::string> messages() const override { return messages_; }

private:
    std::vector<std::string> messages_;
};

// Has neither a status text nor messages, so the search for a text must pass over it.
class Silent : public NotifierInterface {
public:
    void addMessage(std::string_view) override {}
};

TEST(MenuBarStatusText, TheFirstMemberThatHasATextGivesIt) {
    StatusWidget empty;
    StatusWidget seven;
    for (int i = 1; i <= 7; ++i) seven.addMessage("m" + std::to_string(i));
    MessagesOnly keeper({"k1", "k2", "k3", "k4", "k5", "k6", "k7"});
    MessagesOnly none({});
    MessagesOnly one({"only"});
    Silent silent;
    // The order of the members decides: with keeper ahead of seven the answer comes from keeper,
    // cut to its last five, k3 to k7. A StatusWidget gives its whole text, all seven lines, and
    // even an empty one ends the search with its own two lines.
    const struct {
        const char* name;
        std::vector<NotifierInterface*> members;
        const char* text;
    } cases[] = {
        {"status text wins over messages", {&seven}, "m1\nm2\nm3\nm4\nm5\nm6\nm7"},
        {"an empty store still gives its text",
         {&silent, &empty, &keeper},
         "OrvaLINK is running\nNo status messages available."},
        {"messages only: the last five", {&keeper, &seven}, "k3\nk4\nk5\nk6\nk7"},
        {"empty and silent members are passed over", {&none, &silent, &one}, "only"},
        {"no member qualifies", {&silent, &none}, "OrvaLINK is running"},
        {"no members", {}, "OrvaLINK is running"},
    };
    for (const auto& c : cases) {
        NotifierList list(c.members);
        EXPECT_EQ(menuBarStatusText(list), c.text) << c.name;
    }
    // The widget has seven messages, yet passed by itself it gives the default line, because only
    // the members of a list are searched.
    EXPECT_EQ(menuBarStatusText(seven), "OrvaLINK is running");  // not a list
}

TEST_F(MacTray, StatusRunsTheDialogScriptFromAPrivateTemporaryFile) {
    StatusWidget store;
    store.addMessage("OrvaLINK is ready!");
    store.addMessage("Ä \"quoted\" \\ text");
    NotifierList notifiers({&store});
    MacTrayIcon icon(context(desktop_, &notifiers));
    desktop_->clickNow("OrvaLINK status");

    ASSERT_EQ(calls(), 1u);
    EXPECT_EQ(call(0, "argc"), "2");
    EXPECT_EQ(call(0, "arg1"), "-e");
    const std::string script = call(0, "arg2");
    // 12 is the length of the searched text including its opening quote, so start is the first
    // character of the path. The name is not known beforehand and has to be read from the script.
    const auto start = script.find("POSIX file \"") + 12;
    const std::filesystem::path file = script.substr(start, script.find('"', start) - start);
    EXPECT_EQ(file.parent_path(), dir_ / "tmp");
    EXPECT_EQ(file.extension(), ".txt");
    // The script is compared character by character, so its indentation of 16 and 20 blanks and
    // its blank lines are part of the expectation.
    const std::string s16(16, ' ');
    const std::string expected =
        "\n" + s16 + "set statusText to read POSIX file \"" + file.string() + "\"\n" + s16 + "\n" + s16 +
        "-- Create a native modal dialog with scrollable text area\n" + s16 +
        "-- Using a more sophisticated approach for better text display\n" + s16 +
        "set dialogResult to display dialog statusText with title \"OrvaLINK Status\" with icon "
        "note buttons {\"OK\"} default button \"OK\" giving up after 0\n" +
        s16 + "\n" + s16 + "-- If the dialog times out or fails, show an alternative\n" + s16 +
        "if dialogResult is false then\n" + std::string(20, ' ') +
        "display dialog \"Status information is available but too long for a simple dialog. "
        "Please check the application logs.\" with title \"OrvaLINK Status\" with icon note "
        "buttons {\"OK\"} default button \"OK\"\n" +
        s16 + "end if\n" + s16;
    EXPECT_EQ(script, expected);
    // The quotes and the backslash arrive unchanged because the text travels in the file; only the
    // file's path is written into the script.
    EXPECT_EQ(call(0, "text"), "OrvaLINK is ready!\nÄ \"quoted\" \\ text");
    // The mode was taken while the script ran: only the owner may read or write the file. The line
    // break comes from stat.
    EXPECT_EQ(call(0, "mode"), "600\n");
    // The script could still copy the file, so it was removed only after osascript had read it.
    EXPECT_TRUE(temporaryFolderEmpty());
    EXPECT_TRUE(desktop_->events("alert").empty());
    EXPECT_NE(log().find(" - INFO - Show status clicked - displayed macOS modal window\n"), std::string::npos);
}

TEST(MacDialogs, TheStatusFilePathIsEscapedForAppleScript) {
    // The path stands inside a quoted AppleScript string, so a quote or backslash in it needs a
    // backslash in front, or the string would end early or change.
    const std::string script = statusDialogScript("/tmp/a\"b\\c.txt");
    EXPECT_NE(script.find("read POSIX file \"/tmp/a\\\"b\\\\c.txt\"\n"), std::string::npos) << script;
}

TEST(MacDialogs, TheAlertCutsLongTextsByCharacters) {
    const auto repeat = [](const std::string& piece, int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += piece;
        return text;
    };
    // The limit is 500 characters, not bytes: 500 euro signs take 1500 bytes and stay whole, while
    // one more is replaced by the dots. In the last case the emoji is character 500 and keeps all
    // four of its bytes, and only the x is cut.
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"", ""},
        {repeat("a", 500), repeat("a", 500)},
        {repeat("a", 501), repeat("a", 500) + "..."},
        {repeat("€", 500), repeat("€", 500)},
        {repeat("€", 501), repeat("€", 500) + "..."},
        {repeat("a", 499) + "😀x", repeat("a", 499) + "😀..."},
    };
    for (const auto& c : cases) EXPECT_EQ(statusAlertMessage(c.text), c.shown) << c.text.size();
}

TEST_F(MacTray, AFailedDialogFallsBackToTheAlertAndStillRemovesTheFile) {
    std::string text;
    // Each é takes two bytes, so 501 of them are 1002 bytes, and the 500 characters the alert may
    // show are the first 1000 bytes.
    for (int i = 0; i < 501; ++i) text += "é";
    StatusWidget store;
    store.addMessage(text);
    NotifierList notifiers({&store});
    MacTrayIcon icon(context(desktop_, &notifiers));
    // An exit status of 1 stands for a dialog that could not be shown.
    answer("", 1);
    desktop_->clickNow("OrvaLINK status");
    ASSERT_EQ(calls(), 1u);
    // The dialog was given the full text; only the alert shortens it.
    EXPECT_EQ(call(0, "text"), text);
    const auto alerts = desktop_->events("alert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]["title"], "OrvaLINK Status");
    EXPECT_EQ(alerts[0]["message"], text.substr(0, 1000) + "...");
    EXPECT_EQ(alerts[0]["button"], "OK");
    EXPECT_TRUE(temporaryFolderEmpty());
}

TEST_F(MacTray, WithoutANotifierTheStatusEntryOnlyLogs) {
    MacTrayIcon icon(context(desktop_));
    desktop_->clickNow("OrvaLINK status");
    EXPECT_EQ(calls(), 0u);
    EXPECT_NE(log().find(" - INFO - Show status clicked (notifier not available)\n"), std::string::npos);
}

TEST_F(MacTray, ADialogThatCannotStartLeavesNoFileAndTheMenuWorks) {
    // Removing the fake is not enough, since the rest of PATH could still offer a program of that
    // name. PATH is therefore cut down to the bin folder, and the fixture's destructor restores
    // it.
    std::filesystem::remove(dir_ / "bin" / "osascript");
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    StatusWidget store;
    NotifierList notifiers({&store});
    MacTrayIcon icon(context(desktop_, &notifiers));
    desktop_->clickNow("OrvaLINK status");
    EXPECT_TRUE(temporaryFolderEmpty());
    EXPECT_NE(log().find(" - ERROR - Tray menu entry \"OrvaLINK status\" failed: osascript"), std::string::npos)
        << log();
    // The failure stayed within its own entry, so the next click is handled as usual.
    desktop_->clickNow("Open in browser");
    EXPECT_EQ(desktop_->events("browser").size(), 1u);
}

TEST_F(MacTray, BrowseFilesRunsOpenWithTheDownloadFolder) {
    // Each argument is appended with a bar behind it, so the two clicks can be read from one file.
    // The exit status 3 checks that a failing open is not logged as a failed entry.
    fakeProgram("open", "printf '%s|' \"$@\" >> \"$(dirname \"$0\")/../opened\"\nexit 3\n");
    MacTrayIcon icon(context(desktop_));
    desktop_->clickNow("Browse files");
    // Without a configured path the second click opens the current folder, which gives the dot in
    // the expected text.
    config_.updateConfig([](Json& data) { data["app"]["autoDownload"].erase("path"); });
    desktop_->clickNow("Browse files");
    EXPECT_EQ(readAll(dir_ / "opened"), (dir_ / "afd").string() + "|.|");
    EXPECT_EQ(log().find("Tray menu entry \"Browse files\" failed"), std::string::npos);
}

TEST_F(MacTray, AChosenFolderIsStoredThenTheServiceRestartsAndSaysSo) {
    MacTrayIcon icon(context(desktop_));
    // The exit that belongs to the restart stops the icon through this callback. Without it run()
    // would not return and the join below would wait forever.
    finish_.addFinishCallback([&icon] { icon.stop(); });
    // The blanks in front and the line break are trimmed, but the blank inside the name and the
    // final slash are kept.
    answer("  /Users/me/Meter files/\n");
    // The main loop runs on a thread of its own because run() blocks until the icon is stopped,
    // while the test still has to click.
    std::thread main([&] { icon.run(); });
    desktop_->click("Change AFD folder");
    main.join();  // the restart's exit quit the application
    EXPECT_EQ(call(0, "argc"), "2");
    EXPECT_EQ(call(0, "arg1"), "-e");
    EXPECT_EQ(call(0, "arg2"), "POSIX path of (choose folder with prompt \"Change AFD folder for OrvaLINK\")");
    const auto seen = settingsAtRestart();
    ASSERT_TRUE(seen);
    // The restart script copies the settings as it starts, so finding the new path there proves
    // that the save came before the restart.
    EXPECT_EQ((*seen)["app"]["autoDownload"]["path"], "/Users/me/Meter files/");

    // The notice may arrive after the main loop has ended, so it is waited for before the order of
    // events is compared.
    ASSERT_TRUE(desktop_->waitForEvents("notification", 1));
    const auto events = desktop_->events();
    const auto quitAt = std::find_if(events.begin(), events.end(), [](const Json& e) { return e["event"] == "quit"; });
    const auto noticeAt =
        std::find_if(events.begin(), events.end(), [](const Json& e) { return e["event"] == "notification"; });
    EXPECT_LT(quitAt, noticeAt);  // the notice follows the restart request
    EXPECT_EQ(*noticeAt, Json({{"event", "notification"},
                               {"title", "OrvaLINK"},
                               {"subtitle", "Downloads folder set"},
                               {"message", "/Users/me/Meter files/"}}));
    EXPECT_NE(log().find(" - INFO - Downloads folder set to /Users/me/Meter files/ via tray menu\n"),
              std::string::npos);
}

TEST_F(MacTray, TheChooserThatGivesNoFolderChangesNothing) {
    // The exit status counts before the output: a path printed with status 1 is still a cancelled
    // choice. A blank answer with status 0 is dropped without a log line. The case without
    // osascript has to come last, because the script and the old PATH are not put back for later
    // cases.
    const struct {
        const char* name;
        std::string output;
        int status;
        bool removeOsascript;
        const char* logged;  // null: nothing
    } cases[] = {
        {"cancelled", "", 1, false, " - INFO - Change AFD folder cancelled by user\n"},
        {"cancelled with output", "/Users/me\n", 1, false, " - INFO - Change AFD folder cancelled by user\n"},
        {"blank answer", " \n", 0, false, nullptr},
        {"osascript missing", "", 0, true, " - ERROR - Unexpected error while selecting downloads folder\n"},
    };
    const std::string before = downloadPath();
    for (const auto& c : cases) {
        MacTrayIcon icon(context(desktop_));
        answer(c.output, c.status);
        if (c.removeOsascript) {
            std::filesystem::remove(dir_ / "bin" / "osascript");
            ::setenv("PATH", (dir_ / "bin").c_str(), 1);
        }
        // The log grows over the cases and two of them write the same line, so only the increase
        // is compared.
        const auto loggedBefore = c.logged ? countOf(log(), c.logged) : 0;
        desktop_->clickNow("Change AFD folder");
        if (c.logged) {
            EXPECT_EQ(countOf(log(), c.logged) - loggedBefore, 1u) << c.name;
        }
        EXPECT_EQ(downloadPath(), before) << c.name;
    }
    // The fixture does not write a settings file itself, so its absence shows that nothing was
    // saved.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "config.json"));
    // No restart is expected, so a passing test waits the full time; a short limit keeps that
    // cheap.
    EXPECT_FALSE(settingsAtRestart(std::chrono::milliseconds(200)));
    EXPECT_TRUE(desktop_->events("notification").empty());
    EXPECT_FALSE(finish_.exitRequested());
}

TEST_F(MacTray, AFailedSaveIsLoggedWithoutANotification) {
    // These settings lie in a folder that was not made, so the new path cannot be written.
    Config unsaved(settingsIn(dir_ / "missing"), makeDefaultConfig(dir_.path()), nullptr, logger());
    auto withUnsaved = context(desktop_);
    // Only the settings are exchanged. The exit manager is still the fixture's, so the checks
    // below would notice a restart.
    withUnsaved.settings = &unsaved;
    MacTrayIcon icon(std::move(withUnsaved));
    answer("/Users/me/elsewhere\n");
    desktop_->clickNow("Change AFD folder");
    EXPECT_NE(log().find(" - ERROR - Failed to update config with selected downloads folder  "), std::string::npos)
        << log();
    EXPECT_TRUE(desktop_->events("notification").empty());
    EXPECT_EQ(log().find("via tray menu"), std::string::npos);
    // A restart after a failed save would come up with the old folder, so neither the script nor
    // an exit request may be seen.
    EXPECT_FALSE(settingsAtRestart(std::chrono::milliseconds(200)));
    EXPECT_FALSE(finish_.exitRequested());
}

TEST_F(MacTray, StopQuitsTheApplication) {
    MacTrayIcon icon(context(desktop_));
    // The early stop has to be remembered, or run() would block the test. The single quit event
    // shows that the two calls together end the application once.
    icon.stop();  // before run(): run() then returns at once
    icon.run();
    EXPECT_EQ(desktop_->events("quit").size(), 1u);
}

}  // namespace
}  // namespace orva
