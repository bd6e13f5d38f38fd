/*
 * Answers dock commands at the connection level: write() takes one whole command per call and
 * queues reply packets, and read() hands them out one by one. An announced write spans two calls,
 * first the announcement and then the data, with pendingData_ holding the serial in between. Meter
 * answers gather per serial in output_ until a fetch asks for them.
 */
#pragma once
// A docking station's USB link for tests, as a connection: it speaks the dock-link commands
// (slot list, free space, announced writes and their acknowledgement, fetches of at most
// 2048 bytes) for the meters in its slots, with fault switches. Test code: never installed.

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "link/connection_interface.hpp"
#include "link/exceptions.hpp"

namespace orva::sim {

// A docking station's USB link speaking the dock-link commands: slots, per-meter output in
// fetch replies of at most 2048 bytes, free space and acknowledgements, with fault switches.
class SimDockLink : public ConnectionInterface {
public:
    SimDockLink() : ConnectionInterface(1000, 64) {}

    using ConnectionInterface::write;
    void write(std::span<const std::uint8_t> data, int, bool) override {
        std::lock_guard lock(m_);
        if (failWrites) throw Disconnected();
        const std::string text = latin1(data);
        written.push_back(text);
        // Whatever follows an announcement is data, even if it looks like a dock command, so this
        // test comes before the matching below.
        if (!pendingData_.empty()) {
            const std::string serial = pendingData_;
            pendingData_.clear();
            for (int i = 0; i < junkBeforeAck; ++i) queue("#X;");
            if (!noAck) queue("#W," + serial + ";");
            // The answer waits here for a fetch, and is stored even when noAck holds back the
            // acknowledgement.
            output_[serial] += replyTo(text);
            return;
        }
        if (text == "#1,N?;") return queue(serialReply);
        if (text == "#@0,7,UL;") return queue(slotReply);
        if (text.rfind("#@0,W,", 0) == 0) {
            // Drops the six-character prefix and the final ';': "#@0,W,123,5;" has 12 characters,
            // so substr(6, 5) leaves "123,5".
            const auto fields = splitText(text.substr(6, text.size() - 7), ',');
            if (fields.size() != 2) return;
            if (!present(fields[0])) return queue("#W,?;");
            if (fields[1] == "?") return queue("#W," + fields[0] + "," + std::to_string(freeSpace) + ";");
            pendingData_ = fields[0];
            return;
        }
        if (text.rfind("#@0,R,", 0) == 0) {
            const auto fields = splitText(text.substr(6, text.size() - 7), ',');
            if (!present(fields[0])) return queue("#R,?;");
            // Names another meter with no bytes, and leaves the output of the one asked for
            // untouched.
            if (!foreignFetch.empty()) return queue("#R," + foreignFetch + ",0;");
            std::string& out = output_[fields[0]];
            // With 5000 bytes waiting, successive fetches return 2048, 2048, 904 and then 0.
            const std::size_t n = std::min<std::size_t>(out.size(), 2048);
            const std::string reply = "#R," + fields[0] + "," + std::to_string(n) + ";" + out.substr(0, n);
            out.erase(0, n);
            // The header shares the first packet with the data. For serial 123 a full reply is 12
            // + 2048 = 2060 bytes: 32 packets of 64 and one of 12.
            for (std::size_t i = 0; i < reply.size(); i += 64) queue(reply.substr(i, 64));
        }
    }
    Bytes read(int) override {
        std::lock_guard lock(m_);
        if (packets_.empty()) return {};
        Bytes packet = toBytes(packets_.front());
        packets_.pop_front();
        return packet;
    }
    // A transaction holds lock_ rather than m_, because write(), read() and clear_queue() lock m_
    // themselves and would deadlock inside it.
    void begin_transaction() override { lock_.lock(); }
    void end_transaction() override { lock_.unlock(); }
    void clear_queue() override {
        std::lock_guard lock(m_);
        ++clears;
        // Only queued packets go; output not fetched yet stays in output_.
        packets_.clear();
    }

    void setSlots(const std::vector<std::string>& slots) {
        std::lock_guard lock(m_);
        slots_ = slots;
        // Replaces any slotReply set earlier. Slots "0" and "123" give "#7,UL,0,123;".
        slotReply = "#7,UL";
        for (const auto& s : slots) slotReply += "," + s;
        slotReply += ";";
    }
    void pending(const std::string& serial, const std::string& bytes) {
        std::lock_guard lock(m_);
        output_[serial] += bytes;
    }
    std::size_t packetsLeft() {
        std::lock_guard lock(m_);
        return packets_.size();
    }
    std::vector<std::string> writes() {
        std::lock_guard lock(m_);
        return written;
    }

    std::string serialReply = "#1,ND1;";
    std::string slotReply = "#7,UL;";
    long long freeSpace = 64;
    int junkBeforeAck = 0;
    bool noAck = false;
    bool failWrites = false;
    std::string foreignFetch;
    int clears = 0;
    std::vector<std::string> written;

private:
    bool present(const std::string& serial) const {
        return std::find(slots_.begin(), slots_.end(), serial) != slots_.end();
    }
    static std::string replyTo(const std::string& command) {
        if (command == "#1,U?;") return "#1,U617;";
        if (command == "#7,US;") return "#7,US,1;";
        // Other commands are refused under their own group character, so "#5,X?;" gets "#5,?;".
        return "#" + command.substr(1, 1) + ",?;";
    }
    void queue(const std::string& packet) { packets_.push_back(packet); }

    std::mutex m_;
    std::mutex lock_;
    std::deque<std::string> packets_;
    std::map<std::string, std::string> output_;
    std::vector<std::string> slots_;
    std::string pendingData_;
};

}  // namespace orva::sim
