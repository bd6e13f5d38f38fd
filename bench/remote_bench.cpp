// The cloud link and the trusted clock: requests relayed per second over one TLS link to a
// simulated meter against a bare TLS client answering the same requests (the ceiling), resident
// memory per idle link with 50 linked meters, and the trusted clock's cost from 8 threads against
// the machine's UTC clock.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "link/connection_helper.hpp"
#include "link/logging_connection.hpp"
#include "measurement/last_value_container_clock.hpp"
#include "remote/orvanet_connection.hpp"
#include "remote/trusted_time_clock.hpp"
#include "sim/sim_connection.hpp"
#include "support/files.hpp"
#include "support/test_ca.hpp"
#include "support/tls_test_server.hpp"

using namespace orva;
using namespace std::chrono_literals;

namespace {

// The bare client reads exactly kRequest.size() bytes per round, here 10, and answers with
// kAnswer, 13 bytes. The simulated meter must give the same answer byte for byte, so the 12345 in
// it has to match the serial number the meter is built with.
const std::string kRequest = "XAB;#1,N?;";
const std::string kAnswer = ">AB#1,N12345;";

// The constructor body runs after the members are initialised, so the folder, the authority and
// the paths exist before the files are written. The object must outlive the servers and links that
// use its paths, because the folder belongs to it.
struct Certificates {
    Certificates() {
        authority.writeCertificate(ca);
        authority.issue("localhost", "DNS:localhost,IP:127.0.0.1", cert, key);
    }
    test::TempDir dir{"orva-bench-remote"};
    test::TestCa authority{"OrvaLINK bench CA"};
    std::filesystem::path ca = dir / "stationsCA.crt";
    std::filesystem::path cert = dir / "server.crt";
    std::filesystem::path key = dir / "server.key";
};

// The second field of statm is the resident size in pages, so it is multiplied by the page size in
// KB: with 4096-byte pages, 1000 pages give 4000 KB. An unreadable file gives 0.
long residentKb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

CloudLinkSettings settingsFor(int port, const Certificates& c) {
    CloudLinkSettings s;
    // The host must be a name the server certificate was issued for; "localhost" is one of its
    // two.
    s.host = "localhost";
    s.port = port;
    s.caFile = c.ca;
    return s;
}

struct SimulatedMeter {
    SimulatedMeter() {
        // Recording and logging are switched off before the connection is used, so neither adds
        // work to the relay rate or memory to the idle links.
        meter->setRecordCommands(false);
        auto sw = std::make_shared<LogEnabler>();
        sw->disable();
        helper = std::make_shared<connectionHelper>(
            std::make_shared<LoggingConnection>(sim::connectionTo(meter, 0ms), "12345", "617", sw), sw);
    }
    std::shared_ptr<sim::SimMeter> meter = std::make_shared<sim::SimMeter>(sim::SimModel::kx17("12345"));
    std::shared_ptr<connectionHelper> helper;
};

// Requests answered per second on `session` within `duration`.
double exchangeRate(test::TlsTestSession& session, std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    long n = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        session.send(kRequest);
        // One request is under way at a time, so the rate measures full round trips, not
        // pipelining. A wrong or late answer ends the round with 0, which cannot win when the
        // caller keeps the best round.
        if (session.receive(kAnswer.size(), 5s) != kAnswer) {
            std::printf("relay: unexpected answer\n");
            return 0;
        }
        ++n;
    }
    // Divides by the time really spent, since the last exchange may end after the deadline: 10040
    // answers in 0.502 s count as 20000 per second.
    return static_cast<double>(n) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void relayRate(const Certificates& c) {
    test::TlsTestServer server(c.cert, c.key);
    // The ceiling: a bare TLS client that answers each request at once.
    std::atomic<bool> stop{false};
    // The thread uses the server, the certificates and the stop flag by reference, so it must be
    // joined before relayRate returns.
    std::thread bare([&] {
        boost::asio::io_context io;
        boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
        ctx.load_verify_file(c.ca.string());
        ctx.set_verify_mode(boost::asio::ssl::verify_peer);
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, ctx);
        boost::asio::ip::tcp::resolver resolver(io);
        boost::asio::connect(stream.lowest_layer(), resolver.resolve("127.0.0.1", std::to_string(server.port())));
        // Without this, Nagle's algorithm could hold back small answers and lower the ceiling.
        stream.lowest_layer().set_option(boost::asio::ip::tcp::no_delay(true));
        stream.handshake(boost::asio::ssl::stream_base::client);
        // asio's read returns once this buffer is full, so its size sets where one request ends.
        std::string request(kRequest.size(), '\0');
        boost::system::error_code ec;
        while (!stop) {
            boost::asio::read(stream, boost::asio::buffer(request), ec);
            if (ec) break;
            boost::asio::write(stream, boost::asio::buffer(kAnswer), ec);
            if (ec) break;
        }
    });
    // Waiting here, before the link exists, makes sure the first session is the bare client's and
    // the next one the link's.
    auto bareSession = server.waitSession();
    SimulatedMeter meter;
    OrvaNetConnection link(meter.helper, "12345", "617", settingsFor(server.port(), c));
    auto session = server.waitSession();
    // Short rounds taken in turn, the best of each: other work on the machine then slows both alike.
    double ceiling = 0;
    double relayed = 0;
    for (int round = 0; round < 6; ++round) {
        ceiling = std::max(ceiling, exchangeRate(*bareSession, 500ms));
        relayed = std::max(relayed, exchangeRate(*session, 500ms));
    }
    stop = true;
    // The bare client is normally blocked in its read and would not see the stop flag, so the
    // session is closed to wake it. Joining before that would hang.
    bareSession->close();
    bare.join();
    std::printf(
        "relay: %.0f requests/s over one link to a simulated meter, bare TLS client %.0f/s: %.2f of it"
        " (target >= 0.70)\n",
        relayed, ceiling, ceiling > 0 ? relayed / ceiling : 0.0);
}

