/*
 * Turns a JSON device list into a pretend USB bus. A polling thread compares the list with the
 * entries held in memory, plugs and unplugs devices by serial, and calls the hot-plug handlers;
 * scans and opens work on the same entries. An entry gets its pipe at the first open and shares it
 * with later ones. One mutex guards the entries and the fault tables. A second one serialises the
 * handler calls, which run after the first is released because the handlers call back into the
 * backend.
 */
#include "sim/sim_usb_backend.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "core/logger.hpp"
#include "sim/sim_device_options.hpp"
#include "sim/sim_meter.hpp"
#include "sim/sim_meter_files.hpp"
#include "sim/sim_usb_backend_dock_station.hpp"

namespace orva::sim {

namespace {

// Unplugged devices answer no more: every transfer reports the device gone.
class PluggedPipe : public BulkPipe {
public:
    explicit PluggedPipe(std::shared_ptr<BulkPipe> inner) : inner_(std::move(inner)) {}
    PipeResult write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override {
        if (gone_) return {PipeStatus::noDevice, 0};
        return inner_->write(data, timeout);
    }
    PipeResult readPacket(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
        if (gone_) return {PipeStatus::noDevice, 0};
        return inner_->readPacket(buffer, timeout);
    }
    void unplug() {
        // The flag is set before the meter is woken, so a caller that retries after its transfer
        // ends already meets noDevice. For an inner pipe that is no SimMeter, the flag alone cuts
        // off later transfers.
        gone_ = true;
        // A transfer waiting on the meter ends at once, as it does when a device is removed.
        if (auto meter = std::dynamic_pointer_cast<SimMeter>(inner_)) meter->unplug();
    }
    const std::shared_ptr<BulkPipe>& inner() const { return inner_; }

private:
    std::shared_ptr<BulkPipe> inner_;
    // Atomic because the thread that reloads the list sets it while transfers may be running on
    // others, with no lock in this class.
    std::atomic<bool> gone_{false};
};

// Takes a string or an integer, so 617 and "617" both give "617". Other kinds, such as null, true
// or 1.5, give empty text, which parseList treats as a missing serial.
std::string text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    return {};
}

// The device plays no part: simulated devices differ in their attributes only by the vendor ID,
// written as four lower-case hex digits, so 0x1d5c becomes "1d5c".
UsbAttributes attributesFor(const SimDevice&, std::uint16_t vendorId) {
    char vendor[8];
    std::snprintf(vendor, sizeof vendor, "%04x", static_cast<unsigned>(vendorId));
    return {{"ID_VENDOR_ID", vendor}, {"ID_MODEL_ID", "0001"}, {"ID_MODEL", "Simulated_meter"}};
}

}  // namespace

SimUsbBackend::SimUsbBackend(std::filesystem::path folder, std::chrono::milliseconds watchInterval, SimTime time)
    : file_(std::move(folder) / "sim-devices.json"), interval_(watchInterval) {
    // The clock choice is captured by value because the maker outlives this constructor. An entry
    // with slots becomes a dock whatever type it names, and a dock takes neither the clock nor the
    // entry's options.
    maker_ = [time](const SimDevice& device) -> std::shared_ptr<BulkPipe> {
        if (device.dock) return std::make_shared<SimDockStation>(device.serial, device.subtype, device.slots);
        SimModel model = SimModel::preset(device.type, device.serial);
        model.subtype = device.subtype;
        applySimOptions(device.entry, model);
        auto meter = std::make_shared<SimMeter>(model, clockFor(time));
        // These meters serve a running service for as long as it runs; nobody reads their log.
        meter->setRecordCommands(false);
        addSimFiles(*meter, device.entry.value("files", nlohmann::json::array()));
        return meter;
    };
    // No handler is installed yet, so devices listed at the start raise no event; they are found
    // through enumerate().
    reload();
}

SimUsbBackend::~SimUsbBackend() { stopHotplug(); }

void SimUsbBackend::setPipeMaker(PipeMaker maker) {
    std::lock_guard lock(mutex_);
    // Affects only entries not opened yet, since an entry keeps the pipe it already has.
    maker_ = std::move(maker);
}

std::optional<std::vector<SimDevice>> SimUsbBackend::parseList(const std::string& listText) {
    // The last argument turns a syntax error into a discarded value instead of an exception. That
    // value is no array, so broken text and a wrong top-level kind both end in nullopt.
    const auto doc = nlohmann::json::parse(listText, nullptr, false);
    if (!doc.is_array()) return std::nullopt;
    std::vector<SimDevice> listed;
    for (const auto& item : doc) {
        if (!item.is_object()) continue;
        SimDevice device;
        device.type = text(item.value("type", nlohmann::json()));
        // A missing subtype means "1", while one of an unsuitable kind becomes empty text.
        device.subtype = text(item.value("subtype", nlohmann::json("1")));
        device.serial = text(item.value("serial", nlohmann::json()));
        device.entry = item;
        if (item.contains("slots") && item["slots"].is_array()) {
            device.dock = true;
            device.slots = item["slots"];
        }
        // The serial is the key for addresses, faults and pipes, so an entry without one is
        // dropped while the rest of the list still counts.
        if (!device.serial.empty()) listed.push_back(std::move(device));
    }
    return listed;
}

