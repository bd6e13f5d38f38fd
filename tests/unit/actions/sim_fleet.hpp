#pragma once
// Real Device objects over simulated meters, listed as the registry lists them, for the tests of
// the requests that talk to meters.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "actions/meter_source.hpp"
#include "device/connected_devices.hpp"
#include "device/device.hpp"
#include "device/device_environment.hpp"
#include "sim/sim_connection.hpp"
#include "sim/sim_meter.hpp"
#include "sim/sim_null_sink.hpp"

namespace orva::test {

class SimFleet {
    // Declared first so that it outlives the devices that refer to it.
    ConnectedDevices devices_;

public:
    // A meter of `model`, registered last.
    std::shared_ptr<sim::SimMeter> add(sim::SimModel model) {
        auto sim = std::make_shared<sim::SimMeter>(model);
        DeviceEnvironment env;
        env.sink = std::make_shared<sim::NullSink>();
        env.registry = &devices_;
        env.sleep = [this](std::chrono::milliseconds d) { slept += d; };
        env.loopSleep = [](std::chrono::milliseconds) {};
        auto device = std::make_shared<Device>(sim::connectionTo(sim), model.type, model.subtype, false, env);
        sim->clearCommands();
        sims.push_back(sim);
        meters.push_back(device);
        registry.push_back({device->serial, device, true});
        return sim;
    }
    // A weather station entry (no meter commands).
    void addWeatherStation(const std::string& serial = "000000000") { registry.push_back({serial, nullptr, false}); }
    DeviceListing listing() {
        return [this] { return registry; };
    }
    std::vector<std::vector<std::string>> commands() const {
        std::vector<std::vector<std::string>> all;
        for (const auto& sim : sims) all.push_back(sim->commands());
        return all;
    }
    void clearCommands() {
        for (const auto& sim : sims) sim->clearCommands();
    }

    std::vector<std::shared_ptr<sim::SimMeter>> sims;
    std::vector<std::shared_ptr<Device>> meters;
    std::vector<RegisteredDevice> registry;
    std::chrono::milliseconds slept{0};
};

}  // namespace orva::test

namespace orva::test {

// The setup bytes a meter holds (without the 32-byte file header): the name lands at file byte
// 34 and the device code at file bytes 64-65.
inline Bytes meterSetup(const std::string& name, unsigned code, std::size_t size = 100) {
    Bytes setup(size, 0x11);
    for (std::size_t i = 0; i < 24; ++i) setup[2 + i] = i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0;
    setup[32] = static_cast<std::uint8_t>(code & 0xFF);
    setup[33] = static_cast<std::uint8_t>(code >> 8);
    return setup;
}

// The setup file the meter's setup download gives for `setup`.
inline Bytes setupFileOf(const Bytes& setup) {
    Bytes file{'O', 'r', 'v', 'a', 'P', 'C', 0x1A, 0x00, 0x20, 0x00, 0x31};
    file.resize(32, 0);
    file.insert(file.end(), setup.begin(), setup.end());
    return file;
}

// The meter holds a stored setup of that name, so that it can make it active after an upload.
inline void knowsSetup(sim::SimMeter& meter, const std::string& name) {
    meter.withFileSystem([&](sim::SimFileSystem& fs) { fs.addFile(fs.setupFolder, name + ".KXT", Bytes(8, 0)); });
}

inline sim::SimModel withSetup(sim::SimModel model, const std::string& name, unsigned code) {
    model.setup = meterSetup(name, code);
    return model;
}

// Whether a meter was sent a command that starts with `prefix`.
inline bool sent(const std::vector<std::string>& commands, const std::string& prefix) {
    for (const auto& c : commands) {
        if (c.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

}  // namespace orva::test
