/*
 * Runs the real service as a child process in a temporary folder of its own and talks to it over
 * loopback HTTP and WebSocket. A Service fills the folder with programs, assets and settings,
 * spawns the process, follows it through restarts and clears both away at the end. LoggedInService
 * puts ports and a login on top and wraps each request with the token. Settings and environment
 * must be in place before start(), and the login must succeed before requests that need a token.
 * Since the service is a separate process, its state is learned by polling its output, its log and
 * /proc.
 */
#include "e2e/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/constants.hpp"
#include "e2e/service_programs.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespaces so that it names
// the C library's own variable, which start() copies.
extern char** environ;

namespace orva::e2e {
namespace {

using test::readAll;
using test::writeText;

// Looks before it checks the clock, so the condition is tried at least once even when the timeout
// is zero or negative. followRestart relies on this when the first wait has used up its time.
template <class Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A hard link where the file systems allow it: the binaries are large with their debug data.
void placeProgram(const std::filesystem::path& program, const std::filesystem::path& folder) {
    std::error_code linkError;
    // Not a symbolic link: /proc would then name the program's original place, and
    // processesRunning would not find it in this folder. A hard link cannot cross file systems,
    // hence the copy below.
    std::filesystem::create_hard_link(program, folder / program.filename(), linkError);
    if (linkError) std::filesystem::copy_file(program, folder / program.filename());
}

// The processes whose executable is `wanted` (a file of `folder` when `wanted` is empty).
std::vector<pid_t> processesRunning(const std::filesystem::path& folder, const std::string& wanted) {
    std::vector<pid_t> found;
    std::error_code ec;
    // If /proc cannot be opened, the error code turns this into an empty walk and nothing is
    // found.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only names made of digits are processes; this also ensures that stoi below gets a
        // number.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
        // The link cannot be read for a process that has just ended or belongs to another user;
        // such a process is passed over. The folder is compared exactly, so it must be given with
        // its links resolved, and programs in its subfolders do not count.
        if (linkError || exe.parent_path() != folder) continue;
        if (wanted.empty() || exe.filename() == wanted) found.push_back(std::stoi(name));
    }
    return found;
}

// An unreadable link gives an empty path, which equals no executable, so an ended process counts
// as not running. Comparing the executable also keeps a reused pid from being taken for the
// service.
bool processRuns(pid_t pid, const std::filesystem::path& executable) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == executable;
}

}  // namespace

