#pragma once
// What the file requests need of the transfer engine: meter files read chunk by chunk, by their
// path in the meter's last folder tree or as the file being recorded. The engine lives in the
// automatic downloader; the requests see only this interface.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "files/device_file.hpp"
#include "link/bytes.hpp"
#include "link/connection_helper.hpp"

namespace orva {

// HIGH: a client's own download (never waits); MEDIUM: a client's fetch into the store;
// LOW: the automatic download.
enum class Priority { HIGH = 1, MEDIUM = 2, LOW = 3 };

// How a transfer reports. Exactly one of onFinished and onFailed is called, once, on every way out.
struct TransferCallbacks {
    // Each chunk in file order. False: the receiver is gone, the transfer stops (and fails).
    std::function<bool(const Bytes& chunk)> onChunk;
    // The whole file when `keepWhole` is set, else empty.
    std::function<void(const Bytes& whole)> onFinished;
    std::function<void(const std::exception& error)> onFailed;
    // Asked before every chunk and while waiting: true when nobody wants the file any more.
    std::function<bool()> cancelled;
    // Called from another thread when the engine stops: must make a callback that waits for its
    // receiver (onChunk, onFinished) return soon.
    std::function<void()> onStopRequested;
    // The transfer is at work without a chunk to pass on (the meter still records the file and it
    // has not grown yet).
    std::function<void()> onAlive;
    // Keep every chunk for onFinished; off, nothing of the file stays in the engine.
    bool keepWhole = false;
};

// The error a transfer fails with when its receiver went away or the engine is stopping.
class TransferStopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MeterFileTransfers {
public:
    virtual ~MeterFileTransfers() = default;

    // Looks `path` up in the meter's last folder tree and starts reading it from `offset` on a
    // thread of its own. The file being read, or none (nothing started) when the folder holds no
    // such file; a missing tree or folder throws the lookup's error.
    virtual std::optional<DeviceFile> startDownloadByPath(const std::string& path, const std::string& deviceSerial,
                                                          std::shared_ptr<connectionHelper> deviceConnection,
                                                          std::int64_t offset, TransferCallbacks callbacks,
                                                          Priority prio = Priority::HIGH) = 0;

    // Reads the file that the meter records now (the wave file when `wav`) on a thread of its own,
    // until the meter has stopped recording and every byte has been passed on.
    virtual void startDownloadCurrent(std::shared_ptr<connectionHelper> deviceConnection, TransferCallbacks callbacks,
                                      bool wav = false) = 0;
};

}  // namespace orva
