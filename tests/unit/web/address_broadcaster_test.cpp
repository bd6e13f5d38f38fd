/*
 * Checks what an address broadcaster sends, logs and leaves behind, using scripted sources for the
 * interfaces, the hardware address, the clock and the socket. A Rig bundles those sources into the
 * seams a broadcaster is built from and keeps hold of the sender, so a test can read what the
 * broadcasting thread sent. Since sending happens on that thread, tests call start(), poll with a
 * time limit for the expected state, call stop() and only then examine the results. The remaining
 * tests call the helpers for ports, serials, platform names and interface lists directly, without
 * a thread.
 */
#include "web/address_broadcaster.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "sim/log_capture.hpp"
#include "support/loopback.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

// One send that did not fail, with the payload kept as text so a test can parse it later.
struct Sent {
    std::string address;
    int port;
    std::string payload;
};

// Everything but 127.0.0.0/8 stays here: nothing leaves the machine.
class RecordingSender : public DatagramSender {
public:
    // The throw comes before the count, so `opened` counts successful opens only.
    void open() override {
        if (failOpen) throw std::runtime_error("no sockets");
        ++opened;
    }
    // Called on the broadcaster's thread while a test may be reading, hence the lock. A send to
    // `failFor` throws before it is recorded, so a failed address never shows up in `sent`.
    void send(const std::string& address, int port, const std::string& payload) override {
        std::lock_guard lock(mutex);
        if (address == failFor) throw std::runtime_error("network unreachable");
        sent.push_back({address, port, payload});
        if (address.rfind("127.", 0) == 0) real.send(address, port, payload);
    }
    void close() override {
        ++closed;
        real.close();
    }
    // Returns a copy made under the lock, so the caller can index it while the broadcaster goes on
    // sending.
    std::vector<Sent> taken() {
        std::lock_guard lock(mutex);
        return sent;
    }

    std::mutex mutex;
    std::vector<Sent> sent;
    std::string failFor;
    // Read without the mutex, so tests change it only before start() or once is_running() has
    // turned false.
    bool failOpen = false;
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    struct Loopback : UdpDatagramSender {
        bool isOpen = false;
        void send(const std::string& address, int port, const std::string& payload) override {
            if (!isOpen) {
                open();
                isOpen = true;
            }
            UdpDatagramSender::send(address, port, payload);
        }
    } real;
};

// A send that hangs until released, as one into a stuck network driver may.
class HangingSender : public DatagramSender {
public:
    void open() override {}
    // Announces that it was entered, then blocks. The wait gives up the mutex, which is what lets
    // release() and closed() take it while the send hangs.
    void send(const std::string&, int, const std::string&) override {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // False if no send began within five seconds. The predicate also covers a send that was
    // entered before this call, whose notification would otherwise be missed.
    bool waitEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [this] { return entered_; });
    }
    // The flag stays set, so any later send returns at once.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
    bool closed_ = false;
};

// With an empty list the broadcaster has only localIp() to go by, which is how several tests get
// exactly one datagram per round.
class FixedAddresses : public LocalAddressSource {
public:
    explicit FixedAddresses(std::vector<InterfaceRecord> records) : records_(std::move(records)) {}
    std::vector<InterfaceRecord> allLocalIps() override { return records_; }
    std::string localIp() override { return "127.0.0.1"; }

private:
    std::vector<InterfaceRecord> records_;
};

// nullopt plays a machine whose hardware address cannot be found.
class FixedNode : public NodeIdProvider {
public:
    explicit FixedNode(std::optional<NodeId> node) : node_(node) {}
    std::optional<NodeId> hardwareAddress() override { return node_; }

private:
    std::optional<NodeId> node_;
};

