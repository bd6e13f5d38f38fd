// Discovery's own cost: registry look-ups while meters come and go, a plug storm of simulated
// meters until all are registered, and weather report lines decoded per second.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "device/connected_devices.hpp"
#include "discovery/device_communication.hpp"
#include "discovery/meteo_parser.hpp"
#include "sim/sim_usb_backend.hpp"

using namespace orva;
using Clock = std::chrono::steady_clock;

namespace {

// A registry entry with a serial and no connection, so the figures hold the cost of the registry
// and of discovery, not that of talking to a meter.
class BenchMeter : public disConnectable {
public:
    explicit BenchMeter(std::string serial) : serial_(std::move(serial)) {}
    std::optional<std::string> meterSerial() const override { return serial_; }
    void disconnected() override { isConnected = false; }

private:
    std::string serial_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One thread adds and removes meters while this one looks serials up for a second. The 32 fixed
// meters are never touched by the churn, which uses the serials x0 to x7, so the number found is
// predictable.
void registryUnderChurn() {
    ConnectedDevices registry;
    for (int i = 0; i < 32; ++i) registry.add_device(std::make_shared<BenchMeter>(std::to_string(1000 + i)));
    std::atomic<bool> stop{false};
    // Declared after the registry and the flag, so it is joined before they are destroyed. The
    // join ends only once stop is set.
    std::jthread churn([&] {
        int n = 0;
        while (!stop) {
            auto m = std::make_shared<BenchMeter>("x" + std::to_string(n++ % 8));
            registry.add_device(m);
            registry.remove_device(m);
        }
    });
    long long lookups = 0;
    long long found = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(1)) {
        // Asks for 1000 to 1039 while only 1000 to 1031 exist, so hits and misses are both
        // measured: 84 of each 100 look-ups succeed. The clock is read once per 100 to keep its
        // cost small.
        for (int i = 0; i < 100; ++i, ++lookups) found += registry.contains(SerialKey{std::to_string(1000 + i % 40)});
    }
    stop = true;
    const double elapsed = seconds(Clock::now() - start);
    std::printf("registry: %.0f membership look-ups/s among 32 meters under churn (%lld found)\n", lookups / elapsed,
                found);
}

void plugStorm(int count) {
    const auto dir = std::filesystem::temp_directory_path() / ("bench-discovery-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The list starts empty, and waitFirstScan below returns before the storm begins, so the time
    // covers only the newly plugged meters.
    std::ofstream(dir / "sim-devices.json") << "[]";
    auto backend = std::make_shared<sim::SimUsbBackend>(dir, std::chrono::milliseconds(5));
    ConnectedDevices registry;
    DeviceCommunicationOptions o;
    o.backend = backend;
    o.vendorId = sim::SimUsbBackend::kVendorId;
    o.registry = &registry;
    // Ignores the pipe and names the meter after its USB address; the serials written to the JSON
    // list don't reach the registry.
    o.createDevice = [](std::shared_ptr<BulkPipe>, const UsbDeviceId& id) {
        NewDevice d;
        d.meter = std::make_shared<BenchMeter>("m" + std::to_string(id.address));
        return d;
    };
    DeviceCommunication manager(o);
    manager.waitFirstScan();
    std::string json = "[";
    for (int i = 0; i < count; ++i)
        json += (i ? "," : "") + std::string("{\"type\":\"617\",\"serial\":\"") + std::to_string(i) + "\"}";
    json += "]";
    const auto start = Clock::now();
    // The temporary stream is closed at the end of this statement, so the whole list is written
    // before the wait starts.
    std::ofstream(dir / "sim-devices.json") << json;
    // Gives up after 30 s; the registered count printed below then shows how many are missing.
    while (registry.size() < static_cast<std::size_t>(count) && Clock::now() - start < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("plug storm: %d meters registered in %.3f s (%zu registered)\n", count, seconds(Clock::now() - start),
                registry.size());
    std::filesystem::remove_all(dir);
}

void parser() {
    // The literal is split after \x03 because a hex escape takes every hex digit that follows, and
    // would swallow the "1C".
    const std::string line =
        "Q,180,001.20,1013.2,045,+021.2,+009.1,00000.000,000.000,N,0000,0000,\x03"
        "1C\r\n";
    MeteoParser p;
    int lines = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(1)) {
        // Only a line that yields exactly 9 values counts, so a parser that drops values shows up
        // as a lower rate.
        lines += p.parse(line).size() == 9;
    }
    std::printf("weather parser: %.0f report lines/s (logging included)\n", lines / seconds(Clock::now() - start));
}

}  // namespace

int main() {
    registryUnderChurn();
    plugStorm(64);
    parser();
    return 0;
}
