#pragma once
// Reading a posted body: the request envelope as JSON text, or a URL-encoded form whose field
// "payload" holds it.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"

namespace orva {

// A request refused for the tree it would become once parsed; its "Request" when one was found.
class RequestTooLarge : public JsonTooLarge {
public:
    explicit RequestTooLarge(nlohmann::ordered_json name) : name_(std::move(name)) {}
    const nlohmann::ordered_json& requestName() const { return name_; }

private:
    nlohmann::ordered_json name_;
};

// What a client is told of such a request, in its answer's "StatusMessage".
inline constexpr const char* kRequestTooLargeText = "The request is too large: it would take too much memory once read";

// The JSON value of a request's text, parsed within the tree bound of its size
// (requestTreeBytes); RequestTooLarge beyond it.
nlohmann::ordered_json parseRequestJson(std::string_view text);

// The first non-empty value of `field` in a URL-encoded form; invalid UTF-8 after decoding is
// replaced by U+FFFD.
std::optional<std::string> formField(std::string_view form, std::string_view field);

// The JSON value of a body. Throws std::runtime_error for a body that is not UTF-8 or that is
// neither JSON nor a form with a "payload" ("No payload received"), and the JSON reader's
// error for a payload that is not JSON. JSON nested deeper than kMaxJsonDepth counts as no JSON;
// JSON whose tree would exceed requestTreeBytes of its text throws RequestTooLarge.
nlohmann::ordered_json parseRequestBody(std::string_view body);

}  // namespace orva
