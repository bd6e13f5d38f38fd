#pragma once
// The options of one "sim-devices.json" entry, applied to the simulated meter it plugs in.
// Options come in groups, one small function each, listed in `simOptionGroups()`: a new group is
// a new function and one more row there. Test code: never installed.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_model.hpp"

namespace orva::sim {

struct SimOptionGroup {
    const char* name;
    void (*apply)(const nlohmann::json& entry, SimModel& model);
};

const std::vector<SimOptionGroup>& simOptionGroups();

// Applies every group to `model`. An option of the wrong kind is logged and left out; the meter
// is plugged in all the same.
void applySimOptions(const nlohmann::json& entry, SimModel& model);

// Readers for the group functions: none when the key is absent; an option of the wrong kind is
// logged (with the entry's serial) and read as absent.
std::optional<long long> integerOption(const nlohmann::json& entry, const char* key);
std::optional<bool> flagOption(const nlohmann::json& entry, const char* key);
std::optional<std::string> textOption(const nlohmann::json& entry, const char* key);
void reportOption(const nlohmann::json& entry, const char* key, const std::string& problem);

}  // namespace orva::sim
