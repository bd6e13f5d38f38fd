#pragma once
// Text of the meter protocol and of requests: splitting at a separator and the UTF-8 check;
// character-wise cuts and AppleScript string escapes for texts handed to desktop dialogs.

#include <string>
#include <string_view>
#include <vector>

namespace orva {

// The pieces of `text` between the `sep` characters; empty pieces are kept, so "a,,b" has
// three and "" has one.
std::vector<std::string> splitText(std::string_view text, char sep);

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isValidUtf8(std::string_view text);

// The first `maxChars` characters of UTF-8 `text`, never splitting a sequence (a stray
// continuation byte stays with the character before it).
std::string utf8Prefix(std::string_view text, std::size_t maxChars);

// `text` for use between the double quotes of an AppleScript string: \ and " escaped.
std::string appleScriptEscaped(std::string_view text);

}  // namespace orva
