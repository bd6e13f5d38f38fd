#pragma once
// Shared helpers of the measurement fuzz targets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/measurement.hpp"
#include "measurement/parse_log.hpp"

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

// Every reply must serialise; meter text that is not UTF-8 is replaced, never thrown on.
inline void render(const MeasurementReply& reply) {
    const std::string text =
        reply.toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (text.empty()) __builtin_trap();
}

}  // namespace orva::fuzz
