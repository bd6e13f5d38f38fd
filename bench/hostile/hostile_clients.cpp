// Clients for bench/hostile.sh against a running service: 64 clients post the largest body the
// API takes, all at once, while the service's resident memory is sampled; 64 clients without a
// login post bodies as large of dense JSON (a list of zeros), and 20 logged-in WebSocket clients
// send such messages, each sampled the same way and again a second after they ended; then 20
// WebSocket connections complete their handshake and stay silent while one client logs in, timed.
//
//
// Scenarios of bodies without a login, each against a service of its own ("all" runs the ones
// above): "keys" posts one 1 MiB object of distinct keys (the service's CPU for it); "keys8" and
// "keys8-256" have eight clients post such bodies of 1 MiB or 256 KiB at once beside an honest
// getVersion (its time); "trickle" has six clients announce 1 MiB and send
// a byte a second beside five honest getVersion; "dense" sends the densest bodies to the API, the
// web UI's relay and the WebSocket server at once (peak resident memory above idle, and what is
// left a minute after).
//
// hostile_clients <api port> <websocket port> <service pid> <password> [scenario] [web UI port]

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json.hpp"
#include "serving/request_limits.hpp"
#include "support/loopback.hpp"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Finds a line such as "VmRSS:   51200 kB" and returns 51200: stol skips the blanks and stops at
// the unit. The colon in the name keeps a longer field name with the same beginning from matching.
// Returns 0 when the process is gone or has no such field.
long residentKiB(int pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string name = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
    }
    return 0;
}

