// "getWifi" and "setWifi" over the service's action table, with fake nmcli and sudo programs on
// PATH run by the real command runner; each fake records its argument vector, standard input,
// environment and process id.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/wifi_control.hpp"
#include "unit/actions/settings_test_support.hpp"

namespace orva {
namespace {

namespace fs = std::filesystem;
using test::readAll;
using test::writeText;

// What one run of a fake recorded.
struct Call {
    // The first entry is the fake's bare name, written by the script itself, followed by the
    // arguments it received.
    std::vector<std::string> argv;
    std::string input;
    std::string environment;
    // The shell's own id. A hanging fake replaces itself by exec, so this stays the id of the
    // sleeping process.
    pid_t pid = 0;
};

// Puts the two fakes on PATH and steers them through files in the temporary directory: answer()
// and hang() write what a step shall do, the fake reads it when it runs, and recorded() reads back
// what each run left under calls().
class WifiRequests : public test::SettingsRequests {
protected:
    void SetUp() override {
        fs::create_directories(bin());
        fs::create_directories(calls());
        writeFake("nmcli");
        writeFake("sudo");
        // Copied into a string before setenv, which may invalidate the pointer that getenv
        // returned.
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", bin().c_str(), 1);
        oldCwd_ = fs::current_path();
        // A command smuggled in through a network name would create its file in the working
        // directory, so that is made the temporary directory, where the tests look for such files.
        fs::current_path(dir_.path());
        // Runs last, so the fakes and PATH are in place before the base sets up its part.
        test::SettingsRequests::SetUp();
    }
    void TearDown() override {
        ::setenv("PATH", oldPath_.c_str(), 1);
        // PATH and the working directory belong to the whole process, so both are put back for the
        // tests that follow.
        fs::current_path(oldCwd_);
    }
    void customise(ActionContext& context) override {
        WifiLimits limits;
        // One value limits all three steps. It is read here, so a test that changes joinLimit must
        // call build() afterwards.
        limits.query = limits.rescan = limits.join = joinLimit;
        context.wifi = std::make_shared<WifiControl>(runner_, limits);
        // Pauses are noted instead of slept, so the wait between rescan and join costs no time and
        // can be checked.
        context.wifiPause = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); };
    }

    fs::path bin() const { return dir_ / "bin"; }
    fs::path calls() const { return dir_ / "calls"; }

    // The fake's behaviour per step ("list", "key", "rescan", "connect"): what it prints, its
    // exit status, or that it hangs.
    void answer(const std::string& step, const std::string& out, int exit = 0, const std::string& err = "") {
        // All three files are written on each call, so nothing of an earlier answer remains:
        // answer("rescan", "") after a failure brings the step back to exit status 0 with no error
        // text.
        writeText(dir_ / (step + ".out"), out);
        writeText(dir_ / (step + ".err"), err);
        writeText(dir_ / (step + ".exit"), std::to_string(exit));
    }
    // Only the file's existence counts, and the fake tests it before the other files, so a hang
    // wins over an answer.
    void hang(const std::string& step) { writeText(dir_ / (step + ".hang"), ""); }

    // Writes a shell script that names its record folder after the number of folders already
    // there: the first run gets 000, the second 001. This holds because the runs come one after
    // another. Reading standard input to its end means that a caller who keeps the pipe open would
    // block the fake.
    void writeFake(const std::string& name) {
        const fs::path script = bin() / name;
        std::ofstream out(script);
        // The script sets its own PATH because the one it inherits holds only the fakes. The step
        // is "list" unless an argument is exactly "rescan" or "connect"; the sudo check comes
        // after that loop, so a sudo run is "key" whatever its arguments are.
        out << "#!/bin/sh\n"
               "PATH=/usr/bin:/bin\n"
               "dir='"
            << dir_.path().string()
            << "'\n"
               "n=$(ls \"$dir/calls\" | wc -l)\n"
               "call=\"$dir/calls/$(printf %03d \"$n\")\"\n"
               "mkdir \"$call\"\n"
               "printf '%s\\n' '"
            << name
            << "' \"$@\" > \"$call/argv\"\n"
               "cat > \"$call/stdin\"\n"
               "env > \"$call/env\"\n"
               "echo $$ > \"$call/pid\"\n"
               "step=list\n"
               "for a in \"$@\"; do case \"$a\" in rescan) step=rescan;; connect) step=connect;; esac; done\n"
               "[ '"
            << name
            << "' = sudo ] && step=key\n"
               "[ -f \"$dir/$step.hang\" ] && exec sleep 1000\n"
               "[ -f \"$dir/$step.out\" ] && cat \"$dir/$step.out\"\n"
               "[ -f \"$dir/$step.err\" ] && cat \"$dir/$step.err\" >&2\n"
               "exit $(cat \"$dir/$step.exit\" 2>/dev/null || echo 0)\n";
        // Closed before the script can be run: the text is flushed, and Linux may refuse to
        // execute a file still open for writing.
        out.close();
        ::chmod(script.c_str(), 0755);
    }

