#pragma once
// A USB backend whose devices come from the file "sim-devices.json" in a folder: a JSON array
// such as [{"type": "617", "subtype": "1", "serial": "12345"}]; a docking station lists its
// slots: {"type": "624", "subtype": "3", "serial": "D1", "slots": [{"type": "617", ...}, "0"]}.
// A meter is its model's preset; the entry's further options (sim_device_options.hpp) set its
// seed, setup name and faults when it is plugged in.
// The file is read again when it changes: new entries are plugged in, missing ones unplugged,
// each with a hot-plug event, so a test plugs and unplugs meters by rewriting the file.
// Test code: never installed.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "discovery/usb_backend.hpp"
#include "sim/sim_clock.hpp"

namespace orva::sim {

struct SimDevice {
    std::string type;
    std::string subtype;
    std::string serial;
    bool dock = false;  // an entry with "slots"
    nlohmann::json slots = nlohmann::json::array();
    nlohmann::json entry = nlohmann::json::object();  // the whole entry, options included
    UsbDeviceId id;
};

class SimUsbBackend : public UsbBackend {
public:
    // The vendor ID of the simulated devices until the manager asks for another one.
    static constexpr std::uint16_t kVendorId = 0x1d5c;

    // Makes the pipe of one simulated device; the default makes the simulated meter of its
    // type, subtype and serial with the entry's options.
    using PipeMaker = std::function<std::shared_ptr<BulkPipe>(const SimDevice&)>;

    // `time`: the clock of the meters' answers and time-outs (real for the service itself).
    explicit SimUsbBackend(std::filesystem::path folder,
                           std::chrono::milliseconds watchInterval = std::chrono::milliseconds(50),
                           SimTime time = SimTime::instant);
    ~SimUsbBackend() override;

    void setPipeMaker(PipeMaker maker);

    std::vector<UsbDeviceEntry> enumerate(std::uint16_t vendorId) override;
    void setConfiguration(const UsbDeviceId& id) override;
    std::vector<std::uint8_t> interfaceZeroEndpoints(const UsbDeviceId& id) override;
    std::shared_ptr<BulkPipe> openPipe(const UsbDeviceId& id, std::uint8_t outEndpoint,
                                       std::uint8_t inEndpoint) override;
    void startHotplug(HotplugHandler connect, HotplugHandler disconnect) override;
    void stopHotplug() override;

    // Reads the file now (the watcher does it on its own); returns whether anything changed.
    // A meter that vanished by itself stays gone until its entry leaves the file and comes back.
    bool reload();

    // Fault switches per serial, for the scan-failure table.
    void failSetConfiguration(const std::string& serial, int errorNumber);
    void setEndpoints(const std::string& serial, std::vector<std::uint8_t> endpoints);

    std::vector<SimDevice> present() const;
    // The pipe handed out for a serial (the simulated meter), if opened.
    std::shared_ptr<BulkPipe> pipeOf(const std::string& serial) const;
    int openCount(const std::string& serial) const;

private:
    struct Entry {
        SimDevice device;
        std::shared_ptr<BulkPipe> pipe;
        int opens = 0;
        bool vanished = false;  // the meter left the bus by itself (a fault of its own)
    };
    // The meters a "sim-devices.json" text lists; none when it is no JSON list.
    static std::optional<std::vector<SimDevice>> parseList(const std::string& text);
    // Tells the unplug handler about meters that left by themselves; they are no longer listed.
    void reportVanished();
    const Entry* find(const UsbDeviceId& id) const;

    std::filesystem::path file_;
    std::chrono::milliseconds interval_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::map<std::string, int> addresses_;
    int nextAddress_ = 2;
    std::map<std::string, int> configErrors_;
    std::map<std::string, std::vector<std::uint8_t>> endpoints_;
    std::string lastText_;
    // The file's time and size when it was last read: the watcher reads it only when they change.
    std::optional<std::pair<std::filesystem::file_time_type, std::uintmax_t>> lastStamp_;
    std::atomic<std::uint16_t> vendor_{kVendorId};
    PipeMaker maker_;
    HotplugHandler connect_;
    HotplugHandler disconnect_;
    std::mutex eventMutex_;
    std::jthread watcher_;
};

}  // namespace orva::sim
