/*
 * Builds log texts whose length stays bounded however much data was relayed.
 */
#include "remote/orvanet_log.hpp"

#include "link/bytes.hpp"

namespace orva {

std::string shortPrintable(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 300) return printable(bytes, true);
    // A reply of 5000 bytes shows its first 40 and then "....5000"; the size test above guarantees
    // that 40 exist.
    return printable(bytes.first(40), true) + "...." + std::to_string(bytes.size());
}

std::string exchangeLine(const std::string& serial, const std::string& request, std::span<const std::uint8_t> answers) {
    return serial + " OrvaNET asked: " + shortPrintable(asBytes(request)) + " resp: " + shortPrintable(answers);
}

}  // namespace orva
