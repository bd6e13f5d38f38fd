#include "web/address_broadcaster.hpp"

#include <sys/utsname.h>

#include <cctype>

#include "api/request.hpp"
#include "core/logger.hpp"

namespace orva {
namespace {

constexpr const char* kLimitedBroadcast = "255.255.255.255";

std::string runningSystemName() {
    utsname names{};
    if (::uname(&names) != 0) return "Linux";
    return names.sysname;
}

Json orNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

std::string platformInfo(const std::string& systemName) { return systemName == "Darwin" ? "macOS" : systemName; }

std::optional<int> webUiPort(const std::optional<std::string>& flaskAddress) {
    if (!flaskAddress || flaskAddress->empty()) return std::nullopt;
    std::string text = flaskAddress->substr(flaskAddress->rfind(':') + 1);
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    text = text.substr(first, last - first + 1);
    std::size_t digits = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (digits == text.size() || text.size() - digits > 9) return std::nullopt;
    for (std::size_t i = digits; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    }
    return std::stoi(text);
}

AddressBroadcaster::AddressBroadcaster(BroadcasterSettings settings, BroadcasterSeams seams)
    : settings_(std::move(settings)),
      addresses_(seams.addresses ? seams.addresses : systemAddressSource()),
      sender_(seams.sender ? seams.sender : std::make_shared<UdpDatagramSender>()),
      unixSeconds_(seams.unixSeconds ? seams.unixSeconds : [] {
          return static_cast<std::int64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count());
      }),
      platform_(platformInfo(seams.platformName.empty() ? runningSystemName() : seams.platformName)) {
    if (settings_.serial && !settings_.serial->empty()) {
        serial_ = *settings_.serial;
    } else {
        auto provider = seams.nodeId ? seams.nodeId : std::make_shared<SysfsNodeIdProvider>();
        serial_ = machineSerial(*provider);
    }
}

AddressBroadcaster::~AddressBroadcaster() { stop(); }

void AddressBroadcaster::start() {
    std::lock_guard lock(lifecycle_);
    if (running_) {
        logger().warning("Address broadcaster is already running");
        return;
    }
    // A loop that ended by itself (a fatal error) is gone apart from its handle.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    thread_ = std::jthread([this](std::stop_token stop) { loop(std::move(stop)); });
    const auto records = addresses_->allLocalIps();
    logger().info("Address broadcaster started (broadcasting on port " + std::to_string(settings_.broadcastPort) +
                  ")");
    for (const auto& record : records) {
        logger().info("  - Broadcasting on " + record.interface + ": " + record.address + " -> " +
                      record.broadcast.value_or("<broadcast>"));
    }
}

void AddressBroadcaster::stop() {
    std::lock_guard lock(lifecycle_);
    if (!running_) {
        if (thread_.joinable()) thread_.join();
        return;
    }
    logger().info("Stopping address broadcaster");
    running_ = false;
    {
        std::lock_guard pause(pauseMutex_);
        thread_.request_stop();
    }
    pause_.notify_all();
    if (thread_.joinable()) thread_.join();
    sender_->close();
    logger().info("Address broadcaster stopped");
}

Json AddressBroadcaster::announcement(const InterfaceRecord& record, const Json& addresses,
                                      const std::optional<int>& flaskPort) const {
    Json a = Json::object();
    a["service"] = "OrvaLINK";
    a["address"] = record.address;
    a["interface"] = record.interface;
    a["addresses"] = addresses;
    a["port"] = settings_.port;
    a["url"] = settings_.apiScheme + "://" + record.address + ":" + std::to_string(settings_.port);
    a["timestamp"] = unixSeconds_();
    a["flask_port"] = flaskPort ? Json(*flaskPort) : Json(nullptr);
    a["websocket_port"] = settings_.websocketPort ? Json(*settings_.websocketPort) : Json(nullptr);
    a["serial"] = serial_;
    a["platform"] = platform_;
    a["version"] = orNull(settings_.version);
    return a;
}

void AddressBroadcaster::cycle(const std::stop_token& stop) {
    auto records = addresses_->allLocalIps();
    if (records.empty()) records.push_back({"primary", addresses_->localIp(), std::nullopt});
    const auto flaskPort = webUiPort(settings_.flaskAddress);
    Json addresses = Json::array();
    for (const auto& record : records) addresses.push_back(record.address);
    logger().info("All local IPs: " + recordsText(records));
    for (const auto& record : records) {
        if (stop.stop_requested()) return;
        const std::string payload = dumpClientJson(announcement(record, addresses, flaskPort));
        try {
            sender_->send(record.broadcast.value_or(kLimitedBroadcast), settings_.broadcastPort, payload);
        } catch (const std::exception& e) {
            logger().error("Error broadcasting on " + record.interface + " (" + record.address + "): " + e.what());
        }
    }
}

void AddressBroadcaster::loop(std::stop_token stop) {
    try {
        logger().info("Starting address broadcaster on port " + std::to_string(settings_.broadcastPort));
        sender_->open();
        while (running_ && !stop.stop_requested()) {
            try {
                cycle(stop);
            } catch (const std::exception& e) {
                logger().error(std::string("Error during broadcast: ") + e.what());
            }
            std::unique_lock lock(pauseMutex_);
            pause_.wait_for(lock, stop, settings_.interval, [] { return false; });
        }
    } catch (const std::exception& e) {
        try {
            logger().error(std::string("Fatal error in broadcast loop: ") + e.what());
        } catch (...) {
        }
    }
    sender_->close();
    // A loop that ended by a fatal error may be started again.
    running_ = false;
}

}  // namespace orva
