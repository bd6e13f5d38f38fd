#include "app/gateway_services.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "actions/action_table.hpp"
#include "actions/channel_actions.hpp"
#include "actions/download_store_usage.hpp"
#include "api/api_settings.hpp"
#include "api/client_communication.hpp"
#include "api/interpret_interface.hpp"
#include "api/token_manager.hpp"
#include "api/websocket_channel_store.hpp"
#include "api/websocket_server.hpp"
#include "app/download_status_sender.hpp"
#include "app/server_places.hpp"
#include "app/web_ui_service.hpp"
#include "autodownload/auto_downloader.hpp"
#include "autodownload/download_step_calculator.hpp"
#include "core/allocator.hpp"
#include "core/build_params.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/delayed_tasks.hpp"
#include "core/finish_program_manager.hpp"
#include "core/helpers.hpp"
#include "core/logger.hpp"
#include "device/connected_devices.hpp"
#include "device/device.hpp"
#include "device/device_info.hpp"
#include "device/maker_file.hpp"
#include "device/meter_model_facts.hpp"
#include "discovery/device_communication.hpp"
#include "discovery/device_communication_setup.hpp"
#include "discovery/meteo.hpp"
#include "measurement/last_value_container.hpp"
#include "measurement/measurement_map.hpp"
#include "measurement/measurement_store_sink.hpp"
#include "remote/mqtt.hpp"
#include "remote/mqtt_actions.hpp"
#include "remote/orvanet_connection.hpp"
#include "remote/trusted_time_clock.hpp"
#include "remote/update_downloader.hpp"
#include "serving/answer_budget.hpp"
#include "serving/byte_budget.hpp"
#include "serving/request_budget.hpp"
#include "serving/worker_pool.hpp"
#include "web/address_broadcaster.hpp"
#include "web/diagnostic_bundle.hpp"
#include "web/local_address.hpp"
#include "web/system_report.hpp"

