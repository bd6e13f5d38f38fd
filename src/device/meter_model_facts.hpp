#pragma once
// What the pages need of the meter models without asking a meter: the type code of each
// connected meter, the type code behind each display name (for meters that come after the page),
// and the setup codes each type code takes. Made from the model table and the display-name map.

#include <string>
#include <vector>

#include "core/json.hpp"
#include "device/device_info.hpp"

namespace orva {

struct MeterTypeCode {
    std::string serial;
    std::string type;
};

// {"bySerial": {serial: type code}, "byName": {display name: type code},
//  "setups": {type code: [setup device codes it takes]}}. A display name that two type codes
// can have is left out: the page cannot tell those meters apart by it.
Json meterModelFacts(const std::vector<MeterTypeCode>& meters, const SubtypeMap& names);

}  // namespace orva
