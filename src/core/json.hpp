#pragma once
// The JSON type of the settings and of everything clients see: members keep their order.

#include <nlohmann/json.hpp>

namespace orva {

using Json = nlohmann::ordered_json;

}  // namespace orva
