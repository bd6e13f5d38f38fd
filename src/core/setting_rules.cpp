/*
 * Compares settings with the built-in defaults and describes what does not fit. wrongSettings
 * walks both trees together and records each fault with a dotted name for people and a JSON
 * pointer for lookup. wrongSettingText later uses that pointer to fetch the offending value, so it
 * needs the same document that was checked.
 */
#include "core/setting_rules.hpp"

#include <cstdint>

namespace orva {
namespace {

// Integers and floats share one kind, so 1.5 passes where the default is 2, unless the key is a
// port.
enum class Kind { null, boolean, number, string, array, object, other };

Kind kindOf(const Json& value) {
    if (value.is_null()) return Kind::null;
    if (value.is_boolean()) return Kind::boolean;
    if (value.is_number()) return Kind::number;
    if (value.is_string()) return Kind::string;
    if (value.is_array()) return Kind::array;
    if (value.is_object()) return Kind::object;
    return Kind::other;
}

// Long values (a client may send anything) are cut in messages and log lines.
std::string shortDump(const Json& value) {
    constexpr std::size_t kLimit = 200;
    // Escaping to ASCII keeps the cut from splitting a character, and the replace handler keeps
    // invalid UTF-8 from throwing.
    std::string text = value.dump(-1, ' ', true, Json::error_handler_t::replace);
    if (text.size() > kLimit) text = text.substr(0, kLimit) + "...";
    return text;
}

// All levels append to one `out`, so the limit counts faults of the whole tree, not of each
// object.
void collect(const Json& value, const Json& defaults, const std::string& prefix, const Json::json_pointer& where,
             std::size_t limit, std::vector<WrongSetting>& out) {
    if (!value.is_object() || !defaults.is_object()) return;
    for (auto it = defaults.begin(); it != defaults.end() && out.size() < limit; ++it) {
        const auto member = value.find(it.key());
        if (member == value.end()) continue;
        const std::string name = prefix.empty() ? it.key() : prefix + "." + it.key();
        const Json::json_pointer at = where / it.key();
        if (kindOf(*member) != kindOf(it.value())) {
            // With a default of 1883, "70000" is a type fault, while 70000 gets past this test and
            // is a port fault.
            out.push_back({WrongSetting::Fault::type, name, at});
        } else if (isPortSetting(it.key()) && isValidPort(it.value()) && !isValidPort(*member)) {
            out.push_back({WrongSetting::Fault::port, name, at});
        } else if (member->is_object()) {
            // The kinds matched, so the default is an object too. Arrays are not entered.
            collect(*member, it.value(), name, at, limit, out);
        }
    }
}

}  // namespace

bool isPortSetting(const std::string& key) {
    // The key must be longer than the suffix, so "Port" alone does not count.
    return key == "port" || (key.size() > 4 && key.compare(key.size() - 4, 4, "Port") == 0);
}

bool isValidPort(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto port = value.get<std::uint64_t>();
        return port >= 1 && port <= 65535;
    }
    // Only signed values get here; a float such as 1883.0 fails both tests and is refused.
    if (value.is_number_integer()) {
        const auto port = value.get<std::int64_t>();
        return port >= 1 && port <= 65535;
    }
    return false;
}

std::vector<WrongSetting> wrongSettings(const Json& value, const Json& defaults, const std::string& prefix,
                                        std::size_t limit) {
    std::vector<WrongSetting> out;
    collect(value, defaults, prefix, Json::json_pointer(), limit, out);
    return out;
}

std::string wrongSettingText(const WrongSetting& wrong, const Json& value) {
    const Json& member = value.at(wrong.where);
    if (wrong.fault == WrongSetting::Fault::port)
        return "Wrong value of setting " + wrong.name + ": " + shortDump(member) + " is no port from 1 to 65535";
    return "Wrong type of setting " + wrong.name + ": " + shortDump(member);
}

}  // namespace orva
