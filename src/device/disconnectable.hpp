#pragma once
// The base of everything the registry of connected devices holds: meters, docking stations
// and the weather station.

#include <atomic>
#include <optional>
#include <string>

namespace orva {

class disConnectable {
public:
    disConnectable() = default;
    virtual ~disConnectable() = default;
    disConnectable(const disConnectable&) = delete;
    disConnectable& operator=(const disConnectable&) = delete;

    // Tells the device that it is gone; each device says what that means for it.
    virtual void disconnected() = 0;

    // The serial by which a meter equals another meter, a text or an integer; nothing for a
    // device that equals only itself (the weather station, docking stations).
    virtual std::optional<std::string> meterSerial() const { return std::nullopt; }

    std::atomic<bool> isConnected{true};
};

}  // namespace orva
