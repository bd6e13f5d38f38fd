#pragma once
// Outside text (setup names, file names, folder addresses) that goes into a meter command.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orva {

// False when the text could change the command: empty, "," ";" "#" or a control character.
bool isSafeCommandText(std::string_view text);

// Throws MeterError naming `what` when the text is not safe.
void requireSafeCommandText(std::string_view text, std::string_view what);

// Names on a meter are one byte per character (Latin-1). Held as UTF-8 in the system, since every
// JSON and log writer takes UTF-8 only, and turned back into the meter's bytes for commands.
std::string textOfMeterBytes(std::span<const std::uint8_t> bytes);
// The meter's bytes of a UTF-8 text; none when it is not UTF-8 or holds a character past U+00FF.
std::optional<std::string> meterBytesOfText(std::string_view text);

}  // namespace orva
