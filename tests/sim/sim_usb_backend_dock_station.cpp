/*
 * Plays a docking station as a byte stream. write() appends to input_ and process() consumes it,
 * either as data for the meter named in dataFor_ while dataLeft_ is above zero, or as commands
 * ending in ';'. Replies are cut into packets in output_, which readPacket() hands out. Meter
 * answers are pulled only when a fetch asks, and what exceeds one reply waits in pendingOutput_.
 * The public methods take mutex_; the private helpers expect it to be held.
 */
#include "sim/sim_usb_backend_dock_station.hpp"

#include <cstring>

namespace orva::sim {

namespace {

// Keeps empty fields, so "a,,b" gives three. Empty text gives one empty field, which is why f[0]
// can be read without a size test.
std::vector<std::string> fields(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

}  // namespace

SimDockStation::SimDockStation(std::string serial, std::string subtype, const nlohmann::json& slots)
    : serial_(std::move(serial)), subtype_(std::move(subtype)) {
    setSlots(slots);
}

void SimDockStation::setSlots(const nlohmann::json& slots) {
    std::lock_guard lock(mutex_);
    // The new slots are built aside and swapped in at the end, so an exception over a badly typed
    // slot leaves the old ones in place.
    std::vector<std::string> next;
    std::map<std::string, std::shared_ptr<SimMeter>> meters;
    for (const auto& slot : slots) {
        std::string serial = "0";
        std::string type = "617";
        std::string subtype = "1";
        if (slot.is_string())
            serial = slot.get<std::string>();
        else if (slot.is_number_integer())
            serial = std::to_string(slot.get<long long>());
        else if (slot.is_object()) {
            serial = slot.value("serial", std::string("0"));
            type = slot.value("type", type);
            subtype = slot.value("subtype", subtype);
        }
        next.push_back(serial);
        // An empty slot keeps its place in the slot list but has no meter.
        if (serial == "0" || serial.empty()) continue;
        auto kept = meters_.find(serial);
        // Matched by serial alone, so a meter moved to another slot keeps its state too, and a new
        // type or subtype given for it is ignored.
        if (kept != meters_.end()) {
            meters[serial] = kept->second;
            continue;
        }
        SimModel model = SimModel::preset(type, serial);
        model.subtype = subtype;
        auto meter = std::make_shared<SimMeter>(model);
        meter->setRecordCommands(false);  // docked for as long as the service runs; nobody reads it
        meters[serial] = std::move(meter);
    }
    slots_ = std::move(next);
    meters_ = std::move(meters);
}

std::shared_ptr<SimMeter> SimDockStation::meter(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    const auto it = meters_.find(serial);
    return it == meters_.end() ? nullptr : it->second;
}

std::string SimDockStation::slotList() const {
    std::string reply = "#7,UL";
    for (const auto& s : slots_) reply += "," + s;
    return reply + ";";
}

void SimDockStation::queue(const std::string& reply) {
    for (std::size_t i = 0; i < reply.size(); i += kPacketSize)
        output_.push_back(toBytes(std::string_view(reply).substr(i, kPacketSize)));
}

// The input buffer takes any amount, so the full size is reported at once. Replies to complete
// commands are queued before this returns.
PipeResult SimDockStation::write(std::span<const std::uint8_t> data, std::chrono::milliseconds) {
    std::lock_guard lock(mutex_);
    input_.insert(input_.end(), data.begin(), data.end());
    process();
    return {PipeStatus::ok, data.size()};
}

void SimDockStation::process() {
    for (;;) {
        // Tested before the search for a command because data may itself contain ';'. With 100
        // bytes announced and arriving as 64 and 36, the first pass leaves 36 to come and returns;
        // the second passes all 100 to the meter in one write.
        if (dataLeft_ > 0) {
            const std::size_t n = std::min(dataLeft_, input_.size());
            data_.insert(data_.end(), input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
            input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
            dataLeft_ -= n;
            if (dataLeft_ > 0) return;
            const auto meter = meters_.find(dataFor_);
            if (meter != meters_.end()) meter->second->write(data_, std::chrono::milliseconds(100));
            queue("#W," + dataFor_ + ";");
            data_.clear();
            continue;
        }
        const auto end = std::find(input_.begin(), input_.end(), static_cast<std::uint8_t>(';'));
        // An unfinished command stays in input_ until a later write completes it.
        if (end == input_.end()) return;
        const std::string command(input_.begin(), end + 1);
        input_.erase(input_.begin(), end + 1);
        if (command == "#1,N?;")
            queue("#1,N" + serial_ + ";");
        else if (command == "#1,U?;")
            queue("#1,U624;");
        else if (command == "#7,US;")
            queue("#7,US," + subtype_ + ";");
        else if (command == "#@0,7,UL;")
            queue(slotList());
        else if (command.rfind("#@0,W,", 0) == 0) {
            const auto f = fields(command.substr(6, command.size() - 7));
            if (f.size() != 2 || !meters_.count(f[0])) {
                queue("#W,?;");
            } else if (f[1] == "?") {
                queue("#W," + f[0] + ",4096;");
            } else {
                // Nothing is queued yet: the acknowledgement follows when the announced bytes have
                // arrived.
                dataFor_ = f[0];
                dataLeft_ = static_cast<std::size_t>(std::stoul(f[1]));
            }
        } else if (command.rfind("#@0,R,", 0) == 0) {
            const auto f = fields(command.substr(6, command.size() - 7));
            const auto meter = meters_.find(f[0]);
            if (meter == meters_.end()) {
                queue("#R,?;");
                continue;
            }
            Bytes& pending = pendingOutput_[f[0]];
            std::uint8_t packet[64];
            // The zero time-out takes only what is ready. The limit of 256 packets, at most 16384
            // bytes, keeps a meter with endless output from holding the lock for good.
            for (int i = 0; i < 256; ++i) {
                const auto r = meter->second->readPacket(packet, std::chrono::milliseconds(0));
                if (r.status != PipeStatus::ok) break;
                pending.insert(pending.end(), packet, packet + r.transferred);
            }
            const std::size_t n = std::min<std::size_t>(pending.size(), 2048);
            std::string reply = "#R," + f[0] + "," + std::to_string(n) + ";";
            reply.append(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
            queue(reply);
        } else {
            queue("#" + command.substr(1, 1) + ",?;");
        }
    }
}

PipeResult SimDockStation::readPacket(std::span<std::uint8_t> buffer, std::chrono::milliseconds) {
    std::lock_guard lock(mutex_);
    // Reported without waiting, since only another write can add output.
    if (output_.empty()) return {PipeStatus::timeout, 0};
    Bytes packet = std::move(output_.front());
    output_.pop_front();
    // A packet is used up by one read, so the buffer must hold kPacketSize bytes for nothing to be
    // cut off.
    const std::size_t n = std::min(packet.size(), buffer.size());
    // Skipped for zero bytes, where either pointer may be null and memcpy does not allow that.
    if (n > 0) std::memcpy(buffer.data(), packet.data(), n);
    return {PipeStatus::ok, n};
}

}  // namespace orva::sim
