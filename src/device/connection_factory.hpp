#pragma once
// Makes the command set a model's row names.

#include <memory>
#include <string>

#include "link/clock.hpp"
#include "link/connection_helper.hpp"

namespace orva {

class connectionFactory {
public:
    // The class name for a type code, or empty text for one on the base command set.
    static std::string classFor(const std::string& device_type);

    // The model's command set (a base one for an unlisted code), told its type code and the
    // vibration letters of its model so its requests fit the meter.
    static std::shared_ptr<connectionHelper> createConnection(const std::string& device_type,
                                                              std::shared_ptr<ConnectionInterface> connectionInterface,
                                                              std::shared_ptr<LogEnabler> logController,
                                                              SleepFn sleep = realSleep(),
                                                              VibrationLetterSource vibrationLetters = {});
    // A base command set with the shared default switch; logs nothing.
    static std::shared_ptr<connectionHelper> getDefaultConnection(
        std::shared_ptr<ConnectionInterface> connectionInterface, SleepFn sleep = realSleep());
};

}  // namespace orva
