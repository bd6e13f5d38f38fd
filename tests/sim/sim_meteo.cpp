/*
 * Runs the station on its own thread: serve() reads the master side, cuts the input at CR LF,
 * records each command and sends back what answerTo() picks from the script. mutex_ guards the
 * descriptor and the command list, which callers and the thread share; input_ and refusalsLeft_
 * belong to the thread once it runs. A test may call send() at any time to put report lines
 * between the answers. Closing the master needs the thread joined first.
 */
#include "sim/sim_meteo.hpp"

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace orva::sim {

SimMeteoStation::SimMeteoStation(Script script) : script_(std::move(script)), refusalsLeft_(script_.setupRefusals) {
    int slave = -1;
    char name[128] = {};
    if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    slavePath_ = name;
    // The link opens the slave by its path; holding it here would hide the hang-up on unplug.
    ::close(slave);
    // Started last, because serve() uses master_ and the script at once.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

SimMeteoStation::~SimMeteoStation() {
    // The thread is joined before the close, so serve() cannot poll a descriptor that is already
    // closed.
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    if (master_ >= 0) ::close(master_);
}

std::vector<std::string> SimMeteoStation::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

void SimMeteoStation::send(const std::string& bytes) {
    // Held for the whole loop, so a report and an answer from the thread cannot mix their bytes
    // even when write() takes a part.
    std::lock_guard lock(mutex_);
    if (master_ < 0) return;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(master_, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string SimMeteoStation::frame(const std::string& report) {
    // XOR of the bytes between start and end byte: "Q," gives 0x51 ^ 0x2C = 0x7D, sent as "7D".
    unsigned x = 0;
    for (char c : report) x ^= static_cast<unsigned char>(c);
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", x);
    return "\x02" + report + "\x03" + hex + "\r\n";
}

void SimMeteoStation::unplug() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

std::string SimMeteoStation::answerTo(const std::string& command) {
    if (script_.silent) return {};
    if (command == "*") {
        if (script_.setupRefusals < 0) return "ERROR\r\n";
        // With setupRefusals 2, the first two "*" get "ERROR" and the third gets setupAnswer.
        if (refusalsLeft_ > 0) {
            --refusalsLeft_;
            return "ERROR\r\n";
        }
        return script_.setupAnswer;
    }
    if (command == "ECHO OFF") return "ECHO OFF\r\n";
    if (command == "%%") return script_.model;
    if (command == "SERIAL") return script_.serialAnswer;
    return {};
}

void SimMeteoStation::serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
        int fd;
        {
            std::lock_guard lock(mutex_);
            fd = master_;
        }
        pollfd pfd{fd, POLLIN, 0};
        // The short wait lets the loop notice a stop request on a quiet line.
        if (::poll(&pfd, 1, 20) <= 0 || !(pfd.revents & POLLIN)) continue;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            // Nobody has the slave open (yet, or any more).
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        input_.append(buffer, static_cast<std::size_t>(n));
        // One read may bring several commands or half of one; an unfinished rest stays in input_
        // for the next read.
        for (auto end = input_.find("\r\n"); end != std::string::npos; end = input_.find("\r\n")) {
            const std::string command = input_.substr(0, end);
            input_.erase(0, end + 2);
            {
                // Released before send(), which takes the same mutex.
                std::lock_guard lock(mutex_);
                commands_.push_back(command);
            }
            const std::string answer = answerTo(command);
            if (!answer.empty()) send(answer);
        }
    }
}

}  // namespace orva::sim
