#pragma once
// Values that differ from one build to another, read once from the generated build unit.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/operating_system.hpp"

namespace orva {

struct BuildParams {
    OperatingSystem os;
    std::optional<std::string> architecture;  // "x64", "arm64" or no value
    bool alwaysToken = true;
};

// The unit's value of `name` (or `defaultValue` when absent or not among `accepted`;
// an empty `accepted` takes everything). `unit` may be null: the unit is missing.
Json load_param(const Json* unit, const std::string& name, const Json& defaultValue, const std::vector<Json>& accepted);

// Parses the build unit's text (no value: the unit is missing); notices go to `out`.
BuildParams loadBuildParams(const std::optional<std::string>& unitText, std::ostream& out);

// The process-wide build values, worked out on first use.
const BuildParams& buildParams();

}  // namespace orva
