// 200 WebSocket clients subscribed to one channel of "getVersion" every 100 ms: the latency from
// the tick's dispatch to each client (p50, p99) and the CPU share of the server. The clients run
// in a child process, so the server's CPU time is its process's own.
//
// bench_websocket [clients=200] [seconds=10] [intervalMs=100]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "actions/channel_actions.hpp"
#include "api/action.hpp"
#include "api/api_settings.hpp"
#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "api/token_manager.hpp"
#include "api/websocket_channel_store.hpp"
#include "api/websocket_server.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

long long nowNs() {
    // On Linux the steady clock counts from one origin for the whole machine, so a stamp taken in
    // the server process can be subtracted from a time taken in the client process.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Answers the moment of its dispatch, so each client can tell how long the push took.
class StampAction : public orva::Action {
public:
    explicit StampAction(std::string name) {
        setName(std::move(name));
        // The clients hold no token, so their requests must pass without one.
        setTokenRequire(orva::EtokenRequireLevel::NeverRequire);
    }
    void execute(orva::Request& request, const orva::ActionExtras&) override {
        // Sends the bare nanosecond count as the answer, which the client recognises by its being
        // a number.
        request.add_to_Response(orva::Json{{"Response", nowNs()}});
    }
};

class BenchClient : public std::enable_shared_from_this<BenchClient> {
public:
    // Keeps references to the counters and the sample list in runClients, so those must outlive
    // the client and its handlers.
    BenchClient(net::io_context& ioc, unsigned short port, std::atomic<int>& subscribed, std::atomic<bool>& measuring,
                std::vector<long long>& samples)
        : ws_(ioc), port_(port), subscribed_(subscribed), measuring_(measuring), samples_(samples) {}

    void start() {
        // Each handler holds a shared pointer to the client, which keeps the stream and buffers
        // alive while an operation is pending. The client must therefore be owned by a shared_ptr
        // before start is called.
        beast::get_lowest_layer(ws_).async_connect(
            tcp::endpoint(net::ip::make_address("127.0.0.1"), port_),
            [self = shared_from_this()](beast::error_code ec) {
                // A failed client is reported and never counted as subscribed, so runClients gives
                // up at its deadline. The comma with void() lets the print and the return share
                // one statement.
                if (ec) return std::fprintf(stderr, "connect: %s\n", ec.message().c_str()), void();
                self->ws_.async_handshake("127.0.0.1", "/", [self](beast::error_code ec2) {
                    if (ec2) return std::fprintf(stderr, "handshake: %s\n", ec2.message().c_str()), void();
                    self->read();
                });
            });
    }

private:
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->received(beast::buffers_to_string(self->buffer_.data()));
            // Empties the buffer before the next read; otherwise the next message would be
            // appended to this one and the text would no longer parse.
            self->buffer_.consume(self->buffer_.size());
            self->read();
        });
    }

    void received(const std::string& text) {
        // Taken before the parse, so the client's own JSON work on this message is not counted as
        // latency.
        long long now = nowNs();
        // Parsing without exceptions turns bad text into a discarded value, which is not an object
        // and is dropped below.
        auto message = orva::Json::parse(text, nullptr, false);
        if (!message.is_object()) return;
        const std::string request = message.value("Request", "");
        if (request == "checkUpdate") {
            // The first checkUpdate message from the server is the cue to subscribe. The text is
            // kept in a member because async_write does not copy it and needs it until the write
            // completes.
            out_ = R"({"Request": "subscribeChannel", "Params": {"channel": "bench"}})";
            ws_.async_write(net::buffer(out_), [](beast::error_code, std::size_t) {});
        } else if (request == "subscribeChannel") {
            // Counts the server's reply to the subscription, not the sending of it, so runClients
            // knows the server has handled it.
            ++subscribed_;
        } else if (request == "getVersion" && measuring_ && message["Response"].is_number()) {
            // A stamp of 5,000,000 received at 5,800,000 gives 800,000 ns, or 0.8 ms.
            samples_.push_back(now - message["Response"].get<long long>());
        }
    }

    websocket::stream<beast::tcp_stream> ws_;
    unsigned short port_;
    std::atomic<int>& subscribed_;
    std::atomic<bool>& measuring_;
    // Shared by the clients without a lock, which holds as long as a single thread runs the
    // io_context.
    std::vector<long long>& samples_;
    beast::flat_buffer buffer_;
    std::string out_;
};

