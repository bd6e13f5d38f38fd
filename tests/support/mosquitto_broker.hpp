/*
 * Runs the installed mosquitto program as a child process, configured from a few options, and
 * offers the process and polling helpers this needs. Constructing a broker picks its ports, writes
 * the configuration into a temporary folder and, unless told otherwise, starts the process and
 * waits until it accepts connections. Configuration and ports stay fixed for the object's life, so
 * a stop followed by a start brings the broker back at the same address. Tests follow what it does
 * by polling its log file.
 */
#pragma once
// A real mosquitto broker for tests: its own folder with a generated configuration, a free
// loopback port, a log of everything it does, started and stopped by its process id.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/loopback.hpp"

extern char** environ;

namespace orva::test {

// Runs a program to its end; its exit status, or -1 when it could not start.
inline int runProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // posix_spawnp wants non-const pointers but leaves the strings alone. They point into argv,
    // which outlives the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Looks the program up in PATH and reports failure as its return value, not through errno.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program ended by a signal has no exit status and gives -1 as well.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a program with its output in `output`; its process id.
inline pid_t spawnProgram(const std::vector<std::string>& argv, const std::filesystem::path& output) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Follows the open above, so that standard error goes to the same file; the actions run in the
    // order they were added.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The test runner may block signals; the program must still end on SIGTERM.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without this flag the signal mask set above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// SIGTERM, a short wait, then SIGKILL.
inline void stopProgram(pid_t& pid) {
    // Needed before kill, for which -1 means every process the caller may signal and 0 its whole
    // process group.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // 200 rounds of 10 ms: about two seconds to end in good order.
    for (int i = 0; i < 200; ++i) {
        // waitpid gives 0 while the child still runs, and its id once it has ended and been
        // reaped.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            // Clears the caller's variable, so a second stop does nothing and a reused process id
            // is never signalled.
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// Polls every 10 ms. The condition is tested before the deadline, so it runs at least once, even
// with a limit of zero.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct BrokerTls {
    std::filesystem::path caFile;  // the authority of client certificates
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
    bool requireCertificate = false;
    std::string tlsVersion;  // empty: the broker's default
};

struct BrokerOptions {
    // User name to password; empty: anonymous clients are let in.
    std::map<std::string, std::string> users;
    // The main listener speaks TLS; subscribers use a second, plain one (plainPort()).
    std::optional<BrokerTls> tls;
    int port = 0;             // 0: a free one
    std::string extraConfig;  // more lines for mosquitto.conf
};

class MosquittoBroker {
public:
    explicit MosquittoBroker(BrokerOptions options = {}, bool startNow = true)
        : options_(std::move(options)), dir_("orva-broker") {
        port_ = options_.port != 0 ? options_.port : freeLoopbackPort();
        // Without TLS there is a single listener, and both ports are the same.
        plainPort_ = options_.tls ? freeLoopbackPort() : port_;
        writeConfig();
        if (startNow) start();
    }
    // The process ends here, before dir_ is destroyed and its folder removed.
    ~MosquittoBroker() { stop(); }
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    void start() {
        if (pid_ > 0) return;
        pid_ = spawnProgram({"mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, dir_ / "output.txt");
        // A successful connect shows that the listener is open; the probe closes again without
        // speaking MQTT.
        const bool up = waitUntil(
            [&] {
                const int fd = connectLoopback(plainPort_);
                if (fd < 0) return false;
                ::close(fd);
                return true;
            },
            std::chrono::seconds(10));
        if (!up) throw std::runtime_error("mosquitto did not start: " + readAll(dir_ / "output.txt") + log());
    }
    void stop() { stopProgram(pid_); }
    // Tells whether start() was called without a stop() since; it does not ask the process itself.
    bool running() const { return pid_ > 0; }

    int port() const { return port_; }
    int plainPort() const { return plainPort_; }
    std::string log() const { return readAll(dir_ / "mosquitto.log"); }
    // Searches the whole log each time, so a line written before the call counts too.
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return waitUntil([&] { return log().find(text) != std::string::npos; }, limit);
    }
    std::size_t logCount(const std::string& text) const { return countOf(log(), text); }
    const std::filesystem::path& folder() const { return dir_.path(); }

private:
    void writeConfig() {
        std::string conf;
        const passwd* user = ::getpwuid(::geteuid());
        // Started as root the broker drops to "mosquitto", which cannot read the test's files.
        if (user != nullptr) conf += "user " + std::string(user->pw_name) + "\n";
        conf += "persistence false\n";
        conf += "log_dest file " + (dir_ / "mosquitto.log").string() + "\n";
        conf += "log_type all\n";
        conf += "connection_messages true\n";
        // Placed ahead of the listener lines, so these settings are not tied to one listener.
        conf += options_.extraConfig;
        if (options_.users.empty()) {
            conf += "allow_anonymous true\n";
        } else {
            const auto file = dir_ / "passwords";
            // mosquitto_passwd without its create option updates an existing file, so an empty one
            // is made first.
            writeText(file, "");
            for (const auto& [name, password] : options_.users) {
                if (runProgram({"mosquitto_passwd", "-b", file.string(), name, password}) != 0) {
                    throw std::runtime_error("mosquitto_passwd failed");
                }
            }
            conf += "allow_anonymous false\npassword_file " + file.string() + "\n";
        }
        conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
        // TLS settings belong to the listener line before them. The second listener comes after
        // them and therefore stays plain.
        if (options_.tls) {
            const BrokerTls& tls = *options_.tls;
            conf += "certfile " + tls.certFile.string() + "\nkeyfile " + tls.keyFile.string() + "\n";
            if (!tls.caFile.empty()) conf += "cafile " + tls.caFile.string() + "\n";
            if (tls.requireCertificate) conf += "require_certificate true\n";
            if (!tls.tlsVersion.empty()) conf += "tls_version " + tls.tlsVersion + "\n";
            conf += "listener " + std::to_string(plainPort_) + " 127.0.0.1\n";
        }
        writeText(dir_ / "mosquitto.conf", conf);
    }

    BrokerOptions options_;
    TempDir dir_;
    int port_ = 0;
    int plainPort_ = 0;
    pid_t pid_ = -1;
};

}  // namespace orva::test
