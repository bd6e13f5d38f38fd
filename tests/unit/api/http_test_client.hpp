#pragma once
// A raw HTTP client over 127.0.0.1 for server tests: sends bytes as given and reads the whole
// answer until the server closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/loopback.hpp"

namespace orva::test {

struct HttpAnswer {
    int status = 0;
    std::string statusLine;
    std::string head;  // header block as sent
    std::multimap<std::string, std::string> headers;
    std::string body;
    bool closed = false;  // the server closed the connection (the read ended with EOF)

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class RawConnection {
public:
    explicit RawConnection(int port) : fd_(connectLoopback(port)) {
        if (fd_ < 0) throw std::runtime_error("connect failed");
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads until EOF or `limit`; returns what came.
    std::string readAll(std::chrono::milliseconds limit = std::chrono::seconds(10), bool* eof = nullptr) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (eof) *eof = true;
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

inline HttpAnswer parseAnswer(const std::string& raw, bool closed) {
    HttpAnswer answer;
    answer.closed = closed;
    const auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return answer;
    answer.head = raw.substr(0, headEnd + 2);
    answer.body = raw.substr(headEnd + 4);
    const auto lineEnd = raw.find("\r\n");
    answer.statusLine = raw.substr(0, lineEnd);
    if (answer.statusLine.size() >= 12) answer.status = std::stoi(answer.statusLine.substr(9, 3));
    std::size_t pos = lineEnd + 2;
    while (pos < headEnd) {
        const auto next = raw.find("\r\n", pos);
        const std::string line = raw.substr(pos, next - pos);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            answer.headers.emplace(line.substr(0, colon), value);
        }
        pos = next + 2;
    }
    return answer;
}

inline HttpAnswer roundTrip(int port, const std::string& raw,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    RawConnection connection(port);
    connection.send(raw);
    bool eof = false;
    const std::string answer = connection.readAll(limit, &eof);
    return parseAnswer(answer, eof);
}

inline std::string postText(const std::string& body, const std::string& extraHeaders = "",
                            const std::string& version = "HTTP/1.1") {
    return "POST /any/path " + version + "\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extraHeaders + "\r\n" + body;
}

inline HttpAnswer post(int port, const std::string& body, const std::string& extraHeaders = "") {
    return roundTrip(port, postText(body, extraHeaders));
}

// Decodes a chunked body; `complete` tells whether the terminating chunk came.
inline std::string dechunk(const std::string& body, bool* complete) {
    std::string out;
    std::size_t pos = 0;
    *complete = false;
    for (;;) {
        const auto lineEnd = body.find("\r\n", pos);
        if (lineEnd == std::string::npos) return out;
        const std::size_t size = std::stoul(body.substr(pos, lineEnd - pos), nullptr, 16);
        pos = lineEnd + 2;
        if (size == 0) {
            *complete = true;
            return out;
        }
        if (pos + size > body.size()) {
            out += body.substr(pos);
            return out;
        }
        out += body.substr(pos, size);
        pos += size + 2;
    }
}

}  // namespace orva::test
