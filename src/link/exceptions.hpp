#pragma once
// The errors of the meter layer.

#include <memory>
#include <stdexcept>
#include <string>

namespace orva {

// The meter has gone (unplugged, or its transport reports no device). Carries no message.
class Disconnected : public std::runtime_error {
public:
    Disconnected() : std::runtime_error("") {}
};

// A request cannot be served; caught apart from other errors by the dispatcher and the downloader.
class requestException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A general meter error; may carry the error that caused it, shown as "message: cause".
class MeterError : public std::runtime_error {
public:
    explicit MeterError(const std::string& message) : std::runtime_error(message), message_(message) {}
    MeterError(const std::string& message, const std::exception& cause)
        : std::runtime_error(message + ": " + cause.what()), message_(message), cause_(cause.what()) {}

    // The message without its cause.
    const std::string& message() const { return message_; }
    const std::string& cause() const { return cause_; }

private:
    std::string message_;
    std::string cause_;
};

// The transport ran out of time waiting for a packet (libusb's LIBUSB_ERROR_TIMEOUT and the like).
class TransportTimeout : public MeterError {
public:
    explicit TransportTimeout(const std::string& message = "Operation timed out") : MeterError(message) {}
};

// Any other transport failure, with the library's error number where there is one.
class TransportError : public MeterError {
public:
    explicit TransportError(const std::string& message, int code = 0) : MeterError(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// The words a failure is reported with: "Device disconnected" for a meter that has gone (its
// error carries no text), otherwise the error's own message.
std::string failureText(const std::exception& error);

}  // namespace orva
