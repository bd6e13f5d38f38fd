#pragma once
// The weather station on its FTDI USB-serial adapter: set-up dialogue, then a reader thread
// that turns report lines into weather reports.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/disconnectable.hpp"
#include "discovery/meteo_parser.hpp"
#include "discovery/meteo_serial_port.hpp"
#include "discovery/usb_backend.hpp"

namespace orva {

// One report of the station as the latest-value store takes it (a METEO measurement with
// status "1" and these values under profile 1).
struct MeteoReport {
    std::string serial;
    std::string type;
    std::chrono::system_clock::time_point time;
    std::vector<MeteoField> values;  // empty for a line that was rejected
};

struct MeteoOptions {
    // The adapter's serial port (0403:6001), or nothing.
    std::function<std::optional<std::string>()> findPort;
    std::function<std::unique_ptr<MeteoLine>(const std::string& port)> openLine = openMeteoSerialPort;
    // The USB device that carries a serial port, where the system can tell it.
    std::function<std::optional<UsbDeviceId>(const std::string& port)> adapterOf;
    // Absolute path of "meteo.orv" in the data directory.
    std::filesystem::path dataFile;
    std::function<void(const MeteoReport&)> publish;
    std::chrono::milliseconds readTimeout{2000};
    std::chrono::milliseconds errorPause{200};
};

class Meteo : public disConnectable {
public:
    static constexpr int kSetupTries = 10;
    static constexpr std::size_t kAnswerBytes = 100;

    // Finds the port, runs the set-up dialogue and starts the reader. `valid` stays false when
    // no port is found; throws when the port cannot be used or the station does not enter set-up
    // mode ("Meteo enter setup mode").
    explicit Meteo(MeteoOptions options);
    ~Meteo() override;

    void disconnected() override;

    // Called once when the station ends on its own (its line failed), so it can be unregistered.
    void setOnGone(std::function<void(Meteo&)> onGone);

    // Whether the unplugged USB device `node` may be this station's adapter.
    bool usesAdapter(const std::string& node) const;

    std::string readSingle(const std::string& command);

    bool valid = false;
    std::optional<std::string> port;
    std::string type = "unknown";
    std::string serial = "000000000";

private:
    void setup();
    void enterSetupMode();
    void readLoop(std::stop_token stop);
    void handleLine(const std::string& raw);

    MeteoOptions options_;
    std::unique_ptr<MeteoLine> connection_;
    std::optional<UsbDeviceId> adapter_;
    MeteoParser parser_;
    std::string readBuffer_;
    std::mutex goneMutex_;
    std::function<void(Meteo&)> onGone_;
    std::mutex closeMutex_;
    std::jthread t_;
};

}  // namespace orva
