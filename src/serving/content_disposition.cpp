/*
 * Cleans the name once, noting whether it holds bytes beyond ASCII, then builds the quoted form
 * from the result and, where needed, the percent-encoded one.
 */
#include "serving/content_disposition.hpp"

#include <cctype>

namespace orva {

std::string contentDisposition(std::string_view filename) {
    std::string cleaned;
    bool ascii = true;
    for (unsigned char c : filename) {
        if (c < 0x20 || c == 0x7F) continue;  // CR/LF would end the header
        if (c >= 0x80) ascii = false;
        cleaned += static_cast<char>(c);
    }
    // Also reached by a name made only of control characters.
    if (cleaned.empty()) cleaned = "file";
    std::string quoted;
    for (unsigned char c : cleaned) {
        if (c >= 0x80) {
            // One underscore per byte, so a two-byte "é" becomes "__".
            quoted += '_';
        } else {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += static_cast<char>(c);
        }
    }
    std::string value = "attachment; filename=\"" + quoted + "\"";
    if (!ascii) {
        static const char* hex = "0123456789ABCDEF";
        value += "; filename*=UTF-8''";
        for (unsigned char c : cleaned) {
            // The byte must be unsigned here: isalnum is undefined for negative values.
            if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
                value += static_cast<char>(c);
            } else {
                value += '%';
                // High half first: 0xC3 gives "%C3".
                value += hex[c >> 4];
                value += hex[c & 0x0F];
            }
        }
    }
    return value;
}

}  // namespace orva
