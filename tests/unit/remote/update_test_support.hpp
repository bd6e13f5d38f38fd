/*
 * Builds what the updater's tests start from: an UpdateSetup whose manifest address lies on the
 * stub server, and manifests for that server to hand out. A test that cares about the age of a
 * cached manifest passes in its own cache and moves time by hand instead of waiting.
 */
#pragma once
// The self-update's tests: a setup fetching from the local HTTPS stub and a clock the test moves.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "remote/update_setup.hpp"
#include "support/files.hpp"
#include "support/https_stub.hpp"
#include "support/zip_maker.hpp"

namespace orva::test {

inline constexpr const char* kUpdatePath = "/downloads/orvalink";

// A steady clock that moves only when told.
class ManualClock {
public:
    std::chrono::steady_clock::time_point now() const { return now_; }
    void advance(std::chrono::seconds by) { now_ += by; }
    // The returned function reads now_ at each call, so a later advance() shows at once. It holds
    // a pointer to this clock, which must therefore outlive whatever keeps the function.
    UpdateManifestCache::Clock function() {
        return [this] { return now_; };
    }

private:
    // Far from the epoch, so a time point left at its default counts as 1000 hours old.
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

inline UpdateSetup stubSetup(const HttpsStub& stub, const std::filesystem::path& folder,
                             const std::string& runningRelease = "1.0.0",
                             UpdatePlatform platform = {OperatingSystem::of(OsKind::Linux), "x64", ""},
                             std::shared_ptr<UpdateManifestCache> cache = nullptr) {
    UpdateSetup setup =
        makeUpdateSetup({stub.baseUrl() + kUpdatePath, stub.caFile()}, std::move(platform), folder, runningRelease);
    // Without a cache, the setup keeps what makeUpdateSetup gave it.
    if (cache) setup.cache = std::move(cache);
    return setup;
}

// {"version": v, "platforms": {"linux": {"x64": entry}, "KD72": kd72Entry}}
inline Json manifestFor(const std::string& version, const Json& entry, const Json& kd72Entry = nullptr) {
    Json manifest = {{"version", version}, {"date", "2024-05-01"}, {"notes", "Fixes"}};
    manifest["platforms"] = {{"linux", {{"x64", entry}}}};
    // A null entry leaves the key out altogether instead of writing a null under it.
    if (!kd72Entry.is_null()) manifest["platforms"]["KD72"] = kd72Entry;
    return manifest;
}

inline std::filesystem::perms permsOf(const std::filesystem::path& path) {
    // status() follows links, so these are the bits of the file a link leads to.
    return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

}  // namespace orva::test