// Runs in the child and talks to the parent in a fixed order: it reads the port, sends one byte
// when the clients are ready, then sends the four results. The return value becomes the exit
// status.
int runClients(int toServer, int fromServer, int clients, int seconds) {
    unsigned short port = 0;
    if (read(fromServer, &port, sizeof port) != sizeof port) return 1;
    net::io_context ioc;
    std::atomic<int> subscribed{0};
    std::atomic<bool> measuring{false};
    std::vector<long long> samples;
    std::vector<std::shared_ptr<BenchClient>> all;
    for (int i = 0; i < clients; ++i) {
        all.push_back(std::make_shared<BenchClient>(ioc, port, subscribed, measuring, samples));
        all.back()->start();
    }
    // The io_context runs in slices of 50 ms so the count and this deadline are checked between
    // them.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (subscribed < clients && Clock::now() < deadline) ioc.run_for(std::chrono::milliseconds(50));
    if (subscribed < clients) {
        std::fprintf(stderr, "only %d of %d clients subscribed\n", subscribed.load(), clients);
        return 1;
    }
    // Lets the traffic of connecting and subscribing settle before the parent starts to count CPU
    // time.
    ioc.run_for(std::chrono::milliseconds(500));
    char go = 'R';
    if (write(toServer, &go, 1) != 1) return 1;
    measuring = true;
    ioc.run_for(std::chrono::seconds(seconds));
    measuring = false;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        // Picks the sample at the rounded-down rank of the sorted list: with 20000 samples, p99 is
        // index 19799, from 0.99 x 19999. An empty list gives 0.
        return samples.empty() ? 0LL : samples[static_cast<std::size_t>(q * (samples.size() - 1))];
    };
    // Count, p50, p99 and maximum, in the order main prints them. The 32 bytes go through the pipe
    // in one piece, and both ends are the same program, so the layout matches.
    long long result[4] = {static_cast<long long>(samples.size()), at(0.5), at(0.99),
                           samples.empty() ? 0 : samples.back()};
    if (write(toServer, result, sizeof result) != sizeof result) return 1;
    return 0;
}

double cpuSeconds() {
    // Adds user and system time over the threads of this process; the clients' child process is
    // not part of it.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const int clients = argc > 1 ? std::atoi(argv[1]) : 200;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const int intervalMs = argc > 3 ? std::atoi(argv[3]) : 100;
    int toChild[2], toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) return 1;
    // Forked before the server and its threads exist, so the child starts with one thread and none
    // of the server's state.
    pid_t child = fork();
    if (child == 0) {
        // Each side closes the ends it does not use, so that a read sees the end of file when the
        // other process dies.
        close(toChild[1]);
        close(toParent[0]);
        _exit(runClients(toParent[1], toChild[0], clients, seconds));
    }
    close(toChild[0]);
    close(toParent[1]);

    auto dir = std::filesystem::temp_directory_path() / ("orva-bench-ws-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    orva::setApiSettingReader([](const std::string& key, const orva::Request::Json& def) {
        return key == "echo" ? orva::Request::Json(false) : def;
    });
    orva::Config config(
        {dir / "config.json", dir / "mqttConfig.json", dir / "websocketConfig.json"},
        orva::Json{{"app", orva::Json::object()}}, [] {}, orva::logger());
    // Built on the configuration above and used by the socket below; reverse destruction order
    // keeps it alive long enough.
    orva::ConfigWebsocketStore store(config);
    orva::TokenManager tokens;
    orva::DispatcherOptions dispatcherOptions;
    dispatcherOptions.alwaysToken = false;  // loopback clients are admitted freely
    dispatcherOptions.tokens = &tokens;
    orva::InterpretInterface dispatcher(
        {std::make_shared<StampAction>("getVersion"), std::make_shared<StampAction>("checkUpdate")}, dispatcherOptions);
    orva::WebsocketServerOptions options;
    options.maxClients = static_cast<std::size_t>(clients) + 1;  // the shipped limit is 20
    // Every client connects at once: all of them may wait in their handshakes together (the
    // shipped bound of 16 would let only that many in).
    options.maxPending = options.maxClients;
    // Held by pointer so it can be destroyed before the configuration folder is removed, and not
    // at the end of main.
    auto socket = std::make_unique<orva::OrvaSocket>(dispatcher, store, options);
    // Set up before the server starts, under the name the clients subscribe to, so the channel
    // exists when the first of them asks for it.
    socket->parseChannelConfig(orva::Json{{"Requests", {{{"Request", "getVersion"}, {"Interval", intervalMs}}}}},
                               "bench");
    orva::start_websocket_server(0, *socket);
    // Port 0 lets the system choose a free port, so the number is known only after the start.
    unsigned short port = socket->port();
    if (write(toChild[1], &port, sizeof port) != sizeof port) return 1;

    char ready = 0;
    // Returns 0 bytes if the child gave up before its clients were ready, because its exit closes
    // the pipe.
    if (read(toParent[0], &ready, 1) != 1) {
        std::fprintf(stderr, "clients failed\n");
        return 1;
    }
    double cpu0 = cpuSeconds();
    auto wall0 = Clock::now();
    long long result[4] = {};
    // Blocks for the whole measuring time, so the CPU and wall times around it cover the same
    // span.
    bool ok = read(toParent[0], result, sizeof result) == sizeof result;
    double cpu = cpuSeconds() - cpu0;
    double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    int status = 0;
    waitpid(child, &status, 0);
    socket.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (!ok) return 1;

    std::printf("websocket push: %d clients, one channel of getVersion every %d ms, %d s\n", clients, intervalMs,
                seconds);
    // With the default arguments about 20000 are expected: 200 clients times 10 ticks a second
    // times 10 s.
    std::printf("  pushes received   %lld\n", result[0]);
    std::printf("  latency p50       %.3f ms\n", result[1] / 1e6);
    std::printf("  latency p99       %.3f ms   (target < 20 ms)\n", result[2] / 1e6);
    std::printf("  latency max       %.3f ms\n", result[3] / 1e6);
    // CPU seconds over wall seconds: 0.6 s used in 10 s is 6 %. Several busy threads could take it
    // past 100.
    std::printf("  server CPU        %.1f %% of one core   (target < 10 %%)\n", 100.0 * cpu / wall);
    return 0;
}
