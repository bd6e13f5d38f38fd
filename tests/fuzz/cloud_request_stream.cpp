// The byte stream of a cloud link: the first byte sets the size of the receives the rest is cut
// into. Whatever comes, the reader keeps its bounds and gives only whole commands.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "remote/orvanet_request_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orva;
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    OrvaNetRequestReader reader(std::chrono::milliseconds(45000));
    std::size_t at = 1;
    try {
        while (at < size) {
            const std::size_t n = std::min({piece, size - at, reader.room()});
            if (n == 0) __builtin_trap();
            reader.append({data + at, n});
            at += n;
            while (auto request = reader.next()) {
                if (request->commands.empty()) __builtin_trap();
                if (request->prefix.find('#') != std::string::npos) __builtin_trap();
                for (const auto& c : request->commands) {
                    if (c.text.size() < 2 || c.text[0] != '#') __builtin_trap();
                    const auto semicolon = c.text.find(';');
                    if (semicolon != std::string::npos && semicolon + 1 != c.text.size()) __builtin_trap();
                    if (c.text.find('#', 1) != std::string::npos) __builtin_trap();
                    if (!c.payload.empty() && !std::string_view(c.text).starts_with("#9,6,")) __builtin_trap();
                }
            }
        }
    } catch (const std::runtime_error&) {
        // Refused streams end the connection; that is a right answer.
    }
    return 0;
}
