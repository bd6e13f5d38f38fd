#pragma once
// What the settings requests ask of the automatic downloader's store, and how much room the
// disk under a folder has left.

#include <cstdint>
#include <filesystem>
#include <functional>

namespace orva {

class DownloadStoreUsage {
public:
    virtual ~DownloadStoreUsage() = default;
    // Bytes of the downloaded meter files the store holds; throws when it cannot tell.
    virtual std::uint64_t currentSize() = 0;
};

// A store that holds nothing, while the service has no automatic downloader.
class EmptyDownloadStore : public DownloadStoreUsage {
public:
    std::uint64_t currentSize() override { return 0; }
};

// Bytes an unprivileged writer may still put on the file system that holds `folder`; throws
// std::system_error when the folder cannot be looked at.
using FreeSpaceProbe = std::function<std::uint64_t(const std::filesystem::path& folder)>;
std::uint64_t statvfsFreeSpace(const std::filesystem::path& folder);

}  // namespace orva
