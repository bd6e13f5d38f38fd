/*
 * Polls a docking station for the serials in its slots and keeps a list of devices in step with
 * them. Each poll compares the reply first with the registry, to make devices for new serials, and
 * then with the dock's own list, to drop devices whose serial has gone. The poll thread does this
 * until the link reports a disconnect or the dock is destroyed. Handlers tell the owner of
 * arrivals and departures.
 */
#include "discovery/dock.hpp"

#include <algorithm>

#include "core/logger.hpp"
#include "core/text.hpp"
#include "discovery/connected_devices_text.hpp"
#include "link/exceptions.hpp"
#include "link/logging_connection.hpp"

namespace orva {

// A positive options.period wins, otherwise `period` counts seconds, so 4 gives 4000 ms. period_
// is declared before options_ and so reads the options before they are moved from.
Dock::Dock(std::shared_ptr<ConnectionInterface> inter, int period, Options options)
    : period_(options.period.count() > 0 ? options.period : std::chrono::milliseconds(period * 1000LL)),
      options_(std::move(options)) {
    // A reply such as "#1,N1234;" loses its first four characters and the last one, giving "1234".
    // A failed read still leaves a usable dock object, with serial "-1".
    try {
        const std::string reply = inter->read_singleStr("#1,N?;");
        serial_ = reply.size() >= 6 ? reply.substr(4, reply.size() - 5) : reply;
    } catch (const std::exception& e) {
        logger().error("getting dock serial", e.what());
        serial_ = "-1";
    }
    serial_ = logSafe(serial_, 64);
    // Wrapped only now because the traffic log is labelled with the serial, so the serial exchange
    // itself bypasses it.
    inter_ = std::make_shared<LoggingConnection>(std::move(inter), serial_, "Dock");
}

Dock::~Dock() {
    stopRequested_ = true;
    if (!t_.joinable()) return;
    // The last holder may let go on the poll thread itself; it then returns at once.
    if (std::this_thread::get_id() == t_.get_id()) {
        t_.detach();
        return;
    }
    // Taking waitMutex_ for a moment after the flag is set keeps the poll thread from missing the
    // wake-up between its check and its wait.
    t_.request_stop();
    { std::lock_guard lock(waitMutex_); }
    wake_.notify_all();
    t_.join();
}

ConnectedDevices& Dock::registry() const {
    return options_.registry ? *options_.registry : ConnectedDevices::instance();
}

// Set both handlers before this call, as the poll thread reads them without a lock.
void Dock::startPeriodicDock() {
    t_ = std::jthread([this](std::stop_token stop) { periodicDockCheck(stop); });
}

// For "#7,UL,1001,0,,1002;" the body is "1001,0,,1002" and the result 1001 and 1002. A reply too
// short for a body gives an empty list, on which pollOnce removes all docked meters.
std::vector<std::string> Dock::parseSlots(const std::string& reply) {
    std::vector<std::string> serials;
    if (reply.size() < 7) return serials;
    const std::string body = reply.substr(6, reply.size() - 7);
    std::size_t start = 0;
    for (;;) {
        const auto comma = body.find(',', start);
        std::string field = body.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!field.empty() && field != "0") serials.push_back(std::move(field));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return serials;
}

void Dock::pollOnce() {
    const Bytes raw = inter_->read_single("#@0,7,UL;");
    const std::string reply = latin1(raw);
    // Any other reply leaves the devices as they are; the queue is cleared so that leftovers are
    // not taken for the next answer.
    if (reply.rfind("#7,UL", 0) == 0) {
        const auto serials = parseSlots(reply);
        checkForNew(serials);
        checkForRemove(serials);
    } else {
        inter_->clear_queue();
    }
}

void Dock::periodicDockCheck(std::stop_token stop) {
    while (!stop.stop_requested() && !stopRequested_) {
        try {
            pollOnce();
        } catch (const Disconnected&) {
            // disconnected() sets stopRequested_, which ends the loop; after other errors the poll
            // is simply repeated one period later.
            try {
                disconnected();
            } catch (const std::exception& e) {
                logger().error("Dock periodic", e.what());
            }
        } catch (const std::exception& e) {
            logger().error("Dock periodic", e.what());
        } catch (...) {
            logger().error("Dock periodic", "unknown error");
        }
        std::unique_lock lock(waitMutex_);
        wake_.wait_for(lock, stop, period_, [this] { return stopRequested_.load(); });
    }
    logger().warning("periodic dock check stopped");
}

void Dock::checkForNew(const std::vector<std::string>& serials) {
    for (const auto& serial : serials) {
        if (stopRequested_) return;
        if (!isAcceptableSerial(serial)) {
            logger().error("dock slot serial refused:", logSafe(serial));
            continue;
        }
        // Asks the registry and not dockedDevices_, so a meter already registered by another
        // route, such as its own USB cable, is not created twice.
        if (registry().contains(SerialKey{serial})) continue;
        logger().info("new docked serial");
        // An error making the connection ends this poll's slot processing.
        auto connection = std::make_shared<dockedConnection>(inter_, serial, options_.connection);
        try {
            if (!options_.makeMeter) throw std::runtime_error("no docked meter factory");
            DevicePtr device = options_.makeMeter(connection, serial);
            if (!device) throw std::runtime_error("no device made");
            // Called without devicesMutex_, so the handler may call dockedDevices(). If it throws,
            // the device is not listed.
            if (newDevicehandler) newDevicehandler(device);
            std::lock_guard lock(devicesMutex_);
            dockedDevices_.push_back(std::move(device));
        } catch (const std::exception& e) {
            logger().error("Creating docked device with serial " + serial + " failed", e.what());
        }
    }
}

void Dock::checkForRemove(const std::vector<std::string>& serials) {
    std::vector<std::string> shown;
    for (const auto& serial : serials) shown.push_back(logSafe(serial, 48));
    logger().info("dock checking for remove", quotedList(shown));
    // Walks a copy, so entries can be erased on the way and the handler runs without the lock.
    for (const auto& device : dockedDevices()) {
        // A device without a serial counts as missing, since parseSlots yields no empty serials.
        const std::string serial = device->meterSerial().value_or("");
        const bool missing = std::find(serials.begin(), serials.end(), serial) == serials.end();
        logger().info("dock checking for remove", serial, missing);
        if (!missing) continue;
        logger().info(LogType::connection, "Docked device remove " + serial);
        if (removedDeviceHandler) removedDeviceHandler(device);
        std::lock_guard lock(devicesMutex_);
        std::erase(dockedDevices_, device);
    }
}

std::vector<Dock::DevicePtr> Dock::dockedDevices() const {
    std::lock_guard lock(devicesMutex_);
    return dockedDevices_;
}

void Dock::disconnected() {
    // The flag goes first so that no further poll starts while the docked devices are being told.
    stopRequested_ = true;
    isConnected = false;
    { std::lock_guard lock(waitMutex_); }
    wake_.notify_all();
    for (const auto& device : dockedDevices()) device->disconnected();
    logger().info(LogType::connection, "Dock disconnected");
}

}  // namespace orva
