/*
 * Builds a JSON text from a stored file's record, passes it to the send callback, then logs it. A
 * "downloading" record must first pass a check against the time its path was last sent; one that
 * comes too early is dropped, not queued. The time map is guarded by the mutex, which is released
 * while the message is built and sent.
 */
#include "app/download_status_sender.hpp"

#include <filesystem>
#include <system_error>

#include "api/request.hpp"
#include "core/client_json.hpp"
#include "core/logger.hpp"

namespace orva {

namespace {

std::string textOf(const nlohmann::json& file, const char* key) {
    const auto it = file.find(key);
    return it != file.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Sender::Sender(SendToUi send, Clock clock)
    : send_(std::move(send)), clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

std::string Sender::message(const nlohmann::json& file) {
    using ojson = nlohmann::ordered_json;
    const std::string status = textOf(file, "status");
    // Ordered, so the keys go out in the order they are set here.
    ojson response;
    response["serial"] = textOf(file, "device_serial");
    response["path"] = textOf(file, "onDevicePath");
    // A missing size gives 0; one that is not a number makes value() throw.
    response["size"] = file.value("onDeviceSize", std::int64_t{0});
    response["dateCreated"] = textOf(file, "date_created");
    response["afdPath"] = textOf(file, "afdPath");
    response["status"] = status;
    if (status == "downloading" || status == "current" || status == "disconnected") {
        // The bytes of the copy being made, which a new copy of a stored file makes beside it.
        const std::string copy = textOf(file, "copyPath");
        std::error_code ec;
        const auto size = std::filesystem::file_size(copy.empty() ? textOf(file, "afdPath") : copy, ec);
        // 0 when the size cannot be read, for instance before the file exists.
        response["downloadedSize"] = ec ? std::uintmax_t{0} : size;
    }
    if (status == "downloaded") {
        const std::string when = textOf(file, "dateDownloaded");
        // Leaves send_status too, before anything is sent or its time recorded.
        if (when.size() < 19) throw std::invalid_argument("a downloaded file without its download time");
        response["dateDownloaded"] = when.substr(0, 19);
    } else if (const std::string kept = textOf(file, "storedCopyDownloaded"); !kept.empty()) {
        // The whole copy that stays stored, and downloadable, while a new one is made or after it was cut.
        response["storedCopyDownloaded"] = kept.substr(0, 19);
    }
    ojson envelope;
    envelope["Request"] = "downloadFileStatus";
    envelope["Response"] = std::move(response);
    return dumpClientJson(envelope);
}

void Sender::send_status(const nlohmann::json& file) {
    const std::string afdPath = textOf(file, "afdPath");
    const bool downloading = textOf(file, "status") == "downloading";
    if (downloading) {
        std::lock_guard lock(mutex_);
        const auto it = lastSendTimeMap_.find(afdPath);
        // With the last send at 10 s, a record at 13 s is dropped and one at 14 s goes out.
        if (it != lastSendTimeMap_.end() && clock_() - it->second < minDelay) return;
    }
    const std::string text = message(file);
    send_(text);
    logger().info(text);
    std::lock_guard lock(mutex_);
    // Recorded for every status, so a "downloading" that soon follows another status of the same
    // path is held back too.
    lastSendTimeMap_[afdPath] = clock_();
}

}  // namespace orva
