#pragma once
// The gateway's Wi-Fi through NetworkManager's command-line tool nmcli: the active network, its
// stored key, a rescan and a join. Every command is an argument vector with a time limit; the
// key of a join travels on nmcli's standard input, never on a command line.

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_runner.hpp"

namespace orva {

// A command ended with a non-zero status; what() is its error output as it wrote it.
class WifiCommandFailed : public std::runtime_error {
public:
    explicit WifiCommandFailed(const std::string& errorOutput) : std::runtime_error(errorOutput) {}
};

// A command did not end within its limit and was killed with its process group.
class WifiTimedOut : public std::runtime_error {
public:
    explicit WifiTimedOut(std::chrono::milliseconds limit);
};

struct WifiLimits {
    std::chrono::milliseconds query{10000};
    std::chrono::milliseconds rescan{30000};
    std::chrono::milliseconds join{60000};
};

// The fields of one line of nmcli's terse output: split at ":" not escaped, with "\:" and "\\"
// undone.
std::vector<std::string> terseFields(std::string_view line);

class WifiControl {
public:
    explicit WifiControl(CommandRunner& runner = defaultCommandRunner(), WifiLimits limits = {});

    // The SSID of the first active line of `nmcli -t -f ACTIVE,SSID dev wifi`, trimmed; "" when
    // no line is active or nmcli cannot be started. Throws WifiTimedOut.
    std::string activeSsid();
    // The stored key of the connection profile named `ssid`, read through sudo. Throws
    // WifiCommandFailed, WifiTimedOut, or std::system_error when sudo cannot be started.
    std::string storedKey(const std::string& ssid);
    // Throws as storedKey.
    void rescan();
    // Joins `ssid`, answering nmcli's question for the key on its standard input (--ask); nmcli
    // itself gives up after 45 s. Throws as storedKey.
    void connect(const std::string& ssid, const std::string& key);

private:
    CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit, std::string input = {});

    CommandRunner& runner_;
    WifiLimits limits_;
};

}  // namespace orva
