/*
 * Screens outside text before it goes into a meter command and converts names between the meter's
 * one-byte characters and UTF-8, the two conversions being inverses for whatever bytes a meter
 * sends.
 */
#include "link/meter_text.hpp"

#include <string>

#include "link/exceptions.hpp"

namespace orva {

bool isSafeCommandText(std::string_view text) {
    if (text.empty()) return false;
    // The bytes are compared as unsigned: as signed char, the UTF-8 bytes of an accented letter
    // would be negative, fall below 0x20 and be refused.
    for (unsigned char c : text) {
        if (c == ',' || c == ';' || c == '#' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

void requireSafeCommandText(std::string_view text, std::string_view what) {
    if (!isSafeCommandText(text)) {
        throw MeterError("refused " + std::string(what) +
                         ": empty or holding a character that would change the command");
    }
}

std::string textOfMeterBytes(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (const std::uint8_t b : bytes) {
        if (b < 0x80) {
            text += static_cast<char>(b);
        } else {
            // 0xE9 becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
            text += static_cast<char>(0xC0 | (b >> 6));
            text += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return text;
}

std::optional<std::string> meterBytesOfText(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            bytes += static_cast<char>(c);
            continue;
        }
        // Only the two-byte forms of U+0080..U+00FF fit one meter byte.
        if ((c != 0xC2 && c != 0xC3) || i + 1 >= text.size()) return std::nullopt;
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        // 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9. The second byte is then skipped, or it would be
        // taken for a lead byte and refuse the whole text.
        bytes += static_cast<char>(((c & 0x1F) << 6) | (next & 0x3F));
        ++i;
    }
    return bytes;
}

}  // namespace orva