bool SimUsbBackend::reload() {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(file_, ec);
    const auto size = ec ? 0 : std::filesystem::file_size(file_, ec);
    // File times are coarse: a stamp younger than a second may hide a second write, so such a
    // file is read again until it has settled.
    const bool settled = !ec && std::filesystem::file_time_type::clock::now() - written > std::chrono::seconds(1);
    const auto stamp = ec ? std::nullopt : std::optional(std::pair(written, size));
    {
        std::lock_guard lock(mutex_);
        // A missing file never counts as settled, so it goes on to the read below and its absence
        // can unplug the meters.
        if (settled && stamp == lastStamp_) return false;
        lastStamp_ = stamp;
    }
    std::string current;
    {
        std::ifstream in(file_);
        std::stringstream buffer;
        if (in) buffer << in.rdbuf();
        current = buffer.str();
    }
    // No file: no meters. A file caught half written is read again on the next look, so a test
    // rewriting the list never unplugs the meters it keeps.
    auto parsed = current.empty() && ec ? std::optional(std::vector<SimDevice>{}) : parseList(current);
    if (!parsed) {
        std::lock_guard lock(mutex_);
        // Forgetting the stamp makes the next look read the file even if its time and size stay
        // the same.
        lastStamp_.reset();
        return false;
    }
    std::vector<SimDevice> added;
    std::vector<SimDevice> removed;
    HotplugHandler connect;
    HotplugHandler disconnect;
    {
        std::lock_guard lock(mutex_);
        // Catches a rewrite with identical content, where only the stamp is new. Empty text is let
        // through and compared as an empty list.
        if (current == lastText_ && !lastText_.empty()) return false;
        lastText_ = current;
        auto& listed = *parsed;
        std::vector<Entry> next;
        for (auto& device : listed) {
            auto it = std::find_if(entries_.begin(), entries_.end(),
                                   [&](const Entry& e) { return e.device.serial == device.serial; });
            // A kept serial carries over its pipe, open count and vanished flag. Only the slots
            // come from the new list, so a changed type or option takes effect after the entry has
            // left the list and returned. Storing the slots also serves a dock not opened yet,
            // whose pipe is made from them later.
            if (it != entries_.end()) {
                it->device.slots = device.slots;
                if (auto plugged = std::dynamic_pointer_cast<PluggedPipe>(it->pipe))
                    if (auto dock = std::dynamic_pointer_cast<SimDockStation>(plugged->inner()))
                        dock->setSlots(device.slots);
                next.push_back(*it);
                continue;
            }
            // An address belongs to a serial for the life of the backend. The first serial gets 2,
            // the next 3, and one that is unplugged and comes back gets its old number again.
            auto [slot, fresh] = addresses_.try_emplace(device.serial, nextAddress_);
            if (fresh) ++nextAddress_;
            device.id = UsbDeviceId{1, slot->second};
            next.push_back({device, nullptr, 0, false});
            added.push_back(device);
        }
        for (const auto& entry : entries_) {
            const bool kept = std::any_of(next.begin(), next.end(),
                                          [&](const Entry& e) { return e.device.serial == entry.device.serial; });
            if (kept) continue;
            // One that vanished by itself was reported gone then.
            if (!entry.vanished) removed.push_back(entry.device);
            // Callers may still hold this pipe. They share the wrapper, so their transfers fail
            // before the unplug event goes out.
            if (auto plugged = std::dynamic_pointer_cast<PluggedPipe>(entry.pipe)) plugged->unplug();
        }
        entries_ = std::move(next);
        // Copied under the lock because startHotplug() and stopHotplug() replace them, then called
        // without it.
        connect = connect_;
        disconnect = disconnect_;
    }
    // Events one at a time, outside the backend's lock (the handlers scan it).
    std::lock_guard events(eventMutex_);
    // Removals go first, so swapping one meter for another in a single rewrite is reported as an
    // unplug followed by a plug.
    for (const auto& device : removed)
        if (disconnect) disconnect(device.id.node(), attributesFor(device, vendor_));
    for (const auto& device : added)
        if (connect) connect(device.id.node(), attributesFor(device, vendor_));
    return !added.empty() || !removed.empty();
}

// Also remembers the vendor ID for later hot-plug attributes: after a scan for 0x1234 the events
// carry "1234".
std::vector<UsbDeviceEntry> SimUsbBackend::enumerate(std::uint16_t vendorId) {
    std::lock_guard lock(mutex_);
    std::vector<UsbDeviceEntry> list;
    // Every simulated device carries the vendor ID the manager looks for.
    vendor_ = vendorId;
    for (const auto& e : entries_)
        if (!e.vanished) list.push_back({e.device.id, vendorId, 1});
    return list;
}

