/*
 * Turns raw device bytes into printable log text and decides which serials may serve as keys;
 * neither function keeps state.
 */
#include "discovery/connected_devices_text.hpp"

namespace orva {

std::string logSafe(std::string_view text, std::size_t cap) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(text.size(), cap) + 4);
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        std::string escaped;
        if (b == '\\')
            escaped = "\\\\";
        else if (b == '\n')
            escaped = "\\n";
        else if (b == '\r')
            escaped = "\\r";
        else if (b == '\t')
            escaped = "\\t";
        else if (b >= 0x20 && b < 0x7F)
            escaped = std::string(1, ch);
        else
            escaped = std::string("\\x") + hex[b >> 4] + hex[b & 0xF];
        // Measured with the whole escape, so none is cut in half: with cap 3, "ab" and a newline
        // would need 4 characters and become "ab...". The dots come on top of cap.
        if (out.size() + escaped.size() > cap) {
            out += "...";
            return out;
        }
        out += escaped;
    }
    return out;
}

bool isAcceptableSerial(std::string_view serial) {
    if (serial.empty() || serial.size() > 32) return false;
    for (const char ch : serial) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b >= 0x7F) return false;
        if (ch == ',' || ch == ';' || ch == '/' || ch == '\\') return false;
    }
    // A single dot passes: "A.1" is accepted, "A..1" is not.
    return serial.find("..") == std::string_view::npos;
}

}  // namespace orva
