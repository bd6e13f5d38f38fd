/*
 * Turns a posted body into JSON, trying it as JSON text first and then as a form. Either way the
 * text goes through parseRequestJson, which applies the depth and tree bounds. Form names and
 * values are split, percent-decoded and then repaired as UTF-8, in that order.
 */
#include "serving/http_body.hpp"

#include <stdexcept>

#include "core/json.hpp"
#include "serving/request_limits.hpp"

namespace orva {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, "A". An incomplete or non-hex escape stays as it was
            // written.
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Invalid sequences become U+FFFD, one per offending byte.
std::string replaceInvalidUtf8(const std::string& text) {
    if (isValidUtf8(text)) return text;
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = 1;
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length: 0xC3 starts two bytes. A stray continuation byte keeps
        // length 1 and fails the check below.
        if ((c & 0xE0) == 0xC0)
            length = 2;
        else if ((c & 0xF0) == 0xE0)
            length = 3;
        else if ((c & 0xF8) == 0xF0)
            length = 4;
        if (c >= 0x80 && i + length <= text.size() && isValidUtf8(std::string_view(text).substr(i, length))) {
            out.append(text, i, length);
            i += length;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            out += "\xEF\xBF\xBD";
            // Moving on by one byte keeps what follows a broken lead: C3 41 becomes U+FFFD and
            // "A".
            ++i;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> formField(std::string_view form, std::string_view field) {
    std::size_t start = 0;
    // Ends because `start` passes the size after the last pair: for "a=1", `end` is 3 and `start`
    // becomes 4.
    while (start <= form.size()) {
        std::size_t end = form.find('&', start);
        if (end == std::string_view::npos) end = form.size();
        const std::string_view pair = form.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos) {
            // Decoded only after the split, so an escaped "&" or "=" stays part of its value.
            const std::string name = replaceInvalidUtf8(percentDecode(pair.substr(0, eq)));
            const std::string value = replaceInvalidUtf8(percentDecode(pair.substr(eq + 1)));
            if (name == field && !value.empty()) return value;
        }
        start = end + 1;
    }
    return std::nullopt;
}

nlohmann::ordered_json parseRequestJson(std::string_view text) {
    try {
        return parseOutsideJson(text, kMaxJsonDepth, requestTreeBytes(text.size()));
    } catch (const JsonTooLarge&) {
        // The name is looked up in the text, since the failed parse left no tree.
        throw RequestTooLarge(topLevelScalar(text, "Request"));
    }
}

nlohmann::ordered_json parseRequestBody(std::string_view body) {
    // Checks the raw bytes only; escapes are plain ASCII here, which is why formField repairs what
    // they decode to.
    if (!isValidUtf8(body)) throw std::runtime_error("The body is not valid UTF-8");
    // Too deep is not JSON to us: the body is then read as a form, like any other non-JSON. JSON
    // that would become too large a tree is refused as it is.
    if (jsonNestingDepth(body) <= kMaxJsonDepth) {
        try {
            // Only a parse error falls through to the form; RequestTooLarge leaves at once.
            return parseRequestJson(body);
        } catch (const nlohmann::ordered_json::parse_error&) {
        }
    }
    const auto payload = formField(body, "payload");
    if (!payload) throw std::runtime_error("No payload received");
    // Nothing is left to try, so a parse error here reaches the caller.
    return parseRequestJson(*payload);
}

}  // namespace orva
