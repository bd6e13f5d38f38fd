/*
 * Renders bytes as a quoted, escaped literal in the style of Python's bytes repr.
 */
#include "link/bytes.hpp"

namespace orva {

std::string printable(std::span<const std::uint8_t> data, bool withPrefix) {
    bool hasSingle = false;
    bool hasDouble = false;
    for (auto b : data) {
        hasSingle |= b == '\'';
        hasDouble |= b == '"';
    }
    // Double quotes are chosen only when the data holds single quotes and no double ones; if both
    // occur, single quotes stay and those inside are escaped.
    const char quote = (hasSingle && !hasDouble) ? '"' : '\'';
    std::string out;
    // Room for prefix and two quotes; escapes may still grow it.
    out.reserve(data.size() + 3);
    if (withPrefix) out += 'b';
    out += quote;
    static const char* hex = "0123456789abcdef";
    for (auto b : data) {
        if (b == '\\') {
            out += "\\\\";
        } else if (b == static_cast<std::uint8_t>(quote)) {
            out += '\\';
            out += quote;
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b >= 0x20 && b <= 0x7E) {
            out += static_cast<char>(b);
        } else {
            out += "\\x";
            // High nibble first: 0x1F becomes \x1f.
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    out += quote;
    return out;
}

}  // namespace orva
