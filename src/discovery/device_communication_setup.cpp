/*
 * Supplies the device manager with the callbacks and settings it runs on, so that the manager
 * needs no knowledge of the concrete device classes. A USB pipe is wrapped in a connection, the
 * factory turns that into a meter or a station, and a station gets a further callback for the
 * meters in its slots. The callbacks hold copies of the environment, so they can outlive the setup
 * object.
 */
#include "discovery/device_communication_setup.hpp"

#include "core/logger.hpp"
#include "device/device_factory.hpp"
#include "device/type_getter.hpp"
#include "discovery/libusb_backend.hpp"
#include "discovery/meteo_defaults.hpp"
#include "link/end_point.hpp"
#include "link/usb_connection.hpp"

namespace orva {

DeviceCommunicationOptions devicesManagerOptions(DevicesManagerSetup setup) {
    DeviceCommunicationOptions options;
    options.backend = setup.backend ? setup.backend : std::make_shared<LibusbBackend>();
    options.os = setup.os;
    options.vendorId = setup.vendorId;
    options.afd = setup.afd;
    options.loadLib = setup.loadLib;
    options.registry = setup.environment.registry;
    options.firstScanOnThread = setup.firstScanOnThread;

    const DeviceEnvironment env = setup.environment;
    const SleepFn sleep = env.sleep ? env.sleep : realSleep();
    // Errors from either type read pass through to the dock, which logs them and tries the serial
    // again at its next poll.
    auto makeDockedMeter = [env, sleep](std::shared_ptr<ConnectionInterface> connection, const std::string&) {
        const std::string type = _get_type(*connection, sleep);
        const std::string subtype = _get_subtype(*connection, sleep);
        logger().info(LogType::connection, "Docked device type " + type + " subtype " + subtype);
        return std::static_pointer_cast<disConnectable>(std::make_shared<Device>(connection, type, subtype, true, env));
    };
    // The options leave the poll period at zero, so the dock falls back on the factory's `period`
    // in seconds.
    auto makeDock = [env, makeDockedMeter](std::shared_ptr<ConnectionInterface> interface, int period) {
        Dock::Options dockOptions;
        dockOptions.makeMeter = makeDockedMeter;
        dockOptions.registry = env.registry;
        dockOptions.connection.sleep = env.sleep ? env.sleep : realSleep();
        return std::make_shared<Dock>(std::move(interface), period, dockOptions);
    };
    options.createDevice = [env, makeDock](std::shared_ptr<BulkPipe> pipe, const UsbDeviceId& id) {
        // Both adapters over the one pipe: the first writes, the second reads.
        auto ep = std::make_shared<UnixEncpoint>(pipe, id.address);
        auto epIn = std::make_shared<UnixEncpoint>(pipe, id.address);
        auto connection = std::make_shared<UsbConnection>(pipe, ep, epIn, id.address);
        deviceFactory factory(connection, env, makeDock);
        auto created = factory.create();
        NewDevice result;
        // Just one of the two result fields is set; the other stays null, which tells the manager
        // what was found.
        if (auto* dock = std::get_if<std::shared_ptr<Dock>>(&created))
            result.dock = *dock;
        else
            result.meter = std::get<std::shared_ptr<Device>>(created);
        return result;
    };
    options.startLoop = [](disConnectable& meter) {
        // A meter of another class is left alone here, and gets an empty name below.
        if (auto* device = dynamic_cast<Device*>(&meter)) device->startLoop();
    };
    options.displayName = [](disConnectable& meter) {
        auto* device = dynamic_cast<Device*>(&meter);
        return device ? device->info().name : std::string();
    };
    // Without a publisher makeMeteo stays empty, which the manager takes as no search.
    if (setup.publishMeteo) {
        const auto meteoOptions = defaultMeteoOptions(setup.dataDir, setup.publishMeteo);
        options.makeMeteo = [meteoOptions] { return std::make_shared<Meteo>(meteoOptions); };
    }
    return options;
}

std::vector<std::shared_ptr<Device>> registeredMeters(const DeviceCommunication& manager) {
    std::vector<std::shared_ptr<Device>> meters;
    // Entries that are not Device objects are dropped; the others keep the manager's order.
    for (const auto& d : manager.kxDevices())
        if (auto device = std::dynamic_pointer_cast<Device>(d)) meters.push_back(std::move(device));
    return meters;
}

}  // namespace orva
