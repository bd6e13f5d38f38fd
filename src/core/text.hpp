#pragma once
// Text of the meter protocol and of requests: splitting at a separator and the UTF-8 check.

#include <string>
#include <string_view>
#include <vector>

namespace orva {

// The pieces of `text` between the `sep` characters; empty pieces are kept, so "a,,b" has
// three and "" has one.
std::vector<std::string> splitText(std::string_view text, char sep);

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isValidUtf8(std::string_view text);

}  // namespace orva
