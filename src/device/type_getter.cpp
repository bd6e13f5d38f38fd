/*
 * Both readers run one retry loop that sends a fixed request, checks the prefix of the reply and
 * cuts out the value behind it.
 */
#include "device/type_getter.hpp"

#include <chrono>

#include "core/logger.hpp"
#include "link/exceptions.hpp"

namespace orva {

namespace {

std::string readIdentity(ConnectionInterface& interface, const SleepFn& sleep, const std::string& command,
                         const std::string& prefix, std::size_t valueStart, const char* errorText,
                         const char* failure) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::string reply;
        try {
            reply = interface.read_singleStr(command);
        } catch (const Disconnected&) {
            throw;  // a gone meter answers no further try
        } catch (const std::exception& e) {
            logger().error(errorText, e.what());
            continue;
        }
        if (reply.rfind(prefix, 0) == 0) {
            // Drops the prefix and the closing character: with valueStart 4, "#1,U12AB;" has 9
            // characters and gives the 4 from index 4, "12AB". A reply no longer than valueStart
            // gives an empty value, which ends the loop too.
            const std::string value =
                reply.size() > valueStart ? reply.substr(valueStart, reply.size() - valueStart - 1) : std::string();
            if (value != "?") return value;
        } else {
            interface.clear_queue();
        }
        sleep(std::chrono::seconds(1));
    }
    throw MeterError(failure);
}

}  // namespace

std::string _get_type(ConnectionInterface& interface, const SleepFn& sleep) {
    return readIdentity(interface, sleep, "#1,U?;", "#1,U", 4, "error type getter", "Failed to get dev type");
}

std::string _get_subtype(ConnectionInterface& interface, const SleepFn& sleep) {
    // The value starts at 6, one past the 5-character prefix, so the separator is skipped:
    // "#7,US,42;" gives "42".
    return readIdentity(interface, sleep, "#7,US;", "#7,US", 6, "error subtype getter", "Failed to get dev subtype");
}

}  // namespace orva
