/*
 * Announces where the service can be reached by sending one JSON datagram per local address, over
 * and over, from a background thread. The constructor resolves defaults, serial and platform into
 * an Announcer that stays unchanged from then on, and each start pairs it with a fresh Run
 * carrying the stop and end flags. The thread holds shared ownership of both, so a stop that gives
 * up waiting can detach it. In the loop, failures inside a cycle are logged and the next cycle
 * still comes, while a failure to open the socket ends the run and leaves the object ready for
 * another start.
 */
#include "web/address_broadcaster.hpp"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <stdexcept>

#include "core/client_json.hpp"
#include "core/logger.hpp"
#include "core/operating_system.hpp"

namespace orva {
namespace {

constexpr const char* kLimitedBroadcast = "255.255.255.255";

std::string runningSystemName() {
    try {
        return runningSystemNames().system;
    } catch (const std::runtime_error&) {
        // A failed system query must not keep the broadcaster from being made, so a fixed name
        // stands in.
        return "Linux";
    }
}

// An absent value becomes an explicit JSON null, so the member is still present in the
// announcement.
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
    // A lone sign has no digits. At most nine digits keeps the value, up to 999999999, within a
    // 32-bit int, so stoi cannot throw for range.
    if (digits == text.size() || text.size() - digits > 9) return std::nullopt;
    for (std::size_t i = digits; i < text.size(); ++i) {
        // The cast matters because isdigit is undefined for negative char values. One other
        // character rejects the whole text, so "host:8080/" gives no port.
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    }
    return std::stoi(text);
}

// What the thread reads: fixed once the broadcaster is made.
struct AddressBroadcaster::Announcer {
    BroadcasterSettings settings;
    std::shared_ptr<LocalAddressSource> addresses;
    std::shared_ptr<DatagramSender> sender;
    std::function<std::int64_t()> unixSeconds;
    std::string serial;
    std::string platform;

    Json announcement(const InterfaceRecord& record, const Json& addresses, const std::optional<int>& flaskPort) const;
    void cycle(const Run& run) const;
};

// One start's thread and how it is told to stop.
struct AddressBroadcaster::Run {
    // Atomic because is_running and cycle read it without taking the mutex.
    std::atomic<bool> active{true};  // cleared by stop, or by the thread on a fatal error
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by the mutex and tested by the loop's pause, so a request made before the pause
    // begins is still seen.
    bool stopRequested = false;
    // Set by the thread after it has closed the sender; stop waits for it before joining.
    bool ended = false;

