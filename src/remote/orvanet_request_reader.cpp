/*
 * Collects received bytes and cuts them into requests, keeping its place between calls. Callers
 * append, then call next() until it yields none; an unfinished prefix, command or payload waits
 * for the next append. Command text is limited by the pending size, payloads by their announced
 * length and a deadline. After an exception the input is partly consumed, so the reader should be
 * discarded, as the data loop does.
 */
#include "remote/orvanet_request_reader.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <utility>

#include "core/text.hpp"

namespace orva {

namespace {

constexpr auto npos = std::string::npos;

void requireUtf8(const std::string& text) {
    if (!isValidUtf8(text)) throw std::runtime_error("a request that is not valid UTF-8");
}

// The last field of "#9,6,...,<n>;" without its ";".
std::size_t payloadLengthOf(const std::string& command) {
    // In "#9,6,12;" the last comma is at 4 and the size is 8, so two characters, "12", are taken
    // from 5. The caller has checked the start and the ";", so the subtraction cannot wrap.
    const auto comma = command.rfind(',');
    const std::string field = command.substr(comma + 1, command.size() - comma - 2);
    long long length = -1;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), length);
    // The end pointer rejects trailing text such as "12x", and the error code rejects numbers too
    // large for the type.
    if (field.empty() || ec != std::errc() || end != field.data() + field.size() || length < 0 ||
        length > static_cast<long long>(OrvaNetRequestReader::kMaxPayload))
        throw std::runtime_error("a payload length that is not a whole number from 0 to 1048576");
    return static_cast<std::size_t>(length);
}

}  // namespace

std::string OrvaNetRequest::framingPrefix() const {
    if (!prefix.empty() && prefix.back() == ';') return prefix.substr(0, prefix.size() - 1);
    return prefix;
}

std::string OrvaNetRequest::text() const {
    std::string all = prefix;
    for (const auto& c : commands) all += c.text + c.payload;
    return all;
}

OrvaNetRequestReader::OrvaNetRequestReader(std::chrono::milliseconds payloadTimeout)
    : payloadTimeout_(payloadTimeout) {}

void OrvaNetRequestReader::append(std::span<const std::uint8_t> bytes) {
    pending_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<OrvaNetRequestReader::Clock::time_point> OrvaNetRequestReader::payloadDeadline() const {
    if (!payloadCommand_) return std::nullopt;
    return payloadDeadline_;
}

// Gives 65536 when nothing is pending and still 1 when the limit is reached, because a receive of
// 0 bytes would read as a broken connection.
std::size_t OrvaNetRequestReader::room() const { return kMaxPending - std::min(pending_.size(), kMaxPending - 1); }

void OrvaNetRequestReader::startPayload(std::string command, std::size_t length) {
    payloadCommand_ = OrvaNetCommand{std::move(command), {}};
    payloadLength_ = length;
    // Fixed once at the announcement: bytes that trickle in do not extend it.
    payloadDeadline_ = Clock::now() + payloadTimeout_;
}

std::optional<OrvaNetRequest> OrvaNetRequestReader::next() {
    for (;;) {
        if (payloadCommand_) {
            std::string& payload = payloadCommand_->payload;
            // With 10 bytes announced and 4 here, 4 are taken and the call yields none; bytes
            // beyond the announced length stay pending as command text.
            const std::size_t take = std::min(payloadLength_ - payload.size(), pending_.size());
            payload.append(pending_, 0, take);
            pending_.erase(0, take);
            if (payload.size() < payloadLength_) return std::nullopt;
            // Checked only when complete, since a receive may split a multi-byte character.
            requireUtf8(payload);
            current_.commands.push_back(std::move(*payloadCommand_));
            payloadCommand_.reset();
        }
        // Still open after a payload or an unfinished first command, so the text that follows is
        // not mistaken for a new prefix.
        if (!open_) {
            const auto hash = pending_.find('#');
            if (hash == npos) {
                if (pending_.size() >= kMaxPending) throw std::runtime_error("more than 65536 bytes without a command");
                return std::nullopt;
            }
            current_ = OrvaNetRequest{pending_.substr(0, hash), {}};
            requireUtf8(current_.prefix);
            pending_.erase(0, hash);
            open_ = true;
        }
        bool payloadStarted = false;
        while (!pending_.empty() && pending_[0] == '#') {
            const auto semicolon = pending_.find(';', 1);
            const auto hash = pending_.find('#', 1);
            if (semicolon == npos && hash == npos) break;
            // The nearer end wins: "#1,S0;#2" is cut after the semicolon, at 6, and "#1#2;" just
            // before the second "#", at 2.
            const std::size_t end = semicolon != npos && (hash == npos || semicolon < hash) ? semicolon + 1 : hash;
            std::string command = pending_.substr(0, end);
            pending_.erase(0, end);
            if (command == "#") continue;  // "##"
            requireUtf8(command);
            if (command.starts_with("#9,6,")) {
                if (command.back() != ';') throw std::runtime_error("a payload command without its \";\"");
                const std::size_t length = payloadLengthOf(command);
                if (!current_.commands.empty()) {
                    // What came before is relayed now; the payload command goes on unprefixed,
                    // as it would stand at a later place of the same request.
                    OrvaNetRequest done = std::exchange(current_, OrvaNetRequest{});
                    startPayload(std::move(command), length);
                    return done;
                }
                startPayload(std::move(command), length);
                payloadStarted = true;
                break;
            }
            current_.commands.push_back(OrvaNetCommand{std::move(command), {}});
        }
        // Back to the top at once, as the payload bytes may already be pending.
        if (payloadStarted) continue;
        if (current_.commands.empty()) {
            if (pending_.size() >= kMaxPending)
                throw std::runtime_error("more than 65536 bytes without a whole command");
            return std::nullopt;
        }
        // A command cut off at the end stays pending and later opens a request of its own with an
        // empty prefix.
        open_ = false;
        return std::exchange(current_, OrvaNetRequest{});
    }
}

}  // namespace orva
