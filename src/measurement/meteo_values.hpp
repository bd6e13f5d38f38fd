#pragma once
// Weather-station values: fixed names and units, never rounded or converted.

#include <string>

#include "measurement/value.hpp"

namespace orva {

class MeteoValue : public ValueKind<MeteoValue, Value> {
public:
    MeteoValue(const RawValue& raw, std::string unitText, std::string displayName);
    std::string construct_name() const override { return storedName_; }

private:
    std::string storedName_;
};

#define ORVA_METEO_KIND(Kind)                                                                   \
    class Kind : public MeteoValue {                                                            \
    public:                                                                                     \
        explicit Kind(const RawValue& raw);                                                     \
        std::unique_ptr<Value> clone() const override { return std::make_unique<Kind>(*this); } \
    }

ORVA_METEO_KIND(WindDirection);     // "Wind direction", "°"
ORVA_METEO_KIND(WindSpeed);         // "Wind speed", "m/s"
ORVA_METEO_KIND(Pressure);          // "Pressure", "hPa"
ORVA_METEO_KIND(Humidity);          // "Humidity", "%"
ORVA_METEO_KIND(Temperature);       // "Temperature", "°C"
ORVA_METEO_KIND(DewPoint);          // "Dew point", "°C"
ORVA_METEO_KIND(RainAccumulation);  // "Rain accumulation", "mm"
ORVA_METEO_KIND(RainIntensity);     // "Rain intensity", "mm/h"
ORVA_METEO_KIND(RainFlag);          // "Rain flag", "" — holds true/false

#undef ORVA_METEO_KIND

}  // namespace orva
