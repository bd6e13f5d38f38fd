#pragma once
// Shared helpers of the measurement fuzz targets. The decoders' log lines go nowhere in the fuzz
// build (parse_log.cpp), so a run costs what the decoding and rendering cost.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.hpp"
#include "measurement/measurement.hpp"
#include "measurement/reply_writer.hpp"

namespace orva::fuzz {

inline std::vector<std::string_view> lines(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string_view> out;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (true) {
        const auto nl = rest.find('\n');
        if (nl == std::string_view::npos) {
            out.push_back(rest);
            return out;
        }
        out.push_back(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
    }
}

// A reply as the service writes it: the header, then every value shown in `unit`. Meter text
// that is not UTF-8 is replaced, never thrown on.
inline std::string replyText(const nlohmann::ordered_json& header, const std::vector<ValuePtr>& values,
                             const std::optional<std::string>& unit) {
    JsonWriter out;
    out.beginObject();
    for (auto it = header.begin(); it != header.end(); ++it) out.key(it.key()).value(*it);
    out.key("results").beginArray();
    for (const auto& v : values) writeShownValue(out, *v, unit);
    out.endArray().endObject();
    return out.str();
}

inline void writeSpectrum(const Measurement& m, const std::optional<std::string>& unit) {
    const auto bands = m.spectrumBands();
    JsonWriter out;
    out.beginArray();
    for (std::size_t i = 0; bands && i < bands->bands(); ++i)
        writeBandValue(out, m.spectrumvalues->levels, *bands, i, unit);
    out.endArray();
    if (out.size() == 0) __builtin_trap();
}

}  // namespace orva::fuzz
