/*
 * Two independent helpers for raw bytes: a strict UTF-8 check and a quoted rendering in plain
 * ASCII. Neither changes its input or keeps state between calls. An empty span is valid UTF-8 and
 * renders as just a pair of quotes.
 */
#include "device/bytes.hpp"

namespace orva {

bool isValidUtf8(std::span<const std::uint8_t> d) {
    std::size_t i = 0;
    while (i < d.size()) {
        const std::uint8_t c = d[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + n, so a sequence cut short fails before any read
        // past the end: E2 82 gives 0 + 2 >= 2.
        if (i + n >= d.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((d[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d[i + k] & 0x3F);
        }
        // Rejects overlong forms, so a code point has one encoding: C0 80 decodes to 0, below the
        // 0x80 that two bytes must reach.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

std::string printable(std::span<const std::uint8_t> data, bool withPrefix) {
    bool hasSingle = false;
    bool hasDouble = false;
    for (auto b : data) {
        hasSingle |= b == '\'';
        hasDouble |= b == '"';
    }
    // With both kinds present the quote is single, so only the single ones get a backslash below.
    const char quote = (hasSingle && !hasDouble) ? '"' : '\'';
    std::string out;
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
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    out += quote;
    return out;
}

}  // namespace orva
