#include "platform/wifi_control.hpp"

#include <system_error>

namespace orva {
namespace {

constexpr const char* kPskField = "802-11-wireless-security.psk";
// nmcli's own wait for the activation, below the kill limit so its error text comes back.
constexpr const char* kJoinWaitSeconds = "45";

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return std::string(text.substr(first, last - first + 1));
}

std::string limitText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

}  // namespace

WifiTimedOut::WifiTimedOut(std::chrono::milliseconds limit)
    : std::runtime_error("nmcli did not answer within " + limitText(limit)) {}

std::vector<std::string> terseFields(std::string_view line) {
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ':' || line[i + 1] == '\\')) {
            fields.back() += line[++i];
        } else if (c == ':') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

WifiControl::WifiControl(CommandRunner& runner, WifiLimits limits) : runner_(runner), limits_(limits) {}

CommandResult WifiControl::run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                               std::string input) {
    CommandOptions options;
    options.input = std::move(input);
    options.timeLimit = limit;
    CommandResult result = runner_.run(argv, options);
    if (result.timedOut) throw WifiTimedOut(limit);
    return result;
}

std::string WifiControl::activeSsid() {
    CommandResult result;
    try {
        result = run({"nmcli", "-t", "-f", "ACTIVE,SSID", "dev", "wifi"}, limits_.query);
    } catch (const std::system_error&) {
        return {};
    }
    std::string_view rest = result.output;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto fields = terseFields(line);
        // Only the first joined device: two lines would make a name no profile has.
        if (fields.size() >= 2 && fields[0] == "yes") return trimmed(fields[1]);
    }
    return {};
}

std::string WifiControl::storedKey(const std::string& ssid) {
    // After "id" nmcli takes the next argument as the profile's name, whatever it looks like: a
    // name such as "--help" or "uuid" would be read as an option or a qualifier in its place.
    const CommandResult result =
        run({"sudo", "nmcli", "-s", "-g", kPskField, "connection", "show", "id", ssid}, limits_.query);
    if (result.exitCode != 0) throw WifiCommandFailed(result.errorOutput);
    // One field, escaped as every terse field is.
    const auto parts = terseFields(trimmed(result.output));
    std::string key = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) key += ":" + parts[i];
    return key;
}

void WifiControl::rescan() {
    const CommandResult result = run({"nmcli", "dev", "wifi", "rescan"}, limits_.rescan);
    if (result.exitCode != 0) throw WifiCommandFailed(result.errorOutput);
}

void WifiControl::connect(const std::string& ssid, const std::string& key) {
    const CommandResult result =
        run({"nmcli", "--ask", "--wait", kJoinWaitSeconds, "dev", "wifi", "connect", ssid}, limits_.join, key + "\n");
    if (result.exitCode != 0) throw WifiCommandFailed(result.errorOutput);
}

}  // namespace orva
