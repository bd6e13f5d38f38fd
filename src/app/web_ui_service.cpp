/*
 * Gathers what the web UI needs from the running service, starts its server on a free port and
 * returns the address. run() fills an environment of values and callbacks, moves it into the
 * routes, then builds the server on those routes, so routes_ has to exist first. A failed start is
 * logged and drops the server, but the address is still returned. The initialized flag and the
 * routes work as a pair, so the manager's signal may come before or after run().
 */
#include "app/web_ui_service.hpp"

#include <iostream>

#include "api/token_manager.hpp"
#include "app/public_address.hpp"
#include "core/build_params.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/helpers.hpp"
#include "core/logger.hpp"
#include "remote/https_client.hpp"
#include "web/local_address.hpp"
#include "web/web_settings.hpp"
#include "web/web_ui_server.hpp"

namespace orva {

std::string webUiAddress(bool tls, const std::string& host, int port) {
    std::string address = std::string(tls ? "https://" : "http://") + host;
    if (port != (tls ? 443 : 80)) address += ":" + std::to_string(port);
    return address;
}

int webUiPort(bool tls, int apiPort, std::ostream& notices, const PortProbe& isFree) {
    return get_available_port(tls ? 443 : 80, notices, {apiPort}, isFree);
}

WebUiService::WebUiService(WebUiServiceOptions options) : options_(std::move(options)) {}

WebUiService::~WebUiService() { stop(); }

std::string WebUiService::run(int apiPort, const std::string& version) {
    WebUiEnvironment environment;
    environment.assetsDir = getAssetsPath();
    environment.apiPort = std::to_string(apiPort);
    environment.version = version;
    // "UNKNOWN" also decides the host further down: without a serial the address uses "localhost".
    environment.serial = KD72Serial().empty() ? "UNKNOWN" : KD72Serial();
    environment.alwaysToken = buildParams().alwaysToken;
    environment.validateToken = [](const std::string& token) { return TokenManager::instance().validate_token(token); };
    environment.localAddress = [] { return get_local_address(); };
    environment.settings = [] { return config().config_data(); };
    environment.setting = [](const std::string& key, const Json& fallback) { return config().get(key, fallback); };
    environment.websocketPort = options_.websocketPort;
    environment.meterModels = options_.meterModels;
    if (!options_.localOnly) {
        environment.publicAddress = [] {
            // Built at the first lookup, not at start, and shared by the later ones.
            static const HttpsClient client;
            return lookupPublicAddress(client, webDeployment().publicIpUrl);
        };
    }
    environment.buildBundle = options_.buildBundle;
    // Copied before the environment is moved away, because the address below still needs it.
    const std::string serial = environment.serial;
    routes_ = std::make_unique<WebUiRoutes>(std::move(environment));
    // Passes on a signal that came before the routes existed.
    if (initialized_) routes_->setManagerInitialized();

    std::cout << "UI start" << std::endl;
    const auto certificates = basePath() / "certificates";
    WebUiServerOptions serverOptions;
    serverOptions.certificateDir = certificates;
    serverOptions.apiPort = apiPort;
    serverOptions.maxConnections = options_.maxConnections;
    // The API speaks TLS by the same files.
    serverOptions.apiTls =
        std::filesystem::exists(certificates / "cert.pem") && std::filesystem::exists(certificates / "key.pem");
    const bool tls = serverOptions.apiTls;
    server_ = std::make_unique<WebUiServer>(*routes_, serverOptions);
    std::optional<std::string> failure;
    const auto startAt = [&](int candidate) {
        try {
            server_->start(candidate);
        } catch (const PortTaken&) {
            // Has to leave the lambda, so that the port search around it learns that this
            // candidate is taken.
            throw;
        } catch (const std::exception& e) {
            // Kept as text and not rethrown: to the search this looks like a finished start, and
            // the failure is handled once the address is known.
            failure = e.what();
        }
    };
    const auto search = [&](std::ostream& notices, const PortProbe& isFree) {
        return webUiPort(tls, apiPort, notices, isFree);
    };
    int port = 0;
    try {
        port = startOnFreePort(search, startAt, std::cout);
    } catch (const PortTaken& e) {
        // The address still needs a port when the search itself gives up, so the one named by the
        // exception is used.
        port = e.port;
        failure = e.what();
    }
    const std::string address =
        webUiAddress(tls, serial != "UNKNOWN" ? webDeployment().localHostName : "localhost", port);
    const std::string starting =
        std::string(tls ? "Starting UI with SSL on port: " : "Starting UI without SSL on port: ") +
        std::to_string(port);
    std::cout << starting << std::endl;
    logger().info(starting);
    if (failure) {
        // The rest of the service runs on without the web UI.
        logger().error("The web UI could not start:", *failure);
        // With no server left, stop() has nothing to do.
        server_.reset();
    }
    return address;
}

void WebUiService::setManagerInitialized() {
    // Remembered even without routes, since run() reads it after creating them.
    initialized_ = true;
    if (routes_) {
        routes_->setManagerInitialized();
    } else {
        logger().info("Setting manager initialized");
    }
}

void WebUiService::stop() {
    if (server_) server_->stop();
}

}  // namespace orva