bool portAnswers(int port) {
    const int fd = test::connectLoopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

int freePort() { return test::freeLoopbackPort(); }

bool waitForMeterFiles(int port, const std::string& token, const std::string& serial,
                       std::chrono::milliseconds timeout) {
    // Asks for a file the meter does not hold. "File not found" is the answer once the meter
    // itself is known; any other message means trying again. The port must already accept
    // connections, because a failed connection throws.
    const Json probe = {{"Request", "downloadFile"},
                        {"token", token},
                        {"Params", {{"device", serial}, {"mode", "byPath"}, {"value", "/NONE"}}}};
    return waitUntil([&] { return postJson(port, probe).json().value("StatusMessage", "") == "File not found"; },
                     timeout);
}

namespace {

// Splits a raw answer read up to the end of the connection. An answer cut off inside its headers
// gives the status at most, with no headers and no body.
HttpReply parseReply(const std::string& answer) {
    HttpReply reply;
    // In "HTTP/1.1 200 OK" the status code begins at position 9.
    if (answer.rfind("HTTP/1.", 0) == 0) reply.status = std::stoi(answer.substr(9, 3));
    const auto headerEnd = answer.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return reply;
    std::string headers = answer.substr(0, headerEnd);
    std::string rest = answer.substr(headerEnd + 4);
    reply.headers = headers;
    // Header names have no fixed case, so the search runs on a lowered copy while reply.headers
    // keeps the text as sent.
    for (auto& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (headers.find("transfer-encoding: chunked") != std::string::npos) {
        reply.chunked = true;
        // Stays false until the closing chunk is seen; this is how tests recognise an answer that
        // was broken off.
        reply.complete = false;
        std::size_t at = 0;
        for (;;) {
            const auto lineEnd = rest.find("\r\n", at);
            if (lineEnd == std::string::npos) break;
            // Chunk sizes are hexadecimal. For "5\r\nhello\r\n0\r\n\r\n" the first line ends at 1,
            // the data starts at 3 and the next size line at 1 + 2 + 5 + 2 = 10, where the zero
            // ends the loop.
            const auto size = std::stoul(rest.substr(at, lineEnd - at), nullptr, 16);
            if (size == 0) {
                reply.complete = true;
                break;
            }
            // A chunk cut short adds the bytes that did arrive; `at` then lies past the end, the
            // next find fails and the reply stays incomplete.
            reply.body += rest.substr(lineEnd + 2, size);
            at = lineEnd + 2 + size + 2;
        }
    } else {
        // Everything up to the close of the connection is the body; its length is not compared
        // with Content-Length here.
        reply.body = rest;
    }
    return reply;
}

}  // namespace

// Sends the request and returns without reading, so a test can act while the service is still
// working on it. The local port is kept because readByServer finds the connection by it.
SentRequest::SentRequest(int port, const std::string& method, const std::string& target, const std::string& body)
    : fd_(test::connectLoopback(port)), port_(port) {
    if (fd_ < 0) throw std::runtime_error("no connection to port " + std::to_string(port));
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    localPort_ = ntohs(local.sin_port);
    // "Connection: close" makes the server end the connection after its answer, and that end is
    // what reply() reads up to.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
}

SentRequest::~SentRequest() {
    if (fd_ >= 0) ::close(fd_);
}

bool SentRequest::readByServer() const {
    // The server's end of this connection: its local port is the server's, its peer this one.
    char wanted[32];
    // The kernel prints an address as the raw network-order number and a port in hexadecimal. On a
    // little-endian machine, server port 8080 and local port 50000 give ":1F90 0100007F:C350 01 ",
    // where 01 is the established state.
    std::snprintf(wanted, sizeof wanted, ":%04X %08X:%04X 01 ", static_cast<unsigned>(port_), htonl(INADDR_LOOPBACK),
                  static_cast<unsigned>(localPort_));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        const auto at = line.find(wanted);
        if (at == std::string::npos) continue;
        // "tx_queue:rx_queue" follows the state.
        const auto queues = line.substr(at + std::strlen(wanted), 17);
        // The field reads like "00000000:00000000", with the receive queue from position 9. Zero
        // there means that the server process has taken all bytes that reached its socket.
        return queues.size() == 17 && queues.substr(9) == "00000000";
    }
    return false;
}

// Can be called once, as it closes the connection. The timeout limits each wait for data, not the
// whole answer: 1500 ms becomes 1 s and 500000 us.
HttpReply SentRequest::reply(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // Close, error and timeout all end the reading, and whatever came until then is parsed. A
        // timeout therefore shows as a missing status or an incomplete body, not as an exception.
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd_);
    // Keeps the destructor from closing the number again, which could by then belong to another
    // file.
    fd_ = -1;
    return parseReply(answer);
}

HttpReply httpRequest(int port, const std::string& method, const std::string& target, const std::string& body,
                      std::chrono::milliseconds timeout) {
    return SentRequest(port, method, target, body).reply(timeout);
}

// Finds the first header of that name in any case and returns its value as sent. A missing header
// and an empty one both give an empty string.
std::string HttpReply::header(const std::string& name) const {
    std::size_t at = 0;
    while (at < headers.size()) {
        const auto end = headers.find("\r\n", at);
        const std::string line = headers.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? headers.size() : end + 2;
        const auto colon = line.find(": ");
        // The name must end exactly at the colon, which also rules out longer names and the status
        // line, where no ": " is found.
        if (colon != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < colon; ++i) {
            same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                               std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) return line.substr(colon + 2);
    }
    return {};
}

HttpReply postJson(int port, const Json& request, const std::string& target) {
    return httpRequest(port, "POST", target, request.dump());
}

// `io` is declared first because the stream is built on it and must be destroyed before it.
struct WebSocketClient::Impl {
    boost::asio::io_context io;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws{io};
};

WebSocketClient::WebSocketClient(int port) : impl_(new Impl) {
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                            static_cast<unsigned short>(port));
    boost::beast::get_lowest_layer(impl_->ws).connect(endpoint);
    impl_->ws.handshake("127.0.0.1:" + std::to_string(port), "/");
}

WebSocketClient::~WebSocketClient() {
    boost::system::error_code ec;
    // Drops the TCP connection without a WebSocket closing handshake. The error code is ignored,
    // since a destructor must not throw.
    boost::beast::get_lowest_layer(impl_->ws).socket().close(ec);
    delete impl_;
}

