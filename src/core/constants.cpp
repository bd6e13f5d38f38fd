/*
 * Works out where the service keeps its data and updates, what its built-in settings are and which
 * deployment values the build carries. Accessors that return a reference hold their value in a
 * function-local static: the first call computes it, the language serialises concurrent first
 * calls, and later calls return the same object. Each platform path has one function that takes
 * system and folders as arguments and a cached one that feeds it the running process's values.
 * basePath in turn feeds default_config and the file paths at the end, so environment changes
 * after its first call have no effect on them.
 */
#include "core/constants.hpp"

#include <cstdlib>
#include <stdexcept>

#include "core/autodownload_settings.hpp"
#include "core/build_params.hpp"
#include "core/buildparams_data.hpp"
#include "core/file_writer.hpp"
#include "core/helpers.hpp"
#include "core/mqtt_settings.hpp"
#include "core/text.hpp"

namespace orva {
namespace {

// getenv returns null for an unset variable, and neither a path nor a std::string may be built
// from null, so unset becomes empty. All variables are read on every platform; basePathFor and
// updatePathFor pick the ones they need.
PlatformDirs runningPlatformDirs() {
    PlatformDirs dirs;
    dirs.executable = executablePath();
    const char* home = std::getenv("HOME");
    dirs.home = home != nullptr ? home : "";
    const char* local = std::getenv("LOCALAPPDATA");
    dirs.localAppData = local != nullptr ? local : "";
    const char* xdg = std::getenv("XDG_DATA_HOME");
    dirs.xdgDataHome = xdg != nullptr ? xdg : "";
    return dirs;
}

}  // namespace

std::string versionTextFrom(const std::filesystem::path& assetsDir) {
    std::string version = readWholeFile(assetsDir / "version").value_or("---");
    // A version file holding "2.4" and a commitID file holding "ab12" give "2.4.ab12". Without the
    // version file the commit is still appended, giving "---.ab12".
    if (const auto commit = readWholeFile(assetsDir / "commitID")) version += "." + *commit;
    return version;
}

const std::string& orvalinkVersion() {
    static const std::string version = versionTextFrom(getAssetsPath());
    return version;
}

std::string releaseTextFrom(const std::filesystem::path& assetsDir) {
    const std::string text = readWholeFile(assetsDir / "version").value_or("---");
    const auto start = text.find_first_not_of(" \t\r\n");
    // A file that is empty or all blanks gives "", while a missing one gives "---". Without this
    // return, substr would get npos as its start and throw std::out_of_range.
    if (start == std::string::npos) return {};
    // Both positions are indexes, hence the + 1: " 2.4\n" has its first kept character at 1 and
    // its last at 3, so three characters are taken.
    return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

const std::string& orvalinkRelease() {
    static const std::string release = releaseTextFrom(getAssetsPath());
    return release;
}

std::filesystem::path basePathFor(const OperatingSystem& os, const PlatformDirs& dirs) {
    if (os.is(OsKind::Windows)) return dirs.localAppData / APP_AUTHOR / APP_NAME;
    if (os.is(OsKind::Darwin)) return dirs.home / "Library" / "Application Support" / APP_NAME;
    // On Linux the data lies beside the executable, and home and XDG_DATA_HOME play no part;
    // updatePathFor is the one that uses them.
    if (os.is(OsKind::Linux)) return dirs.executable.parent_path();
    throw std::runtime_error("Unsupported system: " + os.name);
}

std::filesystem::path updatePathFor(const OperatingSystem& os, const PlatformDirs& dirs) {
    if (os.is(OsKind::Windows)) return dirs.localAppData / APP_AUTHOR / APP_NAME / "update";
    if (os.is(OsKind::Darwin)) return dirs.home / "Library" / "Application Support" / APP_NAME / "update";
    // With XDG_DATA_HOME set to "/data" the folder is /data/OrvaLINK/update. When it is empty,
    // which also stands for unset, a home of "/home/u" gives /home/u/.local/share/OrvaLINK/update.
    const std::filesystem::path dataHome =
        dirs.xdgDataHome.empty() ? dirs.home / ".local" / "share" : std::filesystem::path(dirs.xdgDataHome);
    return dataHome / APP_NAME / "update";
}

const std::filesystem::path& basePath() {
    // If basePathFor throws, the static stays uninitialised: the exception reaches the caller and
    // the next call tries again.
    static const std::filesystem::path path = basePathFor(buildParams().os, runningPlatformDirs());
    return path;
}

const std::filesystem::path& update_path() {
    static const std::filesystem::path path = updatePathFor(buildParams().os, runningPlatformDirs());
    return path;
}

// The base folder goes only into the autoDownload section; everything else here is the same for
// any data directory.
Json makeDefaultConfig(const std::filesystem::path& base) {
    Json app = Json::object();
    app["tcpPort"] = 8000;
    app["echo"] = true;
    app["wsEnabled"] = true;
    app["wsPort"] = 8001;
    app["orvanet"] = true;
    app["activeUI"] = true;
    app["autoDownload"] = autoDownloadDefaults(base);
    app["disabledExternalLogin"] = false;
    app["mqtt"] = mqttDefaults();

    Json ui = Json::object();
    ui["liveView"] = {{"resultTypes", "LAF;LAeq;LCpeak"}};
    ui["thresholdView"] = {{"thresholdOrange", 45}, {"thresholdRed", 75}, {"k", 0}, {"resultType", "LAF"}};
    ui["currentTab"] = "thresholdViewTab";
    ui["darkMode"] = false;

    Json config = Json::object();
    config["app"] = app;
    config["ui"] = ui;
    return config;
}

// The object is shared and const, so a caller that wants to change settings has to work on its own
// copy.
const Json& default_config() {
    static const Json defaults = makeDefaultConfig(basePath());
    return defaults;
}

// A vector of pairs keeps the order written here, which is not numeric: 8 comes after 103. A
// std::map would sort the entries and change what callers see when they list them.
const std::vector<std::pair<int, std::string>>& spectrumtypedict() {
    static const std::vector<std::pair<int, std::string>> table = {{1, "Level Meter"},
                                                                   {2, "1/1 Octave"},
                                                                   {3, "1/3 Octave"},
                                                                   {4, "Dosimeter"},
                                                                   {6, "FFT"},
                                                                   {15, "1/6 Octave"},
                                                                   {16, "1/12 Octave"},
                                                                   {102, "1/1 Octave & Dosimeter"},
                                                                   {103, "1/3 Octave & Dosimeter"},
                                                                   {8, "RT60"},
                                                                   {18, "Ground vibration"},
                                                                   {19, "STIPA"}};
    return table;
}

std::optional<std::string> spectrumTypeName(long long code) {
    // The int key is widened to long long for the comparison, so a large code cannot wrap onto a
    // small one: 4294967297 finds nothing instead of matching 1. If a code were listed twice, the
    // first entry would win.
    for (const auto& [key, name] : spectrumtypedict())
        if (key == code) return name;
    return std::nullopt;
}

const std::vector<std::pair<std::string, bool>>& loggingConfig() {
    // Never destroyed, as the logger is not: threads still running at process exit log to the end.
    static const auto* const table =
        new std::vector<std::pair<std::string, bool>>{{"readWrite", true},  {"Orvanet", false}, {"interpreting", true},
                                                      {"connection", true}, {"afd", true},      {"general", true}};
    return *table;
}

// Names are compared exactly, case included: "Orvanet" is in the table and off, while "orvanet" is
// not in it and therefore counts as on.
bool loggingEnabled(std::string_view category) {
    for (const auto& [name, on] : loggingConfig())
        if (name == category) return on;
    return true;
}

const std::string& KD72Serial() {
    static const std::string serial = get_env_variable("KD72_SERIAL");
    return serial;
}

const std::string& OrvaNetHOST() {
    static const std::string host = generated::kOrvaNetHost;
    return host;
}

const std::string& OrvaNetHOST2() {
    static const std::string host = generated::kOrvaNetHost2;
    return host;
}

const std::string& orvanetChallengeSalt() {
    static const std::string salt = generated::kOrvaNetChallengeSalt;
    return salt;
}

bool orvanetChallengeSaltIsPlaceholder() {
    return orvanetChallengeSalt() == generated::kOrvaNetChallengeSaltPlaceholder;
}

const std::vector<std::string>& ntpServers() {
    // The build carries the servers as one comma-separated text, which is split once on first use.
    static const std::vector<std::string> servers = splitText(generated::kNtpServers, ',');
    return servers;
}

const std::string& updateServerURL() {
    // Follows the first host, not OrvaNetHOST2. Going through the accessor also makes sure the
    // host's static is initialised before it is used here.
    static const std::string url = "https://" + OrvaNetHOST() + "/downloads/orvalink";
    return url;
}

const std::string& defaultPassword() {
    static const std::string password = generated::kDefaultPassword;
    return password;
}

// USB vendor IDs are 16 bits wide; the cast keeps the low 16 bits of the build value.
std::uint16_t usbVendorId() { return static_cast<std::uint16_t>(generated::kUsbVendorId); }

// These functions only join a name to the cached base path and return a new path each time. None
// of them checks that the file exists, and each can pass on basePath's exception for an
// unsupported system.
std::filesystem::path websocketPath() { return basePath() / "websocketConfig.json"; }
std::filesystem::path mqttPath() { return basePath() / "mqttConfig.json"; }
std::filesystem::path passwordPath() { return basePath() / "password"; }
std::filesystem::path mqttpasswordPath() { return basePath() / "mqttp"; }
std::filesystem::path mqttmqttkeyfilePath() { return basePath() / "mqttkeyfile"; }
std::filesystem::path mqttmqttcertfilePath() { return basePath() / "mqttcertfile"; }
std::filesystem::path mqttmqttca_certPath() { return basePath() / "mqttca_cert"; }

}  // namespace orva
