#pragma once
// Polls of simulated meters of any model, as the service's poll loop builds them: a real Device
// over a simulated meter that measures, each poll made into a parsed measurement (the history
// benchmarks file them). Test code: never installed.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "device/connected_devices.hpp"
#include "device/device.hpp"
#include "device/device_factory.hpp"
#include "device/maker_file.hpp"
#include "measurement/last_value_container_record.hpp"
#include "measurement/measurement.hpp"
#include "measurement/measurement_map.hpp"
#include "sim/sim_connection.hpp"

namespace orva::sim {

// The meters of the memory benchmark: the models a site has, two of most.
inline const std::vector<std::string>& realMeterMix() {
    static const std::vector<std::string> mix{"611", "611", "613", "613", "617", "617", "617", "619", "619", "620",
                                              "620", "624", "640", "640", "653", "653", "663", "663", "664", "664"};
    return mix;
}

class PollCapture : public MeasurementSink {
public:
    void placeholder(const DeviceInfo&) override {}
    void poll(const DeviceInfo& info, const PollAnswers& a) override {
        MeasurementAnswers m;
        m.values = a.values.value_or("");
        m.deviceInfo = {info.serial, info.type, info.subtype, info.name};
        m.general = a.general.value_or("");
        m.averaged = a.averaged.value_or("");
        if (a.spectrum) m.spectrumval = SpectrumData{a.spectrum->values, a.spectrum->separation, a.spectrum->fft};
        m.spectrumtype = a.spectrumtype.value_or("");
        m.status = a.status.value_or("");
        m.rollingtimes = a.rollingtimes;
        m.measurementType = a.vibration ? MeasurementType::VIBRATION : MeasurementType::SOUND;
        auto measurement = Measurement::create(std::move(m));
        measurement->parse();
        std::lock_guard lock(mutex);
        polls.push_back(std::move(measurement));
    }
    void emptySecond(const std::string&) override {}
    void deviceConnected(const std::string&) override {}
    void disconnectedMarker(const DeviceInfo&) override {}

    std::mutex mutex;
    std::vector<MeasurementPtr> polls;
};

// `count` consecutive polls of a measuring meter of model `type` (a type code) with `serial`.
inline std::vector<MeasurementPtr> simPolls(const std::string& type, const std::string& serial, int count) {
    auto model = SimModel::preset(type, serial);
    model.running = true;
    auto meter = std::make_shared<SimMeter>(model);
    meter->setRecordCommands(false);
    auto sink = std::make_shared<PollCapture>();
    ConnectedDevices registry;
    SubtypeMap subtypes;
    DeviceEnvironment env;
    env.sink = sink;
    env.registry = &registry;
    env.subtypeMap = &subtypes;
    env.sleep = [](std::chrono::milliseconds) {};
    env.loopSleep = [](std::chrono::milliseconds) {};
    env.vibrationLetters = [](const std::string& code) { return MeasurementMapFactory::create(code, true)->letters(); };
    deviceFactory factory(connectionTo(meter), env);
    auto device = std::get<std::shared_ptr<Device>>(factory.create());
    for (int i = 0; i < count; ++i) device->Device_loop_step();
    device->disconnected();
    std::lock_guard lock(sink->mutex);
    return std::move(sink->polls);
}

}  // namespace orva::sim
