/*
 * Weather values take their name and unit as given instead of deriving them from a meter's setup;
 * the named kinds only supply fixed texts.
 */
#include "measurement/meteo_values.hpp"

namespace orva {

MeteoValue::MeteoValue(const RawValue& raw, std::string unitText, std::string displayName)
    : ValueKind<MeteoValue, Value>(raw, std::move(unitText)), storedName_(std::move(displayName)) {
    // Needs storedName_ already set, since construct_name() returns it.
    finishName();
}

// The kinds inherit construct_name(), so they need no finishName() call of their own.
#define ORVA_METEO_CTOR(Kind, Name, Unit) \
    Kind::Kind(const RawValue& raw) : MeteoValue(raw, Unit, Name) {}

ORVA_METEO_CTOR(WindDirection, "Wind direction", "\u00b0")
ORVA_METEO_CTOR(WindSpeed, "Wind speed", "m/s")
ORVA_METEO_CTOR(Pressure, "Pressure", "hPa")
ORVA_METEO_CTOR(Humidity, "Humidity", "%")
ORVA_METEO_CTOR(Temperature, "Temperature", "\u00b0C")
ORVA_METEO_CTOR(DewPoint, "Dew point", "\u00b0C")
ORVA_METEO_CTOR(RainAccumulation, "Rain accumulation", "mm")
ORVA_METEO_CTOR(RainIntensity, "Rain intensity", "mm/h")
ORVA_METEO_CTOR(RainFlag, "Rain flag", "")
#undef ORVA_METEO_CTOR

}  // namespace orva
