/*
 * Checks the life of one service process: the order of its start-up messages on stdout and in the
 * log, the refusal of a second copy in the same folder, and the orderly stop on a termination
 * signal. Each test takes its ports from portSettings and waits for the ready line before it goes
 * on. The log is compared by position, because the order of the lines matters as much as their
 * presence.
 */
#include <gtest/gtest.h>

#include <regex>

#include "e2e/harness.hpp"

namespace orva::e2e {
namespace {

// The default ports when this machine has them free, else two others.
Json portSettings(int& api, int& ws) {
    api = 8000;
    ws = 8001;
    // A port that answers is in use. If either default is, both are replaced, so the pair is never
    // half default.
    if (portAnswers(api) || portAnswers(ws)) {
        api = freePort();
        // The neighbouring port is preferred. For api = 65535 the sum 65536 is no valid port; the
        // range test comes first, so it is never probed and another free port is taken.
        ws = api + 1 <= 65535 && !portAnswers(api + 1) ? api + 1 : freePort();
    }
    Json config = {{"app", {{"tcpPort", api}, {"wsPort", ws}}}};
    return config;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(StartUp, MessagesInOrderOnStdoutAndInTheLog) {
    int api = 0, ws = 0;
    ServiceOptions options;
    options.config = portSettings(api, ws);
    Service service(options);
    service.start();
    ASSERT_TRUE(service.waitForOutput("OrvaLINK is ready!")) << service.output() << service.errors();

    // These are beginnings of lines, so the rest, such as the version number, may vary.
    const std::vector<std::string> expected = {"OrvaLINK is starting...",
                                               "OrvaLINK version: ", "WebSocket Port: " + std::to_string(ws),
                                               "Could not reach the update server", "OrvaLINK is ready!"};
    const auto out = lines(service.output());
    std::size_t at = 0;
    for (const auto& line : out)
        if (at < expected.size() && line.rfind(expected[at], 0) == 0) ++at;
    EXPECT_EQ(at, expected.size()) << service.output();

    const auto log = service.log();
    const std::regex first(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - INFO - Logger initiallized\.\n)");
    EXPECT_TRUE(std::regex_search(log, first)) << log;
    std::size_t position = 0;
    for (const auto& text : expected) {
        // Each search starts where the last message was found, so a message logged before its
        // predecessor is not found and fails the test.
        const auto found = log.find(" - INFO - " + text, position);
        ASSERT_NE(found, std::string::npos) << text << "\n" << log;
        position = found;
    }
    EXPECT_NE(log.find(" - INFO - websocket enabled: True\n"), std::string::npos);
    // No temporary copy of the settings file may be left behind once start-up is done.
    EXPECT_FALSE(std::filesystem::exists(service.folder() / "config.json.tmp"));

    EXPECT_EQ(service.terminate(), 0);
    EXPECT_NE(service.log().find(" - WARNING - Exiting Orvalink\n"), std::string::npos);
}

TEST(StartUp, ASecondCopyExitsAndTheFirstKeepsRunning) {
    int api = 0, ws = 0;
    ServiceOptions options;
    options.config = portSettings(api, ws);
    Service first(options);
    first.start();
    ASSERT_TRUE(first.waitForOutput("OrvaLINK is ready!")) << first.errors();
    // The discovery broadcast starts after the ready line: its lines end start-up's log.
    ASSERT_TRUE(first.waitForLog(" - INFO - All local IPs: ")) << first.log();
    const auto logBefore = first.log();

    Service second = Service::sameFolderAs(first);
    second.start();
    const auto status = second.waitExit();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    // The refusal goes to stderr and must come before the first start-up message, which is
    // therefore absent from stdout.
    EXPECT_NE(second.errors().find("already running"), std::string::npos);
    EXPECT_EQ(second.output().find("OrvaLINK is starting..."), std::string::npos);
    // The refused copy left the running one's log alone.
    EXPECT_EQ(first.log(), logBefore);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(first.terminate(), 0);
}

TEST(StartUp, TerminationSignalRunsTheOrderlyShutdown) {
    int api = 0, ws = 0;
    ServiceOptions options;
    options.config = portSettings(api, ws);
    Service service(options);
    service.start();
    ASSERT_TRUE(service.waitForOutput("OrvaLINK is ready!"));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(service.terminate(5s), 0);
    // Tighter than the 5 s allowed for the stop, so a slow shutdown fails here while its exit
    // status is still known.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    const auto log = service.log();
    EXPECT_LT(log.find(" - INFO - Exit requested\n"), log.find(" - WARNING - Exiting Orvalink\n"));
}

}  // namespace
}  // namespace orva::e2e
