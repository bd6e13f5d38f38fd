// The JSON API server with the service's action table, for load tests. Prints its port.
#include <csignal>
#include <iostream>
#include <string>

#include "actions/action_table.hpp"
#include "api/client_communication.hpp"
#include "api/interpret_interface.hpp"
#include "api/worker_pool.hpp"

#include "lib/api_bench_setup.hpp"

// api_bench_server [port] [workers] [io threads] [quick threads]: 0 workers (the default) is the
// service's pool of threads for requests that may wait; the io and quick threads default to the
// server's own.
int main(int argc, char** argv) {
    const int port = argc > 1 ? std::stoi(argv[1]) : 0;
    const std::size_t workers = argc > 2 ? std::stoul(argv[2]) : 0;
    orva::ClientCommunicationOptions options;
    if (argc > 3) options.ioThreads = std::stoul(argv[3]);
    if (argc > 4) options.quickThreads = std::stoul(argv[4]);

    const sigset_t set = orva::bench::blockStopSignals();

    const orva::ActionContext context = orva::bench::benchActionContext();
    auto actions = orva::buildActionTable(context);
    orva::InterpretInterface dispatcher(std::move(actions));
    orva::WorkerPool pool(workers ? orva::WorkerPoolSize{workers, workers}
                                  : orva::WorkerPoolSize{8, options.maxConnections});
    options.certificateDir = "/nonexistent";
    orva::ClientCommunication server(port, dispatcher, pool, options);
    server.initialize();
    std::cout << "PORT " << server.port() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    return 0;
}
