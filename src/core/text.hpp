#pragma once
// Text of the meter protocol and of requests: splitting at a separator and the UTF-8 check;
// character-wise cuts and AppleScript string escapes for texts handed to desktop dialogs; the
// escaped forms of outside text for log lines.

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

// The texts as a list for log lines: ['a', 'b'].
std::string quotedList(const std::vector<std::string>& texts);

// Shortest text that reads back as `x`, with at least one digit after the point, in exponent form
// below 1e-4 or from 1e16 on: 54.0, 0.1, 1e-05, 1e+16.
std::string shortestRepr(double x);

// Printable form for log lines: bytes printed as b'...' (withPrefix), text as '...', with
// quotes, backslashes and non-printable bytes escaped.
std::string printable(std::string_view text, bool withPrefix);

// Outside text (a client's path, a meter's name) for log lines: as it is when it holds no
// control character, otherwise quoted with every such byte escaped.
std::string logText(std::string_view text);

}  // namespace orva
