#pragma once
// Whether the update server offers a newer or critical version: the manifest "update.json"
// through a cache that lives 1800 s on a steady clock, and the list "criticalVersions.txt" read
// anew at every use.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/logger.hpp"
#include "remote/https_client.hpp"

namespace orva {

// Where the update files lie ("https://<host>/downloads/orvalink") and the client that fetches
// them.
struct UpdateSource {
    std::string baseUrl;
    std::shared_ptr<const HttpsClient> client;

    std::string manifestUrl() const { return baseUrl + "/update.json"; }
    std::string criticalListUrl() const { return baseUrl + "/criticalVersions.txt"; }
};

// The last manifest fetched, shared by every checker of one service.
class UpdateManifestCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kLifetime{1800};

    explicit UpdateManifestCache(Clock clock = &std::chrono::steady_clock::now);

    // The stored manifest while it is younger than kLifetime.
    std::optional<Json> fresh() const;
    // Replaces the manifest, aged from now.
    void store(Json manifest);

private:
    Clock clock_;
    mutable std::mutex mutex_;
    std::optional<Json> manifest_;
    std::chrono::steady_clock::time_point fetchedAt_{};
};

// The start-up lines when no manifest came from the update server: it was out of reach, or what it
// answered (an error page, a manifest that is no JSON object) could not be read.
inline constexpr const char* kUpdateServerUnreachable = "Could not reach the update server";
inline constexpr const char* kUpdateAnswerUnreadable = "The update server's answer could not be read";

// One look for the manifest.
struct ManifestFetch {
    std::optional<Json> manifest;  // none when no manifest came
    bool serverReached = false;    // the server answered, whether or not with a manifest
};

class UpdateCheckError : public std::runtime_error {
public:
    UpdateCheckError() : std::runtime_error("Error checking update") {}
};

class updateCheck {
public:
    static constexpr std::chrono::seconds kTimeLimit{4};

    // `runningRelease`: the running program's version, without its commit word.
    updateCheck(UpdateSource source, std::shared_ptr<UpdateManifestCache> cache, std::string runningRelease,
                LoggerClass& log = logger());

    // The manifest through the cache; an empty object stands for every failure.
    Json getJson() const;
    // As getJson, telling an update server out of reach (or too slow) from one whose answer is no
    // manifest.
    ManifestFetch fetchManifest() const;
    // The manifest's value for `key` unchanged, `fallback` when absent.
    Json getValue(const std::string& key, const Json& fallback = "---") const;
    Json getVersion() const;
    Json getChangelog() const;
    Json getDate() const;

    // Whether a newer version than the running one is offered. Throws UpdateCheckError when a
    // version text cannot be read.
    bool operator()() const;
    // Whether a version listed as critical lies above the running one; false on any failure.
    bool isCritical() const;
    // {"available": true, "date", "changelog", "version", "critical"} or {"available": false},
    // then "serverReached" (false when the server was out of reach), and "manifestRead": false
    // when it answered something that is no manifest, so that "not available" is not taken for
    // "the latest version". Throws UpdateCheckError as the availability test does.
    Json get() const;
    // kUpdateServerUnreachable, kUpdateAnswerUnreadable, "You have the latest app version",
    // "Update available", "Important update available" or "Unable to check for updates".
    std::string getStatusMessage() const;

    const std::string& runningRelease() const { return runningRelease_; }

private:
    // The availability test on a manifest at hand (an empty one offers "0.0.0").
    bool offersNewer(const Json& manifest) const;

    UpdateSource source_;
    std::shared_ptr<UpdateManifestCache> cache_;
    std::string runningRelease_;
    LoggerClass& log_;
};

// The text of a manifest's version value; throws VersionError for any other JSON type.
std::string versionTextOf(const Json& value);

}  // namespace orva
