#include "app/gateway_services.hpp"

#include "actions/action_table.hpp"
#include "actions/channel_actions.hpp"
#include "api/client_communication.hpp"
#include "api/interpret_interface.hpp"
#include "api/token_manager.hpp"
#include "api/websocket_channel_store.hpp"
#include "api/websocket_server.hpp"
#include "api/worker_pool.hpp"
#include "core/build_params.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/delayed_tasks.hpp"
#include "core/helpers.hpp"
#include "core/logger.hpp"
#include "device/connected_devices.hpp"
#include "device/device_info.hpp"
#include "discovery/device_communication.hpp"
#include "discovery/device_communication_setup.hpp"
#include "discovery/meteo.hpp"
#include "measurement/last_value_container.hpp"
#include "measurement/measurement_map.hpp"
#include "measurement/measurement_store_sink.hpp"
#include "remote/mqtt.hpp"
#include "remote/mqtt_actions.hpp"
#include "remote/update_downloader.hpp"

namespace orva {

struct GatewayServices::Parts {
    std::shared_ptr<MeasurementStoreSink> sink;
    std::unique_ptr<DeviceCommunication> devices;
    std::unique_ptr<InterpretInterface> dispatcher;
    // Destroyed after every server that may carry a topic request, before the dispatcher.
    std::unique_ptr<Mqtt> mqtt;
    std::unique_ptr<WorkerPool> workers;
    std::unique_ptr<ClientCommunication> api;
    std::unique_ptr<ConfigWebsocketStore> channelStore;
    std::unique_ptr<OrvaSocket> websocket;
    // Settings changes applied after their reply has gone out.
    std::shared_ptr<DelayedTaskRunner> delayedTasks = std::make_shared<DelayedTaskRunner>();
    // One per service: its manifest cache serves the start-up check and the update requests.
    std::shared_ptr<const UpdateSetup> updates;
    std::shared_ptr<updateDownloader> downloader;
};

GatewayServices::GatewayServices(GatewayOptions options)
    : options_(std::move(options)), parts_(std::make_unique<Parts>()) {}

GatewayServices::~GatewayServices() = default;

void GatewayServices::startDevices() {
    parts_->sink = std::make_shared<MeasurementStoreSink>(LastValueContainer::instance());
    DevicesManagerSetup setup;
    setup.backend = options_.backend;
    setup.system = buildParams().system;
    setup.vendorId = usbVendorId();
    setup.environment.sink = parts_->sink;
    setup.environment.orvanetSetting = [] {
        const Json value = config().get("orvanet");
        return !value.is_boolean() || value.get<bool>();
    };
    // The results request of a vibration meter asks for the letters of its model's own map.
    setup.environment.vibrationLetters = [](const std::string& type) {
        return MeasurementMapFactory::create(type, true)->letters();
    };
    SubtypeMap::setAssetsPath(getAssetsPath());
    setup.dataDir = basePath();
    auto* sink = parts_->sink.get();
    setup.publishMeteo = [sink](const MeteoReport& report) { sink->weatherReport(report); };
    parts_->devices = std::make_unique<DeviceCommunication>(devicesManagerOptions(std::move(setup)));
}

void GatewayServices::startLastValueStore() { LastValueContainer::instance(); }

void GatewayServices::createDispatcher(EventManager& bus) {
    ActionContext context = serviceActionContext(bus);
    context.delayedTasks = parts_->delayedTasks;
    context.updates = updates();
    UpdateDownloaderOptions downloaderOptions;
    downloaderOptions.events = &bus;
    parts_->downloader = std::make_shared<updateDownloader>(*context.updates, downloaderOptions);
    context.downloader = parts_->downloader;
    DispatcherOptions dispatcherOptions;
    dispatcherOptions.alwaysToken = context.alwaysToken;
    parts_->dispatcher =
        std::make_unique<InterpretInterface>(buildActionTable(context), dispatcherOptions);
}

void GatewayServices::startApiServer(int port) {
    // One thread per connection at most, so no request waits behind another's slow meter.
    const ClientCommunicationOptions options;
    parts_->workers = std::make_unique<WorkerPool>(WorkerPoolSize{8, options.maxConnections});
    parts_->api = std::make_unique<ClientCommunication>(port, *parts_->dispatcher, *parts_->workers, options);
    parts_->api->initialize();
}

void GatewayServices::startWebSocketServer(int port) {
    parts_->channelStore = std::make_unique<ConfigWebsocketStore>(config());
    parts_->websocket = std::make_unique<OrvaSocket>(*parts_->dispatcher, *parts_->channelStore);
    start_websocket_server(static_cast<unsigned short>(port), *parts_->websocket);
}

void GatewayServices::startMqtt(bool withBroker) {
    if (withBroker) parts_->mqtt = makeMqtt(*parts_->dispatcher, config(), serviceMqttCredentialFiles());
    registerMqttActions(*parts_->dispatcher, parts_->mqtt.get());
}

void GatewayServices::reloadUi() {
    if (parts_->websocket) parts_->websocket->reload_ui();
}

void GatewayServices::sendTokenInvalid() {
    if (parts_->websocket) parts_->websocket->send_token_invalid();
}

void GatewayServices::sendAll(const Json& message) {
    if (parts_->websocket) parts_->websocket->sendAll(message);
}

std::string GatewayServices::updateStatusMessage() { return updates()->checker().getStatusMessage(); }

const std::shared_ptr<const UpdateSetup>& GatewayServices::updates() {
    if (!parts_->updates) parts_->updates = std::make_shared<UpdateSetup>(serviceUpdateSetup(options_.updateServer));
    return parts_->updates;
}

bool GatewayServices::validateToken(const std::string& token) {
    return TokenManager::instance().validate_token(token);
}

void GatewayServices::disconnectAllDevices() {
    if (!parts_->devices) return;
    // A copy: telling a meter it is gone removes it from the registry.
    for (const auto& device : parts_->devices->connectedDevices().get_devices()) {
        try {
            device->disconnected();
        } catch (const std::exception& e) {
            logger().error("Error while disconnecting a device:", e);
        }
    }
}

void GatewayServices::shutdown() {
    // The history is saved first: requests still waiting on a slow meter can hold the servers'
    // stop up, and a meter still being created the device manager's.
    LastValueContainer::instance().shutdown();
    if (parts_->websocket) parts_->websocket->stop();
    if (parts_->api) parts_->api->stop();
    parts_->delayedTasks->stop();
    // Kept, only stopped: the topic requests still point at it.
    if (parts_->mqtt) parts_->mqtt->shutdown();
    if (parts_->downloader) parts_->downloader->stop();
    parts_->devices.reset();
}

}  // namespace orva
