#pragma once
// A meter's pipe as the device manager hands it out: closed when the service stops, after which
// every transfer, and one still in flight when the close came, reports the device gone. Threads
// that still talk to a meter then end at their next exchange instead of retrying, and an answer
// that never came is not reported as the meter's fault.

#include <atomic>
#include <memory>

#include "link/bulk_pipe.hpp"

namespace orva {

class ClosablePipe : public BulkPipe {
public:
    explicit ClosablePipe(std::shared_ptr<BulkPipe> inner) : inner_(std::move(inner)) {}

    PipeResult write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override {
        if (closed_) return {PipeStatus::noDevice, 0};
        const PipeResult r = inner_->write(data, timeout);
        return closed_ ? PipeResult{PipeStatus::noDevice, r.transferred} : r;
    }
    PipeResult readPacket(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
        if (closed_) return {PipeStatus::noDevice, 0};
        const PipeResult r = inner_->readPacket(buffer, timeout);
        return closed_ ? PipeResult{PipeStatus::noDevice, 0} : r;
    }
    void close() { closed_ = true; }

private:
    std::shared_ptr<BulkPipe> inner_;
    std::atomic<bool> closed_{false};
};

}  // namespace orva
