/*
 * Checks the environment lookup, the search for a free TCP port, the search for a USB serial
 * adapter and the test for the program's own path. The port tests occupy real ports through a
 * small socket holder, so the code under test meets the kernel's own answer; the race between
 * search and bind is played with callbacks instead. The adapter tests feed scripted port lists,
 * then a copy of the sysfs layout built in a temporary folder. Where a port may be in use on the
 * machine, the test skips that check.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <vector>

#include "core/helpers.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"

namespace orva {
namespace {

using orva::test::TempDir;
using orva::test::writeText;

TEST(EnvVariable, ReadsTheEnvironmentFileThenTheProcessEnvironment) {
    struct Case {
        const char* file;          // nullptr: no environment file
        const char* processValue;  // nullptr: unset in the process environment
        const char* expected;
    };
    // A key present in the file wins even when its value is empty, so the third row gives "" and
    // not C9. A line without '=' does not count as the key, nor does one with a leading space or
    // export. The value ends at a second '=', so A1=B2 gives A1, while quotes are kept and
    // surrounding blanks are dropped.
    const Case cases[] = {
        {"KD72_SERIAL=  A123\n", nullptr, "A123"},
        {"KD72_SERIAL=\"A123\"\n", nullptr, "\"A123\""},
        {"KD72_SERIAL=\n", "C9", ""},
        {"KD72_SERIAL_OLD=B7\nKD72_SERIAL=A123\n", nullptr, "A123"},
        {"KD72_SERIAL_OLD=B7\n", "C9", "C9"},
        {"KD72_SERIAL=A1=B2\n", nullptr, "A1"},
        {"KD72_SERIAL\n", "C9", "C9"},
        {" KD72_SERIAL=A123\n", nullptr, ""},
        {"# KD72_SERIAL=X\nexport KD72_SERIAL=Y\nKD72_SERIAL=\tZ1\r\n", nullptr, "Z1"},
        {nullptr, nullptr, ""},
        {nullptr, "C9", "C9"},
        {nullptr, "", ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = dir / "environment";
        if (c.file) writeText(file, c.file);
        // The variable outlives a round of the loop, so each row must either overwrite it or unset
        // it; otherwise a C9 from an earlier row would answer a later one.
        if (c.processValue)
            ::setenv("KD72_SERIAL", c.processValue, 1);
        else
            ::unsetenv("KD72_SERIAL");
        EXPECT_EQ(get_env_variable("KD72_SERIAL", file), c.expected) << (c.file ? c.file : "(no file)");
    }
    ::unsetenv("KD72_SERIAL");
}

// Occupies a TCP port from construction until close() or destruction. A failed bind or listen does
// not throw; it is kept for ok(), which a test has to ask before relying on the port.
class Listener {
public:
    explicit Listener(const char* address, int port = 0, bool reuse = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        // The option has an effect on the bind only when it is set before it.
        if (reuse) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
        // With port 0 the kernel picks the number during bind, so the real one has to be read back
        // from the socket.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { close(); }
    // May be called twice, as the destructor does after an explicit close: the descriptor is reset
    // to -1. The port number stays, so a test can still ask about the port it has just given up.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
};

TEST(PortSearch, PortBusyOnEitherAddressCountsAsTaken) {
    for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
        Listener busy(address);
        ASSERT_TRUE(busy.ok());
        EXPECT_FALSE(is_port_free(busy.port())) << address;
    }
}

TEST(PortSearch, MovesToTheNextFreePortAndSaysSo) {
    // A reserved port: one the kernel handed out could be taken by another test once closed.
    Listener busy("127.0.0.1", test::freeLoopbackPort());
    ASSERT_TRUE(busy.ok());
    std::ostringstream notices;
    const int port = get_available_port(busy.port(), notices);
    EXPECT_GT(port, busy.port());
    EXPECT_EQ(notices.str(), "Warning. " + std::to_string(busy.port()) + " is unavailable using " +
                                 std::to_string(port) + " instead.\n");

    // With the port released, the same search must return the starting port and write no notice.
    busy.close();
    std::ostringstream quiet;
    EXPECT_EQ(get_available_port(busy.port(), quiet), busy.port());
    EXPECT_EQ(quiet.str(), "");
}

// The first port is closed before the search, so it is free to bind; the set of handed-out ports
// is what makes the search pass it over.
TEST(PortSearch, SkipsPortsHandedOutAndJumpsPastLowPorts) {
    Listener holder("127.0.0.1");
    const int handedOut = holder.port();
    holder.close();
    std::ostringstream notices;
    EXPECT_GT(get_available_port(handedOut, notices, {handedOut}), handedOut);

    // Port 2999 may belong to another process; then the bind fails and this check is left out.
    Listener low("127.0.0.1", 2999, true);
    if (low.ok()) {
        EXPECT_GE(get_available_port(2999, notices), 3000);
    }

    // Port 0 is no port to search from and comes back unchanged.
    EXPECT_EQ(get_available_port(0, notices), 0);
}

TEST(PortSearch, NoPortLeftIsAnError) {
    // 65535 is the highest TCP port, so with it taken the search has no number left to step to.
    Listener top("0.0.0.0", 65535, true);
    if (!top.ok()) GTEST_SKIP() << "65535 already in use";
    std::ostringstream notices;
    try {
        get_available_port(65535, notices);
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No available ports found");
    }
    // A start beyond the range must fail too. Cut to 16 bits, 70000 would become 4464 and name an
    // unrelated port.
    EXPECT_THROW(get_available_port(70000, notices), std::runtime_error);
}

// Two services starting side by side may both see a port free; the one whose bind comes second
// goes on searching, and what it announces is the port it holds.
TEST(PortSearch, APortTakenBetweenTheSearchAndTheBindIsPassedOver) {
    const std::set<int> takenMeanwhile = {3000, 3001};
    std::vector<int> tried;
    // Each search begins at 3000 with an empty set of handed-out ports, so a port lost in an
    // earlier round can be passed over only through the isFree probe it is given.
    const auto search = [](std::ostream& notices, const PortProbe& isFree) {
        return get_available_port(3000, notices, {}, isFree);
    };
    // Plays the service's bind: the order of attempts is recorded, and 3000 and 3001 are lost
    // although the probe called them free.
    const auto start = [&](int port) {
        tried.push_back(port);
        if (takenMeanwhile.contains(port)) throw PortTaken(port);
    };
    std::ostringstream notices;
    EXPECT_EQ(startOnFreePort(search, start, notices, [](int) { return true; }), 3002);
    EXPECT_EQ(tried, (std::vector<int>{3000, 3001, 3002}));
    // The rounds that lost 3000 and 3001 leave no notice of their own; one line names the first
    // port and the one finally held.
    EXPECT_EQ(notices.str(), "Warning. 3000 is unavailable using 3002 instead.\n");

    // A start that fails otherwise is not retried; one that keeps losing its port gives up.
    tried.clear();
    EXPECT_THROW(startOnFreePort(
                     search,
                     [&](int port) {
                         tried.push_back(port);
                         throw std::runtime_error("no key");
                     },
                     notices, [](int) { return true; }),
                 std::runtime_error);
    EXPECT_EQ(tried.size(), 1u);
    tried.clear();
    // The last argument limits the attempts: four starts, 3000 to 3003, and then the PortTaken of
    // the last one reaches the caller.
    EXPECT_THROW(startOnFreePort(
                     search,
                     [&](int port) {
                         tried.push_back(port);
                         throw PortTaken(port);
                     },
                     notices, [](int) { return true; }, 4),
                 PortTaken);
    EXPECT_EQ(tried, (std::vector<int>{3000, 3001, 3002, 3003}));
}

// After a restart the old API port still has connections in TIME_WAIT; the search must not
// move the API away from its configured port because of them.
TEST(PortSearch, LingeringConnectionsOfAnEarlierRunDoNotMoveThePort) {
    // SO_REUSEADDR is set here as well, because Linux looks at the flag on both the old and the
    // new socket when a port is bound again.
    Listener server("127.0.0.1", 0, true);
    ASSERT_TRUE(server.ok());
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    // The kernel completes the connection from the listen backlog, so connecting before accept
    // does not block this single thread.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int accepted = ::accept(server.fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);  // the server side closes first and keeps the port in TIME_WAIT
    ::usleep(20000);
    ::close(client);
    server.close();
    ::usleep(20000);
    // A bind without SO_REUSEADDR is refused while such a connection lingers, so the probe has to
    // allow for it.
    EXPECT_TRUE(is_port_free(server.port()));
}

// Gives one scripted pass per call, in order, and an empty list once the script has run out, like
// a machine with nothing plugged in.
class FakeLister : public SerialPortLister {
public:
    std::vector<std::vector<SerialPortInfo>> passes;
    int calls = 0;
    std::vector<SerialPortInfo> list() override {
        const auto i = static_cast<std::size_t>(calls++);
        return i < passes.size() ? passes[i] : std::vector<SerialPortInfo>{};
    }
};

TEST(FtdiSearch, FindsTheAdapterByUsbIds) {
    const SerialPortInfo ftdi{"/dev/ttyUSB1", 0x0403, 0x6001};
    const SerialPortInfo other{"/dev/ttyUSB0", 0x10c4, 0xea60};
    const SerialPortInfo noIds{"/dev/ttyS0", 0, 0};
    struct Case {
        std::vector<std::vector<SerialPortInfo>> passes;
        std::string vid, pid;
        int retries;
        std::optional<std::string> expected;
        int expectedSleeps;
    };
    // The ids are hexadecimal text and match in either case, so "10C4" finds 0x10c4. Waiting
    // happens between passes, not after the last: three passes without a match sleep twice. With 0
    // retries nothing is found, even with the adapter present.
    const Case cases[] = {
        {{{noIds, other, ftdi}}, "0403", "6001", 3, "/dev/ttyUSB1", 0},
        {{{ftdi}}, "0403", "6001", 3, "/dev/ttyUSB1", 0},
        {{{noIds}, {}, {other, ftdi}}, "0403", "6001", 3, "/dev/ttyUSB1", 2},
        {{{other}, {other}, {other}}, "0403", "6001", 3, std::nullopt, 2},
        {{{ftdi}}, "0403", "6001", 0, std::nullopt, 0},
        {{{other}}, "10C4", "EA60", 1, "/dev/ttyUSB0", 0},
    };
    for (const auto& c : cases) {
        FakeLister lister;
        lister.passes = c.passes;
        int sleeps = 0;
        // The callback stands in for the real wait, so the test runs at once and can check both
        // the length and the number of the pauses.
        const auto found = find_ftdi_port(lister, c.vid, c.pid, c.retries, [&](std::chrono::milliseconds d) {
            EXPECT_EQ(d.count(), 500);
            ++sleeps;
        });
        EXPECT_EQ(found, c.expected);
        EXPECT_EQ(sleeps, c.expectedSleeps);
    }
}

TEST(FtdiSearch, SysfsListerReadsTheIdsOfTheUsbDevice) {
    TempDir root;
    // The tty's device link leads to the interface folder 1-1:1.0, while the id files lie one
    // level up in 1-1, so the lister has to look above the link's target.
    const auto usbDevice = root / "devices/usb1/1-1";
    std::filesystem::create_directories(usbDevice / "1-1:1.0/ttyUSB0");
    writeText(usbDevice / "idVendor", "0403\n");
    writeText(usbDevice / "idProduct", "6001\n");
    std::filesystem::create_directories(root / "devices/platform/serial8250/tty/ttyS0");
    std::filesystem::create_directories(root / "class/tty/ttyUSB0");
    std::filesystem::create_directories(root / "class/tty/ttyS0");
    // tty1 gets no device link and must be left out, which is why two ports are expected from
    // three entries.
    std::filesystem::create_directories(root / "class/tty/tty1");
    std::filesystem::create_directory_symlink(usbDevice / "1-1:1.0", root / "class/tty/ttyUSB0/device");
    std::filesystem::create_directory_symlink(root / "devices/platform/serial8250", root / "class/tty/ttyS0/device");
    SysfsSerialPortLister lister(root / "class/tty", "/dev");
    const auto ports = lister.list();
    ASSERT_EQ(ports.size(), 2u);
    // Folder iteration has no promised order, so these indexes rely on the lister sorting by name.
    // ttyS0 has no id files and reports 0.
    EXPECT_EQ(ports[0].device, "/dev/ttyS0");
    EXPECT_EQ(ports[0].vid, 0);
    EXPECT_EQ(ports[1].device, "/dev/ttyUSB0");
    EXPECT_EQ(ports[1].vid, 0x0403);
    EXPECT_EQ(ports[1].pid, 0x6001);
    EXPECT_EQ(find_ftdi_port(lister, "0403", "6001", 1), "/dev/ttyUSB0");
}

TEST(ProgramPath, TestRunsAreToldApartByTheProgramName) {
    EXPECT_TRUE(isExecutableProgramPath("/home/tester/orvalink/orvalink"));
    // The folder named test must not matter; the file name decides.
    EXPECT_TRUE(isExecutableProgramPath("/opt/test/orvalink"));
    EXPECT_FALSE(isExecutableProgramPath("/work/build/core_helpers_test"));
    EXPECT_FALSE(is_running_as_executable());
    EXPECT_TRUE(std::filesystem::exists(getAssetsPath() / "version"));
}

}  // namespace
}  // namespace orva
