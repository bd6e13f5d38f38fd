#pragma once
// Reading a new meter's type code ("#1,U?;") and subtype ("#7,US;"): ten tries each, a 1 s
// pause after "?" or a reply to another request, none after a failed exchange.

#include <string>

#include "link/clock.hpp"
#include "link/connection_interface.hpp"

namespace orva {

// Throws MeterError "Failed to get dev type" after ten tries; Disconnected when the meter goes.
std::string _get_type(ConnectionInterface& interface, const SleepFn& sleep = realSleep());
// Throws MeterError "Failed to get dev subtype" after ten tries; Disconnected when the meter goes.
std::string _get_subtype(ConnectionInterface& interface, const SleepFn& sleep = realSleep());

}  // namespace orva
