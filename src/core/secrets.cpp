#include "core/secrets.hpp"

#include <array>

#include "core/logger.hpp"

namespace orva {

bool isSecretKey(std::string_view key) {
    static constexpr std::array<std::string_view, 6> keys{"token",       "password",     "oldPassword",
                                                          "newPassword", "newPassword2", "keyFile"};
    for (auto k : keys) {
        if (k == key) return true;
    }
    return false;
}

nlohmann::ordered_json maskSecrets(const nlohmann::ordered_json& value) {
    if (value.is_object()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            out[it.key()] = isSecretKey(it.key()) ? nlohmann::ordered_json(kMaskedSecret) : maskSecrets(*it);
        }
        return out;
    }
    if (value.is_array()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& element : value) out.push_back(maskSecrets(element));
        return out;
    }
    return value;
}

nlohmann::ordered_json maskSecretsShortened(const nlohmann::ordered_json& value, std::size_t maxText) {
    using Json = nlohmann::ordered_json;
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            out[it.key()] = isSecretKey(it.key()) ? Json(kMaskedSecret) : maskSecretsShortened(*it, maxText);
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(maskSecretsShortened(element, maxText));
        return out;
    }
    if (value.is_string() && value.get_ref<const std::string&>().size() > maxText) {
        return logExcerpt(value.get_ref<const std::string&>(), maxText, maxText);
    }
    return value;
}

}  // namespace orva
