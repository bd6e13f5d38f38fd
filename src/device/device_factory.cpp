/*
 * Settles what kind of instrument hangs on a new connection by querying type and subtype once, in
 * the constructor; isDock() and create() then decide from those stored texts alone.
 */
#include "device/device_factory.hpp"

#include "core/logger.hpp"
#include "device/meter_models.hpp"
#include "device/type_getter.hpp"
#include "link/exceptions.hpp"

namespace orva {

deviceFactory::deviceFactory(std::shared_ptr<ConnectionInterface> interface, DeviceEnvironment environment,
                             DockMaker makeDock)
    : interface_(std::move(interface)), env_(std::move(environment)), makeDock_(std::move(makeDock)) {
    // An environment without a sleep function gets the real one for these two queries; env_ stays
    // unchanged and reaches the Device as it was given.
    const SleepFn sleep = env_.sleep ? env_.sleep : realSleep();
    type_ = _get_type(*interface_, sleep);
    subtype_ = _get_subtype(*interface_, sleep);
}

bool deviceFactory::isDock() const { return isDockSubtype(meterModel(type_), subtype_); }

std::variant<std::shared_ptr<Device>, std::shared_ptr<Dock>> deviceFactory::create() {
    logger().info(LogType::general, "Creating device type " + type_ + " subtype " + subtype_);
    if (isDock()) {
        logger().info("Dock detected");
        if (!makeDock_) throw MeterError("no docking station support");
        return makeDock_(interface_, kDockPeriod);
    }
    return std::make_shared<Device>(interface_, type_, subtype_, true, env_);
}

}  // namespace orva
