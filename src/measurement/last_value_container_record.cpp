#include "measurement/last_value_container_record.hpp"

#include <exception>

#include "measurement/history_database.hpp"
#include "measurement/measurement.hpp"

namespace orva {

const std::string& historySerialOf(const Measurement& measurement) { return measurement.context.deviceInfo.serial; }

bool isDisconnectMarker(const Measurement& measurement) { return measurement.disconnected; }

std::string encodeHistoryValue(const MeasurementPtr& value) {
    if (!value) return HistoryDatabase::emptyValue();
    return value->toJson().dump();
}

std::optional<MeasurementPtr> decodeHistoryValue(std::string_view text) {
    try {
        // Plain JSON data; the parser builds no objects of its own choosing.
        const auto json = nlohmann::ordered_json::parse(text.begin(), text.end());
        if (json.is_null()) return MeasurementPtr{};
        if (!json.is_object()) return std::nullopt;
        return MeasurementPtr(Measurement::fromJson(json));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool looksLikeStoredMeasurement(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] == '{' && text[last] == '}';
}

}  // namespace orva
