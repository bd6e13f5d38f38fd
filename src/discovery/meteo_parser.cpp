/*
 * Turns a report line of the station into named values. A line passes three gates in order: its
 * split into twelve fields, the checksum, and the conversion of its numbers. Failing one rejects
 * the whole line, so half-filled data never leaves decode, and parse gives an empty list. The
 * checksum is found by its distance from the end, so lines must arrive with their two-byte ending
 * and without the byte in front of "Q".
 */
#include "discovery/meteo_parser.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <sstream>

#include "core/logger.hpp"
#include "discovery/connected_devices_text.hpp"

namespace orva {

namespace {

constexpr std::size_t kFieldCount = 12;

// Twelve non-empty comma-free runs after "Q,", the last one up to the end of the text.
std::optional<std::array<std::string_view, kFieldCount>> splitReport(std::string_view line) {
    // The fields are views into the line and must not outlive it. Since each of the first eleven
    // needs a comma behind it and the last may hold none, a missing or extra field rejects the
    // line. The last field keeps everything after the final comma, checksum digits and line ending
    // included.
    if (line.substr(0, 2) != "Q,") return std::nullopt;
    std::array<std::string_view, kFieldCount> fields;
    std::string_view rest = line.substr(2);
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        const auto comma = rest.find(',');
        if (i + 1 == kFieldCount) {
            if (comma != std::string_view::npos || rest.empty()) return std::nullopt;
            fields[i] = rest;
        } else {
            if (comma == std::string_view::npos || comma == 0) return std::nullopt;
            fields[i] = rest.substr(0, comma);
            rest = rest.substr(comma + 1);
        }
    }
    return fields;
}

// A decimal number with optional sign, fraction and exponent, blanks around it ignored.
std::optional<double> toNumber(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // The sign is taken off by hand because from_chars does not accept a leading plus. A second
    // sign is refused, as from_chars would take a minus: "+5" gives 5, "+-5" nothing.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // The number must use up the whole text, so "12a" fails. from_chars also reads "inf" and
    // "nan", which the finite test turns away.
    if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

std::optional<int> hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

std::string number(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

}  // namespace

std::string meteoData::text() const {
    return "meteoData(windDir=" + number(windDir) + ", windSpeed=" + number(windSpeed) +
           ", pressure=" + number(pressure) + ", humidity=" + number(humidity) + ", temp=" + number(temp) +
           ", dewPoint=" + number(dewPoint) + ", rainAcc=" + number(rainAcc) +
           ", rainIntensivity=" + number(rainIntensivity) + ", rainFlag=" + (rainFlag ? "True" : "False") +
           ", windStatus=" + number(windStatus) + ", status=" + number(status) + ", check=" + logSafe(check) + ")";
}

// XORs the bytes up to the last five, which are one separating byte, two hex digits and the
// two-byte line ending. For "Q,1" in front of those five, 0x51 ^ 0x2C ^ 0x31 is 0x4C, so the
// digits must be "4C": 4 * 16 + 12 = 76.
bool MeteoParser::checksum(std::string_view line) {
    if (line.size() < 5) return false;
    unsigned computed = 0;
    // Written as i + 5 rather than size() - 5 to stay clear of unsigned wrap-around. A line of
    // exactly five bytes gives 0.
    for (std::size_t i = 0; i + 5 < line.size(); ++i) computed ^= static_cast<unsigned char>(line[i]);
    const auto high = hexDigit(line[line.size() - 4]);
    const auto low = hexDigit(line[line.size() - 3]);
    if (!high || !low) {
        logger().info("Checksum digits", logSafe(line.substr(line.size() - 4, 2)), "are not hexadecimal");
        return false;
    }
    const unsigned received = static_cast<unsigned>(*high * 16 + *low);
    if (computed != received) {
        logger().info("Checksum " + std::to_string(computed) + " != " + std::to_string(received));
        return false;
    }
    return true;
}

std::optional<meteoData> MeteoParser::decode(std::string_view line) const {
    const std::string shown = logSafe(line);
    logger().info("Parsing meteo string: " + shown);
    const auto fields = splitReport(line);
    if (!fields) {
        logger().info("Parsing meteo string: " + shown + " failed");
        return std::nullopt;
    }
    // Frame and checksum first: a corrupted line is rejected before any field is converted.
    if (!checksum(line)) {
        logger().info("Parsing meteo string: " + shown + " checksum failed");
        return std::nullopt;
    }
    std::array<double, kFieldCount> numbers{};
    // Stops before field 11, which holds the checksum and is kept as text.
    for (std::size_t i = 0; i < kFieldCount - 1; ++i) {
        // Field 8 is a letter, not a number; its slot in numbers stays 0 and is not read.
        if (i == 8) continue;  // rain flag
        const auto value = toNumber((*fields)[i]);
        if (!value) {
            logger().info("Parsing meteo string: " + shown + " failed: field " + logSafe((*fields)[i]) +
                          " is no number");
            return std::nullopt;
        }
        numbers[i] = *value;
    }
    meteoData data;
    // The indexes follow the order of the REPORT command in Meteo::setup. "Q," is cut off
    // beforehand, so index 0 is the wind direction.
    data.windDir = numbers[0];
    data.windSpeed = numbers[1];
    data.pressure = numbers[2];
    data.humidity = numbers[3];
    data.temp = numbers[4];
    data.dewPoint = numbers[5];
    data.rainAcc = numbers[6];
    data.rainIntensivity = numbers[7];
    // Anything but exactly "N" counts as rain.
    data.rainFlag = (*fields)[8] != "N";
    data.windStatus = numbers[9];
    data.status = numbers[10];
    data.check = std::string((*fields)[11]);
    logger().info("Parsing meteo string success: " + data.text());
    return data;
}

// Wind status, station status and the checksum text are left out; they appear only in the logged
// text.
std::vector<MeteoField> MeteoParser::values(const meteoData& d) {
    return {
        {"Wind direction", d.windDir, "°"},     {"Wind speed", d.windSpeed, "m/s"},
        {"Pressure", d.pressure, "hPa"},        {"Humidity", d.humidity, "%"},
        {"Temperature", d.temp, "°C"},          {"Dew point", d.dewPoint, "°C"},
        {"Rain accumulation", d.rainAcc, "mm"}, {"Rain intensity", d.rainIntensivity, "mm/h"},
        {"Rain flag", d.rainFlag, ""},
    };
}

std::vector<MeteoField> MeteoParser::parse(std::string_view line) const {
    const auto data = decode(line);
    // Accepted data gives nine values, so an empty list can only mean a rejected line.
    if (!data) return {};
    return values(*data);
}

}  // namespace orva