void idleMemory(const Certificates& c, int serverPort) {
    constexpr int kLinks = 50;
    std::vector<SimulatedMeter> meters(kLinks);
    {
        // One link first, so the TLS library's own start-up is not counted per link.
        OrvaNetConnection warm(meters[0].helper, "12345", "617", settingsFor(serverPort, c));
        while (!warm.isConnected()) std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);
    // Taken after the 50 meters and the first link were made, so the difference holds the memory
    // of the links and not that of the meters.
    const long before = residentKb();
    std::vector<std::unique_ptr<OrvaNetConnection>> links;
    for (auto& m : meters)
        links.push_back(std::make_unique<OrvaNetConnection>(m.helper, "12345", "617", settingsFor(serverPort, c)));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int connected = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // Counted afresh on each pass, as a link that was up a moment ago may have dropped.
        connected = 0;
        for (const auto& l : links) connected += l->isConnected() ? 1 : 0;
        if (connected == kLinks) break;
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(500ms);
    const long after = residentKb();
    std::printf("idle links: %d of %d connected, %.0f KB resident per idle link (target < 256 KB)\n", connected, kLinks,
                static_cast<double>(after - before) / kLinks);
}

// Divides the wall time by the calls of one thread, not of all eight, so it shows what a caller
// waits under contention: 0.04 s for 2,000,000 calls each is 20 ns.
double nanosecondsPerCall(TrustedClock& clock) {
    constexpr int kThreads = 8;
    constexpr long kCalls = 2'000'000;
    // The threads spin on this flag until all are created, so starting them is not timed and they
    // compete from the first call.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::atomic<double> sink{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            // The sum gives the calls a result that is used, so the compiler cannot drop them, and
            // being local it keeps the shared atomic out of the loop.
            double s = 0;
            for (long i = 0; i < kCalls; ++i) s += clock.nowEpochSeconds();
            sink = sink + s;
        });
    }
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return seconds * 1e9 / kCalls;
}

void clockCost() {
    SystemUtcClock machine;
    TrustedTimeClock trusted(
        [](std::stop_token) {
            // The source answers at once from the machine's own clocks, 2 s ahead, so no network
            // time enters the figure.
            return TimeReading{std::chrono::system_clock::now() + 2s, std::chrono::steady_clock::now(), 4};
        },
        TrustedTimeClock::Options{});
    trusted.refresh();
    nanosecondsPerCall(machine);  // warm up
    const double base = nanosecondsPerCall(machine);
    const double ours = nanosecondsPerCall(trusted);
    std::printf(
        "trusted clock from 8 threads: %.1f ns per call, machine UTC clock %.1f ns: %.2f times"
        " (target <= 2)\n",
        ours, base, ours / base);
}

}  // namespace

int main() {
    // Made before the fork, so both processes use the same authority and files. The child leaves
    // through _exit, which skips destructors, so it does not delete the folder the parent still
    // needs.
    Certificates certificates;
    // The idle links' server runs in a process of its own, so its memory is not counted.
    int ports[2];
    int done[2];
    if (::pipe(ports) != 0 || ::pipe(done) != 0) return 1;
    // Forked before this process starts a thread, since a child keeps just the thread that called
    // fork.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ports[0]);
        ::close(done[1]);
        test::TlsTestServer server(certificates.cert, certificates.key);
        const int port = server.port();
        [[maybe_unused]] auto w = ::write(ports[1], &port, sizeof port);
        char c;
        // Blocks until the parent closes its end of the pipe. The child closed its own copy of
        // that end first; otherwise the end of file would not arrive.
        [[maybe_unused]] auto r = ::read(done[0], &c, 1);
        ::_exit(0);
    }
    ::close(ports[1]);
    ::close(done[0]);
    int serverPort = 0;
    // The parent has closed its write end, so a child that dies before sending the port causes a
    // short read here and not a hang.
    if (::read(ports[0], &serverPort, sizeof serverPort) != sizeof serverPort) return 1;

    // Runs before relayRate, which starts a server inside this process and would disturb the
    // memory figure.
    idleMemory(certificates, serverPort);
    ::close(done[1]);
    ::waitpid(child, nullptr, 0);
    relayRate(certificates);
    clockCost();
    return 0;
}
