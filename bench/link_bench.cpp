// The meter link's own cost over a simulated meter: CPU per exchange of one poll, and the
// rate of a 1 MiB file read in download chunks, with and without the pause after each exchange.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "link/connection_helper.hpp"
#include "link/logging_connection.hpp"
#include "sim/sim_connection.hpp"

using namespace orva;

namespace {

// CPU time of the whole process, all threads together. Time spent asleep or waiting adds nothing,
// so only the difference of two readings around some work is of use.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One simulated meter with the link layers stacked on it. The constructor's order matters: usb
// needs the meter, conn needs usb and the log switch, and helper needs conn and the same switch.
struct Rig {
    explicit Rig(std::chrono::milliseconds pause) {
        meter = std::make_shared<sim::SimMeter>(sim::SimModel::kx17("12345"));
        // Set before the connection exists, so no exchange of a run is recorded.
        meter->setRecordCommands(false);
        usb = sim::connectionTo(meter, pause);
        sw = std::make_shared<LogEnabler>();
        sw->disable();  // traffic logging would measure the disk, not the link
        conn = std::make_shared<LoggingConnection>(usb, "12345", "617", sw);
        helper = std::make_shared<connectionHelper>(conn, sw);
    }
    std::shared_ptr<sim::SimMeter> meter;
    std::shared_ptr<UsbConnection> usb;
    std::shared_ptr<LogEnabler> sw;
    std::shared_ptr<LoggingConnection> conn;
    std::shared_ptr<connectionHelper> helper;
};

// The rig is built before the first clock reading, so setup is not counted. The simulated meter
// runs in this process, so its CPU is part of the figure. The divisor's 10 must match the number
// of calls in the loop: 2000 polls make 20000 exchanges, so 0.2 s of CPU prints as 10 us.
void pollExchanges() {
    Rig r(std::chrono::milliseconds(0));
    const int polls = 2000;
    const double t0 = cpuSeconds();
    for (int i = 0; i < polls; ++i) {
        r.helper->get_status();
        r.helper->read_spectrum(false);
        r.helper->getSpectrumType();
        r.helper->getValues();
        r.helper->getAveragedValues();
        r.helper->getGeneralValues();
        r.helper->getFirmware();
        r.helper->getBattery();
        r.helper->getMemorySize();
        r.helper->getFreeMemory();
    }
    const double cpu = cpuSeconds() - t0;
    std::printf("poll exchanges: %.2f us CPU per exchange (10 per poll, %d polls; target < 20 us)\n",
                cpu * 1e6 / (polls * 10.0), polls);
}

// Reads the file part by part, with got serving as both the byte count and the offset of the next
// request. When parts come back full, chunks of 131072 bytes take 8 requests and chunks of 32768
// take 32.
void fileRead(std::chrono::milliseconds pause, std::int64_t chunk) {
    Rig r(pause);
    const std::int64_t size = 1 << 20;
    std::uint32_t address = 0;
    // The callback fills in address, which each download command below needs.
    r.meter->withFileSystem([&](sim::SimFileSystem& fs) {
        address = fs.addFile(fs.workingFolder, "BIG.KXL", Bytes(static_cast<std::size_t>(size), 0x5A));
    });
    const auto t0 = std::chrono::steady_clock::now();
    std::int64_t got = 0;
    while (got < size) {
        const auto part = r.helper->_download_part(
            connectionHelper::construct_load_file_command(address, std::min(chunk, size - got), got));
        // A missing part ends the read early. The rate then covers the bytes received so far, not
        // the full size.
        if (!part) break;
        got += static_cast<std::int64_t>(part->size());
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // MB here means 10^6 bytes: the full 1048576 bytes in one second print as 1.0 MB/s.
    std::printf("1 MiB file in %lld-byte chunks, pause %lld ms: %.1f MB/s%s\n", static_cast<long long>(chunk),
                static_cast<long long>(pause.count()), static_cast<double>(got) / s / 1e6,
                pause.count() ? " (USB full-speed bulk limit about 1.2 MB/s)" : " (layer ceiling; target >= 50 MB/s)");
}

}  // namespace

int main() {
    pollExchanges();
    for (std::int64_t chunk : {131072, 32768}) {
        fileRead(UsbConnection::kDefaultPause, chunk);
        fileRead(std::chrono::milliseconds(0), chunk);
    }
    return 0;
}
