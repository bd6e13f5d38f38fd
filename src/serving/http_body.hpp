#pragma once
// Reading a posted body: the request envelope as JSON text, or a URL-encoded form whose field
// "payload" holds it.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace orva {

// The first non-empty value of `field` in a URL-encoded form; invalid UTF-8 after decoding is
// replaced by U+FFFD.
std::optional<std::string> formField(std::string_view form, std::string_view field);

// The JSON value of a body. Throws std::runtime_error for a body that is not UTF-8 or that is
// neither JSON nor a form with a "payload" ("No payload received"), and the JSON reader's
// error for a payload that is not JSON. JSON nested deeper than kMaxJsonDepth counts as no JSON;
// JSON whose tree would exceed requestTreeBytes of its text throws JsonTooLarge.
nlohmann::ordered_json parseRequestBody(std::string_view body);

}  // namespace orva
