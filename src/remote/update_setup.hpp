#pragma once
// What the self-update works with: the update server, the manifest cache, the running release,
// the platform values that choose the download entry, and the update folder. One per service,
// shared by its checkers, its downloader and its installer.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/logger.hpp"
#include "core/operating_system.hpp"
#include "remote/update_check.hpp"

namespace orva {

struct UpdatePlatform {
    OperatingSystem os;                       // its name is the update manifest's key
    std::optional<std::string> architecture;  // "x64", "arm64" or none
    std::string kd72Serial;                   // not empty on the KD72 gateway
};

struct UpdateServerAddress {
    std::string baseUrl;
    // A certificate authority trusted besides the system's.
    std::optional<std::filesystem::path> trustAnchor;
};

struct UpdateSetup {
    UpdateSource source;
    std::shared_ptr<UpdateManifestCache> cache;
    std::string runningRelease;
    UpdatePlatform platform;
    std::filesystem::path folder;

    updateCheck checker(LoggerClass& log = logger()) const { return updateCheck(source, cache, runningRelease, log); }
};

// A setup fetching from `server` with a cache of its own.
UpdateSetup makeUpdateSetup(const UpdateServerAddress& server, UpdatePlatform platform, std::filesystem::path folder,
                            std::string runningRelease);

// The running service's: the build's update server (or `server`), the build's platform values,
// the update folder and the running release.
UpdateSetup serviceUpdateSetup(const std::optional<UpdateServerAddress>& server = std::nullopt);

// The manifest's download entry for the platform: "platforms"."KD72" on the gateway, else
// "platforms".<system>.<architecture>. Throws std::runtime_error naming what is missing.
const Json& downloadEntry(const Json& manifest, const UpdatePlatform& platform);

}  // namespace orva