// One request over its own connection; the status of the answer (0 when none came).
int roundTrip(int port, const std::string& raw, std::string* body = nullptr) {
    const int fd = orva::test::connectLoopback(port);
    if (fd < 0) return 0;
    std::size_t sent = 0;
    while (sent < raw.size()) {
        // MSG_NOSIGNAL turns a connection closed by the service into an error return; otherwise
        // SIGPIPE would end this program.
        const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        // A failed send doesn't end the round trip: the service may refuse a large body before
        // taking all of it, and its answer is still read below.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[65536];
    // Reads until the service closes the connection; neither the length of the answer nor a time
    // limit is looked at.
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Twelve characters are the least that hold a status: in "HTTP/1.1 503" the code is at
    // positions 9 to 11.
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
    if (body) *body = answer.substr(answer.find("\r\n\r\n") + 4);
    return std::stoi(answer.substr(9, 3));
}

// The length is taken from the body itself, so the two always agree; tricklingBodies() builds its
// own head because there they must not.
std::string post(const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Samples the service's resident memory while `work` runs: idle before, peak during, and what
// is left a second after.
struct MemoryFigures {
    // All three figures are in KiB, as /proc gives them.
    long idle = 0;
    long peak = 0;
    long after = 0;
};

// Runs `work` on the calling thread while a second thread samples, so `work` has to return only
// when the load it makes is over.
template <class Work>
MemoryFigures sampled(int pid, Work work) {
    // Lets the service settle after the previous scenario before the idle figure is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    MemoryFigures figures;
    figures.idle = residentKiB(pid, "VmRSS");
    std::atomic<bool> sampling{true};
    // Starts from the idle figure, so the peak is never below it even if memory shrinks during the
    // work.
    std::atomic<long> peak{figures.idle};
    std::thread sampler([&] {
        while (sampling) {
            const long now = residentKiB(pid, "VmRSS");
            // The sampler is the one thread that writes the peak, so a plain compare and store is
            // enough.
            if (now > peak) peak = now;
            // A spike that comes and goes between two samples is not seen; a longer pause would
            // make that more likely.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    work();
    // Sampling goes on a little longer, to catch growth that comes just after the clients are
    // done.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sampling = false;
    // Joined before the peak is read, so the last sample is included.
    sampler.join();
    figures.peak = peak;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    figures.after = residentKiB(pid, "VmRSS");
    return figures;
}

void printFigures(const char* what, const MemoryFigures& m, const std::string& outcome) {
    const double above = static_cast<double>(m.peak - m.idle) / 1024.0;
    std::printf(
        "hostile: %s: %s; peak RSS %.1f MB above idle %.1f MB (target < 64 MB) %s, %.1f MB above idle a second after\n",
        what, outcome.c_str(), above, static_cast<double>(m.idle) / 1024.0, above < 64 ? "MET" : "NOT MET",
        static_cast<double>(m.after - m.idle) / 1024.0);
}

// `clients` threads that each make one round trip with `raw` at the same moment; `count` is told
// each answer's status. Returns the seconds until the last one was answered.
template <class Count>
double atOnce(int clients, int apiPort, const std::string& raw, Count count) {
    // The two atomics form a starting gate: threads report ready and spin until `go` is set.
    // Without it the first clients could be finished before the last thread was created.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Started before the threads are created, so the seconds returned include setting them up.
    const auto begin = Clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            ++ready;
            while (!go) std::this_thread::yield();
            // Called from many threads at once, so whatever `count` changes has to be atomic, as
            // the callers' counters are.
            count(roundTrip(apiPort, raw));
        });
    }
    while (ready < clients) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// A request of about the largest size taken whose "Params" hold a list of zeros: its tree would
// be many times its text.
std::string denseRequest() {
    std::string text = R"({"Request": "getStatus", "Params": {"x": [0)";
    while (text.size() + 8 < orva::kMaxRequestBytes) text += ",0";
    // The loop leaves at least 8 characters and then adds at most one ",0", so with these three
    // closing characters the text ends 4 or 5 bytes under the limit.
    return text + "]}}";
}

int denseBodies(int apiPort, int pid) {
    // Built once, before sampling starts; the 64 threads read the same string.
    const std::string raw = post(denseRequest());
    std::atomic<int> answered{0}, refused{0}, busy{0}, other{0};
    double seconds = 0;
    const MemoryFigures m = sampled(pid, [&] {
        // Each status raises exactly one of the four counters, so they add up to 64; a connection
        // without an answer gives status 0 and lands in `other`.
        seconds = atOnce(64, apiPort, raw, [&](int status) {
            (status == 200 ? answered : status == 500 ? refused : status == 503 ? busy : other)++;
        });
    });
    char outcome[160];
    std::snprintf(outcome, sizeof outcome, "%d answered 200, %d refused 500, %d refused 503, %d other, in %.2f s",
                  answered.load(), refused.load(), busy.load(), other.load(), seconds);
    printFigures("64 clients without a login posting 1 MiB bodies of zeros at once", m, outcome);
    return 0;
}

// The clients log in one after the other before sampling starts, so the idle figure already
// includes 20 open sessions and the peak shows the messages alone.
int denseMessages(int wsPort, int pid, const std::string& password) {
    const std::string message = denseRequest();
    net::io_context ioc;
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(wsPort));
    std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> clients;
    for (int i = 0; i < 20; ++i) {
        auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc);
        beast::get_lowest_layer(*ws).connect(endpoint);
        ws->handshake("127.0.0.1", "/");
        ws->write_buffer_bytes(64 * 1024);
        // The JSON text is a temporary that the buffer merely points to; it lives until this
        // synchronous write has returned.
        ws->write(net::buffer(orva::Json{{"Request", "login"}, {"Params", {{"password", password}}}}.dump()));
        beast::flat_buffer token, push;
        beast::error_code ec;
        ws->read(token, ec);
        if (!ec) ws->read(push, ec);  // admitted: the update state comes after the token
        if (ec) {
            std::printf("hostile: WebSocket client %d not logged in: %s\n", i, ec.message().c_str());
            return 1;
        }
        clients.push_back(std::move(ws));
    }
    int sent = 0;
    const MemoryFigures m = sampled(pid, [&] {
        std::vector<std::thread> senders;
        for (auto& ws : clients) {
            // `ws` refers to an element of `clients`, so each thread writes to a stream of its
            // own; the vector must not change until the threads are joined.
            senders.emplace_back([&ws, &message, &sent] {
                beast::error_code ec;
                ws->write(net::buffer(message), ec);
                if (!ec) ++sent;
            });
        }
        for (auto& t : senders) t.join();
        // Each is handled once there is room for it; none is answered.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    });
    for (auto& ws : clients) {
        // With an error code a connection the service has already closed doesn't throw and end the
        // run.
        beast::error_code ec;
        ws->close(websocket::close_code::normal, ec);
    }
    printFigures("20 logged-in WebSocket clients sending 1 MiB messages of zeros at once", m,
                 std::to_string(sent) + " sent");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // their places are free again
    return 0;
}

int largeBodies(int apiPort, int pid, const std::string& password) {
    std::string answer;
    roundTrip(apiPort, post(orva::Json{{"Request", "login"}, {"Params", {{"password", password}}}}.dump()), &answer);
    // Parsing without exceptions yields a value that is not an object when the answer isn't JSON,
    // so a broken answer ends in the empty-token branch like a refused login.
    const auto login = orva::Json::parse(answer, nullptr, false);
    const std::string token = login.is_object() ? login.value("Response", orva::Json::object()).value("token", "") : "";
    if (token.empty()) {
        std::printf("hostile: the login failed: %s\n", answer.c_str());
        return 1;
    }
    // A setup upload of the largest size taken, to a meter that is not there.
    std::string body =
        orva::Json{{"Request", "setSetup"}, {"token", token}, {"Params", {{"device", "BENCH-NONE"}, {"file", ""}}}}
            .dump();
    // The request is first built with an empty file to learn what the rest of it takes; the
    // remainder is the room for the file text. Rounded down to a multiple of four, the final body
    // is at most 3 bytes short of the limit: a room of 1,001 gives 1,000 characters.
    const std::size_t room = orva::kMaxRequestBytes - body.size();
    body = orva::Json{{"Request", "setSetup"},
                      {"token", token},
                      {"Params", {{"device", "BENCH-NONE"}, {"file", std::string(room / 4 * 4, 'A')}}}}
               .dump();
    const std::string raw = post(body);

    std::atomic<int> ok{0}, busy{0}, other{0};
    double seconds = 0;
    const MemoryFigures m = sampled(pid, [&] {
        // Status 0, for no answer at all, counts as `other`.
        seconds = atOnce(64, apiPort, raw, [&](int status) { (status == 200 ? ok : status == 503 ? busy : other)++; });
    });
    char outcome[160];
    std::snprintf(outcome, sizeof outcome, "%d answered, %d refused 503, %d other, in %.2f s", ok.load(), busy.load(),
                  other.load(), seconds);
    printFigures(("64 clients posting " + std::to_string(body.size()) + "-byte bodies at once").c_str(), m, outcome);
    return 0;
}

// Shows whether connections that finish the handshake and then say nothing hold up a client that
// does log in. The silent streams stay in the vector, and so open, until the function returns.
int idleHandshakes(int wsPort, const std::string& password) {
    net::io_context ioc;
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(wsPort));
    std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> silent;
    for (int i = 0; i < 20; ++i) {
        auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc);
        beast::get_lowest_layer(*ws).connect(endpoint);
        ws->handshake("127.0.0.1", "/");
        silent.push_back(std::move(ws));
    }
    // Gives the service time to start waiting on the silent connections before the timed client
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The time covers connecting, the handshake and the login, as a real client would feel them.
    const auto begin = Clock::now();
    websocket::stream<beast::tcp_stream> ws(ioc);
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(ws).connect(endpoint);
    ws.handshake("127.0.0.1", "/");
    ws.write(net::buffer(orva::Json{{"Request", "login"}, {"Params", {{"password", password}}}}.dump()));
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    const std::string answer = beast::buffers_to_string(buffer.data());
    // The token arrives as bare text of 64 characters; any other answer, or the read's error, is
    // printed in its place.
    const bool token = !ec && answer.size() == 64;
    std::printf(
        "hostile: login with 20 silent WebSocket connections open: %s in %.1f ms (target < 100 ms) "
        "%s\n",
        token ? "token" : ("no token (" + (ec ? ec.message() : answer) + ")").c_str(), ms,
        token && ms < 100 ? "MET" : "NOT MET");
    return 0;
}

// The service's CPU time so far (user and system), in seconds.
double cpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or parentheses, so
    // fields are counted from the last closing one.
    const auto end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    // Starts past the ") " and runs one step beyond the text, so that the last field is stored too
    // although no space follows it.
    for (std::size_t i = end + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    // After the name: state is field 0; utime 11, stime 12 (clock ticks).
    if (fields.size() < 13) return 0;
    // Ticks become seconds: 150 of user and 100 of system time at 100 ticks a second are 2.5 s.
    return static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A connection that has sent `raw` (or its head alone), for answers read later.
struct Pending {
    // -1 means no connection; the trickling feeder also sets it after closing one, so the
    // destructor doesn't close the same number again.
    int fd = -1;
    // Sends in the constructor and returns once the kernel has taken the bytes or the connection
    // fails; the answer is not waited for.
    explicit Pending(int port, const std::string& raw) : fd(orva::test::connectLoopback(port)) {
        std::size_t sent = 0;
        while (fd >= 0 && sent < raw.size()) {
            const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }
    ~Pending() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor a second time, so the users keep these in unique_ptr.
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    // The answer's status within `limit`; 0 when none came.
    int status(std::chrono::milliseconds limit) {
        std::string answer;
        const auto end = Clock::now() + limit;
        char buffer[65536];
        // Stops as soon as the status line's first 12 characters are in, unlike roundTrip(), which
        // waits for the connection to close.
        while (answer.size() < 12 && Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            // At least 1 ms: rounding down can leave 0, which would spin, and a negative timeout
            // would wait for ever. A timeout goes back to the loop's own check of the time. poll
            // ignores a negative descriptor, so a failed connection waits out the limit and then
            // gives 0.
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(1, left))) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
        return std::stoi(answer.substr(9, 3));
    }
    bool closed() {
        pollfd p{fd, POLLIN, 0};
        char byte;
        // Never blocks. Readable with nothing to read means the peer has closed; an answer that is
        // waiting counts as open, and peeking leaves its bytes in place.
        return ::poll(&p, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }
};

// An object of about the largest size taken whose members all have keys of their own.
std::string distinctKeysRequest(std::size_t bytes = orva::kMaxRequestBytes) {
    std::string text = R"({"Request": "getVersion", "x": {)";
    // The running number makes every key different. The 16 spare characters cover the last member
    // and the two closing braces: a member with a five-digit number, such as ,"k90000":0, takes
    // 11, and one with braces 13.
    for (int i = 0; text.size() + 16 < bytes; ++i) {
        if (i > 0) text += ",";
        text += "\"k" + std::to_string(i) + "\":0";
    }
    return text + "}}";
}

// An honest getVersion: its time in seconds, or a negative number when no 200 came within `limit`.
double honestGetVersion(int apiPort, std::chrono::seconds limit) {
    // Includes the time to connect, since a busy service may already delay a client there.
    const auto begin = Clock::now();
    Pending honest(apiPort, post(R"({"Request": "getVersion"})"));
    const int status = honest.status(limit);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // One number carries both results: the sign tells whether a 200 came, the size how long it
    // took. Any other status is negative too, so callers test the sign before comparing with a
    // target.
    return status == 200 ? seconds : -seconds;
}

// Undoes the sign used by honestGetVersion(): 0.25 prints as "0.250 s", -15.0 as "no answer within
// 15 s".
std::string shownTime(double seconds) {
    char text[64];
    if (seconds >= 0) {
        std::snprintf(text, sizeof text, "%.3f s", seconds);
    } else {
        std::snprintf(text, sizeof text, "no answer within %.0f s", -seconds);
    }
    return text;
}

int distinctKeys(int apiPort, int pid) {
    const std::string raw = post(distinctKeysRequest());
    {
        // The service's total before the request; the difference afterwards is charged to this one
        // body, so nothing else should keep the service busy meanwhile.
        const double before = cpuSeconds(pid);
        const auto begin = Clock::now();
        Pending one(apiPort, raw);
        const int status = one.status(std::chrono::seconds(60));
        const double cpu = cpuSeconds(pid) - before;
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        // Without an answer in 60 s the service may still be working, so the CPU figure is printed
        // as "over" what was used so far and the target counts as not met.
        std::printf(
            "hostile: one 1 MiB body of distinct keys: %s after %.2f s, service CPU %s%.2f s (target < 0.1 s) %s\n",
            status ? ("answered " + std::to_string(status)).c_str() : "not answered", seconds, status ? "" : "over ",
            cpu, status && cpu < 0.1 ? "MET" : "NOT MET");
    }
    return 0;
}

// Eight clients at once with bodies of distinct keys of `bytes` each, beside an honest getVersion.
int eightDistinctKeys(int apiPort, std::size_t bytes) {
    const std::string raw = post(distinctKeysRequest(bytes));
    std::vector<std::unique_ptr<Pending>> hostile;
    // Kept in the vector until the function returns, so the connections are still open while the
    // honest request is timed.
    for (int i = 0; i < 8; ++i) hostile.push_back(std::make_unique<Pending>(apiPort, raw));
    // A head start, so that the honest request meets a service already at work on these bodies.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double seconds = honestGetVersion(apiPort, std::chrono::seconds(60));
    std::printf(
        "hostile: honest getVersion beside eight clients posting %zu KiB of distinct keys: %s (target < 1 s) %s\n",
        bytes / 1024, shownTime(seconds).c_str(), seconds >= 0 && seconds < 1 ? "MET" : "NOT MET");
    return 0;
}

int tricklingBodies(int apiPort) {
    // Announces a full-size body but carries one byte of it, so the service is left waiting for
    // the rest.
    const std::string head =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(orva::kMaxRequestBytes) + "\r\n\r\n{";
    std::vector<std::unique_ptr<Pending>> tricklers;
    for (int i = 0; i < 6; ++i) tricklers.push_back(std::make_unique<Pending>(apiPort, head));
    std::atomic<bool> trickling{true};
    // Whole seconds until the last trickling connection was cut; 0 means that some were still
    // open.
    std::atomic<int> cutAfter{0};
    const auto begin = Clock::now();
    // While it runs, this thread alone touches the connections' descriptors; it is joined before
    // they are destroyed, so they need no lock.
    std::thread feeder([&] {
        while (trickling) {
            bool anyOpen = false;
            for (auto& t : tricklers) {
                if (t->fd < 0) continue;
                // Either sign of a cut will do: the peer has closed, or the next byte can't be
                // sent. The byte itself is a quote mark, one a second for each connection.
                if (t->closed() || ::send(t->fd, "\"", 1, MSG_NOSIGNAL) <= 0) {
                    ::close(t->fd);
                    t->fd = -1;
                    continue;
                }
                anyOpen = true;
            }
            // Written by the first round that finds none open. A cut within the first second gives
            // 0, so the next round writes it again and the least figure reported is 1.
            if (!anyOpen && cutAfter == 0) {
                cutAfter =
                    static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin).count());
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    // Lets the tricklers take hold before the first honest request.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int answered = 0;
    double worst = 0;
    for (int i = 0; i < 5; ++i) {
        const double seconds = honestGetVersion(apiPort, std::chrono::seconds(15));
        if (seconds >= 0) ++answered;
        // A request that failed is negative, and its absolute value is the time it waited, so
        // failures count towards the slowest too.
        worst = std::max(worst, std::abs(seconds));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    trickling = false;
    // The feeder may be in its one-second sleep, so this can take that long; afterwards `cutAfter`
    // no longer changes.
    feeder.join();
    std::printf(
        "hostile: honest getVersion beside six trickling 1 MiB bodies: %d of 5 answered, the slowest in %.3f s "
        "(target < 1 s) %s; the trickling bodies %s\n",
        answered, worst, answered == 5 && worst < 1 ? "MET" : "NOT MET",
        cutAfter ? ("all cut within " + std::to_string(cutAfter.load()) + " s").c_str() : "not all cut");
    return 0;
}

// The densest bodies taken: a list of 2^18 zeros, and 73 objects of 2,049 two-letter members.
std::vector<std::string> densestRequests() {
    std::string zeros = R"({"Request": "getStatus", "Params": {"x": [0)";
    // The opening text holds the first zero, so counting from 1 gives 262,144 in all, in just over
    // 512 KiB of text.
    for (int i = 1; i < (1 << 18); ++i) zeros += ",0";
    zeros += "]}}";
    std::string objects = R"({"Request": "getStatus", "Params": {"x": [)";
    // An object and its comma take 14,345 characters, so 73 of them come to about 1,047,200, just
    // under 1 MiB; one more would go over.
    for (int o = 0; o < 73; ++o) {
        objects += o ? ",{" : "{";
        for (int m = 0; m < 2049; ++m) {
            // The letters count in base 26 and start again after 676: m = 27 is "bb", and m = 676
            // is "aa" once more. An object therefore has 2,049 members in its text but 676
            // different keys.
            const char key[3] = {static_cast<char>('a' + m / 26 % 26), static_cast<char>('a' + m % 26), 0};
            objects += (m ? ",\"" : "\"") + std::string(key) + "\":0";
        }
        objects += "}";
    }
    objects += "]}}";
    return {zeros, objects};
}

// Loads the three servers of one process together, since each alone could stay within the memory
// target while their sum does not. The WebSocket clients log in beforehand, so their sessions are
// part of the idle figure.
int denseOnAllServers(int apiPort, int wsPort, int uiPort, int pid, const std::string& password) {
    const auto bodies = densestRequests();
    net::io_context ioc;
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(wsPort));
    std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> clients;
    for (int i = 0; i < 20; ++i) {
        auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc);
        beast::get_lowest_layer(*ws).connect(endpoint);
        ws->handshake("127.0.0.1", "/");
        ws->write(net::buffer(orva::Json{{"Request", "login"}, {"Params", {{"password", password}}}}.dump()));
        beast::flat_buffer token, push;
        beast::error_code ec;
        ws->read(token, ec);
        if (!ec) ws->read(push, ec);
        if (ec) {
            std::printf("hostile: WebSocket client %d not logged in: %s\n", i, ec.message().c_str());
            return 1;
        }
        clients.push_back(std::move(ws));
    }
    std::atomic<int> apiOk{0}, apiBusy{0}, uiOk{0}, uiBusy{0}, sent{0};
    const MemoryFigures m = sampled(pid, [&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 64; ++i) {
            // `i` is captured by value, as the loop has moved on by the time the thread picks its
            // body; even numbers send the zeros, odd ones the objects.
            threads.emplace_back([&, i] {
                const int status = roundTrip(apiPort, post(bodies[i % 2]));
                (status == 200 ? apiOk : apiBusy)++;
            });
            threads.emplace_back([&, i] {
                const int status = roundTrip(uiPort, post(bodies[i % 2]));
                (status == 200 ? uiOk : uiBusy)++;
            });
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            threads.emplace_back([&, i] {
                beast::error_code ec;
                clients[i]->write(net::buffer(bodies[i % 2]), ec);
                if (!ec) ++sent;
            });
        }
        for (auto& t : threads) t.join();
        // A WebSocket write returns once the message is sent, not handled, so sampling goes on
        // while the service works through them.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    });
    for (auto& ws : clients) {
        beast::error_code ec;
        // Drops the TCP connection without the WebSocket closing exchange, which would wait for
        // the service's reply.
        beast::get_lowest_layer(*ws).close();
    }
    // sampled() has already waited a second after the work, so this makes up the minute.
    std::this_thread::sleep_for(std::chrono::seconds(59));
    const long minuteAfter = residentKiB(pid, "VmRSS");
    char outcome[200];
    std::snprintf(
        outcome, sizeof outcome,
        "API %d of 64 answered 200 (the others 503 or none), web UI %d of 64 (%d not), WebSocket %d of 20 sent",
        apiOk.load(), uiOk.load(), uiBusy.load(), sent.load());
    printFigures("the densest bodies to the API, the web UI and the WebSocket server at once", m, outcome);
    // Compared with the idle figure taken before the load, when the 20 clients were still
    // connected.
    const double left = static_cast<double>(minuteAfter - m.idle) / 1024.0;
    std::printf("hostile: a minute after: %.1f MB above idle (target within 8 MB) %s\n", left,
                left < 8 ? "MET" : "NOT MET");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Four arguments are required and two optional, which with the program's name makes 5 to 7.
    if (argc < 5 || argc > 7) {
        std::fprintf(stderr,
                     "usage: hostile_clients <api port> <websocket port> <service pid> <password> [scenario] "
                     "[web UI port]\n");
        return 2;
    }
    const int apiPort = std::atoi(argv[1]);
    const int wsPort = std::atoi(argv[2]);
    const int pid = std::atoi(argv[3]);
    const std::string password = argv[4];
    const std::string scenario = argc > 5 ? argv[5] : "all";
    try {
        // A named scenario runs alone and returns, so its figures come from a service that has
        // seen no other load; any name not listed here gets the full run below.
        if (scenario == "keys") return distinctKeys(apiPort, pid);
        if (scenario == "keys8") return eightDistinctKeys(apiPort, orva::kMaxRequestBytes);
        if (scenario == "keys8-256") return eightDistinctKeys(apiPort, 256 * 1024);
        if (scenario == "trickle") return tricklingBodies(apiPort);
        if (scenario == "dense")
            return denseOnAllServers(apiPort, wsPort, argc > 6 ? std::atoi(argv[6]) : 80, pid, password);
        // Comes first because it proves the password: if its login fails the run ends here. The
        // results of the two calls after it are not looked at, so the last scenario runs
        // regardless.
        if (largeBodies(apiPort, pid, password) != 0) return 1;
        denseBodies(apiPort, pid);
        denseMessages(wsPort, pid, password);
        return idleHandshakes(wsPort, password);
    } catch (const std::exception& e) {
        // Connects and handshakes made without an error code throw and end up here. A missed
        // target is not an error: it is printed as NOT MET and leaves the exit status at 0.
        std::printf("hostile: %s\n", e.what());
        return 1;
    }
}