namespace orva {

namespace {

// How long the stop waits for meters being created: one that answers finishes in this time.
constexpr std::chrono::milliseconds kMeterCreationStopWait{200};
// How long the stop waits for API requests to end once they are answered that the service stops:
// one that waits on a silent meter would take seconds.
constexpr std::chrono::milliseconds kApiRequestsStopWait{200};

// The settings requests' view of the store: the bytes its downloaded copies take.
class AfdStoreUsage : public DownloadStoreUsage {
public:
    explicit AfdStoreUsage(std::shared_ptr<autoDownloader> afd) : afd_(std::move(afd)) {}
    std::uint64_t currentSize() override {
        return afd_->available() ? static_cast<std::uint64_t>(afd_->getCurrentSize()) : 0;
    }

private:
    std::shared_ptr<autoDownloader> afd_;
};

}  // namespace

struct GatewayServices::Parts {
    std::shared_ptr<MeasurementStoreSink> sink;
    std::unique_ptr<DeviceCommunication> devices;
    // The chunk size by client activity and the automatic downloader, the one transfer engine;
    // they outlive the dispatcher, whose file and store requests hand their work to them.
    std::shared_ptr<DownloadStepCalculator> steps;
    std::shared_ptr<autoDownloader> afd;
    std::unique_ptr<Sender> sender;
    std::unique_ptr<InterpretInterface> dispatcher;
    // Destroyed after every server that may carry a topic request, before the dispatcher.
    std::unique_ptr<Mqtt> mqtt;
    std::unique_ptr<WorkerPool> workers;
    // The unsent bytes of file answers, over both servers; made with the service.
    std::shared_ptr<ByteBudget> answers;
    // The request bodies and messages being read and handled, over both servers (the web UI's
    // relay has a part of its own).
    std::shared_ptr<ByteBudget> requests;
    std::unique_ptr<ClientCommunication> api;
    std::unique_ptr<ConfigWebsocketStore> channelStore;
    std::unique_ptr<OrvaSocket> websocket;
    // Settings changes applied after their reply has gone out.
    std::shared_ptr<DelayedTaskRunner> delayedTasks = std::make_shared<DelayedTaskRunner>();
    // One per service: its manifest cache serves the start-up check and the update requests.
    std::shared_ptr<const UpdateSetup> updates;
    std::shared_ptr<updateDownloader> downloader;
    std::shared_ptr<TrustedTimeClock> trustedClock;
    std::optional<int> wsPort;
    std::unique_ptr<DiagnosticBundle> bundle;
    std::unique_ptr<WebUiService> webUi;
    std::unique_ptr<AddressBroadcaster> broadcaster;
    // Sized once, by the first server to start.
    std::optional<ServerPlaces> places;
};

GatewayServices::GatewayServices(GatewayOptions options)
    : options_(std::move(options)), parts_(std::make_unique<Parts>()) {
    // Connections and transfers free their own blocks a moment after their answer's last bytes
    // went; the heap is handed back once more then.
    std::weak_ptr<DelayedTaskRunner> later = parts_->delayedTasks;
    const auto returnFreeMemoryNowAndLater = [later] {
        returnFreeMemory();
        if (const auto tasks = later.lock()) tasks->runAfter(std::chrono::seconds(2), returnFreeMemory);
    };
    parts_->answers = makeAnswerBudget(kAnswerBytesInFlight, returnFreeMemoryNowAndLater);
    parts_->requests = makeRequestBudget(kRequestBytesInFlight - kRelayBytesInFlight, returnFreeMemoryNowAndLater);
}

GatewayServices::~GatewayServices() = default;

void GatewayServices::makeDownloader() {
    if (parts_->afd) return;
    parts_->steps = std::make_shared<DownloadStepCalculator>();
    const Json settings = config().get("autoDownload", Json::object());
    const Json path = settings.is_object() && settings.contains("path") ? settings["path"] : Json();
    autoDownloader::Seams seams;
    // A folder accepted when it was set may have become a link into one of the service's own since.
    seams.folderRule = DownloadFolderRule(
        basePath(), {"/media", "/mnt"}, DownloadFolderRule::serviceFolders(basePath(), getAssetsPath(), update_path()));
    parts_->afd = std::make_shared<autoDownloader>(nlohmann::json(path), (basePath() / "database.db").string(),
                                                   parts_->steps, std::move(seams));
}

void GatewayServices::startDevices() {
    makeDownloader();
    parts_->sink = std::make_shared<MeasurementStoreSink>(LastValueContainer::instance());
    DevicesManagerSetup setup;
    setup.backend = options_.backend;
    setup.os = buildParams().os;
    setup.vendorId = usbVendorId();
    setup.environment.sink = parts_->sink;
    if (options_.cloudLink) setup.environment.cloudLink = orvanetLinkFactory(*options_.cloudLink);
    setup.environment.orvanetSetting = [] {
        const Json value = config().get("orvanet");
        return !value.is_boolean() || value.get<bool>();
    };
    setup.environment.serviceStopping = [] { return finishProgramManager().exitRequested(); };
    // The results request of a vibration meter asks for the letters of its model's own map.
    setup.environment.vibrationLetters = [](const std::string& type) {
        return MeasurementMapFactory::create(type, true)->letters();
    };
    SubtypeMap::setAssetsPath(getAssetsPath());
    setup.dataDir = basePath();
    auto* sink = parts_->sink.get();
    setup.publishMeteo = [sink](const MeteoReport& report) { sink->weatherReport(report); };
    setup.afd = parts_->afd;
    parts_->devices = std::make_unique<DeviceCommunication>(devicesManagerOptions(std::move(setup)));
}

WebUiService& GatewayServices::webUi() {
    if (!parts_->webUi) {
        WebUiServiceOptions options;
        options.localOnly = options_.localOnly;
        auto* parts = parts_.get();
        options.websocketPort = [parts] { return parts->wsPort; };
        options.meterModels = [parts] {
            std::vector<MeterTypeCode> meters;
            if (parts->devices) {
                for (const auto& entry : parts->devices->kxDevices()) {
                    if (auto device = std::dynamic_pointer_cast<Device>(entry))
                        meters.push_back({device->serial, device->type});
                }
            }
            return meterModelFacts(meters, SubtypeMap::instance());
        };
        BundleEnvironment bundle;
        bundle.dataDir = basePath();
        bundle.logsDir = logger().logsDir();
        bundle.meters = [parts] {
            std::vector<MeterSetupSource> meters;
            if (!parts->devices) return meters;
            for (const auto& entry : parts->devices->kxDevices()) {
                auto device = std::dynamic_pointer_cast<Device>(entry);
                if (!device) continue;
                meters.push_back(
                    {device->type, device->serial, [device] { return downloadSetup(*device->connection()); }});
            }
            return meters;
        };
        bundle.systemReport = [] {
            LinuxSystemInfo system;
            return systemReport(system, thisBuild(orvalinkVersion()));
        };
        parts_->bundle = std::make_unique<DiagnosticBundle>(std::move(bundle));
        options.buildBundle = [bundle = parts_->bundle.get()] { return bundle->build(); };
        options.maxConnections = serverPlaces().webUi;
        parts_->webUi = std::make_unique<WebUiService>(std::move(options));
    }
    return *parts_->webUi;
}

std::optional<std::string> GatewayServices::runWebUi(int apiPort, const std::string& version) {
    return webUi().run(apiPort, version);
}

void GatewayServices::setManagerInitialized() {
    if (options_.localOnly) {
        const auto hold = basePath() / "sim-hold-ready";
        std::error_code ec;
        while (std::filesystem::exists(hold, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    webUi().setManagerInitialized();
}

std::function<void()> GatewayServices::startBroadcaster(const BroadcastSettings& settings) {
    BroadcasterSettings broadcast;
    broadcast.port = settings.apiPort;
    broadcast.broadcastPort = settings.broadcastPort;
    broadcast.interval = std::chrono::seconds(settings.intervalSeconds);
    broadcast.flaskAddress = settings.webUiAddress;
    broadcast.serial = settings.serial;
    broadcast.websocketPort = settings.webSocketPort;
    broadcast.version = settings.version;
    broadcast.apiScheme =
        settings.apiScheme.empty() ? (parts_->api && parts_->api->usesTls() ? "https" : "http") : settings.apiScheme;
    BroadcasterSeams seams;
    if (options_.localOnly) seams.addresses = std::make_shared<LoopbackAddressSource>();
    parts_->broadcaster = std::make_unique<AddressBroadcaster>(std::move(broadcast), std::move(seams));
    parts_->broadcaster->start();
    auto* broadcaster = parts_->broadcaster.get();
    return [broadcaster] { broadcaster->stop(); };
}

std::string GatewayServices::localAddress() { return get_local_address(); }

void GatewayServices::startLastValueStore() {
    LastValueContainer::instance();
    if (options_.timeServers.empty()) return;
    CurrentTimeSettings time;
    time.servers = options_.timeServers;
    parts_->trustedClock = std::make_shared<TrustedTimeClock>(CurrentTime(std::move(time)));
    parts_->trustedClock->start();
    LastValueContainer::useClock(parts_->trustedClock);
}

void GatewayServices::createDispatcher(EventManager& bus) {
    // The answers' "Echo" and the meter pages' login switch follow the live settings.
    readApiSettingsFromConfig();
    ActionContext context = serviceActionContext(bus);
    context.delayedTasks = parts_->delayedTasks;
    if (options_.fileAnswers.spillPerArchive) context.archive.spillPerArchive = *options_.fileAnswers.spillPerArchive;
    if (options_.fileAnswers.spillTotal) context.archive.spillTotal = *options_.fileAnswers.spillTotal;
    makeDownloader();
    context.readTime = [steps = parts_->steps](const std::string& serial) { steps->updateReadTime(serial); };
    context.transfers = parts_->afd;
    context.fileStore = parts_->afd;
    context.storeRequests = parts_->afd;
    context.downloadStore = std::make_shared<AfdStoreUsage>(parts_->afd);
    context.updates = updates();
    UpdateDownloaderOptions downloaderOptions;
    downloaderOptions.events = &bus;
    parts_->downloader = std::make_shared<updateDownloader>(*context.updates, downloaderOptions);
    context.downloader = parts_->downloader;
    DispatcherOptions dispatcherOptions;
    dispatcherOptions.alwaysToken = context.alwaysToken;
    parts_->dispatcher = std::make_unique<InterpretInterface>(buildActionTable(context), dispatcherOptions);
}

void GatewayServices::startApiServer(int port) {
    // One thread per connection at most, so no request waits behind another's slow meter.
    ClientCommunicationOptions options;
    options.answerBudget = parts_->answers;
    options.bodyBudget = parts_->requests;
    options.maxConnections = serverPlaces().api;
    const auto& limits = options_.fileAnswers;
    if (limits.producerStall) options.fileStallLimit = *limits.producerStall;
    if (limits.clientStall) options.fileClientStallLimit = *limits.clientStall;
    parts_->workers = std::make_unique<WorkerPool>(WorkerPoolSize{8, options.maxConnections});
    parts_->api = std::make_unique<ClientCommunication>(port, *parts_->dispatcher, *parts_->workers, options);
    parts_->api->initialize();
}

void GatewayServices::startWebSocketServer(int port) {
    parts_->channelStore = std::make_unique<ConfigWebsocketStore>(config());
    WebsocketServerOptions options;
    options.answerBudget = parts_->answers;
    options.messageBudget = parts_->requests;
    options.maxPending = serverPlaces().websocketPending;
    if (options_.fileAnswers.clientStall) options.fileClientStallLimit = *options_.fileAnswers.clientStall;
    parts_->websocket = std::make_unique<OrvaSocket>(*parts_->dispatcher, *parts_->channelStore, std::move(options));
    start_websocket_server(static_cast<unsigned short>(port), *parts_->websocket);
    // The progress messages' channel: always there, with no requests of its own.
    if (!parts_->websocket->hasChannel("UI")) parts_->websocket->wsSender().addChannel("UI");
    parts_->sender = std::make_unique<Sender>([ws = parts_->websocket.get()](const std::string& message) {
        ws->sendToChannel(ChannelMessage::text(message), "UI");
    });
    parts_->wsPort = port;
}

void GatewayServices::handEventBusToDownloader(EventManager& bus) {
    makeDownloader();
    parts_->afd->setEventManager(&bus);
}

void GatewayServices::sendDownloadStatus(const Json& progress) {
    if (parts_->sender) parts_->sender->send_status(nlohmann::json(progress));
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

const ServerPlaces& GatewayServices::serverPlaces() {
    if (!parts_->places) parts_->places = placeServersWithinOpenFileLimit();
    return *parts_->places;
}

std::string GatewayServices::updateStatusMessage() { return updates()->checker().getStatusMessage(); }

const std::shared_ptr<const UpdateSetup>& GatewayServices::updates() {
    if (!parts_->updates) parts_->updates = std::make_shared<UpdateSetup>(serviceUpdateSetup(options_.updateServer));
    return parts_->updates;
}

bool GatewayServices::validateToken(const std::string& token) { return TokenManager::instance().validate_token(token); }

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
    const auto step = [this](const char* service, const std::function<void()>& stop) {
        stoppingNow_ = service;
        stop();
    };
    // The history is saved first: requests still waiting on a slow meter can hold the servers'
    // stop up, and a meter still being created the device manager's.
    step("the latest-value store", [] { LastValueContainer::instance().shutdown(); });
    if (parts_->broadcaster) step("the discovery broadcast", [&] { parts_->broadcaster->stop(); });
    if (parts_->webUi) step("the web UI server", [&] { parts_->webUi->stop(); });
    if (parts_->websocket) step("the WebSocket server", [&] { parts_->websocket->stop(); });
    if (parts_->api) {
        step("the HTTP API server", [&] {
            if (!parts_->api->stopWithin(kApiRequestsStopWait)) {
                logger().info(LogType::general, "An API request still waits on a meter; it ends with the process");
            }
        });
    }
    step("the delayed tasks", [&] { parts_->delayedTasks->stop(); });
    // Kept, only stopped: the topic requests still point at it.
    if (parts_->mqtt) step("MQTT publishing", [&] { parts_->mqtt->shutdown(); });
    if (parts_->downloader) step("the update download", [&] { parts_->downloader->stop(); });
    // Running meter transfers and download threads end now (answers end short), before their
    // meters go.
    if (parts_->afd) step("the automatic downloader", [&] { parts_->afd->shutdown(); });
    // Its last reading keeps answering for the store's final rows.
    if (parts_->trustedClock) step("the trusted time", [&] { parts_->trustedClock->stop(); });
    if (parts_->devices) {
        step("the device manager", [&] {
            // A meter being created may wait seconds for an answer that never comes (a silent
            // meter): the stop does not wait for it.
            if (parts_->devices->stop(kMeterCreationStopWait)) {
                parts_->devices.reset();
            } else {
                logger().info(LogType::connection,
                              "A meter's creation still waits for an answer; it ends with the process");
                // Its thread still uses the manager, which therefore lives as long as the process.
                static_cast<void>(parts_->devices.release());
            }
        });
    }
    stoppingNow_ = nullptr;
}

std::string GatewayServices::stoppingNow() const {
    const char* service = stoppingNow_.load();
    return service ? service : "";
}

}  // namespace orva
