/*
 * Runs the service on a run of free ports and checks who answers where: on the configured ports,
 * after one of them is taken, and beside a second copy. The last test stops the service by signal
 * and looks for each meter's disconnection in the log. The tests share one pattern: reserve the
 * ports, write them into the settings, start, and wait for the ready line before anything is
 * asked. Without that wait a refused connection would say nothing about the port.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/harness.hpp"
#include "support/loopback.hpp"

namespace orva::e2e {
namespace {

// Keeps a port occupied for as long as the object lives. The constructor does not throw on
// failure, so ok() has to be checked before a test relies on the port being taken.
class Holder {
public:
    explicit Holder(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in addr = test::loopbackAddress(port);
        // Connections are never accepted, so a client that reaches this socket gets no HTTP reply
        // and cannot be mistaken for the service. listen is tried only if bind succeeded.
        ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
    }
    ~Holder() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// Three consecutive ports nobody holds, reserved for this test.
int freeRun() { return test::freeLoopbackPorts(3); }

// An unknown request is enough: the service still replies with status 200 and a JSON body holding
// "Status". A failed connection throws and counts as no answer.
bool answersJson(int port) {
    try {
        const auto reply = postJson(port, {{"Request", "nosuchRequest"}});
        const Json body = reply.json();
        return reply.status == 200 && body.is_object() && body.contains("Status");
    } catch (const std::exception&) {
        return false;
    }
}

TEST(Ports, ApiAndWebSocketAnswerOnTheirPorts) {
    const int api = freeRun();
    ASSERT_NE(api, 0);
    ServiceOptions options;
    options.config = Json{{"app", {{"tcpPort", api}, {"wsPort", api + 1}, {"activeUI", false}}}};
    Service service(options);
    service.start();
    ASSERT_TRUE(service.waitForOutput("OrvaLINK is ready!")) << service.output() << service.errors();
    EXPECT_TRUE(answersJson(api));
    EXPECT_NO_THROW(WebSocketClient client(api + 1));
    EXPECT_NE(service.output().find("WebSocket Port: " + std::to_string(api + 1)), std::string::npos);
    EXPECT_EQ(service.terminate(), 0);
}

TEST(Ports, ATakenApiPortMovesBothServersApart) {
    const int api = freeRun();
    ASSERT_NE(api, 0);
    // Must come before the start and stay in scope to the end. With api = 9000, HTTP finds 9000
    // taken and moves to 9001; that was the WebSocket port, which therefore moves on to 9002.
    Holder taken(api);
    ASSERT_TRUE(taken.ok());
    ServiceOptions options;
    options.config = Json{{"app", {{"tcpPort", api}, {"wsPort", api + 1}, {"activeUI", false}}}};
    Service service(options);
    service.start();
    ASSERT_TRUE(service.waitForOutput("OrvaLINK is ready!")) << service.output() << service.errors();
    const auto out = service.output();
    EXPECT_NE(
        out.find("Warning. " + std::to_string(api) + " is unavailable using " + std::to_string(api + 1) + " instead."),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("WebSocket Port: " + std::to_string(api + 2)), std::string::npos) << out;
    EXPECT_TRUE(answersJson(api + 1));
    EXPECT_NO_THROW(WebSocketClient client(api + 2));
    EXPECT_EQ(service.terminate(), 0);
}

TEST(Ports, ASecondCopyLeavesTheFirstAnswering) {
    const int api = freeRun();
    ASSERT_NE(api, 0);
    ServiceOptions options;
    options.config = Json{{"app", {{"tcpPort", api}, {"wsPort", api + 1}, {"activeUI", false}}}};
    options.simDevices = Json::array({{{"type", "617"}, {"subtype", "1"}, {"serial", "30001"}}});
    Service first(options);
    first.start();
    ASSERT_TRUE(first.waitForOutput("OrvaLINK is ready!")) << first.errors();
    // The same folder means the same settings, so the second copy asks for the very ports the
    // first one holds.
    Service second = Service::sameFolderAs(first);
    second.start();
    const auto status = second.waitExit();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    // Asked after the second copy has exited, so damage done by its start or its exit would show.
    EXPECT_TRUE(answersJson(api));
    EXPECT_EQ(first.terminate(), 0);
}

TEST(Shutdown, SigtermTellsEveryMeterItIsDisconnected) {
    const int api = freeRun();
    ASSERT_NE(api, 0);
    ServiceOptions options;
    options.config = Json{{"app", {{"tcpPort", api}, {"wsPort", api + 1}, {"activeUI", false}}}};
    options.simDevices = Json::array({{{"type", "617"}, {"subtype", "1"}, {"serial", "40001"}},
                                      {{"type", "617"}, {"subtype", "1"}, {"serial", "40002"}}});
    Service service(options);
    service.start();
    ASSERT_TRUE(service.waitForOutput("OrvaLINK is ready!")) << service.errors();
    // Both device loops must be running before the signal, or there would be no device object
    // whose end could be logged.
    ASSERT_TRUE(service.waitForLog("Starting loop for device 40001")) << service.log();
    ASSERT_TRUE(service.waitForLog("Starting loop for device 40002")) << service.log();
    const auto before = std::chrono::steady_clock::now();
    // The allowance of 8 s is wider than the 6 s checked next, so a slow stop can still report its
    // exit status and fails on the time alone.
    EXPECT_EQ(service.terminate(8s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 6s);
    const auto log = service.log();
    const auto exiting = log.find(" - WARNING - Exiting Orvalink\n");
    ASSERT_NE(exiting, std::string::npos);
    for (const char* serial : {"40001", "40002"}) {
        // The search begins at the exit line, so an earlier disconnection does not count. The
        // spelling and the double space must match the log text exactly.
        EXPECT_NE(log.find("serial: " + std::string(serial) + "  Device object is beeing destroyed", exiting),
                  std::string::npos)
            << serial << "\n"
            << log.substr(exiting);
    }
}

}  // namespace
}  // namespace orva::e2e
