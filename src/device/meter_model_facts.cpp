/*
 * Merges the model table, the display-name map and the connected meters into one JSON object for
 * lookups by serial, name and type code. The codes of all three sources are collected first,
 * because both the name table and the setup lists are built from that set.
 */
#include "device/meter_model_facts.hpp"

#include <map>
#include <set>

#include "device/meter_models.hpp"

namespace orva {

Json meterModelFacts(const std::vector<MeterTypeCode>& meters, const SubtypeMap& names) {
    std::set<std::string> codes;
    for (const auto& model : meterModels()) {
        if (!model.typeCode.empty()) codes.emplace(model.typeCode);
    }
    for (const auto& entry : names.entries()) codes.insert(entry.first);
    for (const auto& meter : meters) {
        if (!meter.type.empty()) codes.insert(meter.type);
    }

    std::map<std::string, std::string> byName;
    std::set<std::string> ambiguous;
    // Two subtypes of one code may share a name; only a second, different code makes it ambiguous.
    // The first code stays in byName until the final loop filters it out.
    const auto name = [&](const std::string& shown, const std::string& code) {
        const auto [it, added] = byName.emplace(shown, code);
        if (!added && it->second != code) ambiguous.insert(shown);
    };
    for (const auto& code : codes) {
        name(SubtypeMap::fallbackName(code), code);
        if (const auto it = names.entries().find(code); it != names.entries().end()) {
            for (const auto& subtype : it->second) name(subtype.second, code);
        }
    }

    Json facts{{"bySerial", Json::object()}, {"byName", Json::object()}, {"setups", Json::object()}};
    for (const auto& meter : meters) {
        if (!meter.type.empty()) facts["bySerial"][meter.serial] = meter.type;
    }
    for (const auto& [shown, code] : byName) {
        if (!ambiguous.contains(shown)) facts["byName"][shown] = code;
    }
    // Unlisted codes get an entry too, holding just the code itself.
    for (const auto& code : codes) facts["setups"][code] = acceptedSetupCodes(code);
    return facts;
}

}  // namespace orva
