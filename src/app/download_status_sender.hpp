#pragma once
// Turns the automatic downloader's progress events into "downloadFileStatus" messages for the
// WebSocket channel "UI". "downloading" messages of one stored file are held back to one every
// 4 s; every other status goes out at once. The copying thread never waits for the network.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace orva {

class Sender {
public:
    using SendToUi = std::function<void(const std::string& message)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds minDelay{4};

    explicit Sender(SendToUi send, Clock clock = {});

    // `file` is a stored file's record as the downloader publishes it.
    void send_status(const nlohmann::json& file);
    // The message for a record, as sent.
    static std::string message(const nlohmann::json& file);

private:
    SendToUi send_;
    Clock clock_;
    std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> lastSendTimeMap_;
};

}  // namespace orva
