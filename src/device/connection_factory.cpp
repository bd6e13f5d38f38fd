/*
 * Turns a type code into a ready command set object in two lookups: meterModel() gives the
 * CommandSet value, and classOf() maps that to a name and a maker function. classFor() stops at
 * the name, while createConnection() calls the maker and then configures the new object.
 * getDefaultConnection() skips both lookups and needs no type code.
 */
#include "device/connection_factory.hpp"

#include "core/logger.hpp"
#include "device/meter_models.hpp"
#include "device/model_command_sets.hpp"

namespace orva {

namespace {

// Pairs a name with its maker so that both come from the same case of classOf(). The name points
// to a string literal, so copies of the struct stay valid.
struct CommandSetClass {
    const char* name;  // "" for the base command set
    std::shared_ptr<connectionHelper> (*make)(std::shared_ptr<ConnectionInterface>, std::shared_ptr<LogEnabler>,
                                              SleepFn);
};

// Gives the makers one common signature to point to, since the address of a constructor cannot be
// taken.
template <class T>
std::shared_ptr<connectionHelper> make(std::shared_ptr<ConnectionInterface> c, std::shared_ptr<LogEnabler> l,
                                       SleepFn s) {
    return std::make_shared<T>(std::move(c), std::move(l), std::move(s));
}

CommandSetClass classOf(CommandSet set) {
    switch (set) {
        case CommandSet::base:
            return {"", &make<connectionHelper>};
        case CommandSet::kx11:
            return {"KX11ConnectionHelper", &make<KX11ConnectionHelper>};
        case CommandSet::kx13:
            return {"KX13ConnectionHelper", &make<KX13ConnectionHelper>};
        case CommandSet::kx17:
            return {"KX17ConnectionHelper", &make<KX17ConnectionHelper>};
        case CommandSet::kx19:
            return {"KX19ConnectionHelper", &make<KX19ConnectionHelper>};
        case CommandSet::kx20:
            return {"KX20ConnectionHelper", &make<KX20ConnectionHelper>};
        case CommandSet::kx24:
            return {"KX24ConnectionHelper", &make<KX24ConnectionHelper>};
        case CommandSet::kx40:
            return {"KX40ConnectionHelper", &make<KX40ConnectionHelper>};
        case CommandSet::kx53:
            return {"KX53ConnectionHelper", &make<KX53ConnectionHelper>};
        case CommandSet::kx63:
            return {"KX63ConnectionHelper", &make<KX63ConnectionHelper>};
        case CommandSet::kx64:
            return {"KX64ConnectionHelper", &make<KX64ConnectionHelper>};
    }
    // Reached only by a value outside the cases above, which gets the base set; with no default
    // label, compilers can warn when a new enumerator lacks a case.
    return {"", &make<connectionHelper>};
}

}  // namespace

std::string connectionFactory::classFor(const std::string& device_type) {
    return classOf(meterModel(device_type).commandSet).name;
}

std::shared_ptr<connectionHelper> connectionFactory::createConnection(
    const std::string& device_type, std::shared_ptr<ConnectionInterface> connectionInterface,
    std::shared_ptr<LogEnabler> logController, SleepFn sleep, VibrationLetterSource vibrationLetters) {
    const CommandSet set = meterModel(device_type).commandSet;
    const CommandSetClass cls = classOf(set);
    // The base set has an empty name, so the type code is logged instead, as a warning; creation
    // goes on all the same.
    if (set == CommandSet::base)
        logger().warning("Unsupported device type: " + device_type + ", using base helper");
    else
        logger().info(LogType::general, std::string("helper_class: ") + cls.name);
    auto helper = cls.make(std::move(connectionInterface), std::move(logController), std::move(sleep));
    helper->setType(device_type);
    // An empty source is not passed on, so the helper keeps whatever it was constructed with.
    if (vibrationLetters) helper->setVibrationLetterSource(std::move(vibrationLetters));
    return helper;
}

std::shared_ptr<connectionHelper> connectionFactory::getDefaultConnection(
    std::shared_ptr<ConnectionInterface> connectionInterface, SleepFn sleep) {
    return std::make_shared<connectionHelper>(std::move(connectionInterface), LogEnabler::shared(), std::move(sleep));
}

}  // namespace orva