// A UDP listener on 127.0.0.1 at a free port.
class Listener {
public:
    // Port 0 lets the kernel pick a free port, and getsockname reads back which one. As the socket
    // is bound here, datagrams that arrive before receive() is called wait in its queue.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = test::loopbackAddress(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    // nullopt means a timeout or a failed read; an empty datagram would come back as an empty
    // string. The buffer is larger than any UDP payload over IPv4, so nothing is cut off.
    std::optional<std::string> receive(std::chrono::milliseconds limit = 3s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The sender is shared between the rig and the broadcaster, so its records can still be read after
// stop().
struct Rig {
    std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
    BroadcasterSeams seams(std::vector<InterfaceRecord> records) {
        BroadcasterSeams s;
        s.addresses = std::make_shared<FixedAddresses>(std::move(records));
        s.nodeId = std::make_shared<FixedNode>(NodeId{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
        s.sender = sender;
        // A fixed clock makes the timestamp in the payload predictable, so the whole text can be
        // compared.
        s.unixSeconds = [] { return std::int64_t{1700000000}; };
        s.platformName = "Linux";
        return s;
    }
};

// Checks once more after the deadline, so a condition that came true during the last sleep still
// counts.
template <class F>
bool waitFor(F done, std::chrono::milliseconds limit = 3s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST(AddressBroadcaster, AnnouncementOnTheWire) {
    Listener listener;
    Rig rig;
    BroadcasterSettings settings;
    settings.port = 8000;
    settings.broadcastPort = listener.port();
    settings.interval = 50ms;
    settings.flaskAddress = "https://gw:444";
    settings.websocketPort = 8001;
    settings.version = "1.0 \u00e9";
    // Sent to the listener's own address: a socket bound to 127.0.0.1 takes no broadcast.
    AddressBroadcaster broadcaster(settings, rig.seams({{"lo", "127.0.0.1", "127.0.0.1"}}));
    broadcaster.start();
    const auto datagram = listener.receive();
    broadcaster.stop();
    ASSERT_TRUE(datagram);
    // Compared as text rather than parsed, so key order and the spaces after colons and commas are
    // part of what is fixed here. The web UI port 444 comes out of `flaskAddress`.
    EXPECT_EQ(*datagram,
              "{\"service\": \"OrvaLINK\", \"address\": \"127.0.0.1\", \"interface\": \"lo\", \"addresses\": "
              "[\"127.0.0.1\"], \"port\": 8000, \"url\": \"http://127.0.0.1:8000\", \"timestamp\": 1700000000, "
              "\"flask_port\": 444, \"websocket_port\": 8001, \"serial\": \"00:1a:2b:3c:4d:5e\", \"platform\": "
              "\"Linux\", \"version\": \"1.0 \\u00e9\"}");
}

// Calls announcement() directly, with no thread started. The port was not set, so 5000 in the URL
// is the default.
TEST(AddressBroadcaster, UrlCarriesTheApisSchemeAndNullsForWhatIsAbsent) {
    Rig rig;
    BroadcasterSettings settings;
    settings.apiScheme = "https";
    settings.serial = "KD72-1";
    AddressBroadcaster broadcaster(settings, rig.seams({}));
    const auto a =
        broadcaster.announcement({"eth0", "10.0.0.2", "10.0.0.255"}, Json::array({"10.0.0.2"}), std::nullopt);
    EXPECT_EQ(a["url"], "https://10.0.0.2:5000");
    EXPECT_TRUE(a["flask_port"].is_null());
    EXPECT_TRUE(a["websocket_port"].is_null());
    EXPECT_TRUE(a["version"].is_null());
    // A configured serial wins over the hardware address the rig supplies.
    EXPECT_EQ(a["serial"], "KD72-1");
    // Absent values stay in the object as null instead of being dropped, so the number of keys
    // does not change.
    EXPECT_EQ(a.size(), 12u);
}

TEST(AddressBroadcaster, WebUiPortFromItsAddress) {
    const std::pair<std::optional<std::string>, std::optional<int>> cases[] = {
        {std::nullopt, std::nullopt},
        {std::string(""), std::nullopt},
        {std::string("https://gw"), std::nullopt},
        {std::string("https://gw:444"), 444},
        {std::string("http://localhost:3000"), 3000},
        {std::string("http://gw:x1"), std::nullopt},
    };
    for (const auto& [address, port] : cases) EXPECT_EQ(webUiPort(address), port) << address.value_or("none");
}

TEST(AddressBroadcaster, OneDatagramPerRecordAndAFailedSendSkipsOnlyItsOwn) {
    Rig rig;
    rig.sender->failFor = "10.0.0.255";
    BroadcasterSettings settings;
    // Long enough that no second round starts during the test, so two recorded sends are one whole
    // round.
    settings.interval = 10s;
    AddressBroadcaster broadcaster(settings, rig.seams({{"eth0", "10.0.0.2", "10.0.0.255"},
                                                        {"wlan0", "192.168.5.1", "192.168.5.255"},
                                                        {"tun0", "10.8.0.2", std::nullopt}}));
    sim::LogCapture log;
    broadcaster.start();
    ASSERT_TRUE(waitFor([&] { return rig.sender->taken().size() == 2; }));
    broadcaster.stop();
    const auto sent = rig.sender->taken();
    // The eth0 send threw and was not recorded, so wlan0 comes first. tun0 has no broadcast
    // address and goes to the limited broadcast.
    EXPECT_EQ(sent[0].address, "192.168.5.255");
    EXPECT_EQ(sent[1].address, "255.255.255.255");
    for (const auto& s : sent) {
        const Json j = Json::parse(s.payload);
        // Each datagram lists the addresses of all three records, including eth0, whose own send
        // failed.
        EXPECT_EQ(j["addresses"], Json::array({"10.0.0.2", "192.168.5.1", "10.8.0.2"}));
        EXPECT_EQ(s.port, 37020);
    }
    EXPECT_TRUE(log.contains("Error broadcasting on eth0 (10.0.0.2): network unreachable")) << log.text();
    EXPECT_TRUE(log.contains("  - Broadcasting on tun0: 10.8.0.2 -> <broadcast>"));
}

TEST(AddressBroadcaster, NoAddressesSendsThePrimaryToTheLimitedBroadcast) {
    Rig rig;
    BroadcasterSettings settings;
    settings.interval = 10s;
    AddressBroadcaster broadcaster(settings, rig.seams({}));
    broadcaster.start();
    ASSERT_TRUE(waitFor([&] { return !rig.sender->taken().empty(); }));
    broadcaster.stop();
    const auto sent = rig.sender->taken();
    EXPECT_EQ(sent[0].address, "255.255.255.255");
    const Json j = Json::parse(sent[0].payload);
    EXPECT_EQ(j["interface"], "primary");
    EXPECT_EQ(j["address"], "127.0.0.1");
}

TEST(AddressBroadcaster, StopWakesThePauseAndASecondStartWarns) {
    Rig rig;
    BroadcasterSettings settings;
    settings.interval = 60s;
    AddressBroadcaster broadcaster(settings, rig.seams({}));
    sim::LogCapture log;
    broadcaster.stop();  // before start: nothing
    EXPECT_FALSE(log.contains("Stopping address broadcaster"));
    broadcaster.start();
    broadcaster.start();
    EXPECT_TRUE(log.contains("Address broadcaster is already running"));
    // Waits for the first datagram, so that stop() meets the loop at its 60-second pause rather
    // than before any work.
    ASSERT_TRUE(waitFor([&] { return !rig.sender->taken().empty(); }));
    const auto begin = std::chrono::steady_clock::now();
    broadcaster.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_FALSE(broadcaster.is_running());
    // The second start() only warned: a second loop would have opened the sender again.
    EXPECT_EQ(rig.sender->opened, 1);
    EXPECT_GE(rig.sender->closed, 1);
    EXPECT_EQ(rig.sender->taken().size(), 1u);
}

// The failing open() happens on the broadcasting thread, so start() itself does not throw; the
// error shows only in the log and in is_running().
TEST(AddressBroadcaster, FatalErrorClearsRunningAndAStartAfterItWorks) {
    Rig rig;
    rig.sender->failOpen = true;
    BroadcasterSettings settings;
    settings.interval = 10s;
    AddressBroadcaster broadcaster(settings, rig.seams({}));
    sim::LogCapture log;
    broadcaster.start();
    ASSERT_TRUE(waitFor([&] { return !broadcaster.is_running(); }));
    EXPECT_TRUE(log.contains("Fatal error in broadcast loop: no sockets"));
    rig.sender->failOpen = false;
    broadcaster.start();
    ASSERT_TRUE(waitFor([&] { return !rig.sender->taken().empty(); }));
    broadcaster.stop();
}

TEST(AddressBroadcaster, StopIsBoundedWhileASendHangsAndTheThreadEndsLaterOnItsOwn) {
    Rig rig;
    auto sender = std::make_shared<HangingSender>();
    auto seams = rig.seams({});
    seams.sender = sender;
    BroadcasterSettings settings;
    settings.stopWait = 50ms;
    // Held by pointer so it can be destroyed while the send still hangs. The seams are moved in
    // because a copy left in this scope would keep a reference to the sender, and its use count
    // could never fall back to 1.
    auto broadcaster = std::make_unique<AddressBroadcaster>(settings, std::move(seams));
    broadcaster->start();
    // Without this, stop() could come before the thread is inside the send, and the test would
    // prove nothing about a hanging one.
    ASSERT_TRUE(sender->waitEntered());
    sim::LogCapture log;
    // Runs stop() on another thread so that a stop that never returns fails the test instead of
    // blocking it. In that case the send is released first, since get() would otherwise wait
    // forever.
    auto stopped = std::async(std::launch::async, [&] { broadcaster->stop(); });
    const bool inTime = stopped.wait_for(20s) == std::future_status::ready;
    if (!inTime) sender->release();
    stopped.get();
    ASSERT_TRUE(inTime) << "stop() waited for the hanging send";
    EXPECT_FALSE(broadcaster->is_running());
    EXPECT_TRUE(log.contains("Address broadcaster stopped"));
    broadcaster.reset();
    // Neither stop() nor the destructor closed the sender: the thread is still inside send() and
    // closes it when it gets out.
    EXPECT_FALSE(sender->closed());
    sender->release();
    // The thread closes the socket and lets go of what it shared, the broadcaster long gone.
    ASSERT_TRUE(waitFor([&] { return sender->closed() && sender.use_count() == 1; }));
}

TEST(LocalAddresses, TheSimulatorAnnouncesOnLoopbackOnly) {
    LoopbackAddressSource source;
    const std::vector<InterfaceRecord> expected{{"lo", "127.0.0.1", std::string("127.255.255.255")}};
    EXPECT_EQ(source.allLocalIps(), expected);
}

// The last byte, 05, checks that each pair keeps its leading zero. Without a hardware address the
// value has the same shape, six pairs and five colons making 17 characters, with the lowest bit of
// the first byte set, which marks a multicast address and no real card's. A second call must
// return the same value.
TEST(MachineSerial, HardwareAddressOrOneRandomMulticastValue) {
    FixedNode mac(NodeId{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x05});
    EXPECT_EQ(machineSerial(mac), "00:1a:2b:3c:4d:05");
    FixedNode none(std::nullopt);
    const std::string first = machineSerial(none);
    ASSERT_EQ(first.size(), 17u);
    EXPECT_EQ(std::stoi(first.substr(0, 2), nullptr, 16) & 1, 1);
    EXPECT_EQ(machineSerial(none), first);
}

TEST(PlatformInfo, DarwinIsMacOs) {
    EXPECT_EQ(platformInfo("Darwin"), "macOS");
    EXPECT_EQ(platformInfo("Linux"), "Linux");
    EXPECT_EQ(platformInfo("Windows"), "Windows");
}

// The interface list: loopback skipped, the host-name fallback with /24 broadcast addresses, the
// primary address after an error.
class ScriptedLister : public InterfaceLister {
public:
    std::optional<std::vector<InterfaceEntry>> entries;
    bool fail = false;
    // Has three outcomes: a throw, nullopt for no list available, or the entries, which may be an
    // empty list.
    std::optional<std::vector<InterfaceEntry>> list() override {
        if (fail) throw std::runtime_error("netlink down");
        return entries;
    }
};

TEST(LocalAddresses, ListerTable) {
    struct Case {
        const char* name;
        std::optional<std::vector<InterfaceEntry>> entries;
        bool fail;
        std::vector<std::string> hostAddresses;
        std::string primary;
        std::vector<InterfaceRecord> expected;
    };
    const std::vector<Case> cases = {
        {"loopback only",
         std::vector<InterfaceEntry>{{"lo", "127.0.0.1", std::nullopt, {}}},
         false,
         {},
         "127.0.0.1",
         {}},
        {"two interfaces",
         std::vector<InterfaceEntry>{{"lo", "127.0.0.1", std::nullopt, {}},
                                     {"eth0", "10.0.0.2", "10.0.0.255", {}},
                                     {"eth0", "10.0.1.2", "10.0.1.255", {}},
                                     {"wg0", "10.9.0.1", std::nullopt, {}},
                                     {"bad", std::nullopt, std::nullopt, std::string("unreadable")},
                                     {"empty", std::nullopt, std::nullopt, {}}},
         false,
         {},
         "127.0.0.1",
         {{"eth0", "10.0.0.2", "10.0.0.255"}, {"eth0", "10.0.1.2", "10.0.1.255"}, {"wg0", "10.9.0.1", std::nullopt}}},
        {"fallback",
         std::nullopt,
         false,
         {"127.0.1.1", "10.1.2.3"},
         "127.0.0.1",
         {{"unknown", "10.1.2.3", "10.1.2.255"}}},
        {"error", std::nullopt, true, {}, "10.0.0.7", {{"primary", "10.0.0.7", std::nullopt}}},
        {"error without route", std::nullopt, true, {}, "127.0.0.1", {}},
    };
    for (const auto& c : cases) {
        auto lister = std::make_shared<ScriptedLister>();
        lister->entries = c.entries;
        lister->fail = c.fail;
        SystemAddressSource source(
            lister, [&c] { return c.hostAddresses; }, [&c] { return c.primary; });
        sim::LogCapture log;
        EXPECT_EQ(source.allLocalIps(), c.expected) << c.name;
        // The total is logged on each path, also as 0 when nothing was found and after an error.
        EXPECT_TRUE(log.contains("Total interfaces detected: " + std::to_string(c.expected.size()))) << c.name;
    }
}

}  // namespace
}  // namespace orva
