#pragma once
// How the cloud link shows the service's requests and its answers in log lines.

#include <cstdint>
#include <span>
#include <string>

namespace orva {

// Bytes in printable form; from 300 bytes on, the first 40 and "....<length>".
std::string shortPrintable(std::span<const std::uint8_t> bytes);

// "<serial> OrvaNET asked: <request> resp: <answers>" for one relayed request.
std::string exchangeLine(const std::string& serial, const std::string& request, std::span<const std::uint8_t> answers);

}  // namespace orva
