#pragma once
// A simulated docking station on its own USB link: a BulkPipe that speaks the dock-link
// commands for the simulated meters in its slots, as the simulated USB backend hands it out for
// an entry with "slots". Test code: never installed.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/bulk_pipe.hpp"
#include "link/bytes.hpp"
#include "sim/sim_meter.hpp"

namespace orva::sim {

class SimDockStation : public BulkPipe {
public:
    // `slots`: per slot "0" (empty), a serial, or {"type", "subtype", "serial"}.
    SimDockStation(std::string serial, std::string subtype, const nlohmann::json& slots);

    PipeResult write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override;
    PipeResult readPacket(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override;

    // New slot contents; a meter that stays in its slot keeps its state.
    void setSlots(const nlohmann::json& slots);
    std::shared_ptr<SimMeter> meter(const std::string& serial) const;

private:
    void process();  // lock held
    void queue(const std::string& reply);
    std::string slotList() const;

    mutable std::mutex mutex_;
    std::string serial_;
    std::string subtype_;
    std::vector<std::string> slots_;  // "0" for an empty slot
    std::map<std::string, std::shared_ptr<SimMeter>> meters_;
    std::map<std::string, Bytes> pendingOutput_;
    Bytes input_;
    std::string dataFor_;
    std::size_t dataLeft_ = 0;
    Bytes data_;
    std::deque<Bytes> output_;
};

}  // namespace orva::sim