    bool stopping() {
        std::lock_guard lock(mutex);
        return stopRequested;
    }
};

AddressBroadcaster::AddressBroadcaster(BroadcasterSettings settings, BroadcasterSeams seams) {
    auto announcer = std::make_shared<Announcer>();
    announcer->settings = std::move(settings);
    announcer->addresses = seams.addresses ? seams.addresses : systemAddressSource();
    announcer->sender = seams.sender ? seams.sender : std::make_shared<UdpDatagramSender>();
    announcer->unixSeconds = seams.unixSeconds ? seams.unixSeconds : [] {
        return static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    announcer->platform = platformInfo(seams.platformName.empty() ? runningSystemName() : seams.platformName);
    const auto& serial = announcer->settings.serial;
    if (serial && !serial->empty()) {
        announcer->serial = *serial;
    } else {
        auto provider = seams.nodeId ? seams.nodeId : std::make_shared<SysfsNodeIdProvider>();
        // Reached when the configured serial is absent or empty; the result is kept for the
        // broadcaster's whole life.
        announcer->serial = machineSerial(*provider);
    }
    announcer_ = std::move(announcer);
}

AddressBroadcaster::~AddressBroadcaster() { stop(); }

// The pointer is null until the first start. Afterwards the flag also turns false when the thread
// ends by itself.
bool AddressBroadcaster::is_running() const { return run_ && run_->active; }

const std::string& AddressBroadcaster::serial() const { return announcer_->serial; }

const std::string& AddressBroadcaster::platform() const { return announcer_->platform; }

void AddressBroadcaster::start() {
    std::lock_guard lock(lifecycle_);
    if (is_running()) {
        logger().warning("Address broadcaster is already running");
        return;
    }
    // A loop that ended by itself (a fatal error) is gone apart from its handle.
    if (thread_.joinable()) thread_.join();
    run_ = std::make_shared<Run>();
    // The lambda copies both shared pointers and not `this`, so a detached thread never reaches
    // into a destroyed broadcaster.
    thread_ = std::thread([announcer = announcer_, run = run_] { loop(*announcer, *run); });
    // Read here for the log lines only; the thread looks the addresses up again in each cycle.
    const auto records = announcer_->addresses->allLocalIps();
    logger().info("Address broadcaster started (broadcasting on port " +
                  std::to_string(announcer_->settings.broadcastPort) + ")");
    for (const auto& record : records) {
        logger().info("  - Broadcasting on " + record.interface + ": " + record.address + " -> " +
                      record.broadcast.value_or("<broadcast>"));
    }
}

void AddressBroadcaster::stop() {
    std::lock_guard lock(lifecycle_);
    if (!is_running()) {
        // The loop may have ended by itself, and destroying a joinable std::thread would terminate
        // the program.
        if (thread_.joinable()) thread_.join();
        return;
    }
    logger().info("Stopping address broadcaster");
    // Cleared first, so a cycle in progress quits before its next datagram instead of going
    // through the remaining records.
    run_->active = false;
    bool ended = false;
    {
        std::unique_lock runLock(run_->mutex);
        // Changed under the mutex; otherwise the loop could test the flag, miss the notification
        // and sleep a full interval.
        run_->stopRequested = true;
        run_->changed.notify_all();
        ended = run_->changed.wait_for(runLock, announcer_->settings.stopWait, [this] { return run_->ended; });
    }
    if (ended) {
        thread_.join();
        announcer_->sender->close();
    } else {
        // Held in a send: it closes the socket itself when that returns.
        logger().warning("Address broadcaster thread did not end in time; it ends by itself");
        thread_.detach();
    }
    logger().info("Address broadcaster stopped");
}

Json AddressBroadcaster::announcement(const InterfaceRecord& record, const Json& addresses,
                                      const std::optional<int>& flaskPort) const {
    return announcer_->announcement(record, addresses, flaskPort);
}

Json AddressBroadcaster::Announcer::announcement(const InterfaceRecord& record, const Json& all,
                                                 const std::optional<int>& flaskPort) const {
    Json a = Json::object();
    a["service"] = "OrvaLINK";
    a["address"] = record.address;
    a["interface"] = record.interface;
    a["addresses"] = all;
    a["port"] = settings.port;
    a["url"] = settings.apiScheme + "://" + record.address + ":" + std::to_string(settings.port);
    a["timestamp"] = unixSeconds();
    a["flask_port"] = flaskPort ? Json(*flaskPort) : Json(nullptr);
    a["websocket_port"] = settings.websocketPort ? Json(*settings.websocketPort) : Json(nullptr);
    a["serial"] = serial;
    a["platform"] = platform;
    a["version"] = orNull(settings.version);
    return a;
}

void AddressBroadcaster::Announcer::cycle(const Run& run) const {
    // Looked up afresh each cycle, so interfaces that appear or vanish are followed without a
    // restart.
    auto records = addresses->allLocalIps();
    // With no interface listed, one record is made up; having no broadcast address, it goes to
    // 255.255.255.255.
    if (records.empty()) records.push_back({"primary", addresses->localIp(), std::nullopt});
    const auto flaskPort = webUiPort(settings.flaskAddress);
    Json all = Json::array();
    // Completed before the first send, because every datagram carries the full address list beside
    // its own address.
    for (const auto& record : records) all.push_back(record.address);
    logger().info("All local IPs: " + recordsText(records));
    for (const auto& record : records) {
        if (!run.active) return;
        const std::string payload = dumpClientJson(announcement(record, all, flaskPort));
        // A failed send costs only this record; the other interfaces still get their datagrams.
        try {
            sender->send(record.broadcast.value_or(kLimitedBroadcast), settings.broadcastPort, payload);
        } catch (const std::exception& e) {
            logger().error("Error broadcasting on " + record.interface + " (" + record.address + "): " + e.what());
        }
    }
}

void AddressBroadcaster::loop(const Announcer& announcer, Run& run) {
    try {
        logger().info("Starting address broadcaster on port " + std::to_string(announcer.settings.broadcastPort));
        announcer.sender->open();
        while (!run.stopping()) {
            try {
                announcer.cycle(run);
            } catch (const std::exception& e) {
                logger().error(std::string("Error during broadcast: ") + e.what());
            }
            std::unique_lock lock(run.mutex);
            // The pause follows the cycle, so with a 5000 ms interval and a 200 ms cycle, rounds
            // begin about 5200 ms apart.
            run.changed.wait_for(lock, announcer.settings.interval, [&run] { return run.stopRequested; });
        }
    } catch (const std::exception& e) {
        // Logging may itself throw, and an exception leaving a thread function would terminate the
        // process.
        try {
            logger().error(std::string("Fatal error in broadcast loop: ") + e.what());
        } catch (...) {
        }
    }
    // Closed before `ended` is set, so a stop that saw the thread end also finds the socket
    // closed.
    announcer.sender->close();
    // A loop that ended by a fatal error may be started again.
    run.active = false;
    {
        std::lock_guard lock(run.mutex);
        run.ended = true;
    }
    run.changed.notify_all();
}

}  // namespace orva
