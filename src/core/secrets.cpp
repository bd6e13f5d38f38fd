#include "core/secrets.hpp"

#include <array>

#include "core/logger.hpp"

namespace orva {

namespace {

using Json = nlohmann::ordered_json;

// The members of a copy go straight to its end: they are those of an object, so no key can be
// there twice, and looking each up among those before it would cost the square of their number.
void appendMember(Json& object, const std::string& key, Json value) {
    static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>()).emplace_back(key, std::move(value));
}

template <class Member>
Json copiedObject(const Json& value, Member member) {
    Json out = Json::object();
    static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>()).reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
        appendMember(out, it.key(), isSecretKey(it.key()) ? Json(kMaskedSecret) : member(*it));
    }
    return out;
}

}  // namespace

bool isSecretKey(std::string_view key) {
    static constexpr std::array<std::string_view, 6> keys{"token",       "password",     "oldPassword",
                                                          "newPassword", "newPassword2", "keyFile"};
    for (auto k : keys) {
        if (k == key) return true;
    }
    return false;
}

nlohmann::ordered_json maskSecrets(const nlohmann::ordered_json& value) {
    if (value.is_object()) return copiedObject(value, [](const Json& v) { return maskSecrets(v); });
    if (value.is_array()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& element : value) out.push_back(maskSecrets(element));
        return out;
    }
    return value;
}

nlohmann::ordered_json maskSecretsShortened(const nlohmann::ordered_json& value, std::size_t maxText) {
    if (value.is_object()) {
        return copiedObject(value, [maxText](const Json& v) { return maskSecretsShortened(v, maxText); });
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