void WebSocketClient::send(const Json& message) {
    impl_->ws.text(true);
    impl_->ws.write(boost::asio::buffer(message.dump()));
}

// Sends the text as it is; send() would put JSON quotes around a string.
void WebSocketClient::sendText(const std::string& text) {
    impl_->ws.text(true);
    impl_->ws.write(boost::asio::buffer(text));
}

// Reads one whole message. A timeout and a broken connection both give nullopt, and `binary` is
// then left untouched.
std::optional<std::string> WebSocketClient::receiveRaw(std::chrono::milliseconds timeout, bool* binary) {
    boost::beast::flat_buffer buffer;
    bool done = false;
    boost::system::error_code error;
    // Read asynchronously so that run_for can limit the wait.
    impl_->ws.async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
        error = ec;
        done = true;
    });
    // The context stops when it runs out of work, as after an earlier read; without restart() the
    // next run would return at once.
    impl_->io.restart();
    impl_->io.run_for(timeout);
    if (!done) {
        // The pending read still refers to the locals of this call. It is cancelled and the
        // context run until the handler has been called, so that nothing touches them after the
        // return.
        boost::beast::get_lowest_layer(impl_->ws).socket().cancel();
        impl_->io.restart();
        impl_->io.run();
        return std::nullopt;
    }
    if (error) return std::nullopt;
    if (binary) *binary = impl_->ws.got_binary();
    return boost::beast::buffers_to_string(buffer.data());
}

std::optional<Json> WebSocketClient::receive(std::chrono::milliseconds timeout) {
    const auto text = receiveRaw(timeout, nullptr);
    if (!text) return std::nullopt;
    try {
        return Json::parse(*text);
    } catch (const std::exception&) {
        // A message that is not JSON comes back as a JSON string, so nullopt means only that no
        // message was received.
        return Json(*text);
    }
}

Service::Service(ServiceOptions options) : ownsFolder_(true), tag_("first") {
    // mkdtemp replaces the six X in place and creates the folder, so services running side by side
    // do not share one.
    std::string pattern = (std::filesystem::temp_directory_path() / "orva-e2e-XXXXXX").string();
    // Links resolved, as the kernel names the executables that run from it.
    folder_ = std::filesystem::canonical(::mkdtemp(pattern.data()));
    placeProgram(servicePrograms().service, folder_);
    // A test that brings its own "restart" gets that file alone, without the real program.
    const bool ownRestart = std::any_of(options.files.begin(), options.files.end(),
                                        [](const auto& file) { return file.first == "restart"; });
    if (!ownRestart) placeProgram(servicePrograms().restart, folder_);
    std::filesystem::copy(servicePrograms().assets, folder_, std::filesystem::copy_options::recursive);
    const std::filesystem::path commit = std::filesystem::path(servicePrograms().binDir) / "commitID";
    if (std::filesystem::exists(commit)) std::filesystem::copy_file(commit, folder_ / "commitID");
    writeSimDevices(options.simDevices);
    if (options.config) writeText(folder_ / "config.json", options.config->dump(4));
    // Written after the assets, the device list and the configuration, so a test can replace any
    // of them by giving a file of the same name.
    for (const auto& [name, content] : options.files) {
        std::filesystem::create_directories((folder_ / name).parent_path());
        // Never written through a link into the build's own files.
        std::filesystem::remove(folder_ / name);
        writeText(folder_ / name, content);
    }
    for (const auto& name : options.executables) ::chmod((folder_ / name).c_str(), 0755);
    // Keeps the service's user data inside the test's folder. It is set before the options' own
    // variables, which may replace it.
    setEnvironment("XDG_DATA_HOME", (folder_ / "data-home").string());
    for (const auto& [name, value] : options.environment) setEnvironment(name, value);
    openFileLimit_ = options.openFileLimit;
}

// Taken from the environment the service is started with, so it follows a test that moved
// XDG_DATA_HOME.
std::filesystem::path Service::updateFolder() const {
    for (const auto& [name, value] : environment_)
        if (name == "XDG_DATA_HOME") return std::filesystem::path(value) / "OrvaLINK" / "update";
    return {};
}

// For running a second process in the folder of the first. Its own tag keeps the two outputs
// apart, while log() reads the same file for both. `first` must live longer, because its
// destructor removes the folder. The open file limit is not carried over.
Service Service::sameFolderAs(const Service& first) {
    Service second{SecondCopy{}};
    second.folder_ = first.folder_;
    second.tag_ = "second";
    second.environment_ = first.environment_;
    return second;
}

