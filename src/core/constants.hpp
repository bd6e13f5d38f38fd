#pragma once
// Process-wide constants, the built-in default settings and the paths of the data directory.
// Every value is worked out once, on first use.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/operating_system.hpp"

namespace orva {

inline constexpr const char* APP_NAME = "OrvaLINK";
inline constexpr const char* APP_AUTHOR = "Kalmero";
inline constexpr int OrvaNetPORT = 8006;
inline constexpr int webSocketMaxClients = 20;

// The data directory: on Linux the folder that holds the executable, links resolved.
const std::filesystem::path& basePath();

// "version" and "." + "commitID" from `assetsDir`, each taken unchanged; "---" without "version".
std::string versionTextFrom(const std::filesystem::path& assetsDir);
const std::string& orvalinkVersion();
// The "version" asset alone, without the blanks and line breaks around it: the release that
// version comparisons use ("---" without the file).
std::string releaseTextFrom(const std::filesystem::path& assetsDir);
const std::string& orvalinkRelease();

// Where the data directory and the update folder lie for a platform; throws
// std::runtime_error("Unsupported system: <name>") for other platforms.
struct PlatformDirs {
    std::filesystem::path executable;    // the running executable, links resolved
    std::filesystem::path home;          // the user's home directory
    std::filesystem::path localAppData;  // Windows: the local application data folder
    std::string xdgDataHome;             // Linux: XDG_DATA_HOME, may be empty
};
std::filesystem::path basePathFor(const OperatingSystem& os, const PlatformDirs& dirs);
std::filesystem::path updatePathFor(const OperatingSystem& os, const PlatformDirs& dirs);
const std::filesystem::path& update_path();

// The built-in default settings for a data directory.
Json makeDefaultConfig(const std::filesystem::path& base);
const Json& default_config();

// Spectrum type names by code, in table order.
const std::vector<std::pair<int, std::string>>& spectrumtypedict();
// None for a code the table does not hold.
std::optional<std::string> spectrumTypeName(long long code);

// Switches of info records by category, in table order.
const std::vector<std::pair<std::string, bool>>& loggingConfig();
// A category the table does not hold counts as on.
bool loggingEnabled(std::string_view category);

// The KD72 gateway's serial number, "" on any other machine.
const std::string& KD72Serial();

const std::string& OrvaNetHOST();
// The cloud's second host, for the models whose row names it.
const std::string& OrvaNetHOST2();
// The 25-character salt of the cloud's challenge answer: a deployment value set at build time.
const std::string& orvanetChallengeSalt();
// Whether the build kept the salt's placeholder, with which every challenge is answered wrongly.
bool orvanetChallengeSaltIsPlaceholder();
// The trusted time's NTP servers, "host[:port]" each, in the order they are asked.
const std::vector<std::string>& ntpServers();
const std::string& updateServerURL();
// The web UI's password while no password file exists: a deployment value set at build time.
const std::string& defaultPassword();

// The meters' USB vendor ID: a deployment value set at build time.
std::uint16_t usbVendorId();

// The single-instance lock of a data directory: held by the running service, waited on by the
// restart program before it starts the service again.
inline constexpr const char* kInstanceLockName = "orvalink.lock";
// Held by the restart program that brings the service back, once it has read the service: one
// restart at a time per data directory.
inline constexpr const char* kRestartTurnName = "restart.lock";

// Files of the data directory.
std::filesystem::path websocketPath();
std::filesystem::path mqttPath();
std::filesystem::path passwordPath();
std::filesystem::path mqttpasswordPath();
std::filesystem::path mqttmqttkeyfilePath();
std::filesystem::path mqttmqttcertfilePath();
std::filesystem::path mqttmqttca_certPath();

}  // namespace orva
