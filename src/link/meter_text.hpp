#pragma once
// Outside text (setup names, file names, folder addresses) that goes into a meter command.

#include <string_view>

namespace orva {

// False when the text could change the command: empty, "," ";" "#" or a control character.
bool isSafeCommandText(std::string_view text);

// Throws MeterError naming `what` when the text is not safe.
void requireSafeCommandText(std::string_view text, std::string_view what);

}  // namespace orva