    // Directory iteration has no fixed order. The zero-padded folder names make the sorted order
    // the order of the runs, up to 1000 of them.
    std::vector<Call> recorded() const {
        std::vector<fs::path> folders;
        for (const auto& entry : fs::directory_iterator(calls())) folders.push_back(entry.path());
        std::sort(folders.begin(), folders.end());
        std::vector<Call> out;
        for (const auto& folder : folders) {
            Call call;
            std::istringstream lines(readAll(folder / "argv"));
            // One argument per line, so spaces inside an argument survive, while an argument
            // holding a line break would come back as two.
            for (std::string line; std::getline(lines, line);) call.argv.push_back(line);
            call.input = readAll(folder / "stdin");
            call.environment = readAll(folder / "env");
            call.pid = std::atoi(readAll(folder / "pid").c_str());
            out.push_back(std::move(call));
        }
        return out;
    }

    Json setWifi(Json params) { return request("setWifi", std::move(params)); }

    std::chrono::milliseconds joinLimit{5000};
    std::vector<std::chrono::milliseconds> pauses;

private:
    PosixCommandRunner runner_;
    std::string oldPath_;
    fs::path oldCwd_;
};

// In nmcli's terse output (-t) a colon separates the fields, and a colon or backslash inside a
// value is escaped with a backslash.
const std::vector<std::string> kListArgv{"nmcli", "-t", "-f", "ACTIVE,SSID", "dev", "wifi"};

TEST_F(WifiRequests, GetWifiAnswersTheActiveNetworkAndItsKey) {
    answer("list", "no:Other\nyes:Home Net\n");
    answer("key", "secret\n");
    const Json reply = request("getWifi", Json::object());
    EXPECT_EQ(reply.dump(),
              R"({"Request":"getWifi","Status":"ok","Response":{"ssid":"Home Net","password":"secret"}})");
    const auto runs = recorded();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].argv, kListArgv);
    // The SSID found in the first run serves as the connection's id in the second.
    EXPECT_EQ(runs[1].argv, (std::vector<std::string>{"sudo", "nmcli", "-s", "-g", "802-11-wireless-security.psk",
                                                      "connection", "show", "id", "Home Net"}));
    // The key is in the answer, never in the log.
    EXPECT_EQ(logText().find("secret"), std::string::npos);
}

TEST_F(WifiRequests, GetWifiFailuresGiveTheEmptyAnswer) {
    const Json empty = Json::parse(R"({"ssid":"","password":""})");
    struct Case {
        const char* name;
        std::string list;
        int keyExit;
        Json expected;
        std::size_t runs;
    };
    // The last field is the number of commands run: 1 when no active network is found, so that
    // sudo is never asked, and 2 when the key is looked up. In the escape case the fake prints
    // yes:a\:b\\c, which must be read as a:b\c, and the key k\:ey as k:ey. When sudo refuses, even
    // the SSID already found is dropped from the answer.
    const Case cases[] = {
        {"no active line", "no:Other\nno:Else\n", 0, empty, 1},
        {"nothing at all", "", 0, empty, 1},
        {"escaped colon and backslash", "yes:a\\:b\\\\c\n", 0, Json{{"ssid", "a:b\\c"}, {"password", "k:ey"}}, 2},
        {"two active lines: the first", "yes:First\nyes:Second\n", 0, Json{{"ssid", "First"}, {"password", "k:ey"}}, 2},
        {"sudo refusing", "yes:Home\n", 1, empty, 2},
    };
    for (const auto& c : cases) {
        // Empties the records, so each case counts its own runs from 000.
        fs::remove_all(calls());
        fs::create_directories(calls());
        answer("list", c.list);
        answer("key", "k\\:ey\n", c.keyExit, c.keyExit ? "sudo: a password is required\n" : "");
        const Json reply = request("getWifi", Json::object());
        EXPECT_EQ(reply["Status"], "ok") << c.name;
        EXPECT_EQ(reply["Response"], c.expected) << c.name;
        EXPECT_EQ(recorded().size(), c.runs) << c.name;
        if (c.runs == 2) {
            // The refused case expects an empty SSID in the answer, so the name that was asked for
            // is compared with "Home" instead.
            EXPECT_EQ(recorded()[1].argv.back(), c.keyExit ? "Home" : c.expected["ssid"].get<std::string>());
        }
    }
    EXPECT_NE(logText().find(" - ERROR - Get Wifi error sudo: a password is required"), std::string::npos);

    ::setenv("PATH", (dir_ / "nowhere").c_str(), 1);
    // PATH now points to a directory that does not exist, so nmcli cannot be started; the client
    // still gets the empty answer.
    EXPECT_EQ(request("getWifi", Json::object())["Response"], empty);
}

