#pragma once
// Fetches the newest package into the update folder, unpacks it there and keeps track of
// whether the newest package lies ready. Results leave it only as its state and as the bus
// events DOWNLOAD_START and DOWNLOAD_FINISH.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/event_manager.hpp"
#include "core/logger.hpp"
#include "remote/https_client.hpp"
#include "remote/update_folder.hpp"
#include "remote/update_setup.hpp"

namespace orva {

class CommandRunner;

enum class DownloadState { downloaded, downloading, unknown, failed };

// "downloaded", "downloading", "unknown", "failed".
const char* downloadStateText(DownloadState state);

struct UpdateDownloaderOptions {
    EventManager* events = nullptr;   // null: nobody is told
    CommandRunner* runner = nullptr;  // "unzip" on macOS; null: the process-wide runner
    DownloadLimits limits;
    std::chrono::seconds manifestTimeLimit{5};
    LoggerClass* log = nullptr;  // null: the process-wide logger
};

class updateDownloader {
public:
    // Creates the update folder (0700), starts one background read of the package address and
    // works out the state from the folder's "version". Never throws: a folder that cannot be
    // made leaves the state "failed".
    updateDownloader(UpdateSetup setup, UpdateDownloaderOptions options = {});
    // Stops the address read and a running download, and waits for them.
    ~updateDownloader();
    // As the destructor, for the service's shutdown; later downloads start no more.
    void stop();
    updateDownloader(const updateDownloader&) = delete;
    updateDownloader& operator=(const updateDownloader&) = delete;

    // Refreshes the address, then starts a download worker and answers `downloading`, or answers
    // the state and starts nothing. Throws std::runtime_error("download path does not exist").
    DownloadState download(bool force = false);

    DownloadState dwnlStatus() const;
    std::string downloadedVersion() const;
    // The address the last manifest read gave (none: no "url" or no read succeeded yet).
    std::optional<std::string> updateZipLink() const;
    const UpdateFolder& folder() const { return folder_; }

    // Removes every entry of the update folder.
    void clearDownloadFolder() const;

private:
    // A package address together with the version of the manifest that gave it.
    struct PackageLink {
        std::optional<std::string> url;
        std::string version;
    };

    void _updateDownloadLink(std::stop_token stop);
    void _download(std::stop_token stop);
    void fetchAndUnpack(const PackageLink& link, std::stop_token stop);
    void inspectFolder();
    bool _isNewestDownloaded() const;
    bool _isDownloadedOld() const;
    void announce(EventName event, DownloadState state) const;

    UpdateSetup setup_;
    UpdateDownloaderOptions options_;
    LoggerClass& log_;
    UpdateFolder folder_;

    mutable std::mutex mutex_;
    std::optional<PackageLink> link_;
    DownloadState state_ = DownloadState::unknown;
    std::string downloadedVersion_;
    bool stopped_ = false;

    std::jthread linkReader_;
    std::jthread worker_;
};

}  // namespace orva
