#include "device/connection_factory.hpp"

#include "core/logger.hpp"
#include "device/model_command_sets.hpp"

namespace orva {

namespace {
template <class T>
connectionFactory::Maker maker() {
    return [](std::shared_ptr<ConnectionInterface> c, std::shared_ptr<LogEnabler> l, SleepFn s) {
        return std::static_pointer_cast<connectionHelper>(std::make_shared<T>(std::move(c), std::move(l), std::move(s)));
    };
}
}  // namespace

const std::vector<connectionFactory::Entry>& connectionFactory::helper_map() {
    static const std::vector<Entry> table{
        {"624", "KX24ConnectionHelper", maker<KX24ConnectionHelper>()},
        {"653", "KX53ConnectionHelper", maker<KX53ConnectionHelper>()},
        {"617", "KX17ConnectionHelper", maker<KX17ConnectionHelper>()},
        {"619", "KX19ConnectionHelper", maker<KX19ConnectionHelper>()},
        {"640", "KX40ConnectionHelper", maker<KX40ConnectionHelper>()},
        {"613", "KX13ConnectionHelper", maker<KX13ConnectionHelper>()},
        {"611", "KX11ConnectionHelper", maker<KX11ConnectionHelper>()},
        {"620", "KX20ConnectionHelper", maker<KX20ConnectionHelper>()},
        {"663", "KX63ConnectionHelper", maker<KX63ConnectionHelper>()},
        {"664", "KX64ConnectionHelper", maker<KX64ConnectionHelper>()},
    };
    return table;
}

std::string connectionFactory::classFor(const std::string& device_type) {
    for (const auto& e : helper_map()) {
        if (e.type == device_type) return e.className;
    }
    return {};
}

std::shared_ptr<connectionHelper> connectionFactory::createConnection(const std::string& device_type,
                                                                      std::shared_ptr<ConnectionInterface> connectionInterface,
                                                                      std::shared_ptr<LogEnabler> logController,
                                                                      SleepFn sleep, VibrationLetterSource vibrationLetters) {
    std::shared_ptr<connectionHelper> helper;
    for (const auto& e : helper_map()) {
        if (e.type == device_type) {
            logger().info(LogType::general, "helper_class: " + e.className);
            helper = e.make(std::move(connectionInterface), std::move(logController), std::move(sleep));
            break;
        }
    }
    if (!helper) {
        logger().warning("Unsupported device type: " + device_type + ", using base helper");
        helper = std::make_shared<connectionHelper>(std::move(connectionInterface), std::move(logController),
                                                    std::move(sleep));
    }
    helper->setType(device_type);
    if (vibrationLetters) helper->setVibrationLetterSource(std::move(vibrationLetters));
    return helper;
}

std::shared_ptr<connectionHelper> connectionFactory::getDefaultConnection(std::shared_ptr<ConnectionInterface> connectionInterface,
                                                                          SleepFn sleep) {
    return std::make_shared<connectionHelper>(std::move(connectionInterface), LogEnabler::shared(), std::move(sleep));
}

}  // namespace orva
