#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace orva {

// The one text form of JSON sent to clients: insertion order, ", " and ": " separators, no line
// breaks, every character outside ASCII as a lower-case \u escape. Rendered values
// (core/json_writer.hpp) are written as they stand.
std::string dumpClientJson(const nlohmann::ordered_json& value);

// The same text with the value of every secret member masked (as maskSecrets does), made without
// a copy of `value`: the text when it has at most `limit` characters, its length in every case.
struct MaskedClientText {
    std::string text;  // empty when longer than the limit
    std::size_t length = 0;
    bool complete = true;
};
MaskedClientText maskedClientJson(const nlohmann::ordered_json& value,
                                  std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace orva
