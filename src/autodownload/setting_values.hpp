#pragma once
// Reading the automatic-download settings as stored: a level may be missing or of another kind,
// and each read falls back to its default then.

#include <chrono>
#include <stop_token>

#include <nlohmann/json.hpp>

namespace orva {

// `object[key]` when `object` is an object holding it, else `fallback`.
nlohmann::json settingOr(const nlohmann::json& object, const char* key, const nlohmann::json& fallback);
// JSON truth: false, null, 0, an empty text, list or object are false.
bool settingTruthy(const nlohmann::json& value);

// Sleeps `d`, or less when `stop` is requested first.
void stoppableSleep(std::chrono::milliseconds d, std::stop_token stop);

}  // namespace orva
