#include "measurement/reply_writer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "measurement/unit_converter.hpp"

namespace orva {
namespace {

void writeNumber(JsonWriter& out, const Number& n) {
    if (!std::isfinite(n.v)) {
        out.string("N/A");
    } else if (n.integral && std::fabs(n.v) < 9.0e18) {
        out.integer(static_cast<std::int64_t>(n.v));
    } else {
        out.number(n.v);
    }
}

// How a band is shown in the unit asked for.
enum class BandTarget { asRead, velocity, acceleration };

BandTarget bandTarget(const std::optional<std::string>& unit) {
    // Band values are read in dB; only these two units convert them.
    if (!unit) return BandTarget::asRead;
    if (*unit == kUnitVelocity) return BandTarget::velocity;
    if (*unit == kUnitAcceleration) return BandTarget::acceleration;
    return BandTarget::asRead;
}

}  // namespace

void writeValueData(JsonWriter& out, const ValueData& data) {
    if (const auto* n = std::get_if<Number>(&data)) {
        writeNumber(out, *n);
    } else if (const auto* list = std::get_if<std::vector<Number>>(&data)) {
        out.beginArray();
        for (const auto& element : *list) writeNumber(out, element);
        out.endArray();
    } else if (const auto* flag = std::get_if<bool>(&data)) {
        out.boolean(*flag);
    } else {
        out.string("N/A");
    }
}

ShownValue writeShownData(JsonWriter& out, const Value& value, const std::optional<std::string>& unit) {
    if (!unit) {
        writeValueData(out, value.value);
        return {value.unit, true};
    }
    ValueData storage;
    std::string_view shownUnit;
    const ValueData* data = nullptr;
    bool converted = true;
    try {
        data = &UnitConverter::shown(value, *unit, storage, shownUnit);
    } catch (const std::exception&) {
        // A value that is no number ("N/A") stays as the meter gave it, with its own unit.
        data = &value._originalValue;
        shownUnit = value._originalUnit;
        converted = false;
    }
    writeValueData(out, *data);
    return {shownUnit, converted};
}

ShownValue writeShownValue(JsonWriter& out, const Value& value, const std::optional<std::string>& unit) {
    out.beginObject().key("name").string(value.name).key("value");
    const ShownValue shown = writeShownData(out, value, unit);
    out.key("unit").string(shown.unit);
    out.endObject();
    return shown;
}

ShownValue writeBandData(JsonWriter& out, const std::vector<double>& levels, const SpectrumLayout& layout,
                         std::size_t band, const std::optional<std::string>& unit) {
    static constexpr std::string_view kDb = kUnitDb;
    // Bands of meters have one level or three axis levels.
    std::array<double, 3> read{};
    const std::size_t axes = std::min<std::size_t>(layout.axes, read.size());
    bool readable = true;
    for (std::size_t a = 0; a < axes; ++a) {
        read[a] = levels[band + a * layout.stride];
        if (!std::isfinite(read[a])) readable = false;
    }
    auto asRead = [&] {
        if (!readable) {
            out.string("N/A");
        } else if (layout.listValued) {
            out.beginArray();
            for (std::size_t a = 0; a < axes; ++a) out.number(read[a]);
            out.endArray();
        } else {
            out.number(read[0]);
        }
    };

    const BandTarget target = bandTarget(unit);
    if (target == BandTarget::asRead) {
        asRead();
        return {kDb, true};
    }
    if (!readable) {
        asRead();
        return {kDb, false};
    }
    std::array<Number, 3> converted{};
    try {
        for (std::size_t a = 0; a < axes; ++a)
            converted[a] = UnitConverter::fromDecibels(Number{read[a]}, target == BandTarget::velocity);
    } catch (const std::exception&) {
        asRead();
        return {kDb, false};
    }
    if (layout.listValued) {
        out.beginArray();
        for (std::size_t a = 0; a < axes; ++a) writeNumber(out, converted[a]);
        out.endArray();
    } else {
        writeNumber(out, converted[0]);
    }
    return {*unit, true};
}

ShownValue writeBandValue(JsonWriter& out, const std::vector<double>& levels, const SpectrumLayout& layout,
                          std::size_t band, const std::optional<std::string>& unit) {
    out.beginObject().key("name").string((*layout.labels)[band]).key("value");
    const ShownValue shown = writeBandData(out, levels, layout, band, unit);
    out.key("unit").string(shown.unit);
    out.endObject();
    return shown;
}

}  // namespace orva
