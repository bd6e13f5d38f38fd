#pragma once
// The one rule for values of settings, whether read from "config.json" or sent by a client: a
// member the built-in defaults know keeps the kind of its default at any depth, and a port is a
// whole number from 1 to 65535. Members the defaults do not know are never judged.

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orva {

struct WrongSetting {
    enum class Fault { type, port };
    Fault fault = Fault::type;
    std::string name;          // "app.tcpPort"
    Json::json_pointer where;  // "/app/tcpPort"
};

// Settings that name a TCP port: "port" and every key ending in "Port" ("tcpPort", "wsPort").
bool isPortSetting(const std::string& key);
bool isValidPort(const Json& value);

// The members of `value` that break the rule against `defaults`, in member order, at most
// `limit`. A wrong member is reported whole; nothing below it is looked at. `prefix` names
// where `value` lies ("" at the top).
std::vector<WrongSetting> wrongSettings(const Json& value, const Json& defaults, const std::string& prefix = "",
                                        std::size_t limit = std::numeric_limits<std::size_t>::max());

// `Wrong type of setting app.tcpPort: "abc"`, or for a port out of range
// `Wrong value of setting app.tcpPort: 70000 is no port from 1 to 65535`.
std::string wrongSettingText(const WrongSetting& wrong, const Json& value);

}  // namespace orva
