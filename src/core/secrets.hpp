#pragma once
// Members whose values never reach a log line, an echo or a listing sent to a client.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orva {

// "token", "password", "oldPassword", "newPassword", "newPassword2", "keyFile".
bool isSecretKey(std::string_view key);

// The text that stands in for a secret value.
inline constexpr std::string_view kMaskedSecret = "***";

// A copy of `value` with the value of every secret member, at any depth, replaced by the mask.
nlohmann::ordered_json maskSecrets(const nlohmann::ordered_json& value);

// The same, and every text longer than `maxText` bytes shown as its head and length: the form
// of a large request in log lines, made without copying its long texts first.
nlohmann::ordered_json maskSecretsShortened(const nlohmann::ordered_json& value, std::size_t maxText);

}  // namespace orva
