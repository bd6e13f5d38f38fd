// The JSON API server with the service's action table, for load tests. Prints its port.
#include <csignal>
#include <iostream>
#include <string>

#include "actions/action_table.hpp"
#include "api/client_communication.hpp"
#include "api/interpret_interface.hpp"
#include "api/worker_pool.hpp"

#include "lib/api_bench_setup.hpp"

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::stoi(argv[1]) : 0;
    const std::size_t workers = argc > 2 ? std::stoul(argv[2]) : 4;
    const std::size_t ioThreads = argc > 3 ? std::stoul(argv[3]) : 1;

    const sigset_t set = orva::bench::blockStopSignals();

    const orva::ActionContext context = orva::bench::benchActionContext();
    auto actions = orva::buildActionTable(context);
    orva::InterpretInterface dispatcher(std::move(actions));
    orva::WorkerPool pool(workers);
    orva::ClientCommunicationOptions options;
    options.ioThreads = ioThreads;
    options.certificateDir = "/nonexistent";
    orva::ClientCommunication server(port, dispatcher, pool, options);
    server.initialize();
    std::cout << "PORT " << server.port() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    return 0;
}
