#include "autodownload/setting_values.hpp"

#include <condition_variable>
#include <mutex>

namespace orva {

nlohmann::json settingOr(const nlohmann::json& object, const char* key, const nlohmann::json& fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    return it == object.end() ? fallback : *it;
}

bool settingTruthy(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) return !value.get<std::string>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    return false;
}

void stoppableSleep(std::chrono::milliseconds d, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace orva
