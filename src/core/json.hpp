#pragma once
// The JSON type of the settings and of everything clients see: members keep their order.

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orva {

using Json = nlohmann::ordered_json;

// Deeper than any request, setting or stored channel this service defines.
inline constexpr int kMaxJsonDepth = 64;

class JsonTooDeep : public std::runtime_error {
public:
    JsonTooDeep() : std::runtime_error("The JSON is nested too deeply") {}
};

class JsonTooLarge : public std::runtime_error {
public:
    JsonTooLarge() : std::runtime_error("The JSON would take too much memory once parsed") {}
};

// Parses JSON that came from outside (bodies, frames, files others may have written). Text nested
// deeper than `maxDepth` throws JsonTooDeep before anything is built; text that is not JSON
// throws Json::parse_error.
Json parseOutsideJson(std::string_view text, int maxDepth = kMaxJsonDepth);
// As above, and the parse stops with JsonTooLarge once the tree built so far would take more than
// `maxTreeBytes` (estimated as the tree's slots, lists, objects and texts take them): dense text
// such as a list of zeros becomes a tree many times its own size.
Json parseOutsideJson(std::string_view text, int maxDepth, std::size_t maxTreeBytes);

// The value of the member `key` of the JSON object `text` when it is a text, number, boolean or
// null, read without building anything else (so also from text too large to parse); null when
// there is no such member, or the text is no object.
Json topLevelScalar(std::string_view text, std::string_view key);

// The nesting depth of JSON text: brackets outside strings, counted without parsing.
int jsonNestingDepth(std::string_view text);

}  // namespace orva