TEST_F(WifiRequests, SetWifiRescansWaitsAndJoinsWithTheKeyOnStandardInputOnly) {
    const std::string key = "p@ss word";
    const Json reply = setWifi({{"ssid", "Home Net"}, {"password", key}});
    EXPECT_EQ(reply.dump(), R"({"Request":"setWifi","Status":"ok"})");
    const auto runs = recorded();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"nmcli", "dev", "wifi", "rescan"}));
    // With --ask nmcli reads the missing key from standard input. Its own wait of 45 s lies below
    // the 60 s default join limit, so nmcli can report its failure before it is killed.
    EXPECT_EQ(runs[1].argv,
              (std::vector<std::string>{"nmcli", "--ask", "--wait", "45", "dev", "wifi", "connect", "Home Net"}));
    EXPECT_EQ(runs[0].input, "");
    EXPECT_EQ(runs[1].input, key + "\n");
    for (const auto& run : runs) {
        EXPECT_EQ(run.environment.find(key), std::string::npos);
        // Searching for the first part of the key also finds one that was split at its space.
        for (const auto& arg : run.argv) EXPECT_EQ(arg.find("p@ss"), std::string::npos);
    }
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)}));
    const auto log = logText();
    EXPECT_EQ(log.find("p@ss"), std::string::npos);
    EXPECT_NE(log.find("ssid: Home Net"), std::string::npos);
    EXPECT_NE(log.find("WiFi connection successful"), std::string::npos);
}

TEST_F(WifiRequests, ANameReachesNmcliAsOneArgumentAndNothingElseRuns) {
    // Each of the first three names would create a file if a shell ever expanded it; the last one
    // checks that outer spaces are kept.
    const std::string names[] = {"a$(touch p1)\"'", "b`touch p2` c", "x;touch p3 &&", " lead and trail "};
    for (const auto& name : names) {
        fs::remove_all(calls());
        fs::create_directories(calls());
        EXPECT_EQ(setWifi({{"ssid", name}, {"password", "k"}})["Status"], "ok") << name;
        const auto runs = recorded();
        ASSERT_EQ(runs.size(), 2u) << name;
        EXPECT_EQ(runs[1].argv.back(), name);
        // Seven fixed arguments, from "nmcli" to "connect", and the name as the eighth, so the
        // name was not split.
        EXPECT_EQ(runs[1].argv.size(), 8u);
    }
    for (const char* marker : {"p1", "p2", "p3"}) EXPECT_FALSE(fs::exists(dir_ / marker)) << marker;
}

TEST_F(WifiRequests, SetWifiRefusesBadValuesBeforeAnyCommand) {
    struct Case {
        Json params;
        std::string message;
    };
    // An absent and an empty value get the same "missing" message, while the other refusals name
    // the rule broken. A leading "-" could be taken by nmcli for an option, and a line break in
    // the password would end the key early, since it is sent as one line.
    const Case cases[] = {
        {Json::object(), "The \"ssid\" parameter is missing"},
        {{{"ssid", ""}, {"password", "k"}}, "The \"ssid\" parameter is missing"},
        {{{"ssid", "Home"}}, "The \"password\" parameter is missing"},
        {{{"ssid", "Home"}, {"password", ""}}, "The \"password\" parameter is missing"},
        {{{"ssid", 5}, {"password", "k"}}, "Error configuring WiFi: the SSID must be text"},
        {{{"ssid", "-x"}, {"password", "k"}}, "Error configuring WiFi: the SSID must not start with \"-\""},
        {{{"ssid", std::string(33, 'a')}, {"password", "k"}},
         "Error configuring WiFi: the SSID is longer than 32 bytes"},
        {{{"ssid", "a\nb"}, {"password", "k"}}, "Error configuring WiFi: the SSID holds control characters"},
        {{{"ssid", "Home"}, {"password", 12345678}}, "Error configuring WiFi: the password must be text"},
        {{{"ssid", "Home"}, {"password", "k\nnext"}}, "Error configuring WiFi: the password holds control characters"},
    };
    for (const auto& c : cases) {
        const Json reply = setWifi(c.params);
        EXPECT_EQ(reply["Status"], "error") << c.params.dump();
        EXPECT_EQ(reply["StatusMessage"], c.message) << c.params.dump();
    }
    // 32 bytes is the longest SSID accepted; the case above with 33 is refused.
    EXPECT_EQ(setWifi({{"ssid", std::string(32, 'a')}, {"password", "k"}})["Status"], "ok");
    // Both runs belong to the accepted request just above, so the ten refused ones started no
    // command.
    EXPECT_EQ(recorded().size(), 2u);
    EXPECT_EQ(call({{"Request", "setWifi"}})["StatusMessage"], "The \"ssid\" parameter is missing");
}