Service::Service(Service&& other) noexcept
    : folder_(std::move(other.folder_)),
      ownsFolder_(other.ownsFolder_),
      tag_(std::move(other.tag_)),
      pid_(other.pid_),
      adopted_(other.adopted_),
      environment_(std::move(other.environment_)),
      openFileLimit_(other.openFileLimit_) {
    // The moved-from object must neither kill the process nor remove the folder when it is
    // destroyed.
    other.ownsFolder_ = false;
    other.pid_ = -1;
}

Service::~Service() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        // Only a child can be waited for; a copy started by the restart program is not one.
        if (!adopted_) ::waitpid(pid_, nullptr, 0);
    }
    if (ownsFolder_ && !folder_.empty()) {
        // Whatever still runs from the folder (a restart program, the copy it started) goes
        // with it, so no service outlives its test.
        for (int round = 0; round < 3; ++round) {
            const auto left = processesRunning(folder_, "");
            if (left.empty()) break;
            for (const pid_t pid : left) ::kill(pid, SIGKILL);
            waitUntil([&] { return processesRunning(folder_, "").empty(); }, 2s);
        }
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

void Service::writeSimDevices(const Json& devices) const {
    const auto temp = folder_ / "sim-devices.json.tmp";
    // Written beside the target and renamed over it: within one folder the rename is atomic, so a
    // running service reads either the old list or the new one, never half of it.
    writeText(temp, devices.dump());
    std::filesystem::rename(temp, folder_ / "sim-devices.json");
}

// Replaces an earlier value so that no name is held twice. A process already running is not
// affected; the value counts from the next start().
void Service::setEnvironment(const std::string& name, const std::string& value) {
    std::erase_if(environment_, [&](const auto& held) { return held.first == name; });
    environment_.emplace_back(name, value);
}

void Service::start() {
    const std::string binary = (folder_ / std::filesystem::path(servicePrograms().service).filename()).string();
    const std::string out = (folder_ / ("stdout-" + tag_ + ".txt")).string();
    const std::string err = (folder_ / ("stderr-" + tag_ + ".txt")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncated at each start, so output() and errors() speak of the latest start under this tag
    // only.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The test runner may block signals; the service must start with a clean mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // A limit of its own is set by the shell that then becomes the service (its pid stays).
    const std::string limit = openFileLimit_ ? "ulimit -n " + std::to_string(*openFileLimit_) + " && exec \"$0\"" : "";
    char shell[] = "/bin/sh";
    char command[] = "-c";
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    char* limitedArgv[] = {shell, command, const_cast<char*>(limit.c_str()), const_cast<char*>(binary.c_str()),
                           nullptr};
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string entry = *variable;
        const auto name = entry.substr(0, entry.find('='));
        const bool replaced =
            std::any_of(environment_.begin(), environment_.end(), [&](const auto& set) { return set.first == name; });
        // An inherited variable that the test sets is left out, because with two entries of one
        // name it would be unclear which one the service sees.
        if (!replaced) variables.push_back(entry);
    }
    for (const auto& [name, value] : environment_) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    // The pointers refer into the strings of `variables`, which must not change from here until
    // the spawn.
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const int rc = openFileLimit_ ? posix_spawn(&pid_, shell, &actions, &attr, limitedArgv, envp.data())
                                  : posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Covers only a failed spawn. A service that starts and then gives up is noticed later, by
    // running() or one of the waits.
    if (rc != 0) throw std::runtime_error("cannot start " + binary);
}

// For a child, 0 from waitpid means that it still runs. An ended child is reaped here without
// keeping its exit status, so a test that wants the status asks waitExit instead.
bool Service::running() const {
    if (pid_ <= 0) return false;
    if (adopted_) return processRuns(pid_, folder_ / std::filesystem::path(servicePrograms().service).filename());
    return ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

// Counts by executable, so the process this object started is among them.
std::vector<pid_t> Service::copiesRunning() const {
    return processesRunning(folder_, std::filesystem::path(servicePrograms().service).filename().string());
}

// Waits for the current process to end and then takes over the copy found running from the same
// folder. Both waits share one deadline: if the exit takes 4 s of 10 s, 6 s remain for the new
// copy.
bool Service::followRestart(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // waitExit clears pid_, so the old number is saved for sorting it out of the copies below.
    const pid_t old = pid_;
    if (!waitExit(timeout)) return false;
    std::vector<pid_t> copies;
    const bool came = waitUntil(
        [&] {
            copies = copiesRunning();
            std::erase(copies, old);
            return !copies.empty();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (!came) return false;
    pid_ = copies.front();
    // From now on the process is watched through /proc, since it is not a child of the test.
    adopted_ = true;
    return true;
}

std::optional<int> Service::waitExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    if (adopted_) {
        if (!waitUntil([&] { return !running(); }, timeout)) return std::nullopt;
        pid_ = -1;
        adopted_ = false;
        // The exit status of a process that is not a child cannot be read; 0 says only that it has
        // ended.
        return 0;
    }
    int status = 0;
    const bool ended = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!ended) return std::nullopt;
    pid_ = -1;
    // Follows the shell's convention: a normal exit gives its own code, and a death by SIGKILL (9)
    // gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<int> Service::terminate(std::chrono::milliseconds timeout) {
    // nullopt stands both for nothing to end and for a process still running at the timeout, so a
    // comparison with 0 fails in either case.
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    return waitExit(timeout);
}

std::string Service::output() const { return readAll(folder_ / ("stdout-" + tag_ + ".txt")); }
std::string Service::errors() const { return readAll(folder_ / ("stderr-" + tag_ + ".txt")); }
std::string Service::log() const { return readAll(folder_ / "logs" / "debug.log"); }

// Searches everything written since the start, so text from before the call counts at once.
// waitForLog does the same with the log.
bool Service::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return output().find(text) != std::string::npos; }, timeout);
}

