#pragma once
// The weather station's report line: form, XOR checksum and the nine weather values.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orva {

// One decoded report, in the station's own units.
struct meteoData {
    double windDir = 0;
    double windSpeed = 0;
    double pressure = 0;
    double humidity = 0;
    double temp = 0;
    double dewPoint = 0;
    double rainAcc = 0;
    double rainIntensivity = 0;
    bool rainFlag = false;
    double windStatus = 0;
    double status = 0;
    std::string check;

    std::string text() const;
};

// One weather value as the measurement layer builds it: "Wind direction" in "°" and so on.
struct MeteoField {
    std::string name;
    std::variant<double, bool> value;
    std::string unit;

    friend bool operator==(const MeteoField&, const MeteoField&) = default;
};

class MeteoParser {
public:
    // The nine weather values of a good line, in report order; empty for a line without the
    // report form, with a wrong checksum, or with a field that is no number.
    std::vector<MeteoField> parse(std::string_view line) const;

    // The same, with the decoded record; nothing for a rejected line.
    std::optional<meteoData> decode(std::string_view line) const;

    // The nine values of a decoded record.
    static std::vector<MeteoField> values(const meteoData& data);

    // True when the line's two check digits equal the XOR of every character but the last five.
    static bool checksum(std::string_view line);
};

}  // namespace orva
