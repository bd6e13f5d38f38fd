#pragma once
// The transfer engine: copies one file from a meter over its command link, chunk by chunk. The
// chunk size is asked for before every chunk, every transfer takes its turns at the meter's gate,
// and after every chunk the engine pauses 0.1 s so that the meter's other users get their turn.
//
// Transfers started here run on threads the engine owns; destroying the engine (or stop())
// ends them, each reporting onFailed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "autodownload/download_step_calculator.hpp"
#include "autodownload/transfer_gate.hpp"
#include "core/task_threads.hpp"
#include "files/device_file.hpp"
#include "files/file_transfers.hpp"
#include "link/connection_helper.hpp"

namespace orva {

// What the engine is built with; every member has a default.
struct DownloaderSeams {
    std::shared_ptr<const DownloadStep> dsc;  // none: a DownloadStep with its default step
    TransferGateFactory gates;                // none: gates where nobody waits
    AutomaticDownloadWait automaticWait;      // none: LOW transfers do not wait either
    std::chrono::milliseconds chunkPause{100};
    std::chrono::milliseconds recordingPoll{1000};
    // A chunk read that brings no data (the meter is still there) is asked again this often.
    int chunkRetries = 3;
    std::chrono::milliseconds chunkRetryPause{1000};
    // none: real time, ended early by a stop request
    std::function<void(std::chrono::milliseconds, std::stop_token)> sleep;
};

class Downloader : public MeterFileTransfers {
public:
    using Seams = DownloaderSeams;

    explicit Downloader(Seams seams = {});
    ~Downloader() override;
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    std::optional<DeviceFile> startDownloadByPath(const std::string& path, const std::string& deviceSerial,
                                                  std::shared_ptr<connectionHelper> deviceConnection,
                                                  std::int64_t offset, TransferCallbacks callbacks,
                                                  Priority prio = Priority::HIGH) override;
    void startDownloadCurrent(std::shared_ptr<connectionHelper> deviceConnection, TransferCallbacks callbacks,
                              bool wav = false) override;

    // The file at `path` in the meter's last folder tree; none when its folder holds no such file.
    // Throws NoFolderTree, FileNotFound (a missing folder) or PathIndexError.
    std::optional<DeviceFile> _downloadPrepare(const std::string& path, const std::string& deviceSerial) const;

    // On the caller's thread; returns when the transfer has ended. A path whose folder holds no
    // such file throws "File <path> not found on device <serial>"; a failure calls onFailed and
    // then goes on to the caller (Disconnected unchanged).
    void downloadByPath(const std::string& path, const std::string& deviceSerial, connectionHelper& deviceConnection,
                        std::int64_t offset, const TransferCallbacks& callbacks, Priority prio = Priority::HIGH,
                        std::stop_token stop = {});
    // The chunk loop of one file, on the caller's thread, with the same reporting.
    void _download(const DeviceFile& file, connectionHelper& deviceConnection, std::int64_t offset,
                   const TransferCallbacks& callbacks, Priority priority = Priority::LOW, std::stop_token stop = {});
    // The file the meter records now, until its directory entry holds every byte passed on and
    // the measurement has stopped; the whole file when the callbacks keep it.
    Bytes downloadCurrent(connectionHelper& deviceConnection, const TransferCallbacks& callbacks, bool wav = false,
                          std::stop_token stop = {});

    // The gate of a meter, made on first use and kept for the life of the engine.
    std::shared_ptr<TransferGate> prioController(const std::string& serial);
    const DownloadStep& dsc() const { return *seams_.dsc; }

    // Ends every running transfer and refuses new ones.
    void stop();

private:
    void pause(std::chrono::milliseconds d, std::stop_token stop) const;
    Bytes chunkData(Bytes reply, std::int64_t position, std::int64_t wanted) const;

    Seams seams_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<TransferGate>> prioControllers_;
    TaskThreads threads_;
};

}  // namespace orva
