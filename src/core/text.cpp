/*
 * Splits, checks, cuts and formats text, without shared state. The UTF-8 functions work on raw
 * bytes and recognise a continuation byte by its top two bits. logText is the usual way in for
 * outside text and passes it to printable only when something in it needs escaping. shortestRepr
 * takes the digits and exponent from to_chars and lays them out anew.
 */
#include "core/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>

namespace orva {

std::vector<std::string> splitText(std::string_view text, char sep) {
    std::vector<std::string> parts;
    parts.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), sep)) + 1);
    std::size_t start = 0;
    for (;;) {
        const auto pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            // The rest after the last separator is a piece even when empty: "a," gives "a" and "".
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            // A continuation byte with no lead before it ends here, as do bytes from 0xF8 up.
            return false;
        }
        // The sequence would run past the end of the text; this also keeps the reads below in
        // bounds.
        if (i + extra >= n) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::string utf8Prefix(std::string_view text, std::size_t maxChars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
        // Cuts at the lead byte of the first character too many: with maxChars 2, "abc" stops at
        // the c and returns "ab".
        if (!continuation && chars++ == maxChars) return std::string(text.substr(0, i));
    }
    return std::string(text);
}

std::string appleScriptEscaped(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string quotedList(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", '" : "'") + texts[i] + "'";
    return out + "]";
}

std::string shortestRepr(double x) {
    // NaN and infinities leave first, since their text has no exponent for the parsing below.
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision, to_chars writes the fewest digits that read back exactly: 1234.5
    // becomes "1.2345e+03", so digits are "12345" and the exponent is 3.
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (!sci.empty() && sci.front() == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto epos = sci.find('e');
    std::string mantissa = sci.substr(0, epos);
    const int exponent = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    if (x == 0.0) return sign + "0.0";
    if (exponent >= -4 && exponent < 16) {
        std::string out;
        if (exponent < 0) {
            // 0.001 has exponent -3, so two zeros go between the point and its digit.
            out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else {
            // The number of digits before the point: 1234.5 has 4 and splits into "1234" and "5",
            // while 1500 has only "15" and is filled up to "1500.0".
            const auto intLen = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= intLen) {
                out = digits + std::string(intLen - digits.size(), '0') + ".0";
            } else {
                out = digits.substr(0, intLen) + "." + digits.substr(intLen);
            }
        }
        return sign + out;
    }
    std::string out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char expText[16];
    // The exponent has at least two digits, as in 1e-05; a longer one, as in 1e+100, is kept
    // whole.
    std::snprintf(expText, sizeof expText, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return sign + out + expText;
}

std::string printable(std::string_view text, bool withPrefix) {
    const auto data = std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    bool hasSingle = false;
    bool hasDouble = false;
    for (auto b : data) {
        hasSingle |= b == '\'';
        hasDouble |= b == '"';
    }
    // Double quotes are chosen only when the text holds single ones and no double ones, so it's
    // needs no escape. With both present, the single quotes are escaped.
    const char quote = (hasSingle && !hasDouble) ? '"' : '\'';
    std::string out;
    out.reserve(data.size() + 3);
    if (withPrefix) out += 'b';
    out += quote;
    static const char* hex = "0123456789abcdef";
    for (auto b : data) {
        if (b == '\\') {
            out += "\\\\";
        } else if (b == static_cast<unsigned char>(quote)) {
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
            // Works by byte, not by character: a two-byte UTF-8 letter becomes two escapes, such
            // as \xc3\xa9.
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    out += quote;
    return out;
}

std::string logText(std::string_view text) {
    for (const unsigned char c : text) {
        // Backslashes and single quotes count too, so text left as it is cannot be mistaken for an
        // escaped form. Bytes from 0x80 up do not trigger quoting, but are escaped once something
        // else does.
        if (c < 0x20 || c == 0x7F || c == '\\' || c == '\'') return printable(text, false);
    }
    return std::string(text);
}

}  // namespace orva
