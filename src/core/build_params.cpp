/*
 * Turns the text of the build unit into the values the process shares; a missing or unreadable
 * unit costs only a notice, after which each lookup gives its default.
 */
#include "core/build_params.hpp"

#include <algorithm>
#include <iostream>

#include "core/buildparams_data.hpp"

namespace orva {

Json load_param(const Json* unit, const std::string& name, const Json& defaultValue,
                const std::vector<Json>& accepted) {
    Json value = defaultValue;
    if (unit != nullptr && unit->is_object() && unit->contains(name)) value = (*unit)[name];
    // A value outside the list gives the default, which need not be listed itself: an architecture
    // of "x86" comes back as null, and the field then stays empty.
    if (!accepted.empty() && std::find(accepted.begin(), accepted.end(), value) == accepted.end()) return defaultValue;
    return value;
}

BuildParams loadBuildParams(const std::optional<std::string>& unitText, std::ostream& out) {
    Json unit;
    bool loaded = false;
    if (!unitText) {
        out << "INFO: 'buildparams' not found." << std::endl;
    } else {
        try {
            unit = Json::parse(*unitText);
            if (!unit.is_object()) throw std::runtime_error("not an object");
            loaded = true;
        } catch (const std::exception& e) {
            out << "WARNING: Error loading 'buildparams': " << e.what() << "." << std::endl;
        }
    }
    const Json* source = loaded ? &unit : nullptr;
    BuildParams params;
    params.os = runningOperatingSystem();
    const Json arch = load_param(source, "architecture", nullptr, {"x64", "arm64"});
    if (arch.is_string()) params.architecture = arch.get<std::string>();
    // The list also protects get<bool>, which throws on another type: a stored 1 or "false" equals
    // neither entry and becomes true.
    params.alwaysToken = load_param(source, "alwaysToken", true, {true, false}).get<bool>();
    return params;
}

const BuildParams& buildParams() {
    static const BuildParams params = loadBuildParams(std::string(generated::kBuildParams), std::cout);
    return params;
}

}  // namespace orva
