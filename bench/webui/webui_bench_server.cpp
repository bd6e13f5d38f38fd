// The web UI server in front of the JSON API with the service's action table, for load tests.
// Prints "PORT <ui>" and "API <api>": POST "/" of the first is relayed to the second.
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>

#include "actions/action_table.hpp"
#include "api/client_communication.hpp"
#include "api/interpret_interface.hpp"
#include "api/worker_pool.hpp"
#include "web/web_ui_server.hpp"

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    orva::ActionContext context;
    context.passwordPath = std::filesystem::temp_directory_path() / "orva-bench-password";
    context.defaultPassword = "Bench-Pass1";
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
