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

// Results input: first line "<type code> <s|v>", second the setup answer, the rest the results
// answer (also taken as the averaged results); nullopt when the input has fewer lines.
inline std::optional<MeasurementAnswers> resultsAnswers(const std::uint8_t* data, std::size_t size) {
    const auto parts = lines(data, size);
    if (parts.size() < 3) return std::nullopt;
    MeasurementAnswers answers;
    const auto blank = parts[0].find(' ');
    answers.deviceInfo.type = std::string(parts[0].substr(0, blank));
    if (blank != std::string_view::npos && parts[0].substr(blank + 1) == "v")
        answers.measurementType = MeasurementType::VIBRATION;
    answers.general = std::string(parts[1]);
    const std::size_t head = parts[0].size() + parts[1].size() + 2;
    answers.values.assign(reinterpret_cast<const char*>(data) + head, size - head);
    answers.averaged = answers.values;
    answers.rollingtimes = {900, 3600};
    answers.status = "1";
    return answers;
}

// Setup input: first line the model type code, the rest the answer to "#1;", read with a fixed
// results answer.
inline MeasurementAnswers setupAnswers(const std::uint8_t* data, std::size_t size) {
    const auto parts = lines(data, size);
    MeasurementAnswers answers;
    answers.deviceInfo.type = std::string(parts[0]);
    const std::size_t head = parts[0].size() + (parts.size() > 1 ? 1 : 0);
    answers.general.assign(reinterpret_cast<const char*>(data) + head, size - head);
    answers.values = "#2,1,R45.3,M60.1,P90.1,g50.2,h51.0,G1,o2,O3;";
    answers.rollingtimes = {900, 3600};
    return answers;
}

// Every decoded value is there.
inline void checkDecoded(const ProfileValues& profiles) {
    for (const auto& [profile, list] : profiles) {
        for (const auto& v : list) {
            if (!v) __builtin_trap();
        }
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
