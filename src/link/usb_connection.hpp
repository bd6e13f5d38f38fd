#pragma once
// A meter on its own USB link: the transaction lock, sliced writes, packet reads and the drain.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "link/connection_interface.hpp"
#include "link/end_point.hpp"

namespace orva {

class UsbConnection : public ConnectionInterface {
public:
    static constexpr std::chrono::milliseconds kDefaultPause{4};
    static constexpr int kDrainReadTimeoutMs = 1000;
    // A drain ends after this many bytes or this long, so no meter can hold a thread for ever.
    static constexpr std::size_t kDrainMaxBytes = 1 << 20;
    static constexpr std::chrono::seconds kDrainMaxTime{10};

    // `dev` keeps the transport's device object alive (the backend's handle); `address`
    // identifies the meter when it is unplugged. Drains the meter once before returning.
    UsbConnection(std::shared_ptr<void> dev, std::shared_ptr<EndPoint> ep, std::shared_ptr<EndPoint> ep_in,
                  int address = 0, std::chrono::milliseconds pause = kDefaultPause);

    using ConnectionInterface::write;
    void write(std::span<const std::uint8_t> command, int timeout = 4000, bool add_to_Log = true) override;
    Bytes read(int timeout = 1000) override;
    void begin_transaction() override;
    void end_transaction() override;
    void clear_queue() override;

    long long get_ep_buffer_size() const;

    int address() const { return address_; }
    const std::shared_ptr<void>& dev() const { return dev_; }
    const std::shared_ptr<EndPoint>& ep() const { return ep_; }
    const std::shared_ptr<EndPoint>& ep_in() const { return epIn_; }

    // The pause after every transaction (4 ms); 0 only for measuring the layer itself.
    void setPause(std::chrono::milliseconds pause) { pause_ = pause; }

private:
    std::shared_ptr<void> dev_;
    std::shared_ptr<EndPoint> ep_;
    std::shared_ptr<EndPoint> epIn_;
    int address_;
    std::chrono::milliseconds pause_;
    std::mutex usb_mutex;
    std::atomic<bool> held_{false};
};

}  // namespace orva
