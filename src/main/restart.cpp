// The restart program beside the service's executable: started by the service (through sudo
// when the service lacks root rights) just before it exits, it brings the service back.

#include <unistd.h>

#include <csignal>
#include <iostream>

#include "core/command_runner.hpp"
#include "restart/identity.hpp"
#include "restart/process_signals.hpp"
#include "restart/process_table.hpp"
#include "restart/restarter.hpp"

int main() {
    // A console or pipe the service wrote to may be gone by now.
    std::signal(SIGPIPE, SIG_IGN);
    orva::ProcProcessTable processes;
    orva::PidfdProcessSignals signals(processes);
    orva::PosixIdentity identity;
    orva::Restarter restarter({processes, signals, orva::defaultCommandRunner(), identity, std::cerr});
    return restarter.run(::getpid());
}
