#pragma once
// Wiring helpers for tests: a real UsbConnection over a simulated meter.

#include <memory>

#include "link/end_point.hpp"
#include "link/usb_connection.hpp"
#include "sim/sim_meter.hpp"

namespace orva::sim {

inline std::shared_ptr<UsbConnection> connectionTo(const std::shared_ptr<SimMeter>& meter,
                                                   std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    auto ep = std::make_shared<UnixEncpoint>(meter, 7);
    return std::make_shared<UsbConnection>(meter, ep, ep, 7, pause);
}

}  // namespace orva::sim