void SimUsbBackend::reportVanished() {
    std::vector<SimDevice> gone;
    HotplugHandler disconnect;
    {
        std::lock_guard lock(mutex_);
        for (auto& e : entries_) {
            // Without a pipe no meter has been made yet, so none can have left by itself.
            if (e.vanished || !e.pipe) continue;
            const auto plugged = std::dynamic_pointer_cast<PluggedPipe>(e.pipe);
            const auto meter = plugged ? std::dynamic_pointer_cast<SimMeter>(plugged->inner()) : nullptr;
            if (!meter || !meter->unplugged()) continue;
            // Makes the event fire once, because later passes skip the entry. It stays in the list
            // so that reload() does not plug the same serial in again.
            e.vanished = true;
            plugged->unplug();
            gone.push_back(e.device);
        }
        disconnect = disconnect_;
    }
    std::lock_guard events(eventMutex_);
    for (const auto& device : gone)
        if (disconnect) disconnect(device.id.node(), attributesFor(device, vendor_));
}

// The caller holds mutex_, and the pointer is good only while it does, since reload() replaces the
// vector. Vanished entries match too; openPipe() searches for itself because it skips them and
// changes the entry.
const SimUsbBackend::Entry* SimUsbBackend::find(const UsbDeviceId& id) const {
    for (const auto& e : entries_)
        if (e.device.id == id) return &e;
    return nullptr;
}

void SimUsbBackend::setConfiguration(const UsbDeviceId& id) {
    std::lock_guard lock(mutex_);
    const Entry* e = find(id);
    if (!e) throw UsbError(ENODEV, "no device " + id.text());
    const auto fault = configErrors_.find(e->device.serial);
    if (fault != configErrors_.end()) throw UsbError(fault->second, "set configuration failed");
}

std::vector<std::uint8_t> SimUsbBackend::interfaceZeroEndpoints(const UsbDeviceId& id) {
    std::lock_guard lock(mutex_);
    const Entry* e = find(id);
    if (!e) throw UsbError(ENODEV, "no device " + id.text());
    const auto custom = endpoints_.find(e->device.serial);
    if (custom != endpoints_.end()) return custom->second;
    // Bit 7 of a USB endpoint address marks the direction towards the host: 0x01 is endpoint 1
    // out, 0x81 endpoint 1 in.
    return {0x01, 0x81};
}

std::shared_ptr<BulkPipe> SimUsbBackend::openPipe(const UsbDeviceId& id, std::uint8_t, std::uint8_t) {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
        if (e.device.id != id || e.vanished) continue;
        ++e.opens;
        // A later open gets the same meter with its state intact. The maker runs with mutex_ held,
        // so a custom one must not call back into this backend.
        if (!e.pipe) e.pipe = std::make_shared<PluggedPipe>(maker_(e.device));
        return e.pipe;
    }
    throw UsbError(ENODEV, "no device " + id.text());
}

void SimUsbBackend::startHotplug(HotplugHandler connect, HotplugHandler disconnect) {
    {
        std::lock_guard lock(mutex_);
        connect_ = std::move(connect);
        disconnect_ = std::move(disconnect);
    }
    watcher_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            // The sleep cannot be interrupted, so stopHotplug() may wait about one interval, 50 ms
            // by default.
            std::this_thread::sleep_for(interval_);
            // An exception leaving a thread's function would end the process; here one failed look
            // is logged and the next one follows.
            try {
                reload();
                reportVanished();
            } catch (const std::exception& e) {
                logger().error("sim-devices.json:", e.what());
            }
        }
    });
}

void SimUsbBackend::stopHotplug() {
    if (watcher_.joinable()) {
        watcher_.request_stop();
        watcher_.join();
    }
    // Taken only after the join, because the watcher needs this mutex to finish its pass. For the
    // same reason a handler running on the watcher must not call this method.
    std::lock_guard lock(mutex_);
    connect_ = nullptr;
    disconnect_ = nullptr;
}

// Faults are kept by serial, apart from the entries, so one can be set before the meter is plugged
// in and survives a replug. An error number of 0 clears it.
void SimUsbBackend::failSetConfiguration(const std::string& serial, int errorNumber) {
    std::lock_guard lock(mutex_);
    if (errorNumber == 0)
        configErrors_.erase(serial);
    else
        configErrors_[serial] = errorNumber;
}

void SimUsbBackend::setEndpoints(const std::string& serial, std::vector<std::uint8_t> endpoints) {
    std::lock_guard lock(mutex_);
    endpoints_[serial] = std::move(endpoints);
}

std::vector<SimDevice> SimUsbBackend::present() const {
    std::lock_guard lock(mutex_);
    std::vector<SimDevice> list;
    // Vanished meters are included here, unlike in enumerate().
    for (const auto& e : entries_) list.push_back(e.device);
    return list;
}

std::shared_ptr<BulkPipe> SimUsbBackend::pipeOf(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
        if (e.device.serial != serial || !e.pipe) continue;
        // Unwraps the pipe, so a caller can cast the result to the concrete meter or dock.
        if (auto plugged = std::dynamic_pointer_cast<PluggedPipe>(e.pipe)) return plugged->inner();
        return e.pipe;
    }
    return nullptr;
}

// A serial that left the list and came back has a new entry, so its count starts again at 0.
int SimUsbBackend::openCount(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
        if (e.device.serial == serial) return e.opens;
    return 0;
}

}  // namespace orva::sim
