#pragma once
// Device-supplied text (USB attributes, serials, weather-station lines) on its way into log
// lines and into the registry.

#include <cstddef>
#include <string>
#include <string_view>

namespace orva {

// Control and non-ASCII bytes become \xNN (and \r, \n, \t, \\), and the text is cut to
// `cap` characters of its escaped form, marked by a trailing "...".
std::string logSafe(std::string_view text, std::size_t cap = 160);

// A serial that may key the registry, dock commands, the history and download folders:
// 1 to 32 printable ASCII characters, without "," ";" "/" "\\" or "..".
bool isAcceptableSerial(std::string_view serial);

}  // namespace orva
