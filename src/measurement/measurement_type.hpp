#pragma once
// What kind of instrument produced a measurement.

#include <string_view>

namespace orva {

enum class MeasurementType { SOUND, VIBRATION, METEO };

// "sound", "vibrations" or "meteo": the text clients see under "measurementMode".
constexpr std::string_view measurementTypeText(MeasurementType type) {
    switch (type) {
        case MeasurementType::VIBRATION:
            return "vibrations";
        case MeasurementType::METEO:
            return "meteo";
        case MeasurementType::SOUND:
            break;
    }
    return "sound";
}

}  // namespace orva
