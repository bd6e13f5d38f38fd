#pragma once
// Byte buffers of the meter protocol and their one-character-per-byte text form.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace orva {

using Bytes = std::vector<std::uint8_t>;

inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Every byte becomes the char of the same code, so positions in the text are positions in the bytes.
inline std::string latin1(std::span<const std::uint8_t> data) {
    return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

inline std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline bool isValidUtf8(std::span<const std::uint8_t> data) {
    return isValidUtf8(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Printable form for log lines (core/text.hpp) of bytes.
inline std::string printable(std::span<const std::uint8_t> data, bool withPrefix) {
    return printable(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), withPrefix);
}

}  // namespace orva
