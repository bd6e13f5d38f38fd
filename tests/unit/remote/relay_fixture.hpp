/*
 * Stands in for both ends of the relay, so a handler can be driven without hardware or a network.
 * A test builds its input with request(), passes it to a handler that holds a RecordingMeter and a
 * RecordingStream, and then compares what each has kept. The meter's methods share one mutex, so
 * it may be used from several threads. The stream has no lock and should be read once the sending
 * thread is done.
 */
#pragma once
// What the cloud relay's tests share: a meter connection that records every exchange, a stream
// that records every send, and the gateway identity the expected answers use.

#include <openssl/evp.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "link/connection_helper.hpp"
#include "link/connection_interface.hpp"
#include "link/exceptions.hpp"
#include "remote/cloud_stream.hpp"
#include "remote/orvanet_handler.hpp"

namespace orva::test {

// The expected answers in the handler's tests spell out this version, and the challenge answer
// hashes this key text, so changing either means changing those strings.
inline OrvaNetIdentity testIdentity(std::string gatewaySerial = "") {
    return OrvaNetIdentity{std::move(gatewaySerial), OperatingSystem::of(OsKind::Linux), "1.2.3.abc",
                           "0123456789abcdefghijklmno"};
}

inline std::string md5Upper(const std::string& text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    std::string out;
    // Two hex digits and the closing zero. MD5 gives 16 bytes, so the result has 32 characters.
    char hex[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", d[i]);
        out += hex;
    }
    return out;
}

// Replies by command text ("#1,N?;" answers the serial); every exchange and transaction counted.
class RecordingMeter : public ConnectionInterface {
public:
    using ConnectionInterface::write;
    void write(std::span<const std::uint8_t> command, int = 4000, bool = true) override {
        std::lock_guard lock(mutex);
        // Makes an unguarded write fail the test instead of being recorded.
        if (depth == 0) throw MeterError("write without begin_transaction");
        written.push_back(latin1(command));
    }
    Bytes read(int = 1000) override { return {}; }
    void begin_transaction() override {
        std::lock_guard lock(mutex);
        ++depth;
        ++transactions;
    }
    void end_transaction() override {
        std::lock_guard lock(mutex);
        --depth;
    }
    void clear_queue() override {}
    Bytes read_single(std::string_view command, bool = true, int = kSingleTimeoutMs) override {
        std::lock_guard lock(mutex);
        ++transactions;
        // Recorded before the silent check, so a test can still see which command met a silent
        // meter.
        exchanged.emplace_back(command);
        if (silent) throw MeterError("no readsingle data");
        // A set reply wins over the built-in ones, even for the serial. Otherwise "#7,UN;" is
        // answered with "#7;".
        if (auto it = replies.find(std::string(command)); it != replies.end()) return toBytes(it->second);
        if (command == "#1,N?;") return toBytes("#1,N12345;");
        return toBytes(std::string(command.substr(0, 2)) + ";");
    }

    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return exchanged;
    }

    std::mutex mutex;
    std::map<std::string, std::string> replies;
    std::vector<std::string> exchanged;  // through read_single
    std::vector<std::string> written;    // start and stop commands
    int transactions = 0;
    int depth = 0;
    bool silent = false;
};

// Records sends; the send numbered `failAt` (from 0) fails as a lost connection does.
class RecordingStream : public CloudStream {
public:
    std::size_t receive(std::span<std::uint8_t>, std::optional<Deadline>) override { return 0; }
    void send(std::span<const std::uint8_t> data) override {
        // Counts recorded sends only. A failed one is not added, so every later send fails too,
        // and -1 never matches.
        if (static_cast<int>(sends.size()) == failAt) {
            ++failures;
            throw CloudResetError("Broken pipe");
        }
        sends.push_back(latin1(data));
    }
    bool running() const override { return true; }

    std::vector<std::string> sends;
    int failAt = -1;
    int failures = 0;
};

inline OrvaNetRequest request(std::string prefix, std::vector<std::string> commands) {
    OrvaNetRequest r{std::move(prefix), {}};
    for (auto& c : commands) r.commands.push_back(OrvaNetCommand{std::move(c), {}});
    return r;
}

}  // namespace orva::test
