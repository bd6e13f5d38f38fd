#include "link/meter_text.hpp"

#include <string>

#include "link/exceptions.hpp"

namespace orva {

bool isSafeCommandText(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (c == ',' || c == ';' || c == '#' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

void requireSafeCommandText(std::string_view text, std::string_view what) {
    if (!isSafeCommandText(text)) {
        throw MeterError("refused " + std::string(what) +
                         ": empty or holding a character that would change the command");
    }
}

}  // namespace orva
