#pragma once
// Reading the "Params" of the meter requests: truth values, serial matching, the history period
// and the "results" name filter, all with the rules clients of the JSON API rely on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orva {

// Truth of a parameter value: null, false, 0, an empty text, list or object count as false.
bool isTruthy(const nlohmann::ordered_json& value);

// The "Params" member of a request command, or an empty object when it is absent.
nlohmann::ordered_json paramsOf(const nlohmann::ordered_json& command);

// A member of `params`, or `fallback` when the key is absent.
nlohmann::ordered_json paramOr(const nlohmann::ordered_json& params, std::string_view key,
                               nlohmann::ordered_json fallback = nullptr);

// The error text of a missing parameter: The "<key>" parameter is missing.
std::string missingParameterText(std::string_view key);

// Whether a serial (as the meter reports it) matches one item of a "devices" list: a text must
// equal it exactly, leading zeros included; an integer equals the serial read as a decimal number.
// A serial that is not a decimal number never equals an integer.
bool serialMatches(std::string_view serial, const nlohmann::ordered_json& item);

// Whether the serial matches any item of a "devices" list (which must be a JSON array).
bool serialListed(std::string_view serial, const nlohmann::ordered_json& devices);

// The history window in seconds: a number truncated toward zero, a text holding a decimal
// integer (sign and surrounding blanks allowed), true 1, false 0; anything else 3600.
// An absent value is 300. The caller refuses results of 0 or below.
std::int64_t historyPeriod(const nlohmann::ordered_json& params);

// The "results" filter over result names: a list keeps the listed names, a text keeps the names
// that occur inside it, an empty or false value keeps everything. Any other value is refused.
class ResultNameFilter {
public:
    explicit ResultNameFilter(nlohmann::ordered_json requested);
    bool wants(std::string_view name) const;

private:
    nlohmann::ordered_json requested_;
};

// Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks).
std::string base64Encode(const std::vector<std::uint8_t>& bytes);

// Decodes base64 text; characters outside the alphabet are skipped, as a lenient decoder does,
// but the remaining characters must form whole groups of four with correct padding and the text
// must be ASCII. Throws std::invalid_argument otherwise.
std::vector<std::uint8_t> base64Decode(std::string_view text);

}  // namespace orva
