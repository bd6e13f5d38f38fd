#pragma once
// Text placed inside an AppleScript string literal: a quote or backslash in a path must not end
// the literal of a script that runs with administrator rights.

#include <string>
#include <string_view>

namespace orva {

inline std::string appleScriptString(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace orva
