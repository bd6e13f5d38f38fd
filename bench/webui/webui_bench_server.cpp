// The web UI server in front of the JSON API with the service's action table, for load tests.
// Prints "PORT <ui>" and "API <api>": POST "/" of the first is relayed to the second.
#include <csignal>
#include <iostream>
#include <string>

#include "actions/action_table.hpp"
#include "api/client_communication.hpp"
#include "api/interpret_interface.hpp"
#include "serving/worker_pool.hpp"
#include "web/web_ui_server.hpp"

#include "lib/api_bench_setup.hpp"

int main() {
    const sigset_t set = orva::bench::blockStopSignals();

    const orva::ActionContext context = orva::bench::benchActionContext();
    orva::InterpretInterface dispatcher(orva::buildActionTable(context));
    orva::WorkerPool pool(4);
    orva::ClientCommunicationOptions apiOptions;
    apiOptions.certificateDir = "/nonexistent";
    orva::ClientCommunication api(0, dispatcher, pool, apiOptions);
    api.initialize();

    orva::WebUiEnvironment environment;
    environment.apiPort = std::to_string(api.port());
    environment.version = "bench";
    orva::WebUiRoutes routes(environment);
    orva::WebUiServerOptions options;
    options.bindAddress = "127.0.0.1";
    options.certificateDir = "/nonexistent";
    options.apiPort = api.port();
    orva::WebUiServer ui(routes, options);
    ui.start(0);

    std::cout << "API " << api.port() << std::endl;
    std::cout << "PORT " << ui.port() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    ui.stop();
    api.stop();
    return 0;
}
