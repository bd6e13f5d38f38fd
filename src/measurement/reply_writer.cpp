#include "measurement/reply_writer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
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

// Meters send band levels in hundredths of a dB (decodeSpectrumLevels), so a spectrum's levels
// come from 65536 values at most. Each one's text is made once, by the writer's own number
// formatting, and kept packed in one word: length in the low byte, up to seven characters above.
class LevelTexts {
public:
    static constexpr int kLowest = -32768;
    static constexpr int kHighest = 32767;

    // Writes `level` as out.number() would; false when it is not a level in hundredths.
    bool write(JsonWriter& out, double level) {
        const double scaled = level * 100.0;
        if (!(scaled >= kLowest - 0.5 && scaled <= kHighest + 0.5)) return false;
        const long hundredths = std::lround(scaled);
        // Zero is left to the writer: -0.0 has a text of its own.
        if (hundredths == 0 || static_cast<double>(hundredths) / 100.0 != level) return false;
        auto& slot = texts_[static_cast<std::size_t>(hundredths - kLowest)];
        std::uint64_t packed = slot.load(std::memory_order_relaxed);
        if (packed == 0) {
            packed = pack(static_cast<double>(hundredths) / 100.0);
            if (packed == 0) return false;
            slot.store(packed, std::memory_order_relaxed);
        }
        char text[8];
        const std::size_t length = packed & 0xFF;
        for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>((packed >> (8 * (i + 1))) & 0xFF);
        out.raw(std::string_view(text, length));
        return true;
    }

private:
    static std::uint64_t pack(double level) {
        JsonWriter one;
        one.number(level);
        const std::string_view text = one.view();
        if (text.empty() || text.size() > 7) return 0;
        std::uint64_t packed = text.size();
        for (std::size_t i = 0; i < text.size(); ++i)
            packed |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[i])) << (8 * (i + 1));
        return packed;
    }

    std::array<std::atomic<std::uint64_t>, kHighest - kLowest + 1> texts_{};
};

void writeLevel(JsonWriter& out, double level) {
    static LevelTexts texts;
    if (!texts.write(out, level)) out.number(level);
}

// The hundredths of a level a meter sends; none for any other value.
std::optional<int> hundredthsOf(double level) {
    const double scaled = level * 100.0;
    if (!(scaled >= LevelTexts::kLowest - 0.5 && scaled <= LevelTexts::kHighest + 0.5)) return std::nullopt;
    const long hundredths = std::lround(scaled);
    // The very same double, -0.0 apart from 0.0.
    if (std::bit_cast<std::uint64_t>(static_cast<double>(hundredths) / 100.0) != std::bit_cast<std::uint64_t>(level))
        return std::nullopt;
    return static_cast<int>(hundredths);
}

// A velocity or an acceleration shown from a level in dB goes through pow, log10 and a decimal
// round trip, which cost more than the rest of a spectrum history together. Like LevelTexts, the
// text of each level's converted value is made once, by the same writing, and kept packed: the
// length and seven characters in one word, eight more in the other, written before the first.
class ConvertedTexts {
public:
    static constexpr std::size_t kLongest = 15;

    // The text writeNumber gives fromDecibels(level, velocity); false when `level` is no level in
    // hundredths or its text is not kept. Throws what fromDecibels throws.
    bool text(double level, bool velocity, char (&text)[kLongest], std::size_t& length) {
        const auto hundredths = hundredthsOf(level);
        if (!hundredths) return false;
        Slot& slot = slots_[velocity ? 1 : 0][static_cast<std::size_t>(*hundredths - LevelTexts::kLowest)];
        std::uint64_t head = slot.head.load(std::memory_order_acquire);
        std::uint64_t tail = 0;
        if (head == 0) {
            JsonWriter one;
            writeNumber(one, UnitConverter::fromDecibels(Number{level}, velocity));
            const std::string_view made = one.view();
            if (made.empty() || made.size() > kLongest) return false;
            head = made.size();
            for (std::size_t i = 0; i < made.size(); ++i) {
                const auto c = static_cast<std::uint64_t>(static_cast<unsigned char>(made[i]));
                if (i < 7) {
                    head |= c << (8 * (i + 1));
                } else {
                    tail |= c << (8 * (i - 7));
                }
            }
            slot.tail.store(tail, std::memory_order_relaxed);
            slot.head.store(head, std::memory_order_release);
        } else {
            tail = slot.tail.load(std::memory_order_relaxed);
        }
        length = head & 0xFF;
        for (std::size_t i = 0; i < length; ++i) {
            text[i] = static_cast<char>(i < 7 ? (head >> (8 * (i + 1))) & 0xFF : (tail >> (8 * (i - 7))) & 0xFF);
        }
        return true;
    }

private:
    struct Slot {
        std::atomic<std::uint64_t> head{0};
        std::atomic<std::uint64_t> tail{0};
    };
    // Zeroed: only the pages of levels that occur are ever touched.
    std::array<std::array<Slot, LevelTexts::kHighest - LevelTexts::kLowest + 1>, 2> slots_{};
};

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
    // Bands of meters have one level or three axis levels.
    std::array<double, 3> read{};
    const std::size_t axes = std::min<std::size_t>(layout.axes, read.size());
    for (std::size_t a = 0; a < axes; ++a) read[a] = levels[band + a * layout.stride];
    return writeBandLevels(out, read.data(), axes, layout.listValued, unit);
}

ShownValue writeBandLevels(JsonWriter& out, const double* read, std::size_t axes, bool listValued,
                           const std::optional<std::string>& unit) {
    static constexpr std::string_view kDb = kUnitDb;
    bool readable = true;
    for (std::size_t a = 0; a < axes; ++a) {
        if (!std::isfinite(read[a])) readable = false;
    }
    auto asRead = [&] {
        if (!readable) {
            out.string("N/A");
        } else if (listValued) {
            out.beginArray();
            for (std::size_t a = 0; a < axes; ++a) writeLevel(out, read[a]);
            out.endArray();
        } else {
            writeLevel(out, read[0]);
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
    static ConvertedTexts convertedTexts;
    const bool velocity = target == BandTarget::velocity;
    char texts[3][ConvertedTexts::kLongest];
    std::size_t lengths[3] = {0, 0, 0};
    std::array<Number, 3> converted{};
    std::array<bool, 3> kept{};
    try {
        for (std::size_t a = 0; a < axes; ++a) {
            kept[a] = convertedTexts.text(read[a], velocity, texts[a], lengths[a]);
            if (!kept[a]) converted[a] = UnitConverter::fromDecibels(Number{read[a]}, velocity);
        }
    } catch (const std::exception&) {
        asRead();
        return {kDb, false};
    }
    auto shown = [&](std::size_t a) {
        if (kept[a]) {
            out.raw(std::string_view(texts[a], lengths[a]));
        } else {
            writeNumber(out, converted[a]);
        }
    };
    if (listValued) {
        out.beginArray();
        for (std::size_t a = 0; a < axes; ++a) shown(a);
        out.endArray();
    } else {
        shown(0);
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