TEST_F(WifiRequests, FailedCommandsAnswerNmclisOwnText) {
    answer("rescan", "", 1, "Error: x\n");
    Json reply = setWifi({{"ssid", "Home"}, {"password", "k"}});
    EXPECT_EQ(reply["StatusMessage"], "Failed to connect to WiFi network: Error: x\n");
    EXPECT_EQ(recorded().size(), 1u);  // no join after a failed rescan
    // The pause comes only after a successful rescan.
    EXPECT_TRUE(pauses.empty());

    // Lets the rescan succeed again, so that the second request gets as far as the join.
    answer("rescan", "");
    answer("connect", "", 4, "Error: Connection activation failed: Secrets were required, but not provided.\n");
    reply = setWifi({{"ssid", "Home"}, {"password", "wrong"}});
    EXPECT_EQ(reply["StatusMessage"],
              "Failed to connect to WiFi network: Error: Connection activation failed: Secrets were required, but not "
              "provided.\n");
    const auto log = logText();
    // One failure is logged twice: first with nmcli's bare text, then with the message that the
    // client receives.
    EXPECT_NE(log.find(" - ERROR - WiFi configuration error: Error: x"), std::string::npos);
    EXPECT_NE(log.find(" - ERROR - Set Wifi error Failed to connect to WiFi network: Error: x"), std::string::npos);

    ::setenv("PATH", (dir_ / "nowhere").c_str(), 1);
    reply = setWifi({{"ssid", "Home"}, {"password", "k"}});
    // A command that cannot be started gets a different prefix from one that ran and failed. Only
    // the prefix is compared; rfind with position 0 tests the beginning of the text.
    EXPECT_EQ(reply.value("StatusMessage", "").rfind("Error configuring WiFi: ", 0), 0u) << reply.dump();
}

TEST_F(WifiRequests, AHangingNmcliIsKilledAtItsLimit) {
    joinLimit = std::chrono::milliseconds(300);
    // The limit goes into WifiControl when the context is made, so the new 300 ms counts only
    // after this rebuild.
    build();
    hang("connect");
    const auto start = std::chrono::steady_clock::now();
    const Json reply = setWifi({{"ssid", "Home"}, {"password", "k"}});
    // The fake would sleep for 1000 s, so a return within 5 s means that the limit ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(reply["StatusMessage"], "Error configuring WiFi: nmcli did not answer within 300 ms");
    const auto runs = recorded();
    ASSERT_EQ(runs.size(), 2u);
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH means that it was
    // killed and also reaped, since a zombie would still be found.
    EXPECT_EQ(::kill(runs[1].pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);

    // The service's own limits.
    EXPECT_STREQ(WifiTimedOut(WifiLimits{}.join).what(), "nmcli did not answer within 60 s");
    EXPECT_EQ(WifiLimits{}.query, std::chrono::seconds(10));
    EXPECT_EQ(WifiLimits{}.rescan, std::chrono::seconds(30));
}

TEST(WifiTable, TheRequestsExistOnlyWithoutAlwaysToken) {
    const auto withToken = actionTableNames(true);
    EXPECT_EQ(std::count(withToken.begin(), withToken.end(), "getWifi"), 0);
    EXPECT_EQ(std::count(withToken.begin(), withToken.end(), "setWifi"), 0);
    const auto without = actionTableNames(false);
    // Stops the test here on a shorter list, where size() - 2 would wrap around and index far
    // outside it.
    ASSERT_GE(without.size(), 2u);
    EXPECT_EQ(without[without.size() - 2], "setWifi");
    EXPECT_EQ(without.back(), "getWifi");

    ActionContext context;
    context.alwaysToken = true;
    InterpretInterface dispatcher(buildActionTable(context), DispatcherOptions{true, nullptr});
    EXPECT_FALSE(dispatcher.Actions().contains("getWifi"));
    EXPECT_FALSE(dispatcher.Actions().contains("setWifi"));
    // A request that stays available shows that the table was built and lacks only the Wi-Fi rows.
    EXPECT_TRUE(dispatcher.Actions().contains("getConfig"));
}

}  // namespace
}  // namespace orva
