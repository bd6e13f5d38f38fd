#pragma once
// The weather station's serial line: a seam over the port so the link runs on a pty in tests.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace orva {

class MeteoLine {
public:
    virtual ~MeteoLine() = default;
    // Writes every byte; throws std::system_error on failure.
    virtual void write(std::string_view bytes) = 0;
    // Returns as soon as `maxBytes` have arrived or `timeout` has passed (possibly nothing);
    // throws std::system_error when the line fails or is closed.
    virtual std::string read(std::size_t maxBytes, std::chrono::milliseconds timeout) = 0;
    // Drops what the station sent and nobody has read yet.
    virtual void discardInput() = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
};

// The real line: Boost.Asio serial_port at 19200 Bd, 8 data bits, no parity, one stop bit,
// no flow control. Throws std::system_error when the port cannot be opened or set up.
std::unique_ptr<MeteoLine> openMeteoSerialPort(const std::string& device);

}  // namespace orva