bool Service::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return log().find(text) != std::string::npos; }, timeout);
}

namespace {

// Adds the ports to the test's configuration and leaves its other settings alone. The ports given
// here win over any in the configuration, whereas an "activeUI" set by the test is kept.
ServiceOptions withPorts(ServiceOptions options, const ServicePorts& ports) {
    Json config = options.config.value_or(Json::object());
    Json& app = config["app"];
    app["tcpPort"] = ports.api;
    app["wsPort"] = ports.ws;
    if (!app.contains("activeUI")) app["activeUI"] = ports.activeUI;
    options.config = std::move(config);
    return options;
}

// A port of 0 asks for a free one; any other number is used as it is.
ServicePorts taken(ServicePorts ports) {
    if (ports.api == 0) ports.api = freePort();
    if (ports.ws == 0) ports.ws = freePort();
    return ports;
}

}  // namespace

LoggedInService::LoggedInService(ServiceOptions options, ServicePorts ports)
    : ports_(taken(ports)), service_(std::make_unique<Service>(withPorts(std::move(options), ports_))) {}

::testing::AssertionResult LoggedInService::start() {
    service_->start();
    // The login needs a service that answers, so it waits for the ready message first; on failure
    // the error output explains why.
    if (!service_->waitForOutput("OrvaLINK is ready!"))
        return ::testing::AssertionFailure() << "the service did not come up: " << service_->errors();
    return logIn();
}

::testing::AssertionResult LoggedInService::logIn() {
    const Json login = call({{"Request", "login"}, {"Params", {{"password", defaultPassword()}}}});
    // The defaults turn a refused login without a token into an empty string, which is reported
    // with the whole reply.
    token_ = login.value("Response", Json::object()).value("token", "");
    if (token_.empty()) return ::testing::AssertionFailure() << "no login: " << login.dump();
    return ::testing::AssertionSuccess();
}

Json LoggedInService::call(const Json& command, std::chrono::milliseconds timeout) const {
    return httpRequest(ports_.api, "POST", "/", command.dump(), timeout).json();
}

// Builds the request without sending it, so a test can send it by other means. Before the login
// the token in it is empty.
Json LoggedInService::envelope(const std::string& name, Json params) const {
    return {{"Request", name}, {"token", token_}, {"Params", std::move(params)}};
}

Json LoggedInService::request(const std::string& name, Json params, std::chrono::milliseconds timeout) const {
    return call(envelope(name, std::move(params)), timeout);
}

// Returns status, headers and raw body, as needed for file answers that are not JSON.
HttpReply LoggedInService::post(const std::string& name, Json params) const {
    return postJson(ports_.api, envelope(name, std::move(params)));
}

}  // namespace orva::e2e
