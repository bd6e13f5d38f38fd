#pragma once
// A raw HTTP client over 127.0.0.1 for server tests: sends bytes as given and reads answers,
// each until its end (its length, its last chunk, or the server closing).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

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
    // From `source`, an address of 127.0.0.0/8: each is an address of its own to the server.
    RawConnection(int port, const std::string& source) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in from = loopbackAddress(0);
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        const sockaddr_in to = loopbackAddress(port);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("connect from " + source + " failed");
        }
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
        while (receiveMore(out, end, eof)) {
        }
        return out;
    }

    // Reads one whole answer: up to its announced end when the server keeps the connection,
    // otherwise until the server closes. Bytes behind it stay for the next call.
    std::string readAnswer(std::chrono::milliseconds limit = std::chrono::seconds(10), bool* eof = nullptr) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto size = wholeAnswerSize(pending_)) {
                std::string out = pending_.substr(0, *size);
                pending_.erase(0, *size);
                return out;
            }
            if (!receiveMore(pending_, end, eof)) break;
        }
        return std::exchange(pending_, std::string());
    }

    // Whether the server closed the connection, waiting up to `limit` for it.
    bool closedWithin(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char byte;
        return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
    }

    // The status of the answer that has begun to come, without taking any of it: 0 when none
    // came within `limit`.
    int peekStatus(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        char line[13] = {};
        for (;;) {
            const ssize_t n = ::recv(fd_, line, 12, MSG_PEEK | MSG_DONTWAIT);
            if (n == 12) return std::atoi(line + 9);
            if (n == 0 || std::chrono::steady_clock::now() >= end) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    int fd() const { return fd_; }

private:
    // Appends what one receive brings before `end`; false once the time is up or the peer closed
    // (then `*eof` is set).
    bool receiveMore(std::string& into, std::chrono::steady_clock::time_point end, bool* eof) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (eof) *eof = true;
            return false;
        }
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    static std::string lowered(std::string text) {
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    // The size of the first answer in `raw` once it is whole and the server keeps the
    // connection; nothing while it is incomplete or ends with the connection.
    static std::optional<std::size_t> wholeAnswerSize(const std::string& raw) {
        const auto headEnd = raw.find("\r\n\r\n");
        if (headEnd == std::string::npos) return std::nullopt;
        const std::string head = lowered(raw.substr(0, headEnd + 2));
        if (head.rfind("http/1.1 100 ", 0) == 0) {
            const auto next = wholeAnswerSize(raw.substr(headEnd + 4));
            if (next) return headEnd + 4 + *next;
            return std::nullopt;
        }
        const bool http10 = head.rfind("http/1.0", 0) == 0;
        if (head.find("\r\nconnection: close\r\n") != std::string::npos ||
            (http10 && head.find("\r\nconnection: keep-alive\r\n") == std::string::npos)) {
            return std::nullopt;
        }
        const std::size_t bodyStart = headEnd + 4;
        if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
            const std::size_t length = std::stoul(head.substr(at + 17));
            if (raw.size() < bodyStart + length) return std::nullopt;
            return bodyStart + length;
        }
        if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
            const auto last = raw.find("\r\n0\r\n\r\n", bodyStart - 2);
            if (last == std::string::npos) return std::nullopt;
            return last + 7;
        }
        return std::nullopt;
    }

    int fd_ = -1;
    std::string pending_;  // read beyond the answer handed out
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
    const std::string answer = connection.readAnswer(limit, &eof);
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
